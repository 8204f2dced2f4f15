// Benchmarks of the relay client, on demand (ninja relay_bench), never run
// by CTest:
//   1. a cut session back to a published roster, on loopback (the 1 s pause
//      after a welcomed session is skipped on the fake clock, so what is
//      timed is the dial, TLS, upgrade, hello and welcome);
//   2. a 25 MiB clipboard answer posted with the route re-checked before
//      every 32 KiB, beside the same answer with a check that only says yes.
#include <chrono>
#include <cstdio>

#include "relay/client.h"
#include "relay/test_env.h"
#include "standin/standin.h"
#include "standin/ws_script.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int ReconnectBench(int rounds) {
  auto ws = standin::WsScript::Start({});
  if (!ws) {
    std::fprintf(stderr, "ws script: %s\n", ws.error().message().c_str());
    return 1;
  }
  testing::Env env((*ws)->ServerURL(), (*ws)->identity().caPEM);
  auto client = NewWindowsClient(env.MakeOptions());
  client->Start(Context::Background());
  const std::string welcome = R"({"type":"welcome","devices":[{"device_id":"A","online":true}]})";
  auto peer = (*ws)->WaitForPeer(0);
  if (!peer) {
    return 1;
  }
  peer->Send(welcome);
  if (!env.WaitStatus([](const relay::Status& s) { return s.Connected; })) {
    return 1;
  }
  double total = 0;
  double worst = 0;
  for (int i = 1; i <= rounds; ++i) {
    size_t seen = env.StatusCount();
    auto start = Steady::now();
    peer->Cut();
    if (!env.WaitStatus(testing::Ended, seen) || !env.clock.WaitForTimers(1)) {
      return 1;
    }
    env.clock.Advance(1s);
    peer = (*ws)->WaitForPeer(static_cast<size_t>(i));
    if (!peer || !peer->NextFrame()) {
      return 1;
    }
    seen = env.StatusCount();
    peer->Send(welcome);
    if (!env.WaitStatus([](const relay::Status& s) { return s.Connected; }, seen)) {
      return 1;
    }
    double ms = Ms(Steady::now() - start);
    total += ms;
    worst = std::max(worst, ms);
  }
  client->Close();
  std::printf("cut to roster: %d rounds, mean %.2f ms, worst %.2f ms\n", rounds, total / rounds,
              worst);
  return 0;
}

int ClipboardBench(int rounds) {
  auto srv = standin::Server::Start({.bodyLimit = 64});
  if (!srv) {
    return 1;
  }
  (*srv)->Script("/api/v1/clipboard/pull/cp_0123456789abcdef01234567",
                 standin::Answer{.status = 200, .body = R"({"ok":true})"});
  testing::Env env((*srv)->URL(""), (*srv)->identity().caPEM);
  auto o = env.MakeOptions();
  o.clock = nullptr;
  auto client = NewWindowsClient(std::move(o));
  client->publishDeviceList(
      {protocol::DeviceInfo{.device_id = "P", .platform = "android", .online = true}},
      env.Settings());
  protocol::ClipboardSnapshot snap{
      .Kind = "text", .MimeType = "text/plain", .Body = std::string(25u << 20, 'x')};
  config::Config c = env.Settings();
  Context ctx = Context::Background();
  auto run = [&](const char* name, std::function<bool()> check) {
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
      auto start = Steady::now();
      auto st = client->postClipboard(ctx, "cp_0123456789abcdef01234567", "P", check, c, snap);
      if (!st) {
        std::fprintf(stderr, "post: %s\n", st.error().message().c_str());
        return false;
      }
      total += Ms(Steady::now() - start);
    }
    double mean = total / rounds;
    std::printf("25 MiB answer, %s: mean %.1f ms (%.0f MiB/s)\n", name, mean, 25 / (mean / 1000));
    return true;
  };
  int route = client->clipboardRoute(ctx, "P", c);
  bool ok = run("route re-checked every 32 KiB",
                [&] { return client->clipboardRoute(ctx, "P", c) == route; }) &&
            run("no re-check", [] { return true; });
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace murvane::relay

int main() {
  int rc = murvane::relay::ReconnectBench(50);
  rc |= murvane::relay::ClipboardBench(5);
  return rc;
}
