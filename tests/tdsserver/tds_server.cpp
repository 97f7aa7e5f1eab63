/*
 * Plays the server side of the TDS protocol on blocking sockets, with one detached thread per
 * client. A client's requests are read as whole messages, dispatched on their packet type and
 * answered before the next is read, so a connection's state needs no lock. Statements end up in
 * that connection's SQLite session, and their results go back as a token stream built in memory
 * and then cut into packets. The knobs make it refuse, delay, hang or break off at chosen points,
 * so a client's error handling can be exercised. The knobs are shared by reference between threads
 * and must outlive them.
 */
#include "tds_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sqlite_query.h"
#include "tds_writer.h"

namespace tdsserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Packet types, the first byte of the eight-byte packet header.
constexpr std::uint8_t kPacketPrelogin = 0x12;
constexpr std::uint8_t kPacketLogin7 = 0x10;
constexpr std::uint8_t kPacketSqlBatch = 0x01;
constexpr std::uint8_t kPacketRpc = 0x03;
constexpr std::uint8_t kPacketAttention = 0x06;
constexpr std::uint8_t kPacketTransactionManager = 0x0E;
constexpr std::uint8_t kPacketReply = 0x04;
// Counts the header too, so a full packet carries 4088 bytes of payload. The login answer
// announces the same number to the client.
constexpr std::size_t kPacketSize = 4096;
// The fourth byte is zero, so code that copies this must pass the length 5; a plain conversion to
// a string would stop after three bytes.
constexpr char kCollation[] = "\x09\x04\xD0\x00\x34";  // Latin1_General_CI_AS

// One request with its packet headers removed and the bodies of its packets joined.
struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// The value is in `text` or in `integer`, as `isText` tells; a null leaves them empty and zero.
struct RpcParam {
  std::string name;       // "@P1", or empty for a parameter passed by position
  std::string text;       // for text types
  long long integer = 0;  // for integer types
  bool isText = false;
  bool isNull = false;
};

// Reads the parameters of an RPC request. Knows the types clients use for
// the system procedures: integers and Unicode text.
class RpcReader {
 public:
  // Keeps a view and not a copy, so the payload must outlive the reader.
  explicit RpcReader(std::string_view data) : data_(data) {}

  // Turns false at a read past the end or an unknown parameter type and stays false. Both also
  // move the position to the end, so a loop on atEnd() stops.
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ >= data_.size(); }

  // Indexing is valid even when the data has run out, because take() then still hands back a zero
  // byte.
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::string bytes(std::size_t count) { return std::string(take(count)); }

  // The total counts its own four bytes: a total of 22 means that 18 more are skipped.
  void skipAllHeaders() {
    const std::uint32_t total = u32();
    if (total >= 4) take(total - 4);
  }

  // Fields must be read in exactly this order, since nothing in the data marks where one ends; a
  // wrong width here shifts everything after it.
  RpcParam param() {
    RpcParam p;
    // The length counts UTF-16 units of two bytes: "@P1" has length 3 and takes 6 bytes.
    p.name = fromUcs2(take(u8() * 2u));
    u8();  // status
    const std::uint8_t type = u8();
    switch (type) {
      case 0x26: case 0x68: {  // INTN, BITN
        // The declared maximum size is passed over; the byte after it is the actual size, where 0
        // means null.
        u8();
        const std::uint8_t length = u8();
        p.isNull = length == 0;
        p.integer = static_cast<long long>(number(length));
        break;
      }
      // Going through a signed 32-bit type keeps negative numbers: FF FF FF FF becomes -1.
      case 0x38: p.integer = static_cast<std::int32_t>(u32()); break;  // INT4
      case 0xE7: case 0xEF: {  // NVARCHAR, NCHAR
        p.isText = true;
        const std::uint16_t maximum = u16();
        // Passes over the five-byte collation.
        take(5);
        // A maximum of 0xFFFF marks nvarchar(max), whose value arrives in chunks instead of behind
        // a two-byte length.
        if (maximum == 0xFFFF) {
          p.text = fromUcs2(plp(p.isNull));
        } else {
          // This length is in bytes, not characters. Null has its own mark, so a length of 0 is an
          // empty string and not a null.
          const std::uint16_t length = u16();
          p.isNull = length == 0xFFFF;
          if (!p.isNull) p.text = fromUcs2(take(length));
        }
        break;
      }
      case 0x63: {  // NTEXT
        p.isText = true;
        u32();
        take(5);
        const std::uint32_t length = u32();
        p.isNull = length == 0xFFFFFFFF;
        if (!p.isNull) p.text = fromUcs2(take(length));
        break;
      }
      // Without knowing the type, the size of its value is unknown too, so no later parameter
      // could be found; reading ends here.
      default: ok_ = false; at_ = data_.size(); break;
    }
    return p;
  }

 private:
  std::string plp(bool& isNull) {
    // The total length, unknown, or all ones for a null.
    isNull = number(8) == 0xFFFFFFFFFFFFFFFFull;
    std::string out;
    if (isNull) return out;
    // Each chunk is led by its four-byte length, and a length of 0 ends the value. Truncated data
    // ends the loop as well, since a failed read yields 0.
    for (std::uint32_t chunk; ok_ && (chunk = u32()) != 0;) out += take(chunk);
    return out;
  }
  // Little-endian: the bytes 34 12 are taken from the last to the first and give 0x1234. A count
  // of 0 gives 0, and more than eight bytes would push the high ones out.
  std::uint64_t number(std::size_t count) {
    const std::string_view raw = take(count);
    std::uint64_t value = 0;
    for (std::size_t i = raw.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(raw[i]);
    return value;
  }
  // All reading goes through here, so this is the one bounds check. Past the end it returns up to
  // eight zero bytes, which makes numbers read as 0 and lets callers go on until they look at
  // ok(). The zeros are static because the returned view outlives the call.
  std::string_view take(std::size_t count) {
    if (at_ + count > data_.size()) {
      ok_ = false;
      at_ = data_.size();
      static const char zeros[8] = {};
      return std::string_view(zeros, std::min<std::size_t>(count, 8));
    }
    const std::string_view out = data_.substr(at_, count);
    at_ += count;
    return out;
  }

  std::string_view data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// One client's conversation, run from start to end on a single thread. Destroying it closes the
// socket and the session.
class Connection {
 public:
  Connection(tcp::socket socket, const Knobs& knobs) : socket_(std::move(socket)), knobs_(knobs) {}

  // Returns when the client disconnects, a header is malformed, a login is refused, a batch or
  // procedure reply cannot be sent, or a knob drops the connection. Returning is what closes the
  // connection.
  void run() {
    boost::system::error_code ec;
    while (auto message = read(ec)) {
      switch (message->type) {
        case kPacketPrelogin: send(prelogin()); break;
        case kPacketLogin7:
          if (!login(message->payload)) return;
          // The successful login answer has already gone out here, so the client believes it is
          // connected and waits on its first request.
          if (knobs_.hangAfterLogin) return hang();
          break;
        case kPacketSqlBatch: if (!batch(message->payload)) return; break;
        case kPacketRpc: if (!rpc(message->payload)) return; break;
        case kPacketTransactionManager: transaction(message->payload); break;
        case kPacketAttention: {
          // Every answer is already sent whole, so a cancel only needs its acknowledgement.
          TdsWriter w;
          // 0x0020 is the status bit that acknowledges a cancel; without it the client would keep
          // waiting for one.
          done(w, 0x0020, 0, 0);
          send(w.take());
          break;
        }
        default: break;
      }
    }
  }

 private:
  // Collects packets until one has the end-of-message bit. Nothing is returned for a partial
  // message, whatever part of it had arrived.
  std::optional<Message> read(boost::system::error_code& ec) {
    Message message;
    for (;;) {
      unsigned char header[8];
      asio::read(socket_, asio::buffer(header), ec);
      if (ec) return std::nullopt;
      // Header numbers are big-endian, unlike the rest of the stream, and the length includes the
      // header: 01 2C is 300, so 292 bytes of body follow.
      const std::size_t length = (header[2] << 8) | header[3];
      // A smaller length would wrap around in the subtraction below and ask for an enormous
      // buffer.
      if (length < 8) return std::nullopt;
      std::string body(length - 8, '\0');
      asio::read(socket_, asio::buffer(body), ec);
      if (ec) return std::nullopt;
      message.type = header[0];
      message.payload += body;
      if (header[1] & 0x01) return message;
    }
  }

  // Sends a reply split into packets; `last` marks the end of the message.
  bool send(const std::string& payload, bool last = true) {
    std::size_t at = 0;
    // Runs at least once, so an empty payload still produces a packet that ends the message.
    do {
      // A payload of 5000 bytes goes out as 4088 and 912, in packets of 4096 and 920 bytes.
      const std::size_t chunk = std::min(payload.size() - at, kPacketSize - 8);
      const bool end = last && at + chunk == payload.size();
      TdsWriter packet;
      packet.u8(kPacketReply);
      packet.u8(end ? 0x01 : 0x00);
      packet.u16be(static_cast<std::uint16_t>(chunk + 8));
      packet.u16be(0);
      // The packet number runs on across replies and wraps after 255, as only its low byte is
      // sent.
      packet.u8(static_cast<std::uint8_t>(++packetId_));
      packet.u8(0);
      packet.raw(std::string_view(payload).substr(at, chunk));
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(packet.bytes()), ec);
      if (ec) return false;
      at += chunk;
    } while (at < payload.size());
    return true;
  }

  static std::string prelogin() {
    // VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS, then the data.
    TdsWriter w;
    // Five option entries of five bytes and a terminator make 26, where the data begins. The
    // offsets then run 26, 32, 33, 34 and 34, since THREADID has no data. A changed length in the
    // table needs the same change in the bytes written below.
    const std::uint16_t dataStart = 5 * 5 + 1;
    const std::pair<std::uint8_t, std::uint16_t> options[] = {{0, 6}, {1, 1}, {2, 1}, {3, 0}, {4, 1}};
    std::uint16_t offset = dataStart;
    for (const auto& [token, length] : options) {
      w.u8(token);
      w.u16be(offset);
      w.u16be(length);
      offset = static_cast<std::uint16_t>(offset + length);
    }
    w.u8(0xFF);
    w.raw(std::string("\x0F\x00\x07\xD0\x00\x00", 6));
    // The value 2 says that encryption is not supported, so the client goes on in plain text.
    w.u8(0x02);
    w.u8(0x00);
    w.u8(0x00);
    return w.take();
  }

  // LOGIN7 keeps its texts behind pairs of two-byte offset and length, with offsets from the start
  // of the payload and lengths in characters. A pair that lies or points outside the payload
  // yields an empty text.
  static std::string field(const std::string& payload, std::size_t at) {
    if (payload.size() < at + 4) return {};
    const auto u16 = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(payload[i]) |
                                      (static_cast<unsigned char>(payload[i + 1]) << 8));
    };
    const std::size_t offset = u16(at);
    const std::size_t chars = u16(at + 2);
    if (offset + chars * 2 > payload.size()) return {};
    return payload.substr(offset, chars * 2);
  }

  // Reverses the client's scrambling: first the XOR, then the swap of the half bytes. For the
  // letter "a", B3 becomes 16 and then 61. The other order would give a different result.
  static std::string decodePassword(std::string bytes) {
    for (char& c : bytes) {
      auto b = static_cast<unsigned char>(c) ^ 0xA5;
      c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
    }
    return fromUcs2(bytes);
  }

  // Writes an ERROR token. Its length is unknown until the texts are in, so a zero holds the place
  // and is patched at the end. A DONE with status 0x0002 is left to the caller.
  static void error(TdsWriter& w, std::uint32_t number, std::uint8_t severity, const std::string& text) {
    w.u8(0xAA);
    const std::size_t length = w.size();
    w.u16(0);
    w.u32(number);
    w.u8(1);
    w.u8(severity);
    w.usVarchar(text);
    w.bVarchar("tdsserver");
    w.bVarchar("");
    w.u32(1);
    w.patchLength16(length);
  }

  // Status bits used here are 0x0001 for more to come, 0x0002 for an error, 0x0010 for a valid row
  // count and 0x0020 for a cancel. The token is 0xFD for DONE, 0xFE for DONEPROC and 0xFF for
  // DONEINPROC.
  static void done(TdsWriter& w, std::uint16_t status, std::uint16_t command, std::uint64_t rows,
                   std::uint8_t token = 0xFD) {
    w.u8(token);
    w.u16(status);
    w.u16(command);
    w.u64(rows);
  }

  // The new value goes before the old one. This suits text values only; the collation and the
  // transaction changes are binary and are written by hand.
  static void envChange(TdsWriter& w, std::uint8_t type, const std::string& now, const std::string& before) {
    w.u8(0xE3);
    const std::size_t length = w.size();
    w.u16(0);
    w.u8(type);
    w.bVarchar(now);
    w.bVarchar(before);
    w.patchLength16(length);
  }

  // The numbers 40, 44, 48 and 68 are where LOGIN7 has the offset pairs of user, password,
  // application name and database. False ends the connection, after a refusal or a failed send.
  bool login(const std::string& payload) {
    const std::string user = fromUcs2(field(payload, 40));
    const std::string password = decodePassword(field(payload, 44));
    std::string database = fromUcs2(field(payload, 68));
    if (!knobs_.loginLog.empty()) {
      // What the client sent, so that tests can see what its connection string reached.
      static std::mutex logging;
      // The mutex is static and so shared by the threads of all connections, which keeps their
      // lines from mixing.
      std::lock_guard lock(logging);
      std::ofstream(knobs_.loginLog, std::ios::app) << "user=" << user << "\tpassword=" << password
                                                    << "\tdatabase=" << database
                                                    << "\tapp=" << fromUcs2(field(payload, 48)) << "\n";
    }
    if (database.empty()) database = "master";

    TdsWriter w;
    if (knobs_.refuseLogins || user != knobs_.user || password != knobs_.password) {
      error(w, 18456, 14, "Login failed for user '" + user + "'.");
      done(w, 0x0002, 0, 0);
      send(w.take());
      return false;
    }
    envChange(w, 1, database, "master");
    w.u8(0xE3);  // the server's collation
    // Type, length byte, five collation bytes and the zero length of the old value: 8 in all.
    w.u16(1 + 1 + 5 + 1);
    w.u8(7);
    w.u8(5);
    w.raw(std::string(kCollation, 5));
    w.u8(0);
    envChange(w, 2, "us_english", "");
    w.u8(0xAD);  // LOGINACK
    const std::size_t length = w.size();
    w.u16(0);
    w.u8(1);
    w.raw(std::string("\x74\x00\x00\x04", 4));
    w.bVarchar("Microsoft SQL Server");
    w.raw(std::string("\x0F\x00\x07\xD0", 4));
    w.patchLength16(length);
    envChange(w, 4, std::to_string(kPacketSize), std::to_string(kPacketSize));
    done(w, 0, 0, 0);
    return send(w.take());
  }

  // Keeps reading and discarding, so the connection stays open but silent. It returns once the
  // client gives up and disconnects, which lets the thread end.
  void hang() {
    boost::system::error_code ec;
    while (read(ec)) {
    }
  }

  static std::string batchText(const std::string& payload) {
    // TDS 7.2 and later put ALL_HEADERS first, led by its total length.
    std::size_t skip = 0;
    if (payload.size() >= 4) {
      const std::uint32_t total = static_cast<unsigned char>(payload[0]) |
                                  (static_cast<unsigned char>(payload[1]) << 8) |
                                  (static_cast<unsigned char>(payload[2]) << 16) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(payload[3])) << 24);
      // Tells headers from bare text. A batch that starts directly with "SE" has the bytes 53 00
      // 45 00, which read as 4522067, far above the limit, so nothing is skipped.
      if (total >= 4 && total <= payload.size() && total < 1024) skip = total;
    }
    return fromUcs2(std::string_view(payload).substr(skip));
  }

  bool batch(const std::string& payload) {
    TdsWriter w;
    if (!statement(w, batchText(payload), 0xFD)) return false;
    return send(w.take());
  }

  // Runs one statement into `w`, closing with a DONE of kind `doneToken`
  // (DONE for a batch, DONEINPROC inside a procedure call). False when the
  // connection was dropped on purpose.
  bool statement(TdsWriter& w, const std::string& sql, std::uint8_t doneToken,
                 const std::vector<NamedValue>& params = {}) {
    // Inside a procedure call the DONEPROC follows, and SQL Server says so
    // (DONE_MORE): a client that is not told may take the DONEPROC for the
    // answer to its next request, and report a commit done before it is.
    const auto done = [](TdsWriter& out, std::uint16_t status, std::uint16_t command, std::uint64_t rows,
                                  std::uint8_t token) {
      // The qualified name reaches the static function that this lambda hides. With a DONEINPROC,
      // a status of 0x0010 goes out as 0x0011.
      Connection::done(out, token == 0xFF ? status | 0x0001 : status, command, rows, token);
    };
    if (knobs_.queryDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(knobs_.queryDelayMs));
    const std::size_t start = sql.find_first_not_of(" \t\r\n");
    // Six characters are enough because the four recognised words all have six letters. A blank
    // text gives an empty head, which matches none of them.
    const std::string head = start == std::string::npos ? "" : sql.substr(start, 6);
    const auto is = [&](const char* word) { return strncasecmp(head.c_str(), word, std::strlen(word)) == 0; };
    const bool writes = is("update") || is("insert") || is("delete");
    if (!is("select") && !writes) {
      done(w, 0, 0, 0, doneToken);  // SET and other session statements: acknowledged
      return true;
    }
    if (writes && knobs_.hangOnWrites) {
      hang();
      return false;
    }
    if (writes && knobs_.denyWrites) {
      error(w, 229, 14, "The " + sql.substr(start, 6) + " permission was denied on the object.");
      done(w, 0x0002, 0, 0, doneToken);
      return true;
    }
    auto outcome = session().run(sql, params);
    // A failed statement is an answer like any other: the client gets the error and the connection
    // stays usable.
    if (auto* failure = std::get_if<QueryError>(&outcome)) {
      error(w, static_cast<std::uint32_t>(failure->number), 16, failure->message);
      done(w, 0x0002, 0xC1, 0, doneToken);
      return true;
    }
    const QueryResult& result = std::get<QueryResult>(outcome);
    if (writes) {
      const std::uint16_t command = is("update") ? 0xC5 : is("insert") ? 0xC3 : 0xC4;
      // Status 0x0010 tells the client that the row count is valid.
      done(w, 0x0010, command, static_cast<std::uint64_t>(result.changes), doneToken);
      return true;
    }
    columnMetadata(w, result.columns);
    int sent = 0;
    for (const auto& row : result.rows) {
      // Checked before a row is written, so 0 drops the connection after the column metadata. With
      // a limit of 3 and exactly 3 rows the loop ends first and the reply is completed.
      if (knobs_.dropAfterRows >= 0 && sent == knobs_.dropAfterRows) {
        // What was built so far is sent without the end-of-message bit, so the client sees a reply
        // cut off in the middle.
        send(w.take(), /*last=*/false);
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
      }
      w.u8(0xD1);
      for (std::size_t i = 0; i < row.size(); ++i) value(w, result.columns[i], row[i]);
      ++sent;
    }
    done(w, 0x0010, 0xC1, result.rows.size(), doneToken);
    return true;
  }

  // A remote procedure call: the system procedures clients use to run
  // prepared or parameterised statements.
  bool rpc(const std::string& payload) {
    RpcReader in(payload);
    in.skipAllHeaders();
    int procId = 0;
    const std::uint16_t nameLength = in.u16();
    // 0xFFFF in place of a name length announces a numeric procedure id. Names are mapped to the
    // same ids, and an unknown name keeps 0 and gets the error below.
    if (nameLength == 0xFFFF) {
      procId = in.u16();
    } else {
      const std::string name = fromUcs2(in.bytes(nameLength * 2u));
      if (name == "sp_executesql") procId = 10;
      if (name == "sp_prepare") procId = 11;
      if (name == "sp_execute") procId = 12;
      if (name == "sp_prepexec") procId = 13;
      if (name == "sp_unprepare") procId = 15;
    }
    in.u16();  // option flags
    std::vector<RpcParam> params;
    while (!in.atEnd() && in.ok()) params.push_back(in.param());
    // These two turn a missing parameter into an empty text or 0 instead of an access out of
    // range.
    const auto textAt = [&](std::size_t i) { return i < params.size() ? params[i].text : std::string(); };
    const auto intAt = [&](std::size_t i) { return i < params.size() ? params[i].integer : 0; };

    TdsWriter w;
    switch (procId) {
      case 10: {  // sp_executesql @stmt, @params, @P1, ...
        std::vector<NamedValue> values;
        // The first two parameters are the statement and its declarations. An unnamed value is
        // numbered by position, so index 2 becomes "@P1".
        for (std::size_t i = 2; i < params.size(); ++i) {
          const RpcParam& p = params[i];
          Value value = p.isNull ? Value() : p.isText ? Value(p.text) : Value(p.integer);
          values.push_back({p.name.empty() ? "@P" + std::to_string(i - 1) : p.name, std::move(value)});
        }
        if (!statement(w, textAt(0), 0xFF, values)) return false;
        break;
      }
      case 11: {  // sp_prepare @handle OUTPUT, @params, @stmt
        // Handles start at 1 and are not reused on this connection, so a released one cannot come
        // to mean another statement.
        const int handle = ++lastHandle_;
        prepared_[handle] = textAt(2);
        returnStatusAndHandle(w, handle);
        break;
      }
      case 12: {  // sp_execute @handle, ...
        const auto found = prepared_.find(static_cast<int>(intAt(0)));
        if (found == prepared_.end()) {
          error(w, 8179, 16, "Could not find prepared statement with handle " + std::to_string(intAt(0)) + ".");
        } else if (!statement(w, found->second, 0xFF)) {
          return false;
        }
        w.u8(0x79);
        w.u32(0);
        break;
      }
      case 13: {  // sp_prepexec @handle OUTPUT, @params, @stmt, ...
        const int handle = ++lastHandle_;
        // Stored before the statement runs, so the handle given back is valid even when this first
        // run ends in an error.
        prepared_[handle] = textAt(2);
        if (!statement(w, textAt(2), 0xFF)) return false;
        returnStatusAndHandle(w, handle);
        break;
      }
      case 15:  // sp_unprepare @handle
        // Erasing an unknown handle does nothing and is answered the same way.
        prepared_.erase(static_cast<int>(intAt(0)));
        w.u8(0x79);
        w.u32(0);
        break;
      default:
        error(w, 2812, 16, "Could not find stored procedure.");
        break;
    }
    done(w, 0, 0, 0, 0xFE);
    return send(w.take());
  }

  // A transaction manager request: begin, commit or roll back, each
  // answered with the change of transaction the client keeps track of.
  void transaction(const std::string& payload) {
    RpcReader in(payload);
    in.skipAllHeaders();
    const std::uint16_t request = in.u16();
    TdsWriter w;
    // The same descriptor names each transaction. Its length is explicit because of the zero
    // bytes.
    const std::string descriptor("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
    // A begin carries the descriptor as the new value and an empty old one; an end has them the
    // other way round. Types 8, 9 and 10 are begin, commit and rollback.
    const auto changed = [&](std::uint8_t type, bool began) {
      w.u8(0xE3);
      const std::size_t length = w.size();
      w.u16(0);
      w.u8(type);
      w.u8(began ? 8 : 0);
      if (began) w.raw(descriptor);
      w.u8(began ? 0 : 8);
      if (!began) w.raw(descriptor);
      w.patchLength16(length);
    };
    // Commit and rollback may ask for a new transaction at once.
    bool beginAgain = false;
    if (request == 7 || request == 8) {
      const std::uint8_t nameLength = in.u8();
      // The transaction name has to be passed over to reach the flags byte, whose lowest bit asks
      // for a new transaction.
      in.bytes(nameLength * 2u);
      if (!in.atEnd()) beginAgain = (in.u8() & 0x01) != 0;
    }
    switch (request) {
      case 5:  // TM_BEGIN_XACT
        session().begin();
        changed(8, true);
        break;
      case 7:  // TM_COMMIT_XACT
        // A failed commit has been rolled back, so the client is told of an error and a rollback.
        // Returning here also leaves out any new transaction it asked for.
        if (!session().commit()) {
          error(w, 3902, 16, "The COMMIT TRANSACTION request could not be completed.");
          changed(10, false);
          done(w, 0x0002, 0, 0);
          send(w.take());
          return;
        }
        changed(9, false);
        break;
      case 8:  // TM_ROLLBACK_XACT
        session().rollback();
        changed(10, false);
        break;
      default:
        break;
    }
    // Comes after the change that ended the old transaction, so the client sees the end before the
    // new beginning.
    if (beginAgain) {
      session().begin();
      changed(8, true);
    }
    done(w, 0, 0, 0);
    send(w.take());
  }

  // Opens the database at the first statement or transaction request that needs it; a client that
  // just logs in never touches the file.
  SqliteSession& session() {
    if (!session_) session_ = std::make_unique<SqliteSession>(knobs_.databasePath);
    return *session_;
  }

  static void returnStatusAndHandle(TdsWriter& w, int handle) {
    w.u8(0x79);  // RETURNSTATUS
    w.u32(0);
    w.u8(0xAC);  // RETURNVALUE for @handle
    w.u16(0);
    w.bVarchar("");
    // Marks the value as an output parameter. What follows is its type, a nullable integer of at
    // most 4 bytes, then the actual size 4 and the handle.
    w.u8(0x01);
    w.u32(0);
    w.u16(0);
    w.u8(0x26);
    w.u8(4);
    w.u8(4);
    w.u32(static_cast<std::uint32_t>(handle));
  }

  static void columnMetadata(TdsWriter& w, const std::vector<ColumnInfo>& columns) {
    w.u8(0x81);
    w.u16(static_cast<std::uint16_t>(columns.size()));
    for (const auto& column : columns) {
      w.u32(0);       // user type
      w.u16(0x0001);  // nullable
      // The variable-length forms of the types are declared, because they leave room for a null.
      // value() must write rows in the same shapes, so a change to a type belongs in both places.
      switch (column.type) {
        case ColumnType::kNVarChar: w.u8(0xE7); w.u16(8000); w.raw(std::string(kCollation, 5)); break;
        case ColumnType::kBit: w.u8(0x68); w.u8(1); break;
        case ColumnType::kInt: w.u8(0x26); w.u8(4); break;
        case ColumnType::kBigInt: w.u8(0x26); w.u8(8); break;
        case ColumnType::kFloat: w.u8(0x6D); w.u8(8); break;
        case ColumnType::kDateTime: w.u8(0x6F); w.u8(8); break;
        case ColumnType::kDecimal:
          w.u8(0x6A);
          // The largest size a decimal can take: a sign byte and 16 bytes of magnitude.
          w.u8(17);
          w.u8(static_cast<std::uint8_t>(column.precision));
          w.u8(static_cast<std::uint8_t>(column.scale));
          break;
      }
      w.bVarchar(column.name);
    }
  }

  // Must not be given a null: std::get would throw. The same holds for integer() below.
  static std::string text(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    char buffer[64];
    // Fifteen digits hide the binary rounding, so 0.1 prints as 0.1.
    std::snprintf(buffer, sizeof buffer, "%.15g", std::get<double>(v));
    return buffer;
  }

  static long long integer(const Value& v) {
    if (const auto* i = std::get_if<long long>(&v)) return *i;
    // Drops the fraction: 3.9 becomes 3. Text is read up to its first non-digit, so "12abc" gives
    // 12 and a word gives 0.
    if (const auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
    return std::atoll(std::get<std::string>(v).c_str());
  }

  // "YYYY-MM-DD[ HH:MM:SS[.fff]]" (or with a "T") as days since 1900-01-01 and 1/300 s since midnight.
  static std::pair<std::int32_t, std::uint32_t> dateTime(std::string text) {
    // sscanf stops at the first part that does not match and leaves the rest at these defaults, so
    // a date alone means midnight.
    int y = 1900, m = 1, d = 1, hh = 0, mm = 0;
    double ss = 0;
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &y, &m, &d, &hh, &mm, &ss);
    const auto daysFromCivil = [](int year, unsigned month, unsigned day) {
      // Counts years from March, which puts the leap day at the end of the year; January and
      // February belong to the year before.
      year -= month <= 2;
      const int era = (year >= 0 ? year : year - 399) / 400;
      const unsigned yoe = static_cast<unsigned>(year - era * 400);
      const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
      const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
      return era * 146097 + static_cast<int>(doe) - 719468;
    };
    // The difference makes 1900-01-01 day 0. For "2000-01-01 12:00:00" the result is 36524 days
    // and 43200 * 300 = 12960000 ticks.
    const int days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - daysFromCivil(1900, 1, 1);
    const auto ticks = static_cast<std::uint32_t>(std::llround((hh * 3600 + mm * 60 + ss) * 300));
    return {days, ticks};
  }

  static void value(TdsWriter& w, const ColumnInfo& column, const Value& v) {
    const bool null = std::holds_alternative<std::monostate>(v);
    if (column.type == ColumnType::kNVarChar) {
      // Text marks a null with 0xFFFF, since a length of 0 is an empty string. The other types use
      // a length byte of 0 for it.
      if (null) return w.u16(0xFFFF);
      const std::string s = text(v);
      w.u16(static_cast<std::uint16_t>(ucs2Length(s) * 2));
      return w.ucs2(s);
    }
    if (null) return w.u8(0);
    switch (column.type) {
      case ColumnType::kBit: w.u8(1); w.u8(integer(v) != 0); break;
      case ColumnType::kInt: w.u8(4); w.u32(static_cast<std::uint32_t>(integer(v))); break;
      case ColumnType::kBigInt: w.u8(8); w.u64(static_cast<std::uint64_t>(integer(v))); break;
      case ColumnType::kFloat: {
        double d = std::holds_alternative<double>(v) ? std::get<double>(v) : std::atof(text(v).c_str());
        std::uint64_t bits;
        // Copies the bit pattern of the double, which is what the wire carries, rather than
        // converting its value.
        std::memcpy(&bits, &d, sizeof bits);
        w.u8(8);
        w.u64(bits);
        break;
      }
      case ColumnType::kDateTime: {
        const auto [days, ticks] = dateTime(text(v));
        w.u8(8);
        w.u32(static_cast<std::uint32_t>(days));
        w.u32(ticks);
        break;
      }
      case ColumnType::kDecimal: {
        // A decimal travels as a whole number scaled by its column: 12.34 with scale 2 becomes
        // 1234, sent as D2 04 and zeros behind a sign byte of 1.
        const double scaled = std::atof(text(v).c_str()) * std::pow(10.0, column.scale);
        const auto magnitude = static_cast<unsigned long long>(std::llround(std::fabs(scaled)));
        const int p = column.precision;
        // The size follows from the declared precision, not the value, and includes the sign byte:
        // precision 18 takes 9 bytes.
        const int size = p <= 9 ? 5 : p <= 19 ? 9 : p <= 28 ? 13 : 17;
        w.u8(static_cast<std::uint8_t>(size));
        w.u8(scaled < 0 ? 0 : 1);
        // The magnitude has eight bytes. Beyond them zeros are written, because shifting by 64
        // bits or more is undefined.
        for (int i = 0; i < size - 1; ++i) w.u8(i < 8 ? static_cast<std::uint8_t>(magnitude >> (8 * i)) : 0);
        break;
      }
      case ColumnType::kNVarChar: break;
    }
  }

  tcp::socket socket_;
  const Knobs& knobs_;
  int packetId_ = 0;
  int lastHandle_ = 0;
  std::map<int, std::string> prepared_;
  std::unique_ptr<SqliteSession> session_;  // opened on first use, closed (rolling back) with the connection
};

}  // namespace

// Never returns. The threads are detached and hold `knobs` by reference, so the caller must keep
// it alive as long as any connection may run.
void serve(tcp::acceptor& acceptor, const Knobs& knobs) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) {
      // The pause keeps a lasting accept error from turning this loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The overload with an error code does not throw when the client has already gone.
    std::printf("connection from %s\n", socket.remote_endpoint(ec).address().to_string().c_str());
    std::fflush(stdout);
    // The lambda is mutable so that the socket it owns can be moved on into the connection.
    std::thread([socket = std::move(socket), &knobs]() mutable {
      Connection(std::move(socket), knobs).run();
    }).detach();
  }
}

}  // namespace tdsserver
