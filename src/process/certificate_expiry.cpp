/*
 * Remembers the last expiry seen and how far its story has been told, which moves only forward
 * until a different expiry starts it over.
 */
#include "process/certificate_expiry.h"

#include "base/contract_texts.h"

namespace varnel {

std::optional<CertificateExpiryWarnings::Line> CertificateExpiryWarnings::check(std::optional<UtcTime> expiry,
                                                                              UtcTime now) {
  // What was told is kept, so the same expiry coming back is not announced twice.
  if (!expiry) return std::nullopt;
  if (expiry != expiry_) {
    expiry_ = expiry;
    told_ = Told::kNothing;
  }
  const std::string when = formatRfc3339(*expiry);
  if (now >= *expiry) {
    if (told_ == Told::kExpired) return std::nullopt;
    told_ = Told::kExpired;
    return Line{Priority::kError, std::string(texts::kCertificateExpired) + when +
                                      ": clients that check it refuse every connection"};
  }
  // Exactly 14 days left already warns.
  if (*expiry - now > kCertificateExpiryWarning || told_ != Told::kNothing) return std::nullopt;
  told_ = Told::kSoon;
  // Whole days, rounded down: 47 hours left read "in 1 day", and under 24 hours "within a day".
  const auto days = std::chrono::floor<std::chrono::days>(*expiry - now).count();
  return Line{Priority::kWarning, std::string(texts::kCertificateExpires) + when + ", " +
                                      (days == 0 ? std::string("within a day")
                                                 : "in " + std::to_string(days) + (days == 1 ? " day" : " days"))};
}

}  // namespace varnel
