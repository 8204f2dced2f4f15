// Connection reuse of the direct client: the per-host connection slots and
// their waiters, the idle pool, and how an exchange takes a connection (an
// idle one, a slot for a new one, or a place in its host's queue).
#include "net/direct_client_internal.h"

#include <poll.h>

namespace murvane::net::internal {

// ---------------------------------------------------------------- HostSlots

std::shared_ptr<HostSlots::Token> HostSlots::TryAcquire(const std::string& key) {
  std::lock_guard lock(mu_);
  return AcquireLocked(key);
}

uint64_t HostSlots::Wait(const std::string& key, Wake wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  waiters_[key].emplace_back(id, std::move(wake));
  return id;
}

bool HostSlots::CancelWait(const std::string& key, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(key);
  if (it == waiters_.end()) {
    return false;
  }
  auto& list = it->second;
  for (auto w = list.begin(); w != list.end(); ++w) {
    if (w->first == id) {
      list.erase(w);
      if (list.empty()) {
        waiters_.erase(it);
      }
      return true;
    }
  }
  return false;
}

void HostSlots::NotifyOne(const std::string& key) {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    wake = PopLocked(key);
  }
  if (wake) {
    wake();
  }
}

std::shared_ptr<HostSlots::Token> HostSlots::AcquireOrWait(const std::string& key, Wake wake,
                                                           uint64_t& id) {
  std::lock_guard lock(mu_);
  if (auto token = AcquireLocked(key)) {
    return token;
  }
  id = next_id_++;
  waiters_[key].emplace_back(id, std::move(wake));
  return nullptr;
}

std::shared_ptr<HostSlots::Token> HostSlots::AcquireLocked(const std::string& key) {
  size_t& n = counts_[key];
  if (cap_ != 0 && n >= cap_) {
    return nullptr;
  }
  ++n;
  return std::make_shared<Token>(shared_from_this(), key);
}

HostSlots::Wake HostSlots::PopLocked(const std::string& key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) {
    return nullptr;
  }
  Wake wake = std::move(it->second.front().second);
  it->second.pop_front();
  if (it->second.empty()) {
    waiters_.erase(it);
  }
  return wake;
}

void HostSlots::Release(const std::string& key) {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) {
      counts_.erase(it);
    }
    wake = PopLocked(key);
  }
  if (wake) {
    wake();
  }
}

// ---------------------------------------------------------------- Conn

void Conn::Close() {
  error_code ignored;
  sock.close(ignored);
  slot.reset();
}

bool Conn::LooksAlive() {
  if (!sock.is_open()) {
    return false;
  }
  pollfd p{};
  p.fd = sock.native_handle();
  p.events = POLLIN | POLLRDHUP;
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

bool Conn::TlsHoldsMore() {
  if (!tls) {
    return false;
  }
  SSL* ssl = tls->native_handle();
  return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 ||
         BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// ---------------------------------------------------------------- Pool

std::shared_ptr<Conn> Pool::Take(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> dead;
  std::shared_ptr<Conn> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) {
      return nullptr;
    }
    auto& list = it->second;
    MonoTime now = clock_.Monotonic();
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      --total_;
      if (now - conn->idle_since <= opts_.idle_timeout && conn->LooksAlive()) {
        found = std::move(conn);
        break;
      }
      dead.push_back(std::move(conn));
    }
    if (list.empty()) {
      idle_.erase(it);
    }
  }
  for (auto& c : dead) {
    c->Close();
  }
  return found;
}

void Pool::Put(std::shared_ptr<Conn> conn) {
  conn->idle_since = clock_.Monotonic();
  std::string key = conn->key;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (!closed_ && list.size() < opts_.max_idle_per_host && total_ < opts_.max_idle_total) {
      list.push_back(std::move(conn));
      ++total_;
    } else if (list.empty()) {
      idle_.erase(key);
    }
  }
  if (conn) {
    // Not kept: closing it frees its slot, which wakes a waiter.
    conn->Close();
    return;
  }
  // A request waiting for this host may take it.
  slots_->NotifyOne(key);
}

void Pool::CloseAll(bool forever) {
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    total_ = 0;
    closed_ = closed_ || forever;
  }
  for (auto& [key, list] : idle) {
    for (auto& c : list) {
      c->Close();
    }
  }
}

size_t Pool::Count() const {
  std::lock_guard lock(mu_);
  return total_;
}

// ---------------------------------------------------------------- Exchange: taking a connection

// An idle connection when there is one, else a slot for a new one, else
// a place in the host's queue.
void Exchange::TakeConnection() {
  step_ = Step::kStart;
  if (auto conn = core_->pool.Take(key_)) {
    UseIdle(std::move(conn));
    return;
  }
  HostSlots& slots = core_->pool.slots();
  uint64_t id = 0;
  auto wake = [self = shared_from_this()] {
    asio::post(self->strand_, [self] { self->OnConnWake(); });
  };
  if (auto token = slots.AcquireOrWait(key_, std::move(wake), id)) {
    slot_ = std::move(token);
    reused_ = false;
    Resolve();
    return;
  }
  // At the cap. An idle connection may have come back between the two
  // looks; when its wake-up is already on its way, OnConnWake hands it on.
  if (auto conn = core_->pool.Take(key_)) {
    slots.CancelWait(key_, id);
    UseIdle(std::move(conn));
    return;
  }
  step_ = Step::kWaitConn;
  waiting_conn_ = true;
  waiter_id_ = id;
}

void Exchange::OnConnWake() {
  if (!waiting_conn_ || finished_ || ended_) {
    // Not wanted any more: the next waiter gets the turn.
    core_->pool.slots().NotifyOne(key_);
    return;
  }
  waiting_conn_ = false;
  waiter_id_ = 0;
  TakeConnection();
}

void Exchange::UseIdle(std::shared_ptr<Conn> conn) {
  conn_ = std::move(conn);
  reused_ = true;
  Emit(&ClientTrace::got_conn, true);
  WriteRequest();
}

}  // namespace murvane::net::internal
