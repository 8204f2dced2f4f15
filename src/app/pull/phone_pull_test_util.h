// Test-only: a desktop pull owner over a real store, an in-memory clipboard
// and a scripted TLS phone P (and desktop D) on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/pull/phone_pull.h"
#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/peer_groups.h"
#include "config/store.h"
#include "core/signals.h"
#include "core/test_temp_dir.h"
#include "phoneclip/network.h"
#include "phoneclip/pull_test_util.h"
#include "phoneclip/scripted_source.h"
#include "platform/clipboard_memory.h"
#include "sender/sender.h"

namespace murvane::app::testing {

using phoneclip::testing::Reply;
using phoneclip::testing::ScriptedSource;
using phoneclip::testing::SeenRequest;
using phoneclip::testing::SourceConn;
using phoneclip::testing::TextReply;

// Sets no address on the route, so the scripted address reaches the owner through the lan_addrs of
// the device records.
inline config::Route RouteFor(const ScriptedSource& s, int64_t mask) {
  config::Route r;
  r.Mask = mask;
  r.Fingerprint = s.Fingerprint();
  return r;
}

// A fresh world has two scripted sources and a store that lists both as peers, but no owner yet.
// Call Make before Start or Await, since both dereference owner, then pass the ticket from Start
// to Await to get the outcome.
class PullWorld {
 public:
  PullWorld()
      : phone(true),
        desktop(true),
        memory(std::make_shared<platform::MemoryClipboard>()),
        clip(std::make_shared<clipboard::WinClipboard>(memory)) {
    phone.AnswerPing("P", R"(,"clipboard_pull_supported":true)");
    desktop.AnswerPing("D", R"(,"clipboard_pull_supported":true)");
    config::Config c;
    c.DeviceID = "win-self";
    c.Token = "tok-123";
    c.GroupGeneration = 0;
    // P and D get different versions and masks, so a command built for one device does not match
    // the other by accident.
    c.WindowsPeers["P"].Version = 3;
    c.WindowsPeers["P"].Added = true;
    c.WindowsPeers["D"].Version = 5;
    c.WindowsPeers["D"].Added = true;
    c.Routes["P"] = RouteFor(phone, 5);
    c.Routes["D"] = RouteFor(desktop, 1);
    config::SetPullSource(c, "P", "");
    root = dir.path() / "appdata";
    std::filesystem::create_directories(root / "cache" / "run");
    store = std::make_unique<config::Store>(dir.path() / "config.json", c);
    // The lambda holds a bare store pointer and asks for the network view on each call, so it
    // follows later configuration changes. The store has to outlive the sender.
    sender = sender::New([s = store.get()] { return s->Network(); }, nullptr, {});
    P.device_id = "P";
    P.name = "Phone";
    P.platform = "android";
    P.online = true;
    P.lan_addrs = std::vector<std::string>{phone.Addr()};
    P.lan_cert_fp = phone.Fingerprint();
    D.device_id = "D";
    D.name = "Desk";
    D.platform = "windows";
    D.lan_addrs = std::vector<std::string>{desktop.Addr()};
    D.lan_cert_fp = desktop.Fingerprint();
    // These are copies: editing P or D afterwards does not change what Devices() returns. To
    // change the list during a pull, edit devices under devicesMu.
    devices = {P, D};
  }

  phonePullDeps Deps() {
    phonePullDeps d;
    d.writer = writerOf(clip);
    d.guard = &guard;
    d.root = root.string();
    d.cache = (root / "cache" / "run").string();
    d.network = phoneclip::NetworkOf(sender);
    // Read at call time, so a test can flip relayUp while a pull is running.
    d.serverOnline = [this] { return relayUp.load(); };
    return d;
  }
  // A later Make replaces the owner; the one listener follows it.
  void Make(phonePullDeps d) {
    owner = std::make_unique<desktopPhonePull>(std::move(d));
    // Registering on each Make would leave several listeners on the one store, and a single change
    // would then reach the owner more than once.
    if (!listening) {
      listening = true;
      store->OnChange([this](config::Config c) {
        if (owner) {
          owner->changed(c);
        }
      });
    }
  }
  void Make() { Make(Deps()); }

  deviceProvider Devices() {
    return [this] {
      // The list is copied out under the lock, so a caller can walk it while the test replaces
      // devices.
      std::lock_guard lock(devicesMu);
      return devices;
    };
  }
  command Cmd(const std::string& id, const std::string& state = "device") {
    config::Config c = store->Network();
    command cmd;
    cmd.ID = id;
    cmd.State = state;
    cmd.Version = c.GroupGeneration;
    // Indexing an unknown id adds a default entry to the local copy only; the store's peers stay
    // as they were. With the constructor's configuration P gives 3 and D gives 5.
    cmd.PeerVersion = c.WindowsPeers[id].Version;
    cmd.Value = c.ServerURL;
    cmd.ListVersion = c.WindowsListVersion;
    return cmd;
  }
  Result<int64_t> Start(const std::string& id, const std::string& state = "device",
                        const Context& ctx = Context::Background()) {
    return owner->startOwned(ctx, *store, Devices(), nullptr, Cmd(id, state));
  }
  // P's clipboard answer held back: arrived fires when P's request comes
  // in, and P answers text once release fires (or after 10 s). The latches
  // are shared with the script, which may still be waking when a test ends.
  struct heldAnswer {
    std::shared_ptr<Latch> arrived = std::make_shared<Latch>();
    std::shared_ptr<Latch> release = std::make_shared<Latch>();
  };
  heldAnswer HoldPhoneAnswer(std::string text) {
    heldAnswer held;
    phone.Handle("/api/v1/lan/clipboard",
                 [held, text = std::move(text)](const SeenRequest&, SourceConn& c) {
                   // Firing arrived first tells the test that the request is in flight, so it can
                   // change the configuration or clipboard before it fires release.
                   held.arrived->Fire();
                   (void)held.release->WaitFor(std::chrono::seconds(10));
                   c.Write(TextReply(text));
                 });
    return held;
  }

  // Waits (real time, bounded) until the status of ticket carries a message.
  phonePullStatus Await(int64_t ticket) {
    // 2000 rounds of 5 ms give the pull at least 10 s.
    for (int i = 0; i < 2000; ++i) {
      auto s = owner->status();
      // The ticket check keeps a message left by an earlier pull from being taken for this one's
      // outcome.
      if (s.ID == ticket && !s.Message.empty()) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no outcome for ticket " << ticket;
    return owner->status();
  }
  std::string ClipboardText() {
    auto c = clip->Read();
    // A failed read, a non-text clipboard and empty text all come back as "".
    return c && c->Kind == "text" ? c->Text : "";
  }
  std::vector<std::string> Received() {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a missing Received folder yields an empty list instead of an exception. Temporary
    // .part files are listed too, so leftovers show up.
    for (const auto& e : std::filesystem::directory_iterator(root / "Received", ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order, so the directory goes last, after everything declared
  // below it.
  murvane::testing::TempDir dir;
  std::filesystem::path root;
  ScriptedSource phone;
  ScriptedSource desktop;
  std::shared_ptr<platform::MemoryClipboard> memory;
  std::shared_ptr<clipboard::WinClipboard> clip;
  clipboard::EchoGuard guard;
  std::unique_ptr<config::Store> store;
  std::shared_ptr<sender::Sender> sender;
  protocol::DeviceInfo P;
  protocol::DeviceInfo D;
  std::mutex devicesMu;
  std::vector<protocol::DeviceInfo> devices;
  bool listening = false;
  std::atomic<bool> relayUp{false};  // what serverOnline reports
  // Declared last so it is destroyed first, while the store, guard, device list and relayUp it
  // reaches by pointer still exist.
  std::unique_ptr<desktopPhonePull> owner;
};

}  // namespace murvane::app::testing
