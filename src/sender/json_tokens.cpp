/*
 * Reads JSON with a state machine held in three members: the read position, the state naming what
 * may come next, and a stack of the states around each open bracket. Token() drives it, skipping
 * white space and consuming commas and colons itself, so callers see only brackets, names and
 * scalars. RawValue() repeats Token() until the brackets it opened are closed again, then returns
 * the span passed over. The duplicate-name check at the end uses both, taking names as tokens and
 * values as raw text. Raw results are views into the caller's text, which must outlive them.
 */
#include "sender/json_tokens.h"

#include <set>

#include "core/text.h"

namespace murvane::sender {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not hex; ReadString's escape decoding tests for that negative
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool IsSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

}  // namespace

// The offset is wherever pos_ stands at the call, so steps that advance before failing report a
// place past the start of the bad token.
Error jsonTokenReader::Malformed(std::string_view what) const {
  return Error("invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what));
}

void jsonTokenReader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return;
    }
    ++pos_;
  }
}

bool jsonTokenReader::ValueAllowed() const {
  return state_ == State::TopValue || state_ == State::ArrayStart || state_ == State::ArrayValue ||
         state_ == State::ObjectValue;
}

// Moves to the state after a finished value, where only a separator or the closing bracket fits. A
// closed array or object counts as a value of its parent, so Token() calls this for it too.
void jsonTokenReader::ValueEnded() {
  switch (state_) {
    case State::TopValue:
      state_ = State::TopEnd;
      break;
    case State::ArrayStart:
    case State::ArrayValue:
      state_ = State::ArrayComma;
      break;
    case State::ObjectValue:
      state_ = State::ObjectComma;
      break;
    default:
      break;
  }
}

Status jsonTokenReader::Push(State next) {
  // The stack holds one entry per open bracket, so bracket 10000 is accepted and the next one
  // fails.
  if (stack_.size() >= kMaxDepth) {
    return Fail(Malformed("nested too deeply"));
  }
  stack_.push_back(state_);
  state_ = next;
  return Ok();
}

Result<jsonToken> jsonTokenReader::Token() {
  for (;;) {
    SkipSpace();
    // Running out of text is an error even after a complete top-level value, so AtEnd() is the way
    // to ask whether the text is used up.
    if (pos_ >= text_.size()) {
      return Fail(Malformed("unexpected end of JSON input"));
    }
    const char c = text_[pos_];
    switch (c) {
      case '[':
      case '{': {
        if (!ValueAllowed()) {
          return Fail(Malformed(std::string("unexpected '") + c + "'"));
        }
        if (auto st = Push(c == '[' ? State::ArrayStart : State::ObjectStart); !st) {
          return Fail(st.error());
        }
        jsonToken t;
        t.kind = c == '[' ? jsonTokenKind::BeginArray : jsonTokenKind::BeginObject;
        t.raw = text_.substr(pos_++, 1);
        return t;
      }
      case ']':
      case '}': {
        const bool array = c == ']';
        const bool closes = array ? (state_ == State::ArrayStart || state_ == State::ArrayComma)
                                  : (state_ == State::ObjectStart || state_ == State::ObjectComma);
        if (!closes) {
          return Fail(Malformed(std::string("unexpected '") + c + "'"));
        }
        // The stack can't be empty here, because the array and object states are entered only
        // through Push(). The restored state is the one in which the parent accepted this value,
        // so ValueEnded() must run after the restore: in [[1],2] the inner ] brings back
        // ArrayStart, which then becomes ArrayComma.
        state_ = stack_.back();
        stack_.pop_back();
        ValueEnded();
        jsonToken t;
        t.kind = array ? jsonTokenKind::EndArray : jsonTokenKind::EndObject;
        t.raw = text_.substr(pos_++, 1);
        return t;
      }
      case ':':
        if (state_ != State::ObjectColon) {
          return Fail(Malformed("unexpected ':'"));
        }
        ++pos_;
        state_ = State::ObjectValue;
        continue;
      case ',':
        if (state_ == State::ArrayComma) {
          // ArrayValue, unlike ArrayStart, does not admit a closing bracket, so [1,] fails while
          // [] passes. ObjectKey does the same for objects.
          state_ = State::ArrayValue;
        } else if (state_ == State::ObjectComma) {
          state_ = State::ObjectKey;
        } else {
          return Fail(Malformed("unexpected ','"));
        }
        ++pos_;
        continue;
      case '"':
        // A string in these states is a member name. It leads to ObjectColon and skips
        // ValueEnded(), since the member is complete only after its value.
        if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
          auto name = ReadString();
          if (name) {
            state_ = State::ObjectColon;
          }
          return name;
        }
        break;
      default:
        break;
    }
    if (!ValueAllowed()) {
      return Fail(Malformed(std::string("unexpected character '") + c + "'"));
    }
    Result<jsonToken> t = c == '"'                   ? ReadString()
                          : (c == '-' || IsDigit(c)) ? ReadNumber()
                                                     : ReadLiteral();
    if (t) {
      ValueEnded();
    }
    return t;
  }
}

Result<jsonToken> jsonTokenReader::ReadString() {
  const size_t start = pos_;
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) {
      return Fail(Malformed("unexpected end of JSON input in a string"));
    }
    // Unsigned, so that bytes from 0x80 up don't compare as negative and fall into the control
    // character test below.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) {
      return Fail(Malformed("control character in a string"));
    }
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) {
        return Fail(Malformed("unexpected end of JSON input in a string"));
      }
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          continue;
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:
          return Fail(Malformed("invalid escape in a string"));
      }
      auto hex4 = [this](size_t at) -> int32_t {
        if (at + 4 > text_.size()) {
          return -1;
        }
        int32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
          int h = HexValue(text_[at + i]);
          if (h < 0) {
            return -1;
          }
          v = v * 16 + h;
        }
        return v;
      };
      int32_t first = hex4(pos_);
      if (first < 0) {
        return Fail(Malformed("invalid \\u escape in a string"));
      }
      pos_ += 4;
      auto r = static_cast<char32_t>(first);
      if (IsSurrogate(r)) {
        // A valid pair takes the next escape too; anything else is one
        // replacement character.
        char32_t pair = kRuneError;
        // The length test covers the whole second escape of six characters. If its value is not a
        // low surrogate, pos_ stays put and that escape is decoded on its own in the next round.
        if (r <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
            text_[pos_ + 1] == 'u') {
          int32_t second = hex4(pos_ + 2);
          if (second >= 0xDC00 && second <= 0xDFFF) {
            pair = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
            pos_ += 6;
          }
        }
        r = pair;
      }
      AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    DecodedRune r = DecodeRune(text_, pos_);
    // An undecodable sequence costs one byte and yields one replacement character, so the loop
    // advances even if the reported width is 0.
    if (r.width <= 1) {
      AppendRune(out, kRuneError);
      ++pos_;
    } else {
      out.append(text_.substr(pos_, r.width));
      pos_ += r.width;
    }
  }
  jsonToken t;
  t.kind = jsonTokenKind::String;
  t.raw = text_.substr(start, pos_ - start);
  t.text = std::move(out);
  return t;
}

Result<jsonToken> jsonTokenReader::ReadNumber() {
  const size_t start = pos_;
  auto digits = [this] {
    size_t from = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      ++pos_;
    }
    return pos_ - from;
  };
  if (text_[pos_] == '-') {
    ++pos_;
  }
  if (pos_ >= text_.size()) {
    return Fail(Malformed("unexpected end of JSON input in a number"));
  }
  // A leading zero stands alone. In [012] the token is 0, and the 1 left behind is refused by the
  // next Token() because a comma or bracket is due.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return Fail(Malformed("invalid number"));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) {
      return Fail(Malformed("invalid number"));
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (digits() == 0) {
      return Fail(Malformed("invalid number"));
    }
  }
  jsonToken t;
  t.kind = jsonTokenKind::Number;
  t.raw = text_.substr(start, pos_ - start);
  return t;
}

Result<jsonToken> jsonTokenReader::ReadLiteral() {
  struct Literal {
    std::string_view word;
    jsonTokenKind kind;
  };
  for (const Literal& l :
       {Literal{"true", jsonTokenKind::True}, Literal{"false", jsonTokenKind::False},
        Literal{"null", jsonTokenKind::Null}}) {
    // substr shortens at the end of the text, so a cut-off word such as "tr" compares unequal
    // instead of being read past.
    if (text_.substr(pos_, l.word.size()) == l.word) {
      jsonToken t;
      t.kind = l.kind;
      t.raw = text_.substr(pos_, l.word.size());
      pos_ += l.word.size();
      return t;
    }
  }
  return Fail(Malformed(std::string("unexpected character '") + text_[pos_] + "'"));
}

bool jsonTokenReader::More() {
  SkipSpace();
  // A comma also counts as more to come, so after the 1 in [1,] this returns true and the
  // following read reports the error.
  return pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '}';
}

bool jsonTokenReader::AtEnd() {
  SkipSpace();
  return pos_ >= text_.size();
}

Status jsonTokenReader::PrepareValue() {
  SkipSpace();
  // RawValue() records its start after this step, so the separator has to be consumed here or it
  // would become part of the returned text. States that expect a member name fall through to the
  // refusal below.
  if (state_ == State::ArrayComma || state_ == State::ObjectColon) {
    const char want = state_ == State::ArrayComma ? ',' : ':';
    if (pos_ >= text_.size() || text_[pos_] != want) {
      return Fail(Malformed(std::string("expected '") + want + "'"));
    }
    ++pos_;
    state_ = state_ == State::ArrayComma ? State::ArrayValue : State::ObjectValue;
    SkipSpace();
  }
  if (!ValueAllowed()) {
    return Fail(Malformed("no value expected here"));
  }
  return Ok();
}

Result<std::string_view> jsonTokenReader::RawValue() {
  if (auto st = PrepareValue(); !st) {
    return Fail(st.error());
  }
  const size_t start = pos_;
  size_t depth = 0;
  // A scalar ends after one pass. For {"a":[1]} the depth goes 1, 1, 2, 2, 1, 0, with the name and
  // the number leaving it unchanged.
  do {
    auto t = Token();
    if (!t) {
      return Fail(t.error());
    }
    switch (t->kind) {
      case jsonTokenKind::BeginObject:
      case jsonTokenKind::BeginArray:
        ++depth;
        break;
      case jsonTokenKind::EndObject:
      case jsonTokenKind::EndArray:
        // Reached when the value is asked for right after an opening [ and the array turns out to
        // be empty.
        if (depth == 0) {
          return Fail(Malformed("expected a value"));
        }
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
  return text_.substr(start, pos_ - start);
}

bool uniqueReceiptFields(std::string_view body) {
  jsonTokenReader r(body);
  auto open = r.Token();
  if (!open || open->kind != jsonTokenKind::BeginObject) {
    return false;
  }
  std::set<std::string> seen;
  while (r.More()) {
    auto name = r.Token();
    if (!name || name->kind != jsonTokenKind::String) {
      return false;
    }
    if (!seen.insert(ToLower(name->text)).second) {
      return false;
    }
    // Nested objects are passed over whole, so their names are checked for grammar but not for
    // duplicates.
    if (!r.RawValue()) {
      return false;
    }
  }
  return true;
}

}  // namespace murvane::sender
