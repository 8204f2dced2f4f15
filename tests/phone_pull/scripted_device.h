// Test-only: a paired device that a real murvane pulls from, played by the
// test: its LAN HTTPS server with a certificate of its own (the scripted
// source), answering pings as its id; its session at the real
// murvane-relay under its platform, so that the puller lists it; its calls
// back to the puller's LAN server that check a pull's ticket; and the raw
// answers a source gives (an interim 102, a plain answer, a multipart body
// of files).
//
//   ScriptedDevice p("phone-p", "android", relay);
//   p.lan.Handle(kClipboardPath, [&](const SeenRequest& r, SourceConn& c) {
//     c.Write(Interim(p.id, a.id, "open"));
//     c.Write(RawAnswer(200, p.Identity(a.id, {{"X-Murvane-Kind", "empty"}}), ""));
//   });
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "phoneclip/scripted_source.h"
#include "protocol/header_codec.h"
#include "relay/relay_process.h"
#include "support/shell.h"

namespace murvane::e2e {

using phoneclip::testing::ScriptedSource;
using phoneclip::testing::SeenRequest;
using phoneclip::testing::SourceConn;

inline constexpr const char* kClipboardPath = "/api/v1/lan/clipboard";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ScriptedDevice {
 public:
  ScriptedDevice(std::string deviceID, std::string platform, RelayProcess& relay)
      : id(std::move(deviceID)) {
    lan.AnswerPing(id);
    session =
        std::make_unique<TlsDevice>(relay, TlsDevice::Options{.id = id, .platform = platform});
  }

  // The source's identity fields of an answer to puller, before extra.
  [[nodiscard]] HeaderList Identity(const std::string& puller, HeaderList extra = {}) const {
    HeaderList h = {{"X-Murvane-From-Id", id}, {"X-Murvane-To-Id", puller}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  // HEAD .../clipboard/<call> ("pending" or "confirm") at the puller's LAN
  // server on 127.0.0.1:port, as this device checks a pull: the status, or
  // 0 when curl got no answer within 10 s.
  [[nodiscard]] int Check(const std::string& call, int port, const std::string& token,
                          const std::string& puller, const std::string& pullID) const {
    auto run = testing::RunShell(
        "curl -sk -m 10 -I -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token +
        "' -H 'X-Murvane-From-Id: " + id + "' -H 'X-Murvane-To-Id: " + puller +
        "' -H 'X-Murvane-Pull-Id: " + pullID + "' 'https://127.0.0.1:" + std::to_string(port) +
        "/api/v1/lan/clipboard/" + call + "' 2>/dev/null");
    return std::atoi(run.out.c_str());
  }

  const std::string id;
  ScriptedSource lan{true};
  std::unique_ptr<TlsDevice> session;
};

// An interim "pending" answer of a phone that asks its user, with its hint.
inline std::string Interim(const std::string& source, const std::string& puller,
                           const std::string& hint) {
  return "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: " +
         source + "\r\nX-Murvane-To-Id: " + puller + "\r\nX-Murvane-Pull-Hint: " + hint +
         "\r\n\r\n";
}

// A whole answer with its length.
inline std::string RawAnswer(int status, const HeaderList& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

// One part of a files answer: its name as sent (percent-encoded here), its
// bytes and the length its header announces (the bytes' own when -1).
struct FilePart {
  std::string name;
  std::string bytes;
  int64_t announced = -1;
};

inline constexpr const char* kBoundary = "murvane-e2e-7c1f";

// The headers and body of a files answer that announces count files and
// carries parts.
inline std::pair<HeaderList, std::string> FilesAnswer(const std::vector<FilePart>& parts,
                                                      int count) {
  const std::string type = std::string("multipart/mixed; boundary=") + kBoundary;
  HeaderList h = {{"X-Murvane-Kind", "files"},
                  {"X-Murvane-Mime", type},
                  {"Content-Type", type},
                  {"X-Murvane-File-Count", std::to_string(count)}};
  std::string body;
  for (const auto& p : parts) {
    const int64_t length = p.announced >= 0 ? p.announced : static_cast<int64_t>(p.bytes.size());
    body += std::string("--") + kBoundary +
            "\r\nX-Murvane-Filename: " + protocol::EncodeHeaderValue(p.name) +
            "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + p.bytes + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return {h, body};
}

}  // namespace murvane::e2e
