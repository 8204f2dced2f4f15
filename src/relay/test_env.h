// Test fixture of the relay client: settings the test can change, recorded
// statuses and log lines, a fake clock, and a client that trusts the
// scripted endpoint's test CA.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "net/tls.h"
#include "relay/client.h"
#include "standin/standin.h"

namespace murvane::relay::testing {

using namespace std::chrono_literals;

// The stand-in server's handler threads are detached and may still be
// ending when a test process exits; OpenSSL's exit-time clean-up would free
// the locks they release. The test processes leave that clean-up out.
inline const bool kNoOpenSSLAtExit = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

class Env {
 public:
  explicit Env(std::string serverURL = "https://127.0.0.1:1",
               std::string caPEM = standin::MakeTestIdentity().caPEM) {
    cfg_.ServerURL = std::move(serverURL);
    cfg_.Token = "tok";
    cfg_.DeviceID = "pc-1";
    cfg_.DeviceName = "PC";
    cfg_.GroupGeneration = 1;
    roots_ = *net::RootStore::FromPem(std::move(caPEM));
  }

  Options MakeOptions() {
    Options o;
    o.GetConfig = [this] { return Settings(); };
    o.GetLANAddrs = [this] {
      std::lock_guard lock(mu_);
      return lan_;
    };
    o.CertFP = "ab12";
    o.OnStatusChange = [this](const relay::Status& s) {
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
      cv_.notify_all();
    };
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
      cv_.notify_all();
    };
    o.clock = &clock;
    o.roots = roots_;
    o.lanInterval = 1h;  // out of the way unless a test needs it
    return o;
  }

  config::Config Settings() {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  void Change(const std::function<void(config::Config&)>& fn) {
    std::lock_guard lock(mu_);
    fn(cfg_);
  }
  void SetLAN(std::vector<std::string> lan) {
    std::lock_guard lock(mu_);
    lan_ = std::move(lan);
  }

  // Waits (in real time) for a status that pred accepts, among those after
  // the first `after`; returns its index.
  std::optional<size_t> WaitStatus(const std::function<bool(const relay::Status&)>& pred,
                                   size_t after = 0, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = after; i < statuses_.size(); ++i) {
        if (pred(statuses_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t StatusCount() {
    std::lock_guard lock(mu_);
    return statuses_.size();
  }
  bool WaitLog(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : logs_) {
        if (l.rfind(prefix, 0) == 0) {
          return true;
        }
      }
      return false;
    });
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  FakeClock clock;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  config::Config cfg_;
  std::vector<std::string> lan_;
  std::vector<relay::Status> statuses_;
  std::vector<std::string> logs_;
  std::shared_ptr<const net::RootStore> roots_;
};

// Polls pred (in real time) until it holds or limit passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline bool Ended(const relay::Status& s) {
  return s.Configured && !s.Connected && !s.LastError.empty();
}

}  // namespace murvane::relay::testing
