#include "p2p/retry_history.h"

#include "p2p/errors.h"

namespace murvane::p2p {

bool retryHistory::recent(const std::string& server, const std::string& from, const std::string& to,
                          MonoTime now) {
  std::lock_guard lock(mu_);
  if (!until_) {
    return false;
  }
  auto it = until_->find({server, from, to});
  return it != until_->end() && now < it->second;
}

void retryHistory::record(const std::string& server, const std::string& from, const std::string& to,
                          const std::optional<Error>& outcome, MonoTime now) {
  std::lock_guard lock(mu_);
  peerKey key{server, from, to};
  if (!outcome) {
    if (until_) {
      until_->erase(key);
    }
    return;
  }
  if (!outcome->Is(ErrPunchTimeout) && !outcome->Is(ErrSignalTimeout)) {
    return;
  }
  if (!until_ || until_->size() >= kMaxKeys) {
    until_.emplace();
  }
  auto it = until_->find(key);
  if (it == until_->end()) {
    until_->emplace(std::move(key), now + kWindow);
  } else if (!(now < it->second)) {
    it->second = now + kWindow;
  }
}

size_t retryHistory::size() {
  std::lock_guard lock(mu_);
  return until_ ? until_->size() : 0;
}

retryHistory& DefaultRetryHistory() {
  static retryHistory* const history = new retryHistory();
  return *history;
}

}  // namespace murvane::p2p
