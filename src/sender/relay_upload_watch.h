// heldStatusWatch: the one thread of a relay upload's stream that keeps a
// held "status?after=<position>" query open at the relay, so the receiver's
// progress reaches the stream as soon as the relay records it.
//
// The stream asks for each query with Ask(position) once it has taken the
// answer to the one before: at most one query is out at a time, and each
// names the position the stream knows at that moment. Every answer goes to
// the stream through deliver; a failed query is delivered too and ends the
// watch. Stop, the end of the context or the destructor end the wait and
// any held query; the destructor joins the thread.
//
//   heldStatusWatch watch(ctx, query, [&](Result<relayReply> r) { post(r); });
//   if (!watch.Ask(next)) { /* ended: go on without it */ }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/result.h"
#include "sender/relay_upload.h"

namespace murvane::sender {

class heldStatusWatch {
 public:
  // One held query naming after; it must end when its context ends.
  using Query = std::function<Result<relayReply>(const Context&, int64_t after)>;
  using Deliver = std::function<void(Result<relayReply>)>;

  heldStatusWatch(const Context& ctx, Query query, Deliver deliver);
  ~heldStatusWatch();
  heldStatusWatch(const heldStatusWatch&) = delete;
  heldStatusWatch& operator=(const heldStatusWatch&) = delete;

  // Sends the next query, after position. False when the watch has ended
  // (a failed query, Stop, its context's end, no thread): nothing will be
  // delivered for this call.
  [[nodiscard]] bool Ask(int64_t position);
  // Ends the wait and a held query; a query already asked for is still
  // delivered (as the failure its ended context makes it).
  void Stop();

 private:
  // Shared with the context's end callback, which may run on any thread
  // at any time, even while the watch is being destroyed.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool stopped = false;
    bool ended = false;
    int64_t position = 0;
    void stop();
  };
  heldStatusWatch(std::pair<Context, CancelFunc> child, Query query, Deliver deliver);
  void Loop();

  Context ctx_;
  CancelFunc cancel_;
  Query query_;
  Deliver deliver_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
  std::thread thread_;
};

}  // namespace murvane::sender
