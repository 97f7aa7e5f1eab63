#include "database/connection_string.h"
#include "database/odbc_database.h"
#include "database/odbc_string_writer.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

DriverList drivers(std::vector<std::string> names) {
  return [names]() -> Result<std::vector<std::string>> { return names; };
}

// A driver manager that cannot read its list (at the open-file limit, say)
// is reported as such, never as a missing driver.
TEST(TranslateConnectionString, AListThatCannotBeReadIsReportedAsSuch) {
  const DriverList failing = []() -> Result<std::vector<std::string>> {
    return unexpected(Status::error("[unixODBC][Driver Manager]Too many open files (SQLSTATE HY000)"));
  };
  const auto request = translateConnectionString("server=db;user id=u;password=p", failing);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(),
            "cannot list the ODBC drivers: [unixODBC][Driver Manager]Too many open files (SQLSTATE HY000)");
  // The string's own driver needs no list.
  EXPECT_TRUE(translateConnectionString("Driver={FreeTDS};Server=db", failing));
}

TEST(TranslateConnectionString, OdbcFormPassesUnchanged) {
  for (const std::string text : {"Driver={FreeTDS};Server=db;Port=1433;UID=u;PWD=p",
                                 "dsn=Production;uid=u", " DRIVER = x "}) {
    const auto request = translateConnectionString(text, drivers({}));
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->connectionString, text);
  }
}

// A server that accepts and never answers must not hold a load for ever at
// the login: without a timeout of the string's own, 15 s holds.
TEST(TranslateConnectionString, LoginTimeoutIsFifteenSecondsUnlessTheStringSetsOne) {
  const std::pair<std::string, std::optional<unsigned>> cases[] = {
      {"", 15},
      {"server=db", 15},
      {"server=db;connection timeout=3", 3},
      {"server=db;dial timeout=0", 0},
      {"sqlserver://db?connection+timeout=4", 4},
      {"Driver={FreeTDS};Server=db", 15},
      {"Driver={ODBC Driver 18 for SQL Server};Server=db;LoginTimeout=40", std::nullopt},  // the driver's key
      {"Driver={FreeTDS};Server=db;Timeout=40", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto request = translateConnectionString(text, drivers({"FreeTDS"}));
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->loginTimeoutSeconds, seconds) << text;
  }
}

// The password is masked where a driver echoes it as a value, and nowhere
// else: it may well be a word of the message itself.
TEST(MaskPassword, MasksTheValueAndLeavesTheWordsAlone) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"[FreeTDS]Adaptive Server is unavailable or does not exist", "Server",
       "[FreeTDS]Adaptive Server is unavailable or does not exist"},
      {"bad string: UID=u;PWD=Server;Database=d", "Server", "bad string: UID=u;PWD=****;Database=d"},
      {"bad string: pwd={Server}; password=Server", "Server", "bad string: pwd={****}; password=****"},
      {"PWD=ServerX", "Server", "PWD=ServerX"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& [message, password, expected] : cases) {
    EXPECT_EQ(maskPassword(message, password), expected) << message;
  }
}

TEST(TranslateConnectionString, WritesEachDriversKeywords) {
  // A ';' inside a value needs quotes in the ADO form.
  const std::string adoQuoted =
      "Data Source=db.example,1444;UID=app;Pwd=\"pa;ss}word\";Initial Catalog=ops;encrypt=true;"
      "TrustServerCertificate=yes;App Name=varnel;Connection Timeout=7;Pooling=false";
  const std::pair<std::string, std::string> cases[] = {
      {"FreeTDS",
       "Driver={FreeTDS};Server={db.example};Port={1444};TDS_Version={7.4};ClientCharset={UTF-8};"
       "UID={app};PWD={pa;ss}word};Database={ops};APP={varnel};Encryption={require};"},
      {"ODBC Driver 18 for SQL Server",
       "Driver={ODBC Driver 18 for SQL Server};Server={db.example,1444};UID={app};PWD={pa;ss}}word};"
       "Database={ops};APP={varnel};Encrypt={yes};TrustServerCertificate={yes};"},
      {"SQL Server",
       "Driver={SQL Server};Server={db.example,1444};UID={app};PWD={pa;ss}}word};Database={ops};"
       "APP={varnel};Encrypt={yes};TrustServerCertificate={yes};"},
  };
  for (const auto& [driver, expected] : cases) {
    const auto request = translateConnectionString(adoQuoted, drivers({"Other", driver}));
    ASSERT_TRUE(request) << driver;
    EXPECT_EQ(request->connectionString, expected);
    EXPECT_EQ(request->loginTimeoutSeconds, 7u);
    EXPECT_EQ(request->password, "pa;ss}word");
  }
  // The preference order decides between installed drivers.
  const auto request = translateConnectionString(
      "server=h", drivers({"SQL Server", "FreeTDS", "ODBC Driver 17 for SQL Server"}));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->connectionString.starts_with("Driver={ODBC Driver 17 for SQL Server};Server={h};"));
}

// A string that asks for the server's certificate to be checked is told
// apart when the driver chosen for it will encrypt but check nothing.
TEST(TranslateConnectionString, TellsWhenTheDriverWillNotCheckTheCertificateAskedFor) {
  struct Case {
    const char* text;
    std::vector<std::string> installed;
    bool unchecked;
  };
  const Case cases[] = {
      {"server=db;encrypt=true", {"FreeTDS"}, true},
      {"server=db;encrypt=strict", {"FreeTDS"}, true},
      {"sqlserver://db?encrypt=true", {"FreeTDS"}, true},
      {"server=db;encrypt=true;TrustServerCertificate=false", {"FreeTDS"}, true},
      // Asked to trust any certificate, or not to encrypt: nothing asked goes unchecked.
      {"server=db;encrypt=true;TrustServerCertificate=true", {"FreeTDS"}, false},
      {"server=db;encrypt=false", {"FreeTDS"}, false},
      {"server=db;encrypt=disable", {"FreeTDS"}, false},
      {"server=db", {"FreeTDS"}, false},
      // Microsoft's drivers check it, and are preferred where both are installed.
      {"server=db;encrypt=true", {"ODBC Driver 18 for SQL Server"}, false},
      {"server=db;encrypt=true", {"FreeTDS", "ODBC Driver 17 for SQL Server"}, false},
      {"server=db;encrypt=true", {"SQL Server"}, false},
      // The ODBC form goes to the driver as it is, a freetds.conf section and its CA included.
      {"Driver={FreeTDS};Servername=sql01;UID=u;PWD=p", {"FreeTDS"}, false},
  };
  for (const Case& c : cases) {
    const auto request = translateConnectionString(c.text, drivers(c.installed));
    ASSERT_TRUE(request) << c.text << ": " << request.error().message();
    EXPECT_EQ(request->certificateUnchecked, c.unchecked) << c.text << " with " << c.installed.front();
  }
}

TEST(TranslateConnectionString, ParsesServerInstanceUrlAndEmptyForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Driver={FreeTDS};Server={localhost};Port={1433};TDS_Version={7.4};ClientCharset={UTF-8};"},
      {"server=tcp:db\\SQLEXPRESS;user=u",
       "Driver={FreeTDS};Server={db\\SQLEXPRESS};TDS_Version={7.4};ClientCharset={UTF-8};UID={u};"},
      {"Address=10.0.0.5;Port=2000;encrypt=disable",
       "Driver={FreeTDS};Server={10.0.0.5};Port={2000};TDS_Version={7.4};ClientCharset={UTF-8};"
       "Encryption={off};"},
      {"sqlserver://us%40er:p%3Bw@db.example:1500/INST?database=ops&encrypt=false&app+name=v",
       "Driver={FreeTDS};Server={db.example\\INST};Port={1500};TDS_Version={7.4};"
       "ClientCharset={UTF-8};UID={us@er};PWD={p;w};Database={ops};APP={v};Encryption={request};"},
      {"sqlserver://[::1]:1433", "Driver={FreeTDS};Server={::1};Port={1433};TDS_Version={7.4};"
                                 "ClientCharset={UTF-8};"},
  };
  for (const auto& [text, expected] : cases) {
    const auto request = translateConnectionString(text, drivers({"FreeTDS"}));
    ASSERT_TRUE(request) << text << ": " << request.error().message();
    EXPECT_EQ(request->connectionString, expected) << text;
  }
}

// What each form and its quoting must reach; the same strings log in to the
// test server in the database tests.
TEST(ParseConnectionString, ReadsTheFormsAndQuotesAsTheGoClientDoes) {
  struct Case {
    const char* text;
    const char* host;
    unsigned port;
    const char* user;
    const char* password;
    const char* database;
    const char* app;
  };
  const Case cases[] = {
      // ADO: only double quotes quote, "" is a quote; ' and { are text.
      {"server=db,1500;user id=u;password=p;database=d;app name=a", "db", 1500, "u", "p", "d", "a"},
      {"Data Source=db,1500;UID=u;Pwd=\"p;w\"\"x\";Initial Catalog=d;Application Name=a", "db", 1500, "u", "p;w\"x", "d", "a"},
      {"address=db;port=1500;user=u;password='s3cret';database=d;app=a", "db", 1500, "u", "'s3cret'", "d", "a"},
      {"addr=db,1500;uid=u;password={s3cret;database=d", "db", 1500, "u", "{s3cret", "d", ""},
      {"network address=tcp:db,1500;user id=u;password=  p w  ;database=d", "db", 1500, "u", "p w", "d", ""},
      // odbc: the same keys, {} quote, }} is a brace; " is text.
      {"odbc:server=db,1500;user id=u;password={p;w}}x};database=d;app name=a", "db", 1500, "u", "p;w}x", "d", "a"},
      {"odbc:Data Source=db;Port=1500;UID=u;PWD=\"p\";Initial Catalog=d", "db", 1500, "u", "\"p\"", "d", ""},
      {"ODBC:addr=db,1500;user=u;password={};database=d", "db", 1500, "u", "", "d", ""},
      // URL: percent escapes.
      {"sqlserver://u:p%3Bw%22x@db:1500?database=d&app+name=a", "db", 1500, "u", "p;w\"x", "d", "a"},
      {"sqlserver://u:'s3cret'@db:1500?database=d", "db", 1500, "u", "'s3cret'", "d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool url = std::string_view(c.text).starts_with("sqlserver://");
    const auto target = url ? parseUrlConnectionString(c.text) : parseAdoConnectionString(c.text);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->user, c.user);
    EXPECT_EQ(target->password, c.password);
    EXPECT_EQ(target->database, c.database);
    EXPECT_EQ(target->appName, c.app);
  }
  // Unknown keys that are keys at all are still ignored.
  EXPECT_TRUE(parseAdoConnectionString("server=db;MultiSubnetFailover=yes;packet size=4096"));
  // The odbc: form is not the pass-through one, whatever keys it holds.
  const auto request = translateConnectionString("odbc:server=db;Driver={Other}", drivers({"FreeTDS"}));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->connectionString.starts_with("Driver={FreeTDS};Server={db};")) << request->connectionString;
}

// The form is read with its own quotes before its keys are looked at: a
// password holding ";Driver=" or ";dsn=" keeps the string in its form.
TEST(TranslateConnectionString, ADriverKeyInsideAQuotedValueIsPartOfThatValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"server=db;user id=u;password=\"S3cret;Driver=x;Tail\";database=ops", "S3cret;Driver=x;Tail"},
      {"server=db;password=\"a;DSN=prod\"", "a;DSN=prod"},
      {"odbc:server=db;password={a;Driver={x}};Tail}", "a;Driver={x};Tail"},
      {"sqlserver://u:pa%3Bdsn=x@db/?database=ops", "pa;dsn=x"},
      {"sqlserver://u:pa;Driver=x@db", "pa;Driver=x"},
  };
  for (const auto& [text, password] : cases) {
    const auto request = translateConnectionString(text, drivers({"ODBC Driver 18 for SQL Server"}));
    ASSERT_TRUE(request) << text << ": " << request.error().message();
    EXPECT_TRUE(request->connectionString.starts_with("Driver={ODBC Driver 18 for SQL Server};Server={db"))
        << request->connectionString;
    EXPECT_EQ(request->password, password) << text;
  }
  // Strings that only ODBC's braces read are still ODBC strings.
  const std::string braced = "Driver={FreeTDS};Server=db;PWD={a;b\"c};UID=u";
  const auto request = translateConnectionString(braced, drivers({}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->connectionString, braced);
}

TEST(TranslateConnectionString, ErrorsNameTheProblemButNeverThePassword) {
  const std::string cases[] = {
      "server=db,notaport;password=hunter2",
      "password=hunter2;server",
      "password=\"hunter2",
      "odbc:password={hunter2",
      "odbc:password={hunter2}x;server=db",
      "odbx:server=db;password=hunter2",
      "password=hunter2;sqlserver:=db",
      "password=hunter2;encrypt=maybe",
      "password=hunter2;connection timeout=soon",
      "password=hunter2;TrustServerCertificate=perhaps",
      "sqlserver://u:hunter2@db:99999",
      "sqlserver://u:hunter2%zz@db",
      // The tail of an unquoted password holding ';' is no key, and is not shown.
      "password=hunter2;2$x=3",
      "password=hunter;2$hunter2=3",
      "server=db;password=x;hunter2=\"open",
      "server=db;password=x;hunter2=\"a\"b",
  };
  for (const auto& text : cases) {
    const auto request = translateConnectionString(text, drivers({"FreeTDS"}));
    ASSERT_FALSE(request) << text;
    EXPECT_TRUE(request.error().message().starts_with("connection string: ")) << request.error().message();
    EXPECT_EQ(request.error().message().find("hunter2"), std::string::npos) << request.error().message();
    EXPECT_EQ(request.error().message().find("2$"), std::string::npos) << request.error().message();
  }
  // The first part stands before any value: a mistyped form is named.
  const auto mistyped = translateConnectionString("odbx:server=db;password=hunter2", drivers({"FreeTDS"}));
  ASSERT_FALSE(mistyped);
  EXPECT_NE(mistyped.error().message().find("\"odbx:server\""), std::string::npos) << mistyped.error().message();
  // FreeTDS reads "};" as the end of a braced value, so such a value cannot reach it.
  const auto unwritable = translateConnectionString("server=db;password=\"a};b\"", drivers({"FreeTDS"}));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().find("a};b"), std::string::npos);
  EXPECT_TRUE(translateConnectionString("server=db;password=\"a};b\"", drivers({"ODBC Driver 18 for SQL Server"})));

  const auto none = translateConnectionString("server=db", drivers({"PostgreSQL"}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no SQL Server ODBC driver"), std::string::npos);
}

}  // namespace
}  // namespace varnel
