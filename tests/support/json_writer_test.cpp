// The record writer: members in declaration order, each value type in its one form, and what it
// writes reads back as the same record.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_writer.hpp"

namespace tarnell {
namespace {

struct Part {
  std::string label;
  std::optional<std::vector<std::uint64_t>> sizes;

  bool operator==(const Part&) const = default;
};

struct Whole {
  std::uint8_t small = 0;
  std::int64_t delta = 0;
  bool on = false;
  std::optional<std::string> note;
  std::map<std::string, Part> parts;
  std::vector<Part> list;

  bool operator==(const Whole&) const = default;
};

}  // namespace
}  // namespace tarnell

template <>
struct tarnell::json::Record<tarnell::Part> {
  using T = tarnell::Part;
  static constexpr std::string_view name = "Part";
  static constexpr auto members = std::tuple{member("label", &T::label), member("sizes", &T::sizes)};
};

template <>
struct tarnell::json::Record<tarnell::Whole> {
  using T = tarnell::Whole;
  static constexpr std::string_view name = "Whole";
  static constexpr auto members =
      std::tuple{member("small", &T::small), member("delta", &T::delta), member("on", &T::on),
                 member("note", &T::note),   member("parts", &T::parts), member("list", &T::list)};
};

namespace tarnell {
namespace {

TEST(JsonWriter, WritesTheDeclaredMembersInOrderAndReadsBack) {
  Whole w;
  EXPECT_EQ(json::to_text(w), R"({"small":0,"delta":0,"on":false,"note":null,"parts":{},"list":[]})");
  EXPECT_EQ(json::to_indented_text(w),
            "{\n  \"small\": 0,\n  \"delta\": 0,\n  \"on\": false,\n  \"note\": null,\n  \"parts\": {},\n"
            "  \"list\": []\n}");

  w.small = 255;
  w.delta = INT64_MIN;
  w.on = true;
  w.note = "a \"q\" \\ \n\x01";
  w.parts["b"] = Part{"x", std::vector<std::uint64_t>{UINT64_MAX, 0}};
  w.parts["a"] = Part{"", std::nullopt};
  w.list = {Part{"y", std::vector<std::uint64_t>{}}};
  const std::string text = json::to_text(w);
  EXPECT_EQ(text, R"({"small":255,"delta":-9223372036854775808,"on":true,"note":"a \"q\" \\ \n\u0001",)"
                  R"("parts":{"a":{"label":"","sizes":null},"b":{"label":"x","sizes":[18446744073709551615,0]}},)"
                  R"("list":[{"label":"y","sizes":[]}]})");
  auto back = json::parse<Whole>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, w);
  auto indented = json::parse<Whole>(json::to_indented_text(w));
  ASSERT_TRUE(indented) << indented.error().message;
  EXPECT_EQ(*indented, w);
}

}  // namespace
}  // namespace tarnell
