// ControlBoard: the relay's side of the control exchange of a running
// transfer. Each side (sender, receiver) reports its task's state and group
// command under the task id; the answer is the other side's last report,
// or empty strings before the other side has reported anything.
//
// Entries are kept per device group (no group sees another's tasks),
// bounded per group, and dropped by Sweep once idle for 10 minutes.
//
//   auto other = board.Report("home", "task-1", Side::kSend, {"paused", ""}, now);
//   if (!other) return Refuse(w, 429, "BUSY", ...);   // other->state == "" at first
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"

namespace murvane::relayd {

class ControlBoard {
 public:
  enum class Side { kSend = 0, kReceive = 1 };
  struct Report {
    std::string state;
    std::string group;
  };
  static constexpr size_t kMaxTasksPerGroup = 4096;
  static constexpr Duration kIdleLimit = std::chrono::minutes(10);

  // Records side's report and gives the other side's; nullopt when the
  // group already holds its maximum of tasks and this one is new.
  [[nodiscard]] std::optional<Report> Exchange(const std::string& group, const std::string& task,
                                               Side side, Report report, MonoTime now);
  // Drops tasks neither side reported for kIdleLimit.
  void Sweep(MonoTime now);
  [[nodiscard]] size_t Size() const;

 private:
  struct Entry {
    Report sides[2];
    MonoTime seen{};
  };
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> groups_;
};

}  // namespace murvane::relayd
