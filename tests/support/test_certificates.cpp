/*
 * Writes a shell script into a fresh directory and runs it there with openssl, keeping only
 * whether it succeeded.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>

#include "support/service_process.h"

namespace varnel::testing {

namespace {

constexpr const char* kScript = R"(set -e
key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$@"; }
ca() { key "$1.key" -x509 -days 2 -subj "/CN=$1" -out "$1.pem"; }
signed() {
  key "$2.key" -subj "/CN=$2" -out "$2.csr"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 2 -extfile ext -out "$2.pem"
}
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext
ca ca
ca otherca
signed ca first
signed ca second
signed ca client
signed otherca otherclient
)";

}  // namespace

TestCertificates::TestCertificates() : dir_(makeTempDir()) {
  std::ofstream(dir_ + "/make.sh") << kScript;
  // set -e ends the script at the first command that fails, so status 0 means it ran to its end;
  // make.log keeps what openssl printed.
  made_ = std::system(("cd '" + dir_ + "' && sh make.sh >make.log 2>&1").c_str()) == 0;
}

}  // namespace varnel::testing
