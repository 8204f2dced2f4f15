/*
 * Turns the headers and body of an answer into a checked snapshot, refusing as early as it can.
 * decode settles the kind and media type from the headers alone, so an answer refused there has no
 * body byte read; only then does ReadAtMost collect the body, which moves on to decodeText or
 * decodeImage. Failures carry fixed texts from the message constants or the known-message table,
 * so neither the source's free text nor a reader's own error reaches the caller of decode.
 */
#include "phoneclip/decode.h"

#include <stb/stb_image.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "core/text.h"
#include "phoneclip/media_type.h"
#include "phoneclip/messages.h"
#include "protocol/header_codec.h"

namespace murvane::phoneclip {

namespace {

Error text(std::string_view m) { return Error(std::string(m)); }

// The source's own texts mapped to what this side says.
struct KnownMessage {
  std::string_view from;
  std::string_view to;
};
// Works as an allow list on the decoded message. Only the first entry is reworded; the other six
// map to themselves because a text absent from the table falls back to kCannotShare in decode.
constexpr std::array<KnownMessage, 7> kKnownMessages = {{
    {"本次未发送", msg::kNotSent},
    {"手机已取消本次拉取", "手机已取消本次拉取"},
    {"拉取请求已过期，请重新拉取", "拉取请求已过期，请重新拉取"},
    {"拉取通知不可用，请解锁手机并打开 Murvane 后重试",
     "拉取通知不可用，请解锁手机并打开 Murvane 后重试"},
    {"当前中转服务的短时授权已过期，请打开手机 Murvane 后重试",
     "当前中转服务的短时授权已过期，请打开手机 Murvane 后重试"},
    {"无法核实请求设备，请在手机刷新设备列表并检查局域网连接",
     "无法核实请求设备，请在手机刷新设备列表并检查局域网连接"},
    {"请在来源设备刷新设备列表，确认请求方可见并开启对应传输通道后重试",
     "请在来源设备刷新设备列表，确认请求方可见并开启对应传输通道后重试"},
}};

// The caller must ensure that at + 4 <= s.size(). The cast through unsigned char keeps a byte such
// as 0x89 from being sign-extended over the higher bytes.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  // The register starts at all ones and is inverted at the end, as PNG chunk CRCs require; without
  // both steps a valid IHDR would not match.
  uint32_t c = 0xffffffffU;
  for (char ch : data) {
    c = kTable[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
  }
  return c ^ 0xffffffffU;
}

bool validDepth(uint8_t colorType, uint8_t depth) {
  switch (colorType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

Result<protocol::ClipboardSnapshot> decodeImage(std::string body) {
  auto size = PngHeaderSize(body);
  // 8192 x 4096 is exactly 33,554,432 and passes; 8193 x 4096 is 33,558,528 and fails. The product
  // is widened first because 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (!size || static_cast<uint64_t>(size->width) * size->height > kMaxImagePixels) {
    return Fail(text(msg::kBadImage));
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  // Decoded at the image's own channel count: the peak stays near the
  // pixel data itself.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(body.data()),
                                          static_cast<int>(body.size()), &w, &h, &channels, 0);
  if (pixels == nullptr) {
    return Fail(text(msg::kBadFormat));
  }
  // The decode only proves that the image data can be read, so the pixels are dropped at once.
  stbi_image_free(pixels);
  protocol::ClipboardSnapshot out;
  out.Kind = "image";
  out.MimeType = "image/png";
  out.Body = std::move(body);
  return out;
}

Result<protocol::ClipboardSnapshot> decodeText(std::string body) {
  // The search runs on a lower-cased copy, so a pairing link is refused in any letter case and at
  // any position, while the stored text keeps its own case.
  if (!ValidUtf8(body) || body.find('\0') != std::string::npos ||
      ToLower(body).find("murvane://pair") != std::string::npos) {
    return Fail(text(msg::kBadText));
  }
  protocol::ClipboardSnapshot out;
  out.Kind = "text";
  out.MimeType = "text/plain";
  out.Body = std::move(body);
  return out;
}

}  // namespace

Result<ReadAllResult> ReadAtMost(Reader& r, size_t max) {
  ReadAllResult out;
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    auto n = r.Read(chunk);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    // Tested before the append, so the collected data never exceeds max: a body of exactly max
    // bytes is accepted and one more byte sets tooLarge. That outcome is a value, not an error, so
    // the caller can tell it from a failed read.
    if (out.data.size() + *n > max) {
      out.data.clear();
      out.tooLarge = true;
      return out;
    }
    out.data.append(chunk.data(), *n);
  }
}

std::optional<PngSize> PngHeaderSize(std::string_view data) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, length, "IHDR", 13 bytes of data, CRC.
  if (data.size() < 8 + 4 + 4 + 13 + 4 || !data.starts_with(kSignature)) {
    return std::nullopt;
  }
  if (be32(data, 8) != 13 || data.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  // The CRC covers the chunk type and its data, bytes 12 to 28, and is stored at byte 29. The
  // 33-byte minimum above keeps this and the fixed offsets below in range.
  if (crc32(data.substr(12, 4 + 13)) != be32(data, 12 + 4 + 13)) {
    return std::nullopt;
  }
  PngSize size{be32(data, 16), be32(data, 20)};
  const auto depth = static_cast<uint8_t>(data[24]);
  const auto colorType = static_cast<uint8_t>(data[25]);
  if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX ||
      !validDepth(colorType, depth) || data[26] != 0 || data[27] != 0 ||
      static_cast<uint8_t>(data[28]) > 1) {
    return std::nullopt;
  }
  return size;
}

Result<protocol::ClipboardSnapshot> decode(const net::Headers& headers, Reader& body) {
  auto kinds = headers.Values("X-Murvane-Kind");
  if (kinds.size() != 1) {
    return Fail(text(msg::kBadFormat));
  }
  const std::string& kind = kinds[0];
  if (kind == "empty") {
    return Fail(text(msg::kEmpty));
  }
  if (kind == "error") {
    auto messages = headers.Values("X-Murvane-Message");
    if (messages.size() == 1) {
      // Decoding comes before the comparison, so a percent-encoded message matches the same entry
      // as a raw one.
      std::string said = protocol::DecodeHeaderValue(messages[0]);
      for (const auto& known : kKnownMessages) {
        if (said == known.from) {
          return Fail(text(known.to));
        }
      }
    }
    return Fail(text(msg::kCannotShare));
  }
  if (kind != "text" && kind != "image") {
    return Fail(text(msg::kBadFormat));
  }
  auto mimes = headers.Values("X-Murvane-Mime");
  if (mimes.size() != 1) {
    return Fail(text(msg::kBadFormat));
  }
  auto mt = ParseMediaType(mimes[0]);
  if (!mt) {
    return Fail(text(msg::kBadFormat));
  }
  if (kind == "text") {
    auto charset = mt->params.find("charset");
    if (mt->type != "text/plain" ||
        (charset != mt->params.end() && !EqualFoldAscii(charset->second, "utf-8"))) {
      return Fail(text(msg::kBadFormat));
    }
  } else if (mt->type != "image/png") {
    return Fail(text(msg::kBadFormat));
  }
  auto read = ReadAtMost(body, kMaxClipboardBody);
  if (!read) {
    // A failed read and an empty body give the same text: in both cases the announced content did
    // not arrive.
    return Fail(text(msg::kIncomplete));
  }
  if (read->tooLarge) {
    return Fail(text(msg::kTooLarge));
  }
  if (read->data.empty()) {
    return Fail(text(msg::kIncomplete));
  }
  if (kind == "image") {
    return decodeImage(std::move(read->data));
  }
  return decodeText(std::move(read->data));
}

}  // namespace murvane::phoneclip
