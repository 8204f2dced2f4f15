// Fuzz target: pull answers as a hostile source sends them. The input is
// answer header lines ("Name: value\n"), a blank line, then the body; its
// first byte picks decode or decodeLive (phone or desktop) and whether a
// content length is announced. Nothing may end the process, and every
// read stays bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "phoneclip/decode.h"
#include "phoneclip/live.h"
#include "phoneclip/media_type.h"

using namespace murvane;
using namespace murvane::phoneclip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = in.find("\n\n");
  std::string_view head = in.substr(0, split);
  std::string_view body =
      split == std::string_view::npos ? std::string_view{} : in.substr(split + 2);
  net::Headers headers;
  while (!head.empty()) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
  }
  if (auto mime = headers.Get("X-Murvane-Mime")) {
    (void)ParseMediaType(*mime);
  }
  StringReader reader(body);
  if ((mode & 1) == 0) {
    LimitedReader limited(reader, kMaxClipboardBody + 1);
    (void)decode(headers, limited);
    return 0;
  }
  StageFunc stage = [](const std::string&, int64_t, Reader& r) -> Status {
    std::vector<char> buf(4096);
    while (true) {
      auto n = r.Read(buf);
      if (!n) {
        return murvane::Fail(n.error());
      }
      if (*n == 0) {
        return murvane::Ok();
      }
    }
  };
  LiveAnswer answer{headers, (mode & 4) != 0 ? std::optional<uint64_t>(body.size()) : std::nullopt,
                    false};
  (void)decodeLive(answer, reader, stage, (mode & 2) != 0);
  return 0;
}
