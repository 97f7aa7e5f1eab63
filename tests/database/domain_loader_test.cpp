#include "database/domain_loader.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "support/fake_database.h"

namespace varnel {
namespace {

class DomainLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list as an earlier load left it.
    list_.replace({std::make_shared<const Domain>(Domain{"old", {"old"}, true, false})});
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const Snapshot snapshot = list_.snapshot();
    for (const auto& record : *snapshot) out.push_back(record->name);
    return out;
  }

  // The view gives these rows from here on.
  void viewGives(std::vector<testing::FakeDatabase::ViewRow> rows) {
    db_.view = [rows](std::uint64_t) { return rows; };
  }

  testing::FakeDatabase db_;
  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
  DomainLoader loader_{layer_, "the-string", db_.factory()};
};

TEST_F(DomainLoaderTest, BuildsTheListFromEveryRowAfterTheFixedEntry) {
  viewGives({{"a.example"}, {"tls.example", "1"}, {maintenanceHost}});
  ASSERT_TRUE(loader_.load().ok());
  const Snapshot s = list_.snapshot();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ(*(*s)[0], fixedEntry());
  EXPECT_EQ(*(*s)[1], (Domain{"a.example", {"a.example"}, true, false}));
  EXPECT_EQ(*(*s)[2], (Domain{"tls.example", {"tls.example"}, true, true}));
  EXPECT_EQ(*(*s)[3], fixedEntry());  // a repeated name stays a record of its own
  EXPECT_EQ(db_.calls(),
            (std::vector<std::string>{"open the-string", std::string("query ") + kDomainQuery, "err", "close rows",
                                      "close db"}));
}

TEST_F(DomainLoaderTest, AnEmptyViewLeavesTheFixedEntryAlone) {
  ASSERT_TRUE(loader_.load().ok());
  EXPECT_EQ(names(), std::vector<std::string>{maintenanceHost});
}

TEST_F(DomainLoaderTest, FailuresLeaveTheListAsItWasAndCloseRowsBeforeTheHandle) {
  viewGives({{"a"}, {"b"}, {"", "0", Status::error("converting NULL to string is unsupported")}});
  Status status = loader_.load();
  EXPECT_EQ(status.message(), "converting NULL to string is unsupported");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  auto calls = db_.calls();
  EXPECT_EQ(calls.back(), "close db");
  EXPECT_EQ(calls[calls.size() - 2], "close rows");

  viewGives({{"a"}});
  db_.iterationError = Status::error("connection reset");
  EXPECT_EQ(loader_.load().message(), "connection reset");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});

  db_.iterationError = Status();
  db_.fault = [](const testing::FakeDatabase::Call&) { return Status::error("login failed"); };
  db_.forgetCalls();
  status = loader_.load();
  EXPECT_EQ(status.message(), "errore nella query: login failed");
  ASSERT_NE(status.cause(), nullptr);
  EXPECT_EQ(status.cause()->message(), "login failed");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  EXPECT_EQ(db_.calls().back(), "close db");
}

// A handle that cannot be made at all is reported as such, for the caller
// to end the process with; the list stays, and nothing exits here.
TEST(DomainLoader, AHandleThatCannotBeMadeIsAFailureOfItsOwnKind) {
  DomainList list;
  ChangeLayer layer(list, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); });
  const Snapshot before = list.snapshot();
  const DomainLoader loader(layer, "", [](const std::string&) -> Result<std::unique_ptr<Database>> {
    return fail("no SQL Server client in this build");
  });
  const Status status = loader.load();
  EXPECT_EQ(status.message(), "Errore nell'apertura della connessione: no SQL Server client in this build");
  EXPECT_TRUE(DomainLoader::cannotOpen(status));
  EXPECT_TRUE(DomainLoader::cannotOpen(Status::wrap("reload failed: ", status)));
  EXPECT_FALSE(DomainLoader::cannotOpen(Status::error("errore nella query: login failed")));
  EXPECT_FALSE(DomainLoader::cannotOpen(Status()));
  // The kind is told by the code, not by the text.
  EXPECT_FALSE(DomainLoader::cannotOpen(Status::error("Errore nell'apertura della connessione: the same words")));
  EXPECT_EQ(list.snapshot(), before);
}

}  // namespace
}  // namespace varnel
