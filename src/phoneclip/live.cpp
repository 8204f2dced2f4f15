#include "phoneclip/live.h"

#include <array>
#include <charconv>
#include <string_view>

#include "core/text.h"
#include "phoneclip/decode.h"
#include "phoneclip/media_type.h"
#include "phoneclip/messages.h"
#include "phoneclip/multipart.h"

namespace murvane::phoneclip {

namespace {

Error badFiles() { return Error(std::string(msg::kBadFiles)); }

int hexValue(char c) {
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

std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return std::nullopt;
    }
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The device names that no file may take on the desktops files go to, with
// or without an extension, in any letter case.
bool reservedDeviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  std::string base = asciiLower(name.substr(0, name.find('.')));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) {
    base.pop_back();
  }
  for (auto r : kReserved) {
    if (base == r) {
      return true;
    }
  }
  return false;
}

// Extensions that the shells treat as links or commands.
bool linkExtension(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
    name.remove_suffix(1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  static constexpr std::array<std::string_view, 9> kLinks = {
      ".lnk",     ".scf",     ".url",       ".alias",     ".webloc",
      ".desktop", ".website", ".search-ms", ".library-ms"};
  std::string lower = asciiLower(ext);
  for (auto l : kLinks) {
    if (lower == l) {
      return true;
    }
  }
  return false;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// A raw Content-Type equal to the announced type, with the multipart
// boundary it names.
std::optional<std::string> multipartBoundary(const net::Headers& headers, const MediaType& mt) {
  if (mt.type != "multipart/mixed") {
    return std::nullopt;
  }
  auto boundary = mt.params.find("boundary");
  if (boundary == mt.params.end() || boundary->second.empty() ||
      boundary->second.size() > kMaxBoundary) {
    return std::nullopt;
  }
  auto contentTypes = headers.Values("Content-Type");
  auto mimes = headers.Values("X-Murvane-Mime");
  if (contentTypes.size() != 1 || contentTypes[0] != mimes.at(0)) {
    return std::nullopt;
  }
  return boundary->second;
}

Result<protocol::ClipboardSnapshot> filesResult() {
  protocol::ClipboardSnapshot out;
  out.Kind = "files";
  return out;
}

}  // namespace

std::optional<std::string> pulledFileName(std::string_view raw) {
  auto name = pathUnescape(raw);
  if (!name || !ValidUtf8(*name) || name->empty() || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\\:\0\r\n", 7)) != std::string::npos ||
      TrimSpace(*name).empty() || reservedDeviceName(*name) || linkExtension(*name)) {
    return std::nullopt;
  }
  return name;
}

Status stageFile(const net::Headers& headers, Reader& body, const StageFunc& stage, bool single) {
  auto names = headers.Values("X-Murvane-Filename");
  auto lengths = headers.Values("Content-Length");
  if (names.size() != 1 || lengths.size() != 1 ||
      !headers.Values("Content-Transfer-Encoding").empty() ||
      !headers.Values("Content-Encoding").empty()) {
    return Fail(badFiles());
  }
  auto name = pulledFileName(names[0]);
  if (!name) {
    return Fail(badFiles());
  }
  auto size = parseDecimal(lengths[0]);
  if (!size || *size < 0 || (single && static_cast<uint64_t>(*size) > kMaxSingleFile)) {
    return Fail(badFiles());
  }
  LimitedReader limited(body, static_cast<uint64_t>(*size));
  if (auto st = stage(*name, *size, limited); !st) {
    return st;
  }
  if (limited.left() != 0) {
    return Fail(badFiles());
  }
  std::array<char, 1> extra{};
  auto more = body.Read(extra);
  if (!more || *more != 0) {
    return Fail(badFiles());
  }
  return Ok();
}

Result<protocol::ClipboardSnapshot> decodeLive(const LiveAnswer& answer, Reader& body,
                                               const StageFunc& stage, bool desktop) {
  const net::Headers& h = answer.headers;
  auto kinds = h.Values("X-Murvane-Kind");
  auto encodings = h.Values("Content-Encoding");
  if (kinds.size() != 1 || encodings.size() > 1 ||
      (encodings.size() == 1 && !encodings[0].empty() && encodings[0] != "identity")) {
    return Fail(badFiles());
  }
  const std::string& kind = kinds[0];
  if (kind == "queued") {
    if (!desktop || answer.contentLength != uint64_t{0}) {
      return Fail(badFiles());
    }
    protocol::ClipboardSnapshot out;
    out.Kind = "queued";
    return out;
  }
  if (kind == "file" || kind == "files") {
    auto mimes = h.Values("X-Murvane-Mime");
    if (!stage || h.Values("X-Murvane-To-Id").size() != 1 || mimes.size() != 1 ||
        answer.decompressed) {
      return Fail(badFiles());
    }
    auto mt = ParseMediaType(mimes[0]);
    if (!mt) {
      return Fail(badFiles());
    }
    if (kind == "file") {
      if (mt->type != "application/octet-stream" || !answer.contentLength ||
          *answer.contentLength > kMaxSingleFile) {
        return Fail(badFiles());
      }
      if (auto st = stageFile(h, body, stage, true); !st) {
        return Fail(st.error());
      }
      return filesResult();
    }
    auto counts = h.Values("X-Murvane-File-Count");
    std::optional<int64_t> count;
    if (counts.size() == 1 && !counts[0].empty() && counts[0][0] != '-' && counts[0][0] != '+') {
      count = parseDecimal(counts[0]);
    }
    if (!desktop || !count || *count < 1 || *count > kMaxFiles) {
      return Fail(badFiles());
    }
    auto boundary = multipartBoundary(h, *mt);
    if (!boundary) {
      return Fail(badFiles());
    }
    MultipartReader mp(body, *boundary);
    for (int64_t i = 0; i < *count; ++i) {
      auto part = mp.NextPart();
      if (!part || !*part) {
        return Fail(badFiles());
      }
      if (auto st = stageFile(**part, mp.Body(), stage, false); !st) {
        return Fail(st.error());
      }
    }
    auto end = mp.NextPart();
    if (!end || *end) {
      return Fail(badFiles());
    }
    return filesResult();
  }
  LimitedReader limited(body, kMaxClipboardBody + 1);
  return decode(h, limited);
}

}  // namespace murvane::phoneclip
