// Tells the operator that the certificate in use is about to expire, or
// has: clients that check it then refuse every connection, and a proxy
// whose polls fail keeps its last configuration without a word, so the
// service's own log and metrics are where it shows first.
//
// Each certificate (told apart by its expiry) gets one line when it comes
// within `kCertificateExpiryWarning` of its expiry, and one more once it
// has expired; a certificate loaded that close gets its line at once.
//
// Thread-safety: one caller at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/utc_time.h"

namespace varnel {

// As ACME clients renew 30 days ahead, two weeks left means a renewal
// failed, with time to mend it.
inline constexpr std::chrono::hours kCertificateExpiryWarning{14 * 24};

class CertificateExpiryWarnings {
 public:
  struct Line {
    Priority priority;
    std::string text;
  };

  // The line to log, if any, for the certificate expiring at `expiry`
  // (nullopt when it is unknown) as of `now`.
  std::optional<Line> check(std::optional<UtcTime> expiry, UtcTime now);

 private:
  enum class Told { kNothing, kSoon, kExpired };
  std::optional<UtcTime> expiry_;
  Told told_ = Told::kNothing;
};

}  // namespace varnel
