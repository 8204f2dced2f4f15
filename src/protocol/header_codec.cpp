#include "protocol/header_codec.h"

#include <fmt/format.h>

#include <limits>

#include "core/quote.h"
#include "core/text.h"
#include "protocol/header_names.h"
#include "protocol/kinds.h"
#include "protocol/texts.h"

namespace murvane::protocol {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The trimmed value of a header; "" when absent.
std::string Trimmed(const Headers& h, std::string_view name) {
  return std::string(TrimSpace(h.Value(name)));
}

Error InvalidHeader(std::string_view name, std::string_view value) {
  return Error(fmt::format("invalid {}: {}", name, Quote(value)));
}

// A trimmed decimal header: fallback when absent or empty, an error when it
// is not a decimal integer or is below min.
Result<int64_t> DecimalHeader(const Headers& h, std::string_view name, int64_t fallback,
                              int64_t min) {
  std::string v = Trimmed(h, name);
  if (v.empty()) {
    return fallback;
  }
  auto n = ParseDecimalInt64(v);
  if (!n || *n < min) {
    return Fail(InvalidHeader(name, v));
  }
  return *n;
}

}  // namespace

std::string EncodeHeaderValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view value, bool plus_is_space) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%') {
      if (i + 2 >= value.size()) {
        return std::nullopt;
      }
      int hi = HexValue(value[i + 1]);
      int lo = HexValue(value[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DecodeHeaderValue(std::string_view value) {
  if (value.empty()) {
    return "";
  }
  // A value with "%20" was written by an encoder that escapes blanks, so a
  // "+" in it is a real plus sign.
  if (value.find("%20") != std::string_view::npos) {
    if (auto decoded = PercentDecode(value, false)) {
      return *decoded;
    }
  }
  if (auto decoded = PercentDecode(value, true)) {
    return *decoded;
  }
  return std::string(value);
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulate as a negative number: its range holds the magnitude of
  // int64's minimum.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    int digit = c - '0';
    if (acc < (kMin + digit) / 10) {
      return std::nullopt;
    }
    acc = acc * 10 - digit;
  }
  if (negative) {
    return acc;
  }
  if (acc == kMin) {
    return std::nullopt;
  }
  return -acc;
}

Result<TransferMeta> ParseTransferMetaFromHeaders(const Headers& h, std::string_view mode,
                                                  Clock& clock) {
  TransferMeta meta;

  auto kind = NormalizeKind(h.Value(kHeaderKind));
  if (!kind) {
    return Fail(kind.error());
  }
  meta.kind = *kind;

  auto index = DecimalHeader(h, kHeaderBatchIndex, 0, 0);
  if (!index) return Fail(index.error());
  auto total = DecimalHeader(h, kHeaderBatchTotal, 1, 1);
  if (!total) return Fail(total.error());
  if (*index >= *total) {
    return Fail(fmt::format("{} ({}) must be < {} ({})", kHeaderBatchIndex, *index,
                            kHeaderBatchTotal, *total));
  }
  meta.batch_index = *index;
  meta.batch_total = *total;

  auto size = DecimalHeader(h, kHeaderSize, -1, -1);
  if (!size) return Fail(size.error());
  meta.size = *size;

  std::string filename = Trimmed(h, kHeaderFilename);
  meta.filename = PercentDecode(filename, false).value_or(filename);
  if (meta.filename.empty()) {
    meta.filename = meta.kind == kKindText ? "clipboard.txt" : "file.bin";
  }

  std::string from_id = Trimmed(h, kHeaderFromId);
  meta.from_device_name = DecodeHeaderValue(Trimmed(h, kHeaderFromName));
  if (meta.from_device_name.empty()) {
    meta.from_device_name = from_id.empty() ? std::string(kTextUnknownDevice) : from_id;
  }
  meta.from_device_id = from_id;

  WallTime now = clock.Now();
  meta.batch_id = Trimmed(h, kHeaderBatchId);
  if (meta.batch_id.empty()) {
    meta.batch_id = fmt::format("b_{}", UnixNanos(now));
  }
  meta.to_device_id = Trimmed(h, kHeaderToId);
  meta.mime_type = Trimmed(h, kHeaderMime);
  meta.sync_source = NormalizeSyncSource(h.Value(kHeaderSyncSource));
  meta.mode = std::string(mode);
  meta.created_at = UnixSeconds(now);
  return meta;
}

}  // namespace murvane::protocol
