/*
 * Checks the JSON writer against exact expected text and the reader against one parsed object that
 * holds a value of each interesting type. Writer cases compare whole strings, so a change in
 * escaping, key order or spacing shows up as a mismatch. Reader cases pull typed fields out
 * through ReadField, which hands the found value to the DecodeJson overload for the target's type.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace murvane {
namespace {

TEST(JsonWrite, EscapesLikeTheSharedFormat) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 é", "\"中文 é\""},
      {"bad\xff\xfe" "end", R"("bad\ufffd\ufffdend")"},
      {"/slash\\", R"("/slash\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(OrderedJson(c.in)), c.want);
  }
}

TEST(JsonWrite, KeepsKeyOrderAndIndentsByTwoSpaces) {
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
  o["a"] = OrderedJson::array({"x", nullptr});
  // Empty containers stay {} and [] even in the indented form, with no line break inside.
  o["m"] = OrderedJson::object();
  o["e"] = OrderedJson::array();
  o["n"] = OrderedJson::object({{"k", true}});
  EXPECT_EQ(WriteJson(o), R"({"z":1,"a":["x",null],"m":{},"e":[],"n":{"k":true}})");
  EXPECT_EQ(WriteJson(o, {.indent = true, .final_newline = true}),
            "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    null\n  ],\n  \"m\": {},\n  \"e\": [],\n"
            "  \"n\": {\n    \"k\": true\n  }\n}\n");
  // Both ends of the 64-bit range must come out digit for digit, which a detour through double
  // would lose.
  EXPECT_EQ(WriteJson(OrderedJson(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(WriteJson(OrderedJson(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

TEST(JsonRead, IsStrictAboutTypes) {
  auto parsed = ParseJson(R"({"i": 5, "f": 1.5, "s": "5", "neg": -1, "big": 18446744073709551615,
                              "b": true, "n": null, "list": ["a", "b"], "map": {"x": true}})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const OrderedJson& o = *parsed;

  int64_t i = 0;
  EXPECT_TRUE(ReadField(o, "i", i));
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(ReadField(o, "f", i));
  EXPECT_FALSE(ReadField(o, "s", i));
  // 18446744073709551615 is above the int64_t maximum, so it is refused here yet accepted by the
  // unsigned read below.
  EXPECT_FALSE(ReadField(o, "big", i));
  EXPECT_FALSE(ReadField(o, "b", i));

  uint64_t u = 9;
  EXPECT_FALSE(ReadField(o, "neg", u));
  EXPECT_TRUE(ReadField(o, "big", u));
  EXPECT_EQ(u, 18446744073709551615u);

  int64_t kept = 42;
  EXPECT_TRUE(ReadField(o, "n", kept));        // null keeps the default
  EXPECT_TRUE(ReadField(o, "absent", kept));   // so does an absent key
  EXPECT_EQ(kept, 42);

  bool b = false;
  EXPECT_TRUE(ReadField(o, "b", b));
  EXPECT_TRUE(b);
  std::string s;
  EXPECT_FALSE(ReadField(o, "i", s));
  std::vector<std::string> list;
  EXPECT_TRUE(ReadField(o, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::map<std::string, bool> map;
  EXPECT_TRUE(ReadField(o, "map", map));
  EXPECT_TRUE(map.at("x"));
  std::map<std::string, std::string> wrong;
  // The record name and key join to "config.map". The map decoder passes that same path on for its
  // items, so the message names the field but not the entry "x".
  auto err = ReadField(o, "map", wrong, "config");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "json: cannot unmarshal bool into field config.map of type string");
}

TEST(JsonRead, RefusesMalformedText) {
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_FALSE(ParseJson("{\"a\": 1,}"));
  // The byte 0xff can never occur in valid UTF-8, so the quotes around it don't help.
  EXPECT_FALSE(ParseJson("\"\xff\""));
  EXPECT_TRUE(ParseJson(" {} "));
}

}  // namespace
}  // namespace murvane
