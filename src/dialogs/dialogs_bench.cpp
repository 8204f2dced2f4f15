// Benchmarks of the dialogs (on demand: ninja dialogs_bench): the picker's
// presence function over 200 devices (target: well under 1 ms a refresh),
// and the channel dialog's 100 ms refresh of an unchanged view (target: no
// repaint at all).
#include <chrono>
#include <cstdio>

#include <filesystem>

#include "dialogs/channel_dialog.h"
#include "dialogs/picker_live.h"
#include "platform/ui_dialog_window.h"

using namespace murvane;
using clock_type = std::chrono::steady_clock;

namespace {

// Counting in double keeps the fraction: 1500 µs gives 1.5, where whole milliseconds would give 1.
double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each call uses the same path under the system's temporary folder, and the folder stays behind
// after the run.
std::unique_ptr<config::Store> benchStore() {
  config::Config c;
  c.DeviceID = "win-bench0001";
  c.Token = "token-0123456789";
  const auto dir = std::filesystem::temp_directory_path() / "murvane-dialogs-bench";
  std::filesystem::create_directories(dir);
  return std::make_unique<config::Store>(dir / "config.json", c);
}

// The index sets the mix: 6 is found on the LAN and online, 2 only on the LAN, 3 only online, 1
// neither.
protocol::DeviceInfo device(int i) {
  protocol::DeviceInfo d;
  d.device_id = "android-dev" + std::to_string(1000 + i);
  d.name = "Phone " + std::to_string(i);
  d.platform = "android";
  d.LANFound = i % 2 == 0;
  d.online = i % 3 == 0;
  return d;
}

void benchPresence() {
  auto store = benchStore();
  app::windowsSends flow;
  flow.store = store.get();
  relay::Status status;
  status.Connected = true;
  std::vector<protocol::DeviceInfo> lan;
  // Even indexes go to the LAN list and odd ones to the relay's, 100 each. No id is in both, and
  // LANFound agrees with the list a device is in.
  for (int i = 0; i < 200; ++i) {
    (i % 2 == 0 ? lan : status.Devices).push_back(device(i));
  }
  // Both lambdas return copies, so the copying they do during a refresh counts in its time.
  flow.status = [&] { return status; };
  flow.local = [&] { return lan; };
  auto presence = dialogs::livePresence(flow, std::make_shared<dialogs::heldOffline>());
  constexpr int kRounds = 200;
  size_t seen = 0;
  const auto start = clock_type::now();
  // Summing the sizes uses each result and lets the report print the average number of entries.
  for (int i = 0; i < kRounds; ++i) seen += presence().size();
  const double each = ms(clock_type::now() - start) / kRounds;
  std::printf("presence of 200 devices: %.3f ms a refresh (%zu entries; target well under 1 ms)\n",
              each, seen / kRounds);
}

void benchUnchangedRefresh() {
  platform::ManualUiLoop loop;
  loop.bindCurrentThread();
  platform::FixedScreen screen(std::nullopt, 96);
  platform::RecordingDialogWindow* window = nullptr;
  dialogs::dialogHost::parts parts;
  // This thread is bound as the UI thread, so a post can run its action at once instead of
  // queueing it.
  parts.post = [](std::function<void()> fn) { fn(); };
  parts.loop = &loop;
  parts.screen = &screen;
  parts.makeWindow = [&](const platform::DialogWindowOptions& o) {
    auto w = std::make_unique<platform::RecordingDialogWindow>(o);
    // The caller owns the window; this bare pointer is good only while the dialog keeps it.
    window = w.get();
    return w;
  };
  auto host = std::make_shared<dialogs::dialogHost>(std::move(parts));
  auto store = benchStore();
  app::windowsSends flow;
  flow.store = store.get();
  app::sendSelection sel;
  sel.promptDone = std::make_shared<Latch>();
  {
    std::lock_guard lock(flow.mu);
    sel.offer.ID = "1";
    sel.offer.Target = "Pixel · …abcdef";
    sel.offer.CanWAN = sel.offer.Online = true;
    sel.offer.WANMask = 4;
    // From here flow points at a local, so the pointer is cleared again at the end.
    flow.pending = &sel;
  }
  dialogs::channelDialog::config_ c;
  c.q = &flow;
  c.w = &sel;
  c.promptDone = sel.promptDone;
  c.settings = [&] { return store->Get(); };
  auto d = std::make_shared<dialogs::channelDialog>(host, std::move(c));
  if (!d->start()) return;
  // Taken after start(), so that repaints from opening the dialog stay out of the difference
  // printed below.
  const int invalidations = window->invalidations();
  constexpr int kTicks = 1000;
  const auto start = clock_type::now();
  // Calling tick() directly skips the timer: 1000 refreshes at 100 ms apart would otherwise take
  // 100 s.
  for (int i = 0; i < kTicks; ++i) d->tick();
  const double each = ms(clock_type::now() - start) / kTicks;
  std::printf("unchanged channel refresh: %.4f ms a tick, %d repaints in %d ticks (target 0)\n",
              each, window->invalidations() - invalidations, kTicks);
  std::lock_guard lock(flow.mu);
  flow.pending = nullptr;
}

}  // namespace

// The targets are only printed beside the figures; a missed one still exits with 0.
int main() {
  benchPresence();
  benchUnchangedRefresh();
  return 0;
}
