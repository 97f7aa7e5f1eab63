// A small TDS 7.4 server for tests: it answers PRELOGIN (no encryption),
// checks LOGIN7 against its own user and password, runs SELECT, UPDATE,
// INSERT and DELETE statements (with their parameters, in batches or through
// sp_executesql) on a SQLite file, keeps transactions that the client's
// transaction manager requests ask for, and acknowledges every other
// statement.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace tdsserver {

struct Knobs {
  std::string databasePath;
  std::string user = "sa";
  std::string password = "Passw0rd!";
  bool refuseLogins = false;     // every login fails
  int queryDelayMs = 0;          // wait before answering each batch
  int dropAfterRows = -1;        // close the connection after sending this many rows
  bool hangAfterLogin = false;   // log in, then never answer again
  bool hangOnWrites = false;     // never answer an UPDATE, INSERT or DELETE
  bool denyWrites = false;       // refuse every UPDATE, INSERT and DELETE, as a login without the grant
  std::string loginLog;          // a file that gets one line per login, when set
};

// Accepts connections on `acceptor` for ever, one thread per connection.
void serve(boost::asio::ip::tcp::acceptor& acceptor, const Knobs& knobs);

}  // namespace tdsserver
