// The error replies of the relay server and of LAN peers, the texts the
// user sees for failures, the display order of remote devices and the
// worker count of a relay multipart upload.
//
// An APIError travels inside an Error: ToError makes one whose message is
// the reply's text ("HTTP 401 (UNAUTHORIZED): bad token") and AsAPIError
// finds it again at any depth of wrapping or joining, with its fields.
//
//   auto e = sender::parseAPIError(status, body);
//   sender::AsAPIError(Error::Wrap("fetch", e))->Code;   // "UNAUTHORIZED"
//   sender::FriendlyError(e);   // "共享密钥无效，请检查服务器与密钥配置"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/records.h"

namespace murvane::sender {

// The most of an error body that is read.
inline constexpr size_t kAPIErrorBodyLimit = 4096;

struct APIError {
  int StatusCode = 0;
  std::string Code{};
  std::string Message{};

  // "HTTP %d (%s): %s", "HTTP %d: %s", "HTTP %d (%s)" or "HTTP %d".
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] Error ToError() const;
};

// Whether err is, or wraps, an APIError; and that error.
extern const Error ErrAPI;
[[nodiscard]] std::optional<APIError> AsAPIError(const Error& err);

// The APIError of a reply with this status and (at most the first 4096
// bytes of) its body: the body's "code" and "error" when it is an error
// reply naming either, else an empty code and the body's trimmed text.
[[nodiscard]] Error parseAPIError(int status, std::string_view body);

// The text the user sees for err; empty for no error.
[[nodiscard]] std::string FriendlyError(const std::optional<Error>& err);
[[nodiscard]] std::string FriendlyError(const Error& err);

// The devices other than the local one, in display order: found on the LAN,
// then online, then seen last, then by name (ignoring case; equal names by
// id).
[[nodiscard]] std::vector<protocol::DeviceInfo> RemoteDevices(
    std::vector<protocol::DeviceInfo> devices, std::string_view localID);

// The number of chunks a relay multipart upload sends at once.
[[nodiscard]] int EffectiveMultipartWorkers(int64_t size, int requested, std::string_view kind);

}  // namespace murvane::sender
