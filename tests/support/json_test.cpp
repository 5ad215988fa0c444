#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tarnell {
namespace {

struct Inner {
  bool on = false;
  std::vector<std::string> list;
};

struct Doc {
  std::string name;
  std::uint16_t port = 7;
  std::optional<Inner> inner;
  std::map<std::string, std::uint8_t> ids;
  json::Value any;
  double ratio = 0;
  std::int32_t delta = 0;
};

}  // namespace
}  // namespace tarnell

template <>
struct tarnell::json::Record<tarnell::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr bool strict = true;
  static constexpr auto members = std::tuple{member("on", &Inner::on), member("list", &Inner::list)};
};

template <>
struct tarnell::json::Record<tarnell::Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto members =
      std::tuple{required("name", &Doc::name), member("port", &Doc::port), member("inner", &Doc::inner),
                 member("ids", &Doc::ids),     member("any", &Doc::any),   member("ratio", &Doc::ratio),
                 member("delta", &Doc::delta)};
};

namespace tarnell {
namespace {

std::string error_of(std::string_view text) {
  auto r = json::parse<Doc>(text);
  return r ? std::string("ok") : r.error().message;
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, ErrorTextsWithPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 39"},
      {R"({"name":"a","port":"7"})", "invalid type: string \"7\", expected u16 at line 1 column 22"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected struct Doc at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Doc with 7 elements at line 1 column 2"},
      {R"(["a",1,null,{},null,1.5,3,4])", "trailing characters at line 1 column 27"},
      {R"(["a",1,null,{},null,1.5,3,])", "trailing comma at line 1 column 27"},
      {R"({"name":"a","inner":{"On":true}})", "unknown field `On`, expected `on` or `list` at line 1 column 25"},
      {R"({"name":"a","inner":[true,[],1]})", "trailing characters at line 1 column 30"},
      {R"({"name":"a","inner":{"list":["x",]}})", "trailing comma at line 1 column 34"},
      {R"({"name":"a","inner":{"list":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"name":"a","inner":{"on":true,"on":true}})", "duplicate field `on` at line 1 column 35"},
      {R"({"name":"a","inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 21"},
      {R"({"name":"a","ids":{"en":256}})", "invalid value: integer `256`, expected u8 at line 1 column 27"},
      {R"({"name":"a","ids":[]})", "invalid type: sequence, expected a map at line 1 column 18"},
      {R"({"name":"a","delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
      {R"({"name":"a","delta":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a","any":[1)", "EOF while parsing a list at line 1 column 20"},
      {R"({"name":"a","any":[1 2]})", "expected `,` or `]` at line 1 column 22"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u12G4"})", "invalid escape at line 1 column 14"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\":\"\xc3\x28\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"na\xffme\":\"a\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":"a","any":nul)", "EOF while parsing a value at line 1 column 21"},
      {R"({"name":"a","any":01})", "invalid number at line 1 column 20"},
      {R"({"name":"a","any":-})", "invalid number at line 1 column 20"},
      {R"({"name":"a","any":1.})", "invalid number at line 1 column 21"},
      {R"({"name":"a","any":.5})", "expected value at line 1 column 19"},
      {R"({"name":"a","any":1e})", "invalid number at line 1 column 21"},
      {R"({"name":"a","any":1e400})", "number out of range at line 1 column 23"},
      {R"({"name":"a","any":+1})", "expected value at line 1 column 19"},
      {R"({"name":"a","other":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"name":"a","other":{"x" 1}})", "expected `:` at line 1 column 26"},
      {R"({"name":"a","other":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"name":"a","other":)", "EOF while parsing a value at line 1 column 20"},
      // A member name is judged before its ':' is looked for.
      {R"({"name":"a","name"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","inner":{"On"}})", "unknown field `On`, expected `on` or `list` at line 1 column 25"},
      {R"({"name":"a","other"})", "expected `:` at line 1 column 20"},
      // After the last member of the array form anything but ']' is trailing.
      {R"(["a",1,null,{},null,1.5,3 x])", "trailing characters at line 1 column 27"},
      {R"(["a",1,null,{},null,1.5,3)", "EOF while parsing a list at line 1 column 25"},
      // Bytes that are not UTF-8 are judged when the string ends, after a broken escape or the end.
      {"{\"name\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"name\":\"\xff", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"\xff\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, StringsInMessagesShowInvisibleCharactersEscaped) {
  struct Case {
    const char* json;  // the string as written in the document
    const char* shown;
  };
  const Case cases[] = {
      {R"("a\u0000b")", R"("a\0b")"},
      {R"("\u00ad")", R"("\u{ad}")"},     // soft hyphen: a format character
      {R"("e\u0301")", R"("e\u{301}")"},  // a combining accent
      {R"("\u00a0\u2028\u200b")", R"("\u{a0}\u{2028}\u{200b}")"},
      {R"("\u0001\u001f\u007f\u0085")", R"("\u{1}\u{1f}\u{7f}\u{85}")"},
      {R"("\t\r\n\"\\/")", R"("\t\r\n\"\\/")"},
      {R"("\ue000\ufffe\udb40\udc01")", R"("\u{e000}\u{fffe}\u{e0001}")"},  // private use, none, a tag
      {"\"caf\u00e9 \xd0\xba\xd0\xbe\xd1\x82 \xf0\x9f\x98\x80 a b\"",
       "\"caf\xc3\xa9 \xd0\xba\xd0\xbe\xd1\x82 \xf0\x9f\x98\x80 a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = std::string(c.json);
    auto r = json::parse<std::uint16_t>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: string " + std::string(c.shown) + ", expected u16 at line 1 column " +
                                     std::to_string(text.size()));
  }
}

TEST(JsonReader, NumbersBeyondTheRangeOfADoubleAreJudgedByTheirValue) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // none: "number out of range"
  };
  const std::vector<Case> cases = {
      {"1" + zeros + "e-1", std::nullopt},  // about 1e399
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.001e312", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"0." + zeros + "1", 0.0},  // about 1e-401
      {"-0." + zeros + "1", -0.0},
      {"1e-400", 0.0},
      {"100000e-330", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999999999999", 0.0},
      {"0." + zeros + "1e400", 0.1},
      {"1" + zeros + "e-400", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (bool as_tree : {false, true}) {
      Result<double> r = json::parse<double>(c.text);
      if (as_tree) {
        auto tree = json::parse<json::Value>(c.text);
        r = tree ? Result<double>(tree->get<double>()) : Result<double>(std::unexpected(tree.error()));
      }
      if (!c.value) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "number out of range at line 1 column " + std::to_string(c.text.size()));
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, *c.value);
        EXPECT_EQ(std::signbit(*r), std::signbit(*c.value));
      }
    }
  }
}

TEST(JsonReader, ReadsBothFormsWithDefaults) {
  auto doc = json::parse<Doc>(R"( {"name":"caf\u00e9 \ud83d\ude00","port":65535,"inner":{"on":true,"list":["a","\n"]},)"
                              R"("ids":{"en":9,"ru":8,"en":10},"any":{"k":[1,-2,2.5,null,"s"]},"ratio":3,"delta":-5,)"
                              R"("extra":{"deep":[[[["\ud800",1e999]]]]},"Name":"ignored"} )");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(doc->port, 65535);
  ASSERT_TRUE(doc->inner);
  EXPECT_TRUE(doc->inner->on);
  EXPECT_EQ(doc->inner->list, (std::vector<std::string>{"a", "\n"}));
  EXPECT_EQ(doc->ids, (std::map<std::string, std::uint8_t>{{"en", 10}, {"ru", 8}}));
  EXPECT_EQ(doc->any, json::Value::parse(R"({"k":[1,-2,2.5,null,"s"]})"));
  EXPECT_EQ(doc->ratio, 3.0);
  EXPECT_EQ(doc->delta, -5);

  auto arr = json::parse<Doc>(R"(["n", 80, [false, ["x"]]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->name, "n");
  EXPECT_EQ(arr->port, 80);
  ASSERT_TRUE(arr->inner);
  EXPECT_EQ(arr->inner->list, std::vector<std::string>{"x"});
  EXPECT_TRUE(arr->ids.empty());
  EXPECT_EQ(arr->ratio, 0.0);

  auto defaults = json::parse<Doc>(R"({"name":"","inner":null})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 7);
  EXPECT_FALSE(defaults->inner);
  EXPECT_TRUE(defaults->any.is_null());
}

TEST(JsonReader, SkippedValuesAreOnlyScanned) {
  // Bytes that are not UTF-8 and unpaired surrogates are passed over inside an ignored member,
  // but the member must still be well-formed JSON.
  EXPECT_EQ(error_of("{\"x\":\"\xff\\ud800\",\"name\":\"a\"}"), "ok");
  EXPECT_EQ(error_of("{\"x\":[\"\x01\"],\"name\":\"a\"}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8");
  EXPECT_EQ(error_of(R"({"x":{"a":[1,{"b":tru}]},"name":"a"})"), "expected ident at line 1 column 22");
}

TEST(JsonReader, NestingLimitCountsTheOutermostLevel) {
  // The document object is level 1, so 126 arrays inside it reach level 127.
  EXPECT_EQ(error_of(R"({"name":"a","any":)" + nested_arrays(126) + "}"), "ok");
  EXPECT_EQ(error_of(R"({"name":"a","any":)" + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column 145");
  auto top = json::parse<json::Value>(nested_arrays(127));
  EXPECT_TRUE(top) << top.error().message;
  EXPECT_EQ(json::parse<json::Value>(nested_arrays(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  // A skipped member has no depth limit and is not read recursively.
  EXPECT_EQ(error_of(R"({"other":)" + nested_arrays(200000) + R"(,"name":"a"})"), "ok");
}

TEST(JsonReader, IntegerWidthsAndKinds) {
  EXPECT_EQ(*json::parse<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*json::parse<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(json::parse<std::int64_t>("-9223372036854775809").error().message,
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20");
  EXPECT_EQ(json::parse<std::uint8_t>("255").value(), 255);
  EXPECT_EQ(json::parse<std::uint32_t>("4294967296").error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(json::parse<std::int8_t>("-129").error().message,
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(json::parse<double>("1e-400").value(), 0.0);
  EXPECT_EQ(json::parse<double>("-12.5e1").value(), -125.0);
  EXPECT_EQ(json::parse<std::vector<std::uint16_t>>(" [1, 2 ,3]\r\n").value(), (std::vector<std::uint16_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tarnell
