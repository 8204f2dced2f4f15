/*
 * Turns platform clipboard sessions into typed content and back. Read opens a session and tries
 * files, image and text in turn, taking the first that decodes to something. Each write encodes
 * its input first and then goes through SetBytesIfCurrent, which opens, optionally checks the
 * change counter, empties and sets. One mutex spans each whole read or write, retries included, so
 * a caller may wait while another one is still trying to open.
 */
#include "clipboard/win_clipboard.h"

#include <fmt/format.h>

#include <utility>

#include "clipboard/echo_guard.h"
#include "clipboard/encodings.h"
#include "clipboard/messages.h"
#include "core/context.h"

namespace murvane::clipboard {

// The header's extern declaration gives this const external linkage, so callers in other sources
// compare against this same object with Is.
const Error ErrClipboardChanged = Error::Sentinel(messages::kClipboardChanged);

namespace {

// The bytes of one format, or an error that only makes Read move on.
Result<Bytes> ReadClipboardBytes(platform::ClipboardSession& session, uint32_t format) {
  auto item = session.GetData(format, kMaxClipboardItemBytes);
  if (!item) {
    return Fail(
        Error::Wrap(fmt::format("GetClipboardData(format={}) failed", format), item.error()));
  }
  // Zero size is a success without bytes; the readers below treat it like a missing format.
  if (item->size == 0) {
    return Bytes{};
  }
  // Exactly 134,217,728 bytes still pass; one byte more is an error, and Read goes on to the next
  // format.
  if (item->size > kMaxClipboardItemBytes) {
    return Fail(fmt::format("clipboard format {} size {} exceeds limit", format, item->size));
  }
  return std::move(item->bytes);
}

std::optional<Content> ReadFiles(platform::ClipboardSession& session) {
  if (!session.IsFormatAvailable(platform::CF_HDROP)) {
    return std::nullopt;
  }
  auto bytes = ReadClipboardBytes(session, platform::CF_HDROP);
  // Every failure here becomes nullopt, not an error, so a broken or blank file list lets an image
  // or text on the same clipboard be read instead.
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  auto paths = DecodeDropFiles(*bytes);
  if (!paths || paths->empty()) {
    return std::nullopt;
  }
  Content c;
  c.Kind = kKindFiles;
  // Hashed before the list is moved away on the next line; ReadText keeps the same order.
  c.Hash = HashFiles(*paths);
  c.Files = std::move(*paths);
  return c;
}

std::optional<Content> ReadImage(platform::ClipboardSession& session) {
  if (!session.IsFormatAvailable(platform::CF_DIB)) {
    return std::nullopt;
  }
  auto bytes = ReadClipboardBytes(session, platform::CF_DIB);
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  auto png = DecodeDIBToPNGWithHash(*bytes);
  if (!png || png->png.empty()) {
    return std::nullopt;
  }
  Content c;
  c.Kind = kKindImage;
  c.PNGBytes = std::move(png->png);
  // Decoding already produced this hash, so the PNG need not be decoded again for it.
  c.Hash = std::move(png->hash);
  return c;
}

std::optional<Content> ReadText(platform::ClipboardSession& session) {
  if (!session.IsFormatAvailable(platform::CF_UNICODETEXT)) {
    return std::nullopt;
  }
  auto bytes = ReadClipboardBytes(session, platform::CF_UNICODETEXT);
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  std::string text = DecodeUTF16LE(*bytes);
  // Non-empty data can still decode to nothing, for example when its first character is NUL.
  if (text.empty()) {
    return std::nullopt;
  }
  Content c;
  c.Kind = kKindText;
  c.Hash = HashText(text);
  c.Text = std::move(text);
  return c;
}

}  // namespace

WinClipboard::WinClipboard(std::shared_ptr<platform::Clipboard> system, Clock& clock)
    : system_(std::move(system)), clock_(clock) {}

uint32_t WinClipboard::Sequence() const { return system_->Sequence(); }

// Expects mu_ to be held by the caller. The pauses run on clock_, so a fake clock can drive them.
Result<std::unique_ptr<platform::ClipboardSession>> WinClipboard::OpenWithRetry() {
  const Context sleeper = WithClock(Context::Background(), clock_);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kOpenClipboardAttempts; ++attempt) {
    auto session = system_->Open();
    if (session) {
      return session;
    }
    last = session.error();
    // No pause follows the last attempt: 10 attempts have 9 pauses, at most 270 ms of waiting.
    if (attempt < kOpenClipboardAttempts) {
      (void)sleeper.SleepFor(kOpenClipboardRetryDelay);
    }
  }
  // The loop body runs at least once and stores each failure, so last is set here. The number in
  // the message counts attempts, the first included.
  return Fail(Error::WithCause(fmt::format("OpenClipboard failed after {} retries: {}",
                                           kOpenClipboardAttempts, last->message()),
                               *last));
}

Result<Content> WinClipboard::Read() {
  // Declared before the session, so the session is destroyed first and the lock is released after
  // it.
  std::lock_guard lock(mu_);
  auto session = OpenWithRetry();
  if (!session) {
    return Fail(session.error());
  }
  if (auto files = ReadFiles(**session)) {
    return std::move(*files);
  }
  if (auto image = ReadImage(**session)) {
    return std::move(*image);
  }
  if (auto text = ReadText(**session)) {
    return std::move(*text);
  }
  // Nothing usable is a success with an empty Kind, which callers must tell apart from an error.
  return Content{};
}

// Without an expected value the write is unconditional. A refused conditional write returns before
// Empty, so the newer content stays.
Status WinClipboard::SetBytesIfCurrent(uint32_t format, Bytes bytes,
                                       std::optional<uint32_t> expected) {
  std::lock_guard lock(mu_);
  auto session = OpenWithRetry();
  if (!session) {
    return Fail(session.error());
  }
  // Compared with the clipboard open, so nobody else can write between the
  // test and the write.
  if (expected && system_->Sequence() != *expected) {
    return Fail(ErrClipboardChanged);
  }
  if (auto st = (*session)->Empty(); !st) {
    return Fail(Error::Wrap("EmptyClipboard failed", st.error()));
  }
  if (auto st = (*session)->SetData(format, std::move(bytes)); !st) {
    return Fail(Error::Wrap(fmt::format("SetClipboardData(format={}) failed", format), st.error()));
  }
  return Ok();
}

Status WinClipboard::WriteText(std::string_view text) {
  return SetBytesIfCurrent(platform::CF_UNICODETEXT, EncodeUTF16LE(text), std::nullopt);
}

Status WinClipboard::WriteTextIfCurrent(std::string_view text, uint32_t expected) {
  return SetBytesIfCurrent(platform::CF_UNICODETEXT, EncodeUTF16LE(text), expected);
}

Status WinClipboard::WriteImageDIB(std::span<const uint8_t> image_bytes) {
  // Encoded before the mutex is taken and the clipboard opened, which keeps slow work out of the
  // locked section and lets bad input fail early.
  auto dib = EncodeDIB(image_bytes);
  if (!dib) {
    return Fail(dib.error());
  }
  return SetBytesIfCurrent(platform::CF_DIB, std::move(*dib), std::nullopt);
}

Status WinClipboard::WriteImageIfCurrent(std::span<const uint8_t> image_bytes, uint32_t expected) {
  auto dib = EncodeDIB(image_bytes);
  if (!dib) {
    return Fail(dib.error());
  }
  return SetBytesIfCurrent(platform::CF_DIB, std::move(*dib), expected);
}

Status WinClipboard::WriteFiles(const std::vector<std::string>& paths) {
  auto drop = EncodeDropFiles(paths);
  if (!drop) {
    return Fail(drop.error());
  }
  return SetBytesIfCurrent(platform::CF_HDROP, std::move(*drop), std::nullopt);
}

Status WinClipboard::WriteFilesIfCurrent(const std::vector<std::string>& paths, uint32_t expected) {
  auto drop = EncodeDropFiles(paths);
  if (!drop) {
    return Fail(drop.error());
  }
  return SetBytesIfCurrent(platform::CF_HDROP, std::move(*drop), expected);
}

}  // namespace murvane::clipboard
