// The README's figures for the service's bounds are the bounds it keeps:
// change one, and this test names the sentence to change with it.
#include <gtest/gtest.h>

#include <string>

#include "base/bounds.h"
#include "support/service_process.h"

namespace varnel {
namespace {

// Whole-number division drops any remainder: one and a half times kKiB would come out as "1 KiB",
// so a bound given through this or mib() should be a whole multiple of its unit.
std::string kib(std::size_t bytes) { return std::to_string(bytes / bounds::kKiB) + " KiB"; }
std::string mib(std::size_t bytes) { return std::to_string(bytes / bounds::kMiB) + " MiB"; }
// Coarser durations convert on the call, so two minutes gives "120 s"; a finer one such as
// milliseconds would not compile, and a plain number has to be wrapped first.
std::string seconds(std::chrono::seconds time) { return std::to_string(time.count()) + " s"; }

TEST(Bounds, TheReadmeGivesTheFiguresTheServiceKeeps) {
  const std::string readme = testing::readFile(std::string(VARNEL_SOURCE_DIR) + "/README.md");
  // With an empty text each phrase below would fail and bury the one cause.
  ASSERT_FALSE(readme.empty());
  // Each phrase carries enough of its sentence that the same number elsewhere in the README can't
  // satisfy it. The search is byte for byte, so a phrase that the README breaks across two lines
  // is not found. A bound stated in two places has a phrase for each.
  const std::string phrases[] = {
      "At most " + std::to_string(bounds::kWaitingRefreshes) + " refreshes wait at once",
      "At most " + std::to_string(bounds::kOwedFiles) + " names may wait for the disk",
      std::to_string(bounds::kWaitingWrites) + " changes already wait for their row",
      "(at most " + std::to_string(bounds::kChangeMessageCharacters) + " characters)",
      "Up to " + mib(bounds::kQueuedLogBytes) + " of lines waits meanwhile",
      "reads the table alone every " + seconds(bounds::kChangesReadEvery),
      "longer than `d_name` holds (" + std::to_string(bounds::kChangedSiteNameCharacters) + " characters",
      "a statement past " + seconds(bounds::kChangeWriteTime) + ", and as long again",
      "past " + seconds(2 * bounds::kChangeWriteTime) + ");",
      "waits " + seconds(std::chrono::seconds(bounds::kLoginTimeoutSeconds)) + " for a login",
      "past the " + mib(bounds::kOldAnswerBudget) + " budget",
      "Their memory has a budget of " + mib(bounds::kOldAnswerBudget),
      "past the " + mib(bounds::kUnfinishedRequestBudget) + " budget",
      "share a budget of " + mib(bounds::kUnfinishedRequestBudget),
      "(counted at " + kib(bounds::kHandshakeBytes) + " each)",
      "up to the head limit (" + kib(bounds::kHeadBytes),
      "(up to " + mib(bounds::kBodyBytes) + ", once the key",
      "more than " + mib(bounds::kBodyBytes) + " is refused with `413`",
      "document of " + kib(bounds::kKernelCopyFromBytes) + " or more",
      "at most once every " + seconds(bounds::kRepeatedLineEvery),
      "retrying in " + std::to_string(bounds::kFirstAcceptRetry.count()) + "ms",
      "a connection may wait " + seconds(bounds::kProxyIdleTime) + " for its next request",
      "kept ready for up to " + std::to_string(bounds::kCachedPageAnswers) + " hosts and forms and " +
          mib(bounds::kCachedPageAnswerBytes) + " in all",
  };
  // EXPECT rather than ASSERT, so one run names every phrase that is missing.
  for (const auto& phrase : phrases) EXPECT_NE(readme.find(phrase), std::string::npos) << phrase;
  // Said in words.
  EXPECT_EQ(bounds::kUncountedRequestBytes, bounds::kKiB) << "the README says: fits the first KiB";
  // Durations compare by length, not unit: 60 s would equal this minute.
  EXPECT_EQ(bounds::kRequestTime, std::chrono::minutes(1)) << "the README says: up to a minute";
}

}  // namespace
}  // namespace varnel
