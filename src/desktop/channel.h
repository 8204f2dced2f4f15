// The desktop window's channel: the records that travel between the tray
// and its window process, one JSON text and a line feed each, on the
// child's standard input (responses) and standard output (commands).
//
// Writing keeps the fields in their declared order and leaves none out
// (empty lists as null, Rect always four numbers), with "<", ">" and "&"
// written as \u003c \u003e \u0026. Reading matches keys without regard to
// case, so the page's lower camel case keys fill the same fields, and keeps
// strict types: a string where a number belongs, or 1.5 for an integer,
// makes the record unreadable. A stream reader stops for good at the end
// of the stream or at the first text it cannot read.
//
//   auto line = desktop::encodeCommand(cmd);          // {"Seq":1,"Action":...}\n
//   desktop::jsonStreamReader in(fd);
//   while (auto rsp = in.nextResponse()) handle(*rsp);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/peers/desktop_peers.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::desktop {

using app::command;

// One reply (Seq of the command) or push (Seq 0) of the tray.
struct response {
  int64_t Seq = 0;
  OrderedJson Data;  // null when the action has no result
  std::string Error;
};

// The push that asks the window to poll at once.
inline constexpr std::string_view kRefreshTransfers = "refreshTransfers";

// The largest record a reader takes; a longer text counts as unreadable.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;

[[nodiscard]] OrderedJson commandJson(const command& cmd);
[[nodiscard]] OrderedJson responseJson(const response& rsp);
// The record's line: the JSON text and a line feed.
[[nodiscard]] std::string encodeCommand(const command& cmd);
[[nodiscard]] std::string encodeResponse(const response& rsp);

// Strict decoding of one JSON object; keys match fields in any case,
// unknown keys are ignored and null keeps a field's zero value.
[[nodiscard]] Result<command> decodeCommand(const OrderedJson& v);
[[nodiscard]] Result<response> decodeResponse(const OrderedJson& v);

// Reads consecutive JSON texts from a descriptor, with any white space
// between them. The first end of stream, read error or unreadable text
// ends the reader for good: every later call fails at once.
class jsonStreamReader {
 public:
  explicit jsonStreamReader(int fd, size_t maxRecord = kMaxRecordBytes);

  [[nodiscard]] Result<OrderedJson> next();
  [[nodiscard]] Result<command> nextCommand();
  [[nodiscard]] Result<response> nextResponse();
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  // The length of the first complete text in buf_ from start, 0 when it
  // needs more bytes, or an error when it cannot be one.
  [[nodiscard]] Result<size_t> completeText(size_t start) const;
  [[nodiscard]] Status fill();

  int fd_;
  size_t max_;
  std::string buf_;
  bool ended_ = false;
  bool eof_ = false;
};

// Writes the whole text to fd (retrying short writes and EINTR).
[[nodiscard]] Status writeAll(int fd, std::string_view text);

// The bridge key: 24 bytes of the system's secure random source as 48
// lower-case hex digits. It lives in the page and this process only.
[[nodiscard]] Result<std::string> newBridgeKey();
// Constant-time comparison; any difference of length or content is false.
[[nodiscard]] bool bridgeKeyMatches(std::string_view given, std::string_view key);

}  // namespace murvane::desktop
