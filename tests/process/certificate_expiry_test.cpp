// The certificate's expiry is told once as it draws near and once when it
// has passed, for each certificate; not at every look at the files.
#include "process/certificate_expiry.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel {
namespace {

using namespace std::chrono_literals;

TEST(CertificateExpiryWarnings, OneLineAsItDrawsNearAndOneWhenItHasPassed) {
  const UtcTime expiry = *parseRfc3339("2027-03-01T12:00:00Z");
  const UtcTime renewed = *parseRfc3339("2027-05-30T12:00:00Z");
  struct Look {
    std::optional<UtcTime> expiry;
    UtcTime now;
    std::optional<Priority> priority;  // nullopt: no line
    const char* text;
  };
  const std::vector<Look> looks = {
      {expiry, expiry - 30 * 24h, std::nullopt, ""},
      {expiry, expiry - 14 * 24h - 1s, std::nullopt, ""},
      {expiry, expiry - 14 * 24h, Priority::kWarning,
       "tls: the certificate in use expires at 2027-03-01T12:00:00Z, in 14 days"},
      {expiry, expiry - 13 * 24h, std::nullopt, ""},
      {expiry, expiry - 1s, std::nullopt, ""},
      {expiry, expiry, Priority::kError,
       "tls: the certificate in use expired at 2027-03-01T12:00:00Z: clients that check it refuse every connection"},
      {expiry, expiry + 24h, std::nullopt, ""},
      {std::nullopt, expiry + 24h, std::nullopt, ""},
      // A renewed pair is a certificate of its own.
      {renewed, expiry + 24h, std::nullopt, ""},
      {renewed, renewed - 36h, Priority::kWarning,
       "tls: the certificate in use expires at 2027-05-30T12:00:00Z, in 1 day"},
      // Back to an old pair that has expired: told at once.
      {expiry, renewed - 35h, Priority::kError,
       "tls: the certificate in use expired at 2027-03-01T12:00:00Z: clients that check it refuse every connection"},
  };
  CertificateExpiryWarnings warnings;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const auto line = warnings.check(looks[i].expiry, looks[i].now);
    ASSERT_EQ(line.has_value(), looks[i].priority.has_value()) << "look " << i << ": " << (line ? line->text : "");
    if (!line) continue;
    EXPECT_EQ(line->priority, *looks[i].priority) << "look " << i;
    EXPECT_EQ(line->text, looks[i].text) << "look " << i;
  }

  CertificateExpiryWarnings fresh;
  const auto soon = fresh.check(expiry, expiry - 5h);
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->text, "tls: the certificate in use expires at 2027-03-01T12:00:00Z, within a day");
}

}  // namespace
}  // namespace varnel
