#include "database/domain_loader.h"

#include <gtest/gtest.h>

#include "database/database.h"

namespace varnel {
namespace {

// A scripted database that records the calls made on it.
struct Script {
  std::vector<std::string> calls;
  Status queryError;
  std::vector<std::pair<std::string, Status>> rows;  // name, or the scan error of that row
  Status iterationError;
};

class FakeRows : public ResultSet {
 public:
  explicit FakeRows(Script& script) : script_(script) {}
  ~FakeRows() override { script_.calls.push_back("close rows"); }
  bool next() override { return ++row_ < static_cast<int>(script_.rows.size()); }
  Status scan(std::string& text, bool& flag) override {
    const auto& [name, error] = script_.rows[static_cast<std::size_t>(row_)];
    if (!error.ok()) return error;
    text = name;
    flag = name.starts_with("tls");
    return Status();
  }
  Status err() override {
    script_.calls.push_back("err");
    return script_.iterationError;
  }

 private:
  Script& script_;
  int row_ = -1;
};

class FakeDatabase : public Database {
 public:
  explicit FakeDatabase(Script& script) : script_(script) {}
  ~FakeDatabase() override { script_.calls.push_back("close db"); }
  Result<std::unique_ptr<ResultSet>> query(std::string_view statement) override {
    script_.calls.push_back("query " + std::string(statement));
    if (!script_.queryError.ok()) return unexpected(script_.queryError);
    return std::make_unique<FakeRows>(script_);
  }

 private:
  Script& script_;
};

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

  Script script_;
  DomainList list_;
  ChangeLayer layer_{list_, ChangeLayer::Lasting::kUntilNextLoad, [] { return std::chrono::system_clock::now(); }};
  DomainLoader loader_{layer_, "the-string", [this](const std::string& connectionString) -> Result<std::unique_ptr<Database>> {
                         script_.calls.push_back("open " + connectionString);
                         return std::make_unique<FakeDatabase>(script_);
                       }};
};

TEST_F(DomainLoaderTest, BuildsTheListFromEveryRowAfterTheFixedEntry) {
  script_.rows = {{"a.example", {}}, {"tls.example", {}}, {maintenanceHost, {}}};
  ASSERT_TRUE(loader_.load().ok());
  const Snapshot s = list_.snapshot();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ(*(*s)[0], fixedEntry());
  EXPECT_EQ(*(*s)[1], (Domain{"a.example", {"a.example"}, true, false}));
  EXPECT_EQ(*(*s)[2], (Domain{"tls.example", {"tls.example"}, true, true}));
  EXPECT_EQ(*(*s)[3], fixedEntry());  // a repeated name stays a record of its own
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{"open the-string", std::string("query ") + kDomainQuery, "err", "close rows",
                                      "close db"}));
}

TEST_F(DomainLoaderTest, AnEmptyViewLeavesTheFixedEntryAlone) {
  ASSERT_TRUE(loader_.load().ok());
  EXPECT_EQ(names(), std::vector<std::string>{maintenanceHost});
}

TEST_F(DomainLoaderTest, FailuresLeaveTheListAsItWasAndCloseRowsBeforeTheHandle) {
  script_.rows = {{"a", {}}, {"b", {}}, {"", Status::error("converting NULL to string is unsupported")}};
  Status status = loader_.load();
  EXPECT_EQ(status.message(), "converting NULL to string is unsupported");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  EXPECT_EQ(script_.calls.back(), "close db");
  EXPECT_EQ(script_.calls[script_.calls.size() - 2], "close rows");

  script_ = Script{};
  script_.rows = {{"a", {}}};
  script_.iterationError = Status::error("connection reset");
  EXPECT_EQ(loader_.load().message(), "connection reset");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});

  script_ = Script{};
  script_.queryError = Status::error("login failed");
  status = loader_.load();
  EXPECT_EQ(status.message(), "errore nella query: login failed");
  ASSERT_NE(status.cause(), nullptr);
  EXPECT_EQ(status.cause()->message(), "login failed");
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  EXPECT_EQ(script_.calls.back(), "close db");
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
