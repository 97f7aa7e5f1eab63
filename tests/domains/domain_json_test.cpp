/*
 * Checks both directions of the JSON form of a Domain against literal text. Encoding is compared
 * byte for byte, first for a whole record and then for single strings through the helper that
 * appends one. Decoding runs tables of bodies: accepted ones are compared with a full expected
 * record, refused ones with a fragment of the error message. The tests share no state, so a new
 * rule can be pinned by adding one row to the table it belongs to.
 */
#include "domains/domain_json.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// Two hosts give the nine lines, since each host takes a line of its own.
TEST(EncodeDomain, WritesTheNineLineIndentedForm) {
  const Domain record{"a", {"a", "b"}, true, false};
  EXPECT_EQ(encodeDomain(record),
            "{\n"
            " \"name\": \"a\",\n"
            " \"hosts\": [\n"
            "  \"a\",\n"
            "  \"b\"\n"
            " ],\n"
            " \"enable\": true,\n"
            " \"tls\": false\n"
            "}");
}

TEST(EncodeDomain, EscapesStringsByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ok", R"("plain/ok")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"b\xC3\xBC" "cher \xF0\x9F\x98\x80", "\"b\xC3\xBC" "cher \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    appendJsonString(out, text);
    EXPECT_EQ(out, json);
  }
  // Without hosts the brackets close on the same line, which leaves six lines; an empty name is
  // still written.
  EXPECT_EQ(encodeDomain(Domain{"", {}, false, true}),
            "{\n \"name\": \"\",\n \"hosts\": [],\n \"enable\": false,\n \"tls\": true\n}");
}

// The expected record lists name, hosts, enable and tls in that order; what a body leaves out is
// expected empty or false.
struct DecodeCase {
  const char* body;
  Domain expected;
};

TEST(DecodeDomain, ReadsTheFirstValueWithTheMatchingRules) {
  const DecodeCase cases[] = {
      {R"({"name":"a","hosts":["a","b"],"enable":true,"tls":true})", {"a", {"a", "b"}, true, true}},
      {R"({"NAME":"a","Hosts":["h"]})", {"a", {"h"}, false, false}},
      {R"({"nAmE":"a","ENABLE":true,"Tls":true})", {"a", {}, true, true}},
      {"{\"ho\xC5\xBFts\":[\"h\"]}", {"", {"h"}, false, false}},  // long s folds onto s
      {R"({"name":"a","name":"b"})", {"b", {}, false, false}},
      {R"({"name":"a","NAME":"b"})", {"b", {}, false, false}},
      {R"({"name":"a","name":null,"enable":true,"enable":null})", {"a", {}, true, false}},
      {R"({"hosts":["a"],"hosts":null})", {"", {}, false, false}},
      {R"({"hosts":["a"],"hosts":["b"]})", {"", {"b"}, false, false}},
      {R"({"hosts":["a",null]})", {"", {"a", ""}, false, false}},
      {R"({"hosts":[""]})", {"", {""}, false, false}},
      {R"({"extra":{"deep":[1,{"x":null}]},"name":"a"})", {"a", {}, false, false}},
      {"null", {"", {}, false, false}},
      {" {} ", {"", {}, false, false}},
      {R"({"name":"a"} trailing text {)", {"a", {}, false, false}},
      {R"({"name":"a"}{"name":"b"})", {"a", {}, false, false}},
      {R"({"name":"caf\u00e9 \"q\""})", {"caf\xC3\xA9 \"q\"", {}, false, false}},
      // Half a surrogate pair alone is well-formed JSON and reads as U+FFFD.
      {R"({"name":"a\ud800b","hosts":["\uDFFF"]})", {"a\xEF\xBF\xBD" "b", {"\xEF\xBF\xBD"}, false, false}},
      {R"({"name":"\udc00\ud800\ud83d\ude00\ud83d"})",
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD", {}, false, false}},
      {R"({"\ud800":1,"x":["\udbff\u0041"],"name":"a"})", {"a", {}, false, false}},
      {R"({"name":"\\ud800"})", {"\\ud800", {}, false, false}},  // an escaped backslash, then text
  };
  for (const auto& c : cases) {
    const auto decoded = decodeDomain(c.body);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.body;
  }
}

TEST(DecodeDomain, RefusesBadBodiesWithAMessage) {
  // For hosts the type named in the message tells the level: []string when the value itself is
  // wrong, string when an element is.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty body"},
      {"  \n", "empty body"},
      {"x", "syntax error"},
      {"{\"name\":", "syntax error"},
      {"{\"name\":\"a\",}", "syntax error"},
      {"[]", "cannot unmarshal array into a domain object"},
      {"\"a\"", "cannot unmarshal string into a domain object"},
      {"42", "cannot unmarshal number into a domain object"},
      {"true", "cannot unmarshal bool into a domain object"},
      {R"({"name":1})", R"(cannot unmarshal number into field "name" of type string)"},
      {R"({"enable":"yes"})", R"(cannot unmarshal string into field "enable" of type bool)"},
      {R"({"tls":1})", R"(cannot unmarshal number into field "tls" of type bool)"},
      {R"({"hosts":"a"})", R"(cannot unmarshal string into field "hosts" of type []string)"},
      {R"({"hosts":[1]})", R"(cannot unmarshal number into field "hosts" of type string)"},
      {R"({"hosts":[["a"]]})", R"(cannot unmarshal array into field "hosts" of type string)"},
      {R"({"name":{}})", R"(cannot unmarshal object into field "name" of type string)"},
      // A wrong type fails the body even when the rest is well-formed.
      {R"({"name":"ok","hosts":["h"],"enable":0,"tls":true})", "field \"enable\""},
      // A syntax error later in the value is reported before a type error.
      {R"({"name":1,)", "syntax error"},
      {R"({"name":"\ud800",})", "syntax error"},
      {R"({"name":"\ud80"})", "syntax error"},
  };
  for (const auto& [body, fragment] : cases) {
    const auto decoded = decodeDomain(body);
    ASSERT_FALSE(decoded.has_value()) << body;
    EXPECT_NE(decoded.error().message().find(fragment), std::string::npos)
        << body << " gave: " << decoded.error().message();
  }
}

TEST(DecodeDomain, SurvivesDeepNesting) {
  // The nested arrays sit under an unknown key, so they must be skipped without using up the
  // stack. The name after them shows that skipping stops at the matching bracket.
  std::string body = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"a\"}";
  const auto decoded = decodeDomain(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->name, "a");
}

}  // namespace
}  // namespace varnel
