/*
 * Turns the callback-style session runner into a blocking call. HandleOffer starts options_.run on
 * a new thread, and the SendAnswer callback passes the candidates back through a promise. Sessions
 * share ctx_, which the destructor cancels before it joins them, and mu_ guards the results, lines
 * and thread list.
 */
#include "p2p_peer/receiver.h"

#include <future>

namespace murvane::p2ppeer {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<Receiver> Receiver::Start(Options options) {
  return std::unique_ptr<Receiver>(new Receiver(std::move(options)));
}

Receiver::Receiver(Options options) : options_(std::move(options)), ctx_(Context::Background()) {
  if (!options_.run) {
    options_.run = p2p::HandleOffer;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Receiver::~Receiver() {
  cancel_();
  std::vector<std::thread> threads;
  {
    // Joined outside the lock: a finishing session needs mu_ to store its result, so holding it
    // across join would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.join();
  }
}

std::optional<Answer> Receiver::HandleOffer(const Offer& offer) {
  // Shared because std::function needs a copyable callable, and because the session's copy can
  // outlive this call after a timeout.
  auto answered = std::make_shared<std::promise<std::vector<std::string>>>();
  auto once = std::make_shared<std::once_flag>();
  p2p::OfferOptions o = options_.base;
  o.SessionID = offer.sessionID;
  o.FromDeviceID = offer.fromDeviceID;
  o.RemoteCandidates = offer.candidates;
  o.SendAnswer = [answered, once](const std::string&, const std::vector<std::string>& c) {
    // A second set_value would throw, so later answers are dropped but still report Ok.
    std::call_once(*once, [&] { answered->set_value(c); });
    return Status(Ok());
  };
  auto base = options_.base.Logf;
  o.Logf = [this, base](const std::string& line) {
    if (base) base(line);
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  };
  auto future = answered->get_future();
  {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, o] {
      Status st = options_.run(ctx_, o);
      std::lock_guard inner(mu_);
      results_.push_back(st);
      changed_.notify_all();
    });
  }
  if (future.wait_for(kAnswerWait) != std::future_status::ready) {
    return std::nullopt;
  }
  // A session that ended before its answer leaves the promise broken.
  try {
    return Answer{future.get()};
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

std::vector<Status> Receiver::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

std::vector<std::string> Receiver::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Receiver::Line(const std::string& stage) const {
  for (const auto& l : Lines()) {
    // The spaces make the match exact: "dial" does not find " stage=dialed ", nor a stage that
    // ends the line.
    if (l.find(" stage=" + stage + " ") != std::string::npos) return l;
  }
  return "";
}

bool Receiver::WaitEnded(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return results_.size() >= n; });
}

OfferHandler HandlerOf(Receiver& receiver) {
  return [&receiver](const Offer& o) { return receiver.HandleOffer(o); };
}

}  // namespace murvane::p2ppeer
