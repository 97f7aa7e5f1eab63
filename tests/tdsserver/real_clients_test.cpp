// Our TDS test server, checked with two real clients that we did not write:
// FreeTDS's tsql and unixODBC's isql.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/tds_database.h"

namespace varnel {
namespace {

// Runs a shell command with `input` on its standard input; its output.
std::string run(const std::string& command, const std::string& input) {
  // %b turns each \n in the input into a line end, timeout stops a client that hangs, and 2>&1
  // adds its error messages to the returned text. The input stands in single quotes, so it must
  // not hold one itself.
  const std::string line = "printf '%b' '" + input + "' | timeout 20 " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
  ::pclose(pipe);
  return out;
}

class RealClientsTest : public ::testing::Test {
 protected:
  // The view lists rows by id, so the tests can expect both in this order as one piece of text.
  void SetUp() override {
    db_.exec("INSERT INTO domains(d_name, d_tls) VALUES ('a.example', 1), ('b.example', 0)");
    ASSERT_TRUE(db_.start());
  }
  std::string odbc() const {
    // The braces keep the semicolon in the password from ending the value.
    return "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(db_.port()) +
           ";TDS_Version=7.4;UID=varnel;PWD={S3cret;p}w};";
  }
  testing::TdsDatabase db_;
};

TEST_F(RealClientsTest, TsqlRunsABatch) {
  // The go line sends the batch. Without the single quotes the shell would end the command at the
  // password's semicolon.
  const std::string out = run("tsql -H 127.0.0.1 -p " + std::to_string(db_.port()) + " -U varnel -P 'S3cret;p}w'",
                              "SELECT d_name, d_tls FROM vqcluster.vw_maintenance_domains\\ngo\\nquit\\n");
  EXPECT_NE(out.find("a.example\t1\nb.example\t0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(2 rows affected)"), std::string::npos) << out;

  const std::string refused = run("tsql -H 127.0.0.1 -p " + std::to_string(db_.port()) + " -U varnel -P wrong",
                                  "quit\\n");
  EXPECT_NE(refused.find("Login failed for user 'varnel'"), std::string::npos) << refused;
}

TEST_F(RealClientsTest, IsqlRunsPreparedStatements) {
  // -k takes a whole connection string instead of a data source name, -b drops the prompts, and -d
  // sets the column separator, so the first row prints as a.example|1.
  const std::string out = run("isql -b -d'|' -k '" + odbc() + "'",
                              "SELECT d_name, d_tls FROM vqcluster.vw_maintenance_domains\\n");
  EXPECT_NE(out.find("a.example|1\nb.example|0\n"), std::string::npos) << out;

  // -v makes isql print the error text that came from the server.
  const std::string missing = run("isql -b -v -k '" + odbc() + "'", "SELECT d_name FROM vqcluster.missing_view\\n");
  EXPECT_NE(missing.find("Invalid object name 'vqcluster.missing_view'"), std::string::npos) << missing;
}

}  // namespace
}  // namespace varnel
