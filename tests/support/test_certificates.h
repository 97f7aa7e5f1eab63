// A small PKI for TLS tests, made with the openssl command: a CA, two
// server certificates it signed ("first" and "second", for 127.0.0.1 and
// localhost), a client certificate it signed, and a client certificate of
// another CA. Files are "<name>.pem" and "<name>.key" in one folder.
#pragma once

#include <string>

namespace varnel::testing {

class TestCertificates {
 public:
  TestCertificates();
  bool made() const { return made_; }
  // The path of "<name>.pem" or "<name>.key" (name "ca", "first", ...).
  std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
  bool made_ = false;
};

}  // namespace varnel::testing
