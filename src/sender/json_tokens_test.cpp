// The strict token reader and the unique-names rule of receipt replies.
#include "sender/json_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvane::sender {
namespace {

// The name is kept decoded and the value as its source text, so the tests can check both what an
// escape means and that a value is left untouched.
struct Member {
  std::string name;
  std::string raw;
};

// The top-level members of an object as the reader gives them.
std::vector<Member> Members(std::string_view body) {
  std::vector<Member> out;
  jsonTokenReader r(body);
  auto open = r.Token();
  EXPECT_TRUE(open && open->kind == jsonTokenKind::BeginObject);
  // Each pass takes one name and one whole value. RawValue swallows nested objects and arrays, so
  // More speaks of the top level again on the next pass.
  while (r.More()) {
    auto name = r.Token();
    EXPECT_TRUE(name && name->kind == jsonTokenKind::String);
    auto raw = r.RawValue();
    EXPECT_TRUE(raw) << raw.error().message();
    // A failed read is already recorded by the expectation above; the empty text only lets the
    // loop go on.
    out.push_back({name->text, std::string(raw.value_or(""))});
  }
  auto close = r.Token();
  EXPECT_TRUE(close && close->kind == jsonTokenKind::EndObject);
  EXPECT_TRUE(r.AtEnd());
  return out;
}

TEST(JsonTokens, MembersInOrderNamesAsWrittenValuesRaw) {
  auto m = Members(
      R"( {"Bytes" : 5, "b\u0079tes":[1, {"x":null}] ,"s":"a\"b\\u00e9","n":-1.5e+3,"t":true} )");
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].name, "Bytes");
  EXPECT_EQ(m[0].raw, "5");
  EXPECT_EQ(m[1].name, "bytes");
  EXPECT_EQ(m[1].raw, R"([1, {"x":null}])");
  EXPECT_EQ(m[2].raw, R"("a\"b\\u00e9")");
  EXPECT_EQ(m[3].raw, "-1.5e+3");
  EXPECT_EQ(m[4].raw, "true");
}

TEST(JsonTokens, StringsDecode) {
  // Each unpaired surrogate and the stray byte 0xFF become one U+FFFD (EF BF BD), and the text
  // after it survives, as the "x" shows. Bad encoding is thus repaired, while bad syntax is an
  // error.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"("a\u00e9\n\/")", "a\xC3\xA9\n/"},
           {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
           {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // a lone surrogate
           {R"("\udc00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"\"\xff\"", "\xEF\xBF\xBD"},  // invalid UTF-8
           {"\"\xE4\xB8\xAD\"", "\xE4\xB8\xAD"},
       }) {
    jsonTokenReader r(text);
    auto t = r.Token();
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->kind, jsonTokenKind::String);
    EXPECT_EQ(t->text, want) << text;
    // The raw text includes the quotes and the escapes exactly as they were read.
    EXPECT_EQ(t->raw, text);
  }
}

TEST(JsonTokens, MalformedInputFails) {
  for (std::string text : {"",
                           "{",
                           "{\"a\" 1}",
                           "{\"a\":1,}",
                           "[1,]",
                           "{1:2}",
                           "01",
                           "1.",
                           "-",
                           "1e",
                           "tru",
                           "\"abc",
                           "\"a\\x\"",
                           "\"a\x01\"",
                           "\"\\u12\"",
                           "}",
                           "{\"a\":1}}",
                           "[1 2]",
                           "{\"a\":1 \"b\":2}",
                           "nul"}) {
    jsonTokenReader r(text);
    bool failed = false;
    // Several tokens may be good before the fault shows. In {"a":1}} the first four calls succeed
    // and the fifth must fail. Truncated input counts too, because asking for a token past the end
    // is an error.
    for (int i = 0; i < 10 && !failed; ++i) {
      failed = !r.Token();
    }
    EXPECT_TRUE(failed) << "'" << text << "'";
  }
  // Nesting is bounded.
  std::string deep(jsonTokenReader::kMaxDepth + 1, '[');
  // One bracket more than the limit, so this is the shallowest input that must be refused.
  jsonTokenReader r(deep);
  EXPECT_FALSE(r.RawValue());
}

TEST(JsonTokens, RawValueNeedsAValue) {
  // With "[" consumed, the next token is the closing bracket. RawValue has to refuse it instead of
  // handing it out as a value.
  jsonTokenReader r("[]");
  ASSERT_TRUE(r.Token());
  EXPECT_FALSE(r.More());
  EXPECT_FALSE(r.RawValue());
}

TEST(UniqueReceiptFields, Table) {
  // A body passes when it opens as an object and the top-level names read from it differ after
  // decoding and case folding. The last two rows show that true does not prove complete JSON, so a
  // caller still has to parse the body.
  struct Case {
    std::string body;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true,"bytes":5,"mode":"lan"})", true},
           {R"({})", true},
           {R"({"a":{"x":1,"x":2}})", true},  // only the top level counts
           {R"({"bytes":5,"Bytes":5})", false},
           {R"({"bytes":5,"bytes":5})", false},
           {R"({"MODE":"lan","mode":"lan"})", false},
           {R"({"b\u0079tes":1,"bytes":2})", false},  // the same name, escaped
           {R"({"ÄRGER":1,"ärger":2})", false},       // Unicode case
           {R"([{"ok":true}])", false},
           {R"("ok")", false},
           {R"(null)", false},
           {"", false},
           {R"({"ok":tru})", false},
           {R"({"ok" true})", false},
           {R"({1:2})", false},
           // Reading stops where the next token cannot be peeked.
           {R"({"ok":true)", true},
           {R"({"ok":true,"bytes":5} trailing)", true},
       }) {
    EXPECT_EQ(uniqueReceiptFields(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace murvane::sender
