#include "database/odbc_string_writer.h"

namespace varnel {
namespace {

// ODBC values go in braces, so that no character of a value (a ';' in a
// password, say) can end it early. Microsoft's drivers read "}}" as one
// '}'; FreeTDS ends a braced value at the first "};" and takes every other
// '}' as it is, so every pair here ends with ';'.
struct PairWriter {
  bool freetds = false;
  std::string out;
  std::string unwritable;  // the first key whose value cannot be written

  void add(std::string_view key, std::string_view value) {
    out += key;
    out += "={";
    for (const char c : value) {
      out += c;
      if (c == '}' && !freetds) out += '}';
    }
    if (freetds && value.find("};") != std::string_view::npos) {
      if (unwritable.empty()) unwritable = std::string(key);
    }
    out += "};";
  }
};

enum class EncryptLevel { kUnset, kOff, kOptional, kOn, kStrict };

EncryptLevel encryptLevel(const std::string& mode) {
  if (mode.empty()) return EncryptLevel::kUnset;
  if (mode == "disable") return EncryptLevel::kOff;
  if (mode == "false" || mode == "no" || mode == "optional") return EncryptLevel::kOptional;
  if (mode == "strict") return EncryptLevel::kStrict;
  return EncryptLevel::kOn;
}

constexpr std::string_view kFreeTds = "FreeTDS";

}  // namespace

bool leavesCertificateUnchecked(const SqlServerTarget& target, const std::string& driver) {
  const EncryptLevel level = encryptLevel(target.encrypt);
  const bool checkAskedFor = (level == EncryptLevel::kOn || level == EncryptLevel::kStrict) &&
                             !target.trustServerCertificate.value_or(false);
  return checkAskedFor && driver == kFreeTds;
}

const std::vector<std::string>& preferredSqlServerDrivers() {
  static const std::vector<std::string> drivers = {
      "ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", std::string(kFreeTds), "SQL Server"};
  return drivers;
}

Result<std::string> buildOdbcConnectionString(const SqlServerTarget& target, const std::string& driver) {
  const bool freetds = driver == kFreeTds;
  const bool microsoft = driver.starts_with("ODBC Driver");
  PairWriter writer{freetds, {}, {}};
  writer.add("Driver", driver);

  if (freetds) {
    writer.add("Server", target.instance.empty() ? target.host : target.host + "\\" + target.instance);
    if (target.port || target.instance.empty()) writer.add("Port", std::to_string(target.port.value_or(1433)));
    writer.add("TDS_Version", "7.4");
    writer.add("ClientCharset", "UTF-8");
  } else {
    std::string server = target.host;
    if (!target.instance.empty()) server += "\\" + target.instance;
    if (target.port) server += "," + std::to_string(*target.port);
    writer.add("Server", server);
  }
  if (!target.user.empty()) writer.add("UID", target.user);
  if (!target.password.empty()) writer.add("PWD", target.password);
  if (!target.database.empty()) writer.add("Database", target.database);
  if (!target.appName.empty()) writer.add("APP", target.appName);

  const EncryptLevel level = encryptLevel(target.encrypt);
  if (freetds) {
    // FreeTDS has no notion of a trusted certificate: it checks only what it is told to.
    switch (level) {
      case EncryptLevel::kOff: writer.add("Encryption", "off"); break;
      case EncryptLevel::kOptional: writer.add("Encryption", "request"); break;
      case EncryptLevel::kOn: writer.add("Encryption", "require"); break;
      case EncryptLevel::kStrict: writer.add("Encryption", "strict"); break;
      case EncryptLevel::kUnset: break;
    }
  } else {
    switch (level) {
      case EncryptLevel::kOff:
      case EncryptLevel::kOptional: writer.add("Encrypt", "no"); break;
      case EncryptLevel::kOn: writer.add("Encrypt", "yes"); break;
      case EncryptLevel::kStrict: writer.add("Encrypt", microsoft ? "strict" : "yes"); break;
      case EncryptLevel::kUnset: break;
    }
    if (target.trustServerCertificate) {
      writer.add("TrustServerCertificate", *target.trustServerCertificate ? "yes" : "no");
    }
  }
  if (!writer.unwritable.empty()) {
    return fail("connection string: the " + driver + " driver cannot take a " + writer.unwritable +
                " value that holds \"};\"");
  }
  return writer.out;
}

}  // namespace varnel
