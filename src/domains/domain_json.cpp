/*
 * Writes domain records as indented JSON text by hand and reads request bodies back through the
 * library's event parser. Encoding appends to one string, with appendJsonString escaping each name
 * and host. Decoding runs a DomainReader over the body: a key event picks the current field, and
 * the value event after it stores the value or notes a mismatch, judged by the nesting depth.
 * decodeChangeRequest then turns the reader's state into a result, a syntax error ahead of a type
 * error, and decodeDomain keeps just the site of that result.
 */
#include "domains/domain_json.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/contract_texts.h"
#include "base/hex.h"
#include "base/json_escapes.h"
#include "base/utf8.h"

namespace varnel {

void appendJsonString(std::string& out, std::string_view text) {
  const auto unicodeEscape = [&](unsigned code) {
    out += "\\u";
    hex::append(out, code, 4);
  };
  out += '"';
  std::size_t plainStart = 0;
  std::size_t i = 0;
  const auto flushPlain = [&] { out.append(text.substr(plainStart, i - plainStart)); };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
        byte != '&') {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const auto decoded = utf8::decodeFront(text.substr(i));
      // A valid character other than the two separators stays in the pending run and is skipped by
      // its whole width, so its later bytes are not decoded on their own.
      if (decoded.rune != utf8::kInvalid && decoded.rune != 0x2028 && decoded.rune != 0x2029) {
        i += decoded.width;
        continue;
      }
      flushPlain();
      unicodeEscape(decoded.rune == utf8::kInvalid ? 0xFFFD : static_cast<unsigned>(decoded.rune));
      i += decoded.width;
      plainStart = i;
      continue;
    }
    flushPlain();
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: unicodeEscape(byte); break;
    }
    ++i;
    plainStart = i;
  }
  flushPlain();
  out += '"';
}

// The change note and outlastsChange are left out of the text, so records that differ in these
// alone encode the same.
std::string encodeDomain(const Domain& record) {
  std::string out = "{\n \"name\": ";
  appendJsonString(out, record.name);
  out += ",\n \"hosts\": ";
  if (record.hosts.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < record.hosts.size(); ++i) {
      out += "  ";
      appendJsonString(out, record.hosts[i]);
      out += i + 1 < record.hosts.size() ? ",\n" : "\n";
    }
    out += " ]";
  }
  out += ",\n \"enable\": ";
  out += record.enable ? "true" : "false";
  out += ",\n \"tls\": ";
  out += record.tls ? "true" : "false";
  out += "\n}";
  return out;
}

namespace {

enum class Field { kNone, kName, kHosts, kEnable, kTls, kUntil, kMessage };

// Keys match regardless of case, with the two non-ASCII letters that fold
// onto ASCII ones (long s and the Kelvin sign) folded as well.
Field fieldForKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // These letters take two and three bytes in UTF-8, so i skips the extra bytes here and the
    // loop's own step takes the last.
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's', ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k', i += 2;
    } else {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The longest field name, message, has seven letters, so a longer key cannot match and the
    // rest of it is not read.
    if (folded.size() > 7) return Field::kNone;
  }
  if (folded == "name") return Field::kName;
  if (folded == "hosts") return Field::kHosts;
  if (folded == "enable") return Field::kEnable;
  if (folded == "tls") return Field::kTls;
  if (folded == "until") return Field::kUntil;
  if (folded == "message") return Field::kMessage;
  return Field::kNone;
}

const char* fieldKey(Field field) {
  switch (field) {
    case Field::kName: return "name";
    case Field::kHosts: return "hosts";
    case Field::kEnable: return "enable";
    case Field::kTls: return "tls";
    case Field::kUntil: return "until";
    case Field::kMessage: return "message";
    case Field::kNone: break;
  }
  return "";
}

// Builds the record from the parser's events. Type mismatches are noted and
// parsing goes on, so that a syntax error anywhere in the value is reported first.
class DomainReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Domain record;
  std::optional<std::string> until;
  std::optional<std::string> message;
  std::optional<std::string> typeError;
  std::optional<std::string> syntaxError;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    // Depth 1 means a member of the top object itself; a flag of the same name inside a nested
    // object is not taken.
    if (depth_ == 1 && (field_ == Field::kEnable || field_ == Field::kTls)) {
      (field_ == Field::kEnable ? record.enable : record.tls) = value;
      return true;
    }
    return scalar("bool");
  }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool string(string_t& value) override {
    if (depth_ == 1 && field_ == Field::kName) {
      record.name = std::move(value);
      return true;
    }
    if (depth_ == 1 && (field_ == Field::kUntil || field_ == Field::kMessage)) {
      (field_ == Field::kUntil ? until : message) = std::move(value);
      return true;
    }
    if (inHosts()) {
      record.hosts.push_back(std::move(value));
      return true;
    }
    return scalar("string");
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ != Field::kNone) mismatch("object", expectedType(field_));
    if (inHosts()) mismatch("object", "string");
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Keys of nested objects leave field_ alone, so a mismatch inside the hosts array still names
    // hosts.
    if (depth_ == 1) field_ = fieldForKey(key);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      mismatch("array", "");
    } else if (depth_ == 1 && field_ == Field::kHosts) {
      // A repeated hosts key starts afresh, its elements replacing the earlier ones instead of
      // joining them.
      record.hosts.clear();
      // The depth the elements will have once the step below has raised depth_ from 1 to 2.
      hostsDepth_ = 2;
    } else if (depth_ == 1 && field_ != Field::kNone) {
      mismatch("array", expectedType(field_));
    } else if (inHosts()) {
      mismatch("array", "string");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    // Leaving the hosts array takes depth_ to 1, below 2, and ends it; leaving an array nested in
    // it takes depth_ from 3 to 2, and the host elements go on.
    if (depth_ < hostsDepth_) hostsDepth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto close = text.find("] "); text.starts_with("[json.") && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    syntaxError = std::move(text);
    return false;
  }

 private:
  bool inHosts() const { return hostsDepth_ != 0 && depth_ == hostsDepth_; }

  static const char* expectedType(Field field) {
    if (field == Field::kName || field == Field::kUntil || field == Field::kMessage) return "string";
    return field == Field::kHosts ? "[]string" : "bool";
  }

  // A scalar value arrived; decide whether it fits where it stands.
  bool scalar(const char* kind) {
    const bool isNull = std::string_view(kind) == "null";
    if (depth_ == 0) {
      if (!isNull) mismatch(kind, "");
      return true;
    }
    if (inHosts()) {
      if (isNull) {
        // A null element still takes its place in the list, as an empty host name.
        record.hosts.emplace_back();
      } else {
        mismatch(kind, "string");
      }
      return true;
    }
    // Values under unknown keys, and those nested deeper than the top object's members, are passed
    // over without an error.
    if (depth_ != 1 || field_ == Field::kNone) return true;
    if (isNull) {
      if (field_ == Field::kHosts) record.hosts.clear();
      return true;
    }
    mismatch(kind, expectedType(field_));
    return true;
  }

  // Keeps the first mismatch of the body and drops later ones. Start events call this before they
  // raise depth_, so an array as the whole body is still at depth 0 and gets the message without a
  // field, while an object given for enable, at depth 1, is reported against field "enable" of
  // type bool.
  void mismatch(const char* kind, const char* expected) {
    if (typeError) return;
    if (depth_ == 0) {
      typeError = std::string(texts::kJsonCannotUnmarshal) + kind + " into a domain object";
    } else {
      typeError = std::string(texts::kJsonCannotUnmarshal) + kind + " into field \"" +
                  fieldKey(field_) + "\" of type " + expected;
    }
  }

  int depth_ = 0;
  int hostsDepth_ = 0;  // depth of the hosts array's elements while inside it
  Field field_ = Field::kNone;
};

}  // namespace

Result<ChangeRequest> decodeChangeRequest(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail("empty body: expected a JSON object");
  }
  // mended owns the replaced text and body becomes a view of it, so it must live until the parse
  // is done.
  const std::optional<std::string> mended = replaceLoneSurrogateEscapes(body);
  if (mended) body = *mended;
  DomainReader reader;
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  if (!parsed || reader.syntaxError) {
    return fail(reader.syntaxError.value_or("invalid JSON"));
  }
  if (reader.typeError) return fail(*reader.typeError);
  return ChangeRequest{std::move(reader.record), std::move(reader.until), std::move(reader.message)};
}

Result<Domain> decodeDomain(std::string_view body) {
  auto request = decodeChangeRequest(body);
  if (!request) return unexpected(request.error());
  return std::move(request->site);
}

}  // namespace varnel
