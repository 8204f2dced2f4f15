// Background work of the relay client that runs a few jobs at a time and
// lets the rest wait in turn, instead of dropping what arrives while every
// slot is taken.
//
// Entries are keyed (a transfer id, an offer's session id). A key that is
// already waiting keeps its place and takes the newer announcement's
// context and job, so an item announced again by the next session is not
// lost with the session that first announced it. Past `bound` waiting
// entries Add refuses, and the caller says so. At its turn an entry is
// dropped when its context has ended (its announcement died with its
// session) or, with a `maxWait`, when it waited longer than that.
//
// A running job may hand its slot back while it waits on the user and take
// one again when it goes on (Lease), so that failed items waiting for a
// retry never hold the queue up; taking one again never waits.
//
//   SlotQueue q({.slots = 16, .bound = 1024}, clock, [&](auto fn) { wg.Go(std::move(fn)); });
//   if (q.Add(id, ctx, [=](SlotQueue::Lease& lease) { download(lease); }) ==
//       SlotQueue::Added::Refused) log("too many downloads");
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"

namespace murvane::relay {

class SlotQueue {
 public:
  struct Limits {
    int slots = 1;
    size_t bound = 1;
    Duration maxWait{0};  // not positive: entries wait as long as it takes
  };

  // A running job's hold on its slot.
  class Lease {
   public:
    // Hands the slot back (the next entry may start); no-op when not held.
    void Idle();
    // Takes a slot again, even past the limit; no-op when held.
    void Busy();

   private:
    friend class SlotQueue;
    explicit Lease(SlotQueue& q) : q_(q) {}
    SlotQueue& q_;
    bool held_ = true;
  };

  using Job = std::function<void(Lease&)>;
  // Runs fn as a task of its own (the client's task group).
  using StartFunc = std::function<void(std::function<void()>)>;
  // Told, outside the queue's lock, of an entry dropped for waiting too long.
  using StaleFunc = std::function<void(const std::string& key)>;

  enum class Added { Queued, Merged, Refused };

  SlotQueue(Limits limits, Clock& clock, StartFunc start, StaleFunc onStale = nullptr);
  SlotQueue(const SlotQueue&) = delete;
  SlotQueue& operator=(const SlotQueue&) = delete;

  // Queues job under key, starting it at once when a slot is free. alive:
  // the entry is dropped unstarted once it has ended.
  Added Add(const std::string& key, const Context& alive, Job job);

  [[nodiscard]] size_t Waiting() const;
  [[nodiscard]] int Running() const;

 private:
  struct Entry {
    Context alive;
    Job job;
    MonoTime queued{};
  };

  // Starts waiting entries while slots are free.
  void Pump();
  void Release();
  void Take();
  // Under mu_: drops waiting entries whose context has ended.
  void DropEnded();

  const Limits limits_;
  Clock& clock_;
  StartFunc start_;
  StaleFunc onStale_;

  mutable std::mutex mu_;
  std::deque<std::string> order_;
  std::map<std::string, Entry> waiting_;
  int running_ = 0;
};

}  // namespace murvane::relay
