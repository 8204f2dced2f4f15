// An in-memory clipboard for tests and headless runs.
//
// It behaves as the desktop clipboard does towards one program: one session
// at a time may hold it open, writes empty it first, and the change counter
// rises with every change. Given a lock file, "held open" is an exclusive
// flock on that file, so another process (or another MemoryClipboard on the
// same file) holding the lock makes Open fail just as another program holding
// the desktop clipboard would. The content itself stays in this process.
// Sessions must end before the clipboard is destroyed.
//
//   MemoryClipboard board;                       // or MemoryClipboard(lock_path)
//   WinClipboard clip(std::make_shared<MemoryClipboard>());
//   auto fault = board.SetFaultForTesting(...);  // make an operation fail
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clipboard.h"

namespace murvane::platform {

class MemoryClipboard final : public Clipboard {
 public:
  MemoryClipboard();
  explicit MemoryClipboard(std::filesystem::path lock_file);
  ~MemoryClipboard() override;
  MemoryClipboard(const MemoryClipboard&) = delete;
  MemoryClipboard& operator=(const MemoryClipboard&) = delete;

  [[nodiscard]] Result<std::unique_ptr<ClipboardSession>> Open() override;
  [[nodiscard]] uint32_t Sequence() const override;

  // Called before each operation ("open", "get", "empty", "set") with the
  // format (0 for open and empty); an error returned makes it fail.
  using Fault = std::function<std::optional<Error>(std::string_view op, uint32_t format)>;
  void SetFaultForTesting(Fault fault);

 private:
  class Session;
  std::optional<Error> FaultFor(std::string_view op, uint32_t format);

  std::optional<std::filesystem::path> lock_file_;
  std::atomic<uint32_t> sequence_{0};
  mutable std::mutex mu_;
  bool open_ = false;
  std::map<uint32_t, Bytes> items_;
  Fault fault_;
};

}  // namespace murvane::platform
