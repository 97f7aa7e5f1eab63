// A TLS client for tests: checks the server's certificate against a CA
// file, and presents a client certificate when given one. Blocking, with a
// time limit on every read and write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.h"

namespace varnel::testing {

class TlsClient {
 public:
  struct Options {
    std::string caFile;
    std::string certFile = {};  // with keyFile: the client's certificate
    std::string keyFile = {};
  };
  TlsClient(unsigned short port, const Options& options);
  ~TlsClient();

  // Whether the handshake succeeded; if not, error() says why.
  bool connected() const;
  const std::string& error() const;
  // The common name in the server's certificate.
  std::string peerCommonName() const;

  // A GET on this connection, kept alive; nullopt when it failed.
  std::optional<RawResponse> get(std::string_view path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnel::testing
