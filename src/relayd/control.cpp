/*
 * Keeps the last report of both sides of each task in a map of groups to tasks, with one mutex
 * held for the whole of each call. Exchange writes one side and reads the other in one step, and
 * Sweep removes what has gone idle.
 */
#include "relayd/control.h"

namespace murvane::relayd {

std::optional<ControlBoard::Report> ControlBoard::Exchange(const std::string& group,
                                                           const std::string& task, Side side,
                                                           Report report, MonoTime now) {
  std::lock_guard lock(mu_);
  auto& tasks = groups_[group];
  auto it = tasks.find(task);
  if (it == tasks.end()) {
    // Only a new task is refused; known ones still exchange in a full group.
    if (tasks.size() >= kMaxTasksPerGroup) {
      return std::nullopt;
    }
    it = tasks.emplace(task, Entry{}).first;
  }
  int mine = static_cast<int>(side);
  it->second.sides[mine] = std::move(report);
  it->second.seen = now;
  // One minus the side gives the opposite slot: 0 reads 1, and 1 reads 0.
  return it->second.sides[1 - mine];
}

void ControlBoard::Sweep(MonoTime now) {
  std::lock_guard lock(mu_);
  for (auto g = groups_.begin(); g != groups_.end();) {
    for (auto t = g->second.begin(); t != g->second.end();) {
      t = now - t->second.seen >= kIdleLimit ? g->second.erase(t) : std::next(t);
    }
    g = g->second.empty() ? groups_.erase(g) : std::next(g);
  }
}

size_t ControlBoard::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [_, tasks] : groups_) {
    n += tasks.size();
  }
  return n;
}

}  // namespace murvane::relayd
