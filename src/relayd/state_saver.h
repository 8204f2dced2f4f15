// StateSaver: writes the groups' state.json files on a thread of its own,
// so that hellos, closes and LAN updates on the server's I/O thread never
// wait for the disk.
//
// Saves are coalesced: a group asked to save while it is already queued is
// not queued twice, and the write takes the group's state as it is when
// the write starts, so the latest state wins and at most one write per
// group is in flight. A write whose text equals the last one written is
// skipped (Group::WriteStateLocked). One thread serves all groups in the
// order they asked.
//
//   StateSaver saver;
//   if (auto st = saver.Start(); !st) return st;
//   saver.Schedule(g);     // any thread, g.mu not held
//   saver.Close();         // writes what is still asked, joins the thread
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/result.h"
#include "relayd/groups.h"

namespace murvane::relayd {

class StateSaver {
 public:
  StateSaver() = default;
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Starts the writing thread.
  [[nodiscard]] Status Start();
  // Asks for g's state to be written soon. Never blocks on the disk while
  // the thread runs; after Close the state is written on the calling thread
  // instead. The caller holds neither g.mu nor g.writeMu.
  void Schedule(Group& g);
  // Writes every state still asked for and joins the thread.
  void Close();

 private:
  void Run();
  static void Write(Group& g);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Group*> queue_;
  std::set<Group*> queued_;
  bool closing_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace murvane::relayd
