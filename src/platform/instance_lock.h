// The single-instance lock: at most one resident Murvane per user session.
//
// The Windows form names a mutex ("Local\Murvane_Windows_SingleInstance");
// here it is an exclusive flock on "<name>.lock" in the runtime folder
// (the part after "Local\"). The lock file is opened without following
// links, 0600, close-on-exec, so a child process never inherits it; the
// lock lasts while the returned handle lives.
//
//   auto lock = platform::AcquireSingleInstance(runtimeDir,
//   "Local\\Murvane_Windows_SingleInstance"); if (!lock) run lock-less; else if (!lock->acquired)
//   forward to the running instance;
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace murvane::platform {

// An open lock file; releases the lock when destroyed.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

struct SingleInstance {
  std::unique_ptr<InstanceLock> handle;  // set when acquired
  bool acquired = false;
};

// The lock file for a mutex name.
[[nodiscard]] std::filesystem::path LockFilePath(const std::filesystem::path& runtimeDir,
                                                 std::string_view mutexName);

// Takes the lock without waiting. Another holder: not acquired, no error.
// Any other failure (the file cannot be made or locked): the error.
[[nodiscard]] Result<SingleInstance> AcquireSingleInstance(const std::filesystem::path& runtimeDir,
                                                           std::string_view mutexName);

// Whether some process holds the lock now, without creating the file: a
// missing file or a lock that can be shared means no instance runs.
[[nodiscard]] bool InstanceRunning(const std::filesystem::path& runtimeDir,
                                   std::string_view mutexName);

}  // namespace murvane::platform
