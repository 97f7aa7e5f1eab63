// The Date header's value, "Tue, 15 Dec 2026 03:55:18 GMT".
#pragma once

#include <ctime>
#include <string>

namespace varnel {

std::string httpDate(std::time_t when);

// The current time's value, made at most once a second per thread.
const std::string& httpDateNow();

}  // namespace varnel
