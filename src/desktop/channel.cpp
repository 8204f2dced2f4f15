/*
 * Turns command and response records into one-line JSON texts and back, and cuts the byte stream
 * of a descriptor into such texts. For reading, next() loops: fill() appends bytes to buf_,
 * completeText() measures the first text, ParseJson checks it, and decodeCommand or decodeResponse
 * then maps its keys to fields. A failure in any of these steps sets ended_, and next() refuses
 * from then on. Bytes past the current text wait in buf_ for the next call, so one reader should
 * take all the input of its descriptor.
 */
#include "desktop/channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.h"
#include "core/files.h"

namespace murvane::desktop {

namespace {

OrderedJson listOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Folds ASCII letters only; other bytes must be equal.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Fills a local array first, so a bad element leaves out untouched. Null also leaves it as it was,
// and a short array is padded: [9] becomes 9, 0, 0, 0.
Status decodeRect(const OrderedJson& v, std::array<int64_t, 4>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(JsonTypeError(v, "command.Rect", "array"));
  std::array<int64_t, 4> rect{};
  size_t i = 0;
  for (const auto& item : v) {
    int64_t n = 0;
    if (auto st = DecodeJson(item, "command.Rect", n); !st) return st;
    // Elements past the fourth are read for their type and then dropped.
    if (i < rect.size()) rect[i] = n;
    ++i;
  }
  out = rect;
  return Ok();
}

// A record that holds both "ID" and "id" has both decoded into the same field, in the order the
// object lists them.
Status decodeCommandField(std::string_view key, const OrderedJson& v, command& c) {
  struct stringField {
    std::string_view name;
    std::string command::*field;
  };
  static const stringField strings[] = {
      {"Action", &command::Action}, {"ID", &command::ID},       {"Address", &command::Address},
      {"State", &command::State},   {"Value", &command::Value}, {"Alias", &command::Alias},
      {"Token", &command::Token},
  };
  for (const auto& f : strings) {
    if (sameKey(key, f.name)) {
      // The error names the field as declared, whatever case the key arrived in.
      return DecodeJson(v, "command." + std::string(f.name), c.*f.field);
    }
  }
  if (sameKey(key, "Seq")) return DecodeJson(v, "command.Seq", c.Seq);
  if (sameKey(key, "Mask")) return DecodeJson(v, "command.Mask", c.Mask);
  if (sameKey(key, "Version")) return DecodeJson(v, "command.Version", c.Version);
  if (sameKey(key, "PeerVersion")) return DecodeJson(v, "command.PeerVersion", c.PeerVersion);
  if (sameKey(key, "ListVersion")) return DecodeJson(v, "command.ListVersion", c.ListVersion);
  if (sameKey(key, "Flag")) return DecodeJson(v, "command.Flag", c.Flag);
  if (sameKey(key, "Whole")) return DecodeJson(v, "command.Whole", c.Whole);
  if (sameKey(key, "IDs")) return DecodeJson(v, "command.IDs", c.IDs);
  if (sameKey(key, "Files")) return DecodeJson(v, "command.Files", c.Files);
  if (sameKey(key, "Rect")) return decodeRect(v, c.Rect);
  return Ok();  // unknown keys are ignored
}

}  // namespace

// The order of these assignments is the order of the keys on the wire, so moving a line changes
// the text that is written.
OrderedJson commandJson(const command& c) {
  OrderedJson o = OrderedJson::object();
  o["Seq"] = c.Seq;
  o["Action"] = c.Action;
  o["ID"] = c.ID;
  o["Address"] = c.Address;
  o["State"] = c.State;
  o["Value"] = c.Value;
  o["Alias"] = c.Alias;
  o["Token"] = c.Token;
  o["Mask"] = c.Mask;
  o["Version"] = c.Version;
  o["PeerVersion"] = c.PeerVersion;
  o["ListVersion"] = c.ListVersion;
  o["Flag"] = c.Flag;
  o["Whole"] = c.Whole;
  o["IDs"] = listOrNull(c.IDs);
  o["Files"] = listOrNull(c.Files);
  o["Rect"] = OrderedJson::array({c.Rect[0], c.Rect[1], c.Rect[2], c.Rect[3]});
  return o;
}

OrderedJson responseJson(const response& r) {
  OrderedJson o = OrderedJson::object();
  o["Seq"] = r.Seq;
  o["Data"] = r.Data;
  o["Error"] = r.Error;
  return o;
}

std::string encodeCommand(const command& c) {
  return WriteJson(commandJson(c), {.final_newline = true});
}

std::string encodeResponse(const response& r) {
  return WriteJson(responseJson(r), {.final_newline = true});
}

Result<command> decodeCommand(const OrderedJson& v) {
  if (!v.is_object()) return Fail(JsonTypeError(v, "command", "object"));
  // Starts from the default values, so a missing key leaves its field at the default. The first
  // field that fails discards the whole record.
  command c;
  for (const auto& [key, item] : v.items()) {
    if (auto st = decodeCommandField(key, item, c); !st) return Fail(st.error());
  }
  return c;
}

Result<response> decodeResponse(const OrderedJson& v) {
  if (!v.is_object()) return Fail(JsonTypeError(v, "response", "object"));
  response r;
  for (const auto& [key, item] : v.items()) {
    Status st = Ok();
    if (sameKey(key, "Seq")) {
      st = DecodeJson(item, "response.Seq", r.Seq);
    } else if (sameKey(key, "Data")) {
      // Any JSON value is accepted here, so whoever uses Data has to check its type.
      r.Data = item;
    } else if (sameKey(key, "Error")) {
      st = DecodeJson(item, "response.Error", r.Error);
    }
    if (!st) return Fail(st.error());
  }
  return r;
}

// The reader never closes fd; the caller keeps it open while the reader is in use and closes it
// afterwards.
jsonStreamReader::jsonStreamReader(int fd, size_t maxRecord) : fd_(fd), max_(maxRecord) {}

// Finds the end by counting brackets outside strings and does not check the grammar. Both bracket
// kinds share one depth, so "{]" counts as complete and is left for ParseJson to refuse. In
// {"a":"}"} the inner brace is skipped as string content and the result is 9.
Result<size_t> jsonStreamReader::completeText(size_t start) const {
  const char first = buf_[start];
  size_t i = start;
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (; i < buf_.size(); ++i) {
      char ch = buf_[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (ch == '\\') {
          escaped = true;
        } else if (ch == '"') {
          inString = false;
          if (depth == 0) return i + 1 - start;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth <= 0) return i + 1 - start;
      }
    }
    return size_t{0};
  }
  // A bare number or word ends at white space or the next structural byte;
  // at the end of the stream it ends there.
  for (; i < buf_.size(); ++i) {
    char ch = buf_[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '{' || ch == '[' ||
        ch == '"' || ch == '}' || ch == ']' || ch == ',' || ch == ':') {
      // A text cannot begin with a byte such as '}' or ','. More input would not help, so this is
      // an error and not 0.
      if (i == start) return Fail("unexpected character in JSON stream");
      return i - start;
    }
  }
  // A bare 12 could still go on as 123, so without a delimiter it is complete only once the end of
  // the stream is known.
  return eof_ ? buf_.size() - start : size_t{0};
}

// Returns after one read that brings data, which may hold part of a text or several. The end of
// the stream is a success that sets eof_, so next() can still judge what is left in buf_.
Status jsonStreamReader::fill() {
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) {
      eof_ = true;
      return Ok();
    }
    if (errno != EINTR) return Fail("read: " + ErrnoText(errno));
  }
}

Result<OrderedJson> jsonStreamReader::next() {
  if (ended_) return Fail("stream ended");
  auto stop = [this](std::string why) -> Result<OrderedJson> {
    ended_ = true;
    // Gives the memory back, since the buffer may have grown large and will not be read again.
    buf_.clear();
    buf_.shrink_to_fit();
    return Fail(std::move(why));
  };
  for (;;) {
    size_t start = buf_.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
      buf_.clear();
      if (eof_) return stop("end of stream");
    } else {
      if (start > 0) {
        buf_.erase(0, start);
      }
      auto len = completeText(0);
      if (!len) return stop(len.error().message());
      // One read can bring in a whole text that is over the limit, so the length is tested before
      // any parsing.
      if (*len > max_) return stop("record too large");
      if (*len > 0) {
        auto v = ParseJson(std::string_view(buf_).substr(0, *len));
        buf_.erase(0, *len);
        if (!v) return stop(v.error().message());
        return std::move(*v);
      }
      // Stops an unfinished text from growing without end. Reading goes on only while buf_ is
      // within max_, so it exceeds the limit by at most one 64 KiB chunk.
      if (buf_.size() > max_) return stop("record too large");
      // This comes after completeText(), which accepts a bare number at the end of the stream;
      // what remains here is a string, array or object that was never closed.
      if (eof_) return stop("unexpected end of stream");
    }
    if (auto st = fill(); !st) return stop(st.error().message());
  }
}

Result<command> jsonStreamReader::nextCommand() {
  auto v = next();
  if (!v) return Fail(v.error());
  auto c = decodeCommand(*v);
  // next() succeeded, so ended_ is still false; valid JSON of the wrong shape has to end the
  // stream here.
  if (!c) ended_ = true;
  return c;
}

Result<response> jsonStreamReader::nextResponse() {
  auto v = next();
  if (!v) return Fail(v.error());
  auto r = decodeResponse(*v);
  if (!r) ended_ = true;
  return r;
}

Status writeAll(int fd, std::string_view text) {
  // A short write only shortens text, and the loop sends the rest. An empty text returns Ok
  // without a write.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> newBridgeKey() { return RandomHex(24); }

bool bridgeKeyMatches(std::string_view given, std::string_view key) {
  // Lengths are compared first, so ConstantTimeEquals only ever gets two texts of the same length.
  return given.size() == key.size() && ConstantTimeEquals(given, key);
}

}  // namespace murvane::desktop
