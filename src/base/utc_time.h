// Points in time as the changes table and the API write them: UTC, in
// RFC 3339 for people and JSON, and in the ISO form SQL Server reads into
// a DATETIME2 whatever its language settings.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace varnel {

using UtcTime = std::chrono::system_clock::time_point;

struct CivilTime {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanoseconds = 0;
};

// The times the service keeps. A UtcTime counts nanoseconds in 64 bits,
// from 1677 to 2262; these whole years inside that span leave room to take
// the time from any of them, or to show it, without overflow.
inline constexpr UtcTime kEarliestTime{std::chrono::seconds(-9214560000)};  // 1678-01-01T00:00:00Z
inline constexpr UtcTime kLatestTime{std::chrono::seconds(9214646400)};     // 2262-01-01T00:00:00Z

// A date and time outside the times kept reads as the nearer end of them:
// a database's "9999-12-31" is later than anything the service will see,
// and stays so.
UtcTime fromCivil(const CivilTime& civil);
CivilTime toCivil(UtcTime time);

// "2026-12-18T04:00:00Z", "2026-12-18T05:00:00.5+01:00": a full date and
// time with seconds, a fraction of up to nine digits, and "Z" or an offset.
// A time outside the times kept is refused, since it could not be kept as
// written. The error says what is wrong, for the operator who wrote it.
Result<UtcTime> parseRfc3339(std::string_view text);

// In UTC with "Z"; the fraction only when there is one, to the millisecond.
std::string formatRfc3339(UtcTime time);

// "2026-12-18T04:00:00.000", UTC without a zone, for a DATETIME2 parameter.
std::string formatSqlDateTime(UtcTime time);

}  // namespace varnel
