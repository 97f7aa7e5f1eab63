// The few calls that differ between POSIX systems and Windows live behind
// this header, so that the rest of the code stays portable.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace varnel::platform {

// The variable's value, or nullopt when it is not set at all (set to the
// empty text is a value).
std::optional<std::string> lookupEnv(const char* name);

// Broken-down local time; thread-safe.
std::tm localTime(std::time_t t);

// Broken-down UTC time; thread-safe.
std::tm utcTime(std::time_t t);

}  // namespace varnel::platform
