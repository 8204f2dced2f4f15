// Test-only: a send flow whose requests the test builds and registers
// itself, as dispatch would, over a real configuration store, real draft and
// delivery shelves in a temporary folder, a fake clock and a task registry
// of the test's own.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/records/records_test_util.h"
#include "app/send/send_flow.h"
#include "config/store.h"

namespace murvane::app::testing {

class FlowStateTest : public RecordsTest {
 protected:
  // Peers beside kPeer: one the user named, one whose route has a name, one
  // with neither.
  static constexpr const char* kAliased = "phone-aliased01";
  static constexpr const char* kNamed = "phone-named0001";
  static constexpr const char* kBare = "phone-bare00001";

  static config::Config Settings() {
    config::Config c = Paired();
    for (const char* peer : {kAliased, kNamed, kBare}) {
      config::Route r;
      r.Mask = 1;
      c.Routes[peer] = r;
    }
    c.Aliases[kAliased] = "我的手机";
    c.Routes[kNamed].Name = "Pixel";
    return c;
  }

  void SetUp() override {
    RecordsTest::SetUp();
    store_ = std::make_unique<config::Store>(app_ / "config.json", Settings());
    drafts_ = openDraftShelf(app_ / "unsent", Settings(), *sealer_, clock_);
    flow_.store = store_.get();
    flow_.drafts = drafts_.get();
    flow_.clock = &clock_;
    flow_.senderOptions.Registry = registry_.get();
  }
  void TearDown() override {
    for (auto& cancel : cancels_) cancel();
    flow_.active.clear();
    flow_.pending = nullptr;
    RecordsTest::TearDown();
  }

  // A request as dispatch registers it: its run context C in active, its
  // wait context W behind stop.
  struct Registered {
    Context run;
    Context wait;
  };
  Registered Register(sendSelection& r, const std::string& peer, const std::string& display,
                      std::string_view phase) {
    r.clock = &clock_;
    r.auth = store_->Network();
    r.peer = peer;
    if (r.content.Kind.empty()) {
      r.content.Kind = "text";
      r.content.Text = "hello";
    }
    r.displayID = display;
    r.displayPhase = std::string(phase);
    auto [c, cancelC] = WithCancel(Context::Background());
    auto [w, cancelW] = WithCancel(c);
    r.stop = cancelW;
    flow_.active[&r] = cancelC;
    cancels_.push_back(cancelC);
    return {c, w};
  }
  static std::string Display(char fill) { return "display_" + std::string(32, fill); }

  // A sending task of batch at index with size and bytes sent.
  transfer::Task Sending(const std::string& batch, int64_t index, int64_t size, int64_t bytes) {
    auto t = registry_->BeginForPeer(batch, index, 2, "f", "Phone", size, true, kPeer, "pc-1");
    if (bytes > 0) t.Add(bytes);
    return t;
  }

  std::unique_ptr<config::Store> store_;
  std::unique_ptr<draftShelf> drafts_;
  std::vector<CancelFunc> cancels_;
  windowsSends flow_;
};

}  // namespace murvane::app::testing
