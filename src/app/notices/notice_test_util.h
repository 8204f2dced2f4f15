// Fixtures for the notice tests: the records fixture (temporary folder, fake
// clock, switchable sealer, own registry) plus settings that a test can
// change, a hub over them and a recording toast operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/notices/notice_hub.h"
#include "app/records/records_test_util.h"
#include "core/text.h"

namespace murvane::app::testing {

struct shownToast {
  std::string title;
  std::string text;
  bool sound = false;
  std::string token;
};

// What the tray was asked to show, in order.
class toastRecorder {
 public:
  void operator()(const std::string& title, const std::string& text, bool sound,
                  const std::string& token) {
    std::lock_guard held(mu_);
    shown_.push_back({title, text, sound, token});
    cv_.notify_all();
  }
  // Waits (bounded) until n toasts were shown; returns what was shown.
  std::vector<shownToast> wait(size_t n) {
    std::unique_lock held(mu_);
    cv_.wait_for(held, std::chrono::seconds(10), [&] { return shown_.size() >= n; });
    return shown_;
  }
  // Waits (bounded) until a toast with this title was shown.
  std::vector<shownToast> waitForTitle(const std::string& title) {
    std::unique_lock held(mu_);
    cv_.wait_for(held, std::chrono::seconds(10), [&] {
      for (const auto& s : shown_) {
        if (s.title == title) return true;
      }
      return false;
    });
    return shown_;
  }
  std::vector<shownToast> shown() {
    std::lock_guard held(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shownToast> shown_;
};

class NoticeTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    settings_ = Paired();
    settings_.Routes[kPeer].Name = "Bee";
  }

  config::Config Settings() {
    std::lock_guard held(settingsMu_);
    return settings_;
  }
  template <typename F>
  void Change(F f) {
    std::lock_guard held(settingsMu_);
    f(settings_);
  }

  // The send flow's device label, as far as these tests need it: the trimmed
  // route name when it is usable, else the fallback.
  static std::string Label(const std::string& peer, const config::Config& s) {
    auto it = s.Routes.find(peer);
    if (it == s.Routes.end() || it->second.Name.empty() || it->second.Name.size() > 40 ||
        it->second.Name.find_first_of("/\\:") != std::string::npos) {
      return "对方设备";
    }
    return it->second.Name;
  }

  noticeHubDeps Deps(journal* history = nullptr) {
    noticeHubDeps d;
    d.current = [this] { return Settings(); };
    d.history = history;
    d.show = [this](const std::string& t, const std::string& x, bool s, const std::string& k) {
      toasts_(t, x, s, k);
    };
    d.sealer = sealer_.get();
    d.device = &NoticeTest::Label;
    d.clock = &clock_;
    return d;
  }
  std::unique_ptr<sendNoticeHub> OpenHub(journal* history = nullptr) {
    return openNoticeHub(app_, Deps(history));
  }
  // A reference made now for the test peer.
  noticeRef Ref(std::string key = std::string(32, 'a'), std::string batch = "") {
    noticeRef r = makeNoticeRef(kPeer, key, Settings());
    r.Batch = std::move(batch);
    return r;
  }
  // The plaintext JSON of the store's file.
  std::string Plain() {
    auto data = ReadFile(app_ / "send-notices.dat");
    if (!data) return "<missing>";
    auto plain = sealer_->draftCrypt(AsBytes(*data), false);
    return plain ? std::string(plain->begin(), plain->end()) : "<unsealable>";
  }
  int64_t Now() { return UnixSeconds(clock_.Now()); }

  std::mutex settingsMu_;
  config::Config settings_;
  toastRecorder toasts_;
};

}  // namespace murvane::app::testing
