// jsonTokenReader: the sender's one strict reader of JSON replies token by
// token, for the replies whose shape matters beyond what a decoder keeps.
//
// A decoder keeps one of two equal member names (nlohmann keeps the last), so
// a reply such as {"bytes":0,"bytes":5} would read as whatever that library
// picks. This reader gives the tokens of one JSON text in order: brackets,
// member names and scalars as written (a string's value decoded), and can
// take the next value whole as its raw JSON text without decoding it. It
// checks the grammar of everything it passes over (commas, colons, escapes,
// numbers, nesting up to 10000 levels) and never reads past its text.
// Invalid UTF-8 inside a string decodes as U+FFFD, as the peers' decoders
// read it.
//
//   jsonTokenReader r(body);
//   auto open = r.Token();                     // BeginObject
//   while (r.More()) { auto name = r.Token(); auto raw = r.RawValue(); }
//   bool ok = uniqueReceiptFields(body);       // no member name twice, in any case
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane::sender {

enum class jsonTokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  String,  // a member name or a string value
  Number,
  True,
  False,
  Null,
};

struct jsonToken {
  jsonTokenKind kind = jsonTokenKind::Null;
  std::string_view raw{};  // the token as written
  std::string text{};      // a String's decoded value
};

class jsonTokenReader {
 public:
  static constexpr size_t kMaxDepth = 10000;

  explicit jsonTokenReader(std::string_view text) : text_(text) {}

  // The next token; fails on malformed input and at the end of the text.
  [[nodiscard]] Result<jsonToken> Token();
  // Whether an element of the current object or array follows: false at its
  // closing bracket and when the next character cannot be peeked (the end of
  // the text). Consumes nothing but white space.
  [[nodiscard]] bool More();
  // The next value whole (an object or array with everything inside it), as
  // its raw JSON text without surrounding white space.
  [[nodiscard]] Result<std::string_view> RawValue();
  // Only white space is left after the values read.
  [[nodiscard]] bool AtEnd();

 private:
  enum class State {
    TopValue,
    TopEnd,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma,
  };

  void SkipSpace();
  [[nodiscard]] bool ValueAllowed() const;
  void ValueEnded();
  // Consumes the comma or colon that must come before a value here.
  [[nodiscard]] Status PrepareValue();
  [[nodiscard]] Status Push(State next);
  [[nodiscard]] Result<jsonToken> ReadString();
  [[nodiscard]] Result<jsonToken> ReadNumber();
  [[nodiscard]] Result<jsonToken> ReadLiteral();
  [[nodiscard]] Error Malformed(std::string_view what) const;

  std::string_view text_;
  size_t pos_ = 0;
  State state_ = State::TopValue;
  std::vector<State> stack_;
};

// The top-level member names of body are unique ignoring letter case: the
// first token opens an object, each member name (lower-cased) comes once and
// each value is read over as raw JSON; reading stops with success at the
// object's closing brace or where the next token cannot be peeked. Duplicate
// names in any case, a body that is not an object and malformed input before
// that point fail.
[[nodiscard]] bool uniqueReceiptFields(std::string_view body);

}  // namespace murvane::sender
