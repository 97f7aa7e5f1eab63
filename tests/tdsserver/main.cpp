// tdsserver: a TDS test database over a SQLite file.
//
//   tdsserver --db FILE [--listen HOST:PORT] [--user U] [--password P]
//             [--refuse-logins] [--query-delay-ms N] [--drop-after-rows N]
//             [--hang-after-login] [--hang-on-writes] [--deny-writes]
//             [--login-log FILE]
//
// Prints "listening on PORT" once it accepts connections (port 0 picks one).
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "tds_server.h"

int main(int argc, char** argv) {
  tdsserver::Knobs knobs;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--db") knobs.databasePath = value();
    else if (arg == "--listen") {
      const std::string listen = value();
      const auto colon = listen.rfind(':');
      host = listen.substr(0, colon);
      port = static_cast<unsigned short>(std::stoi(listen.substr(colon + 1)));
    } else if (arg == "--user") knobs.user = value();
    else if (arg == "--password") knobs.password = value();
    else if (arg == "--refuse-logins") knobs.refuseLogins = true;
    else if (arg == "--query-delay-ms") knobs.queryDelayMs = std::stoi(value());
    else if (arg == "--drop-after-rows") knobs.dropAfterRows = std::stoi(value());
    else if (arg == "--hang-after-login") knobs.hangAfterLogin = true;
    else if (arg == "--hang-on-writes") knobs.hangOnWrites = true;
    else if (arg == "--deny-writes") knobs.denyWrites = true;
    else if (arg == "--login-log") knobs.loginLog = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (knobs.databasePath.empty()) {
    std::fprintf(stderr, "--db is required\n");
    return 2;
  }
  boost::asio::io_context io;
  namespace ip = boost::asio::ip;
  // A port that is taken, or an address that is not one, is said plainly,
  // with exit status 1, for whoever started the server to tell its user.
  ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const ip::address address = ip::make_address(host, error);
  if (!error) {
    const ip::tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(ip::tcp::socket::max_listen_connections, error);
  }
  if (error) {
    std::fprintf(stderr, "tdsserver: cannot listen on %s:%u: %s\n", host.c_str(), static_cast<unsigned>(port),
                 error.message().c_str());
    return 1;
  }
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  tdsserver::serve(acceptor, knobs);
}
