// Benchmark (built on demand: ninja app_bench; run ./app_bench send): the send
// flow against a real murvane on loopback. How long a one-item request takes
// from send until the receiver holds its first body byte (the start watch
// fires once the upload of the body began), and the cost of the flow's LAN
// probe (a throw-away sender per probe) beside a bare pinned ping on one
// long-lived sender: time and heap allocations per call.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/send/send_flow.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "lan/cert.h"
#include "tests/murvane_process.h"
#include "tests/support/cert_fingerprint.h"

using namespace murvane;

namespace {

std::atomic<uint64_t> allocations{0};

struct Measure {
  double millis = 0;
  double allocs = 0;
};

template <typename Fn>
Measure PerCall(int rounds, Fn fn) {
  uint64_t before = allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    fn();
  }
  auto took = std::chrono::steady_clock::now() - start;
  return {std::chrono::duration<double, std::milli>(took).count() / rounds,
          static_cast<double>(allocations.load() - before) / rounds};
}

}  // namespace

// Out of line, so that the compiler never pairs an inlined free with the
// new of a caller and takes the pair for a mismatch.
[[gnu::noinline]] void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

// The entry app_bench.cpp calls.
int SendFlowBench();

int SendFlowBench() {
  e2e::MurvaneProcess b;
  if (!b.Start() || !b.WaitListening()) {
    std::fprintf(stderr, "murvane did not start\n");
    return 1;
  }
  auto peer = b.Config();
  const std::string id = peer["device_id"].get<std::string>();
  const std::string addr = "127.0.0.1:" + b.Port();
  config::Config c;
  c.DeviceID = "win-bench0001";
  c.Token = peer["token"].get<std::string>();
  c.Routes[id].Mask = 1;
  c.Routes[id].Address = addr;
  c.Routes[id].Fingerprint = murvane::testing::CertPemFingerprint(b.data() / "cert.pem");
  config::Store store(b.home() / "a-config.json", c);
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  app::windowsSends flow;
  flow.store = &store;
  flow.senderOptions.Registry = &registry;

  // The first body byte: the moment the request's task reports bytes read
  // from the file, polled from the registry while the request runs.
  std::filesystem::path file = b.home() / "bench.bin";
  if (!WriteFileAtomic(file, std::string(4 << 20, 'x'), 0600)) {
    return 1;
  }
  const int sends = 10;
  double firstByte = 0;
  double whole = 0;
  for (int i = 0; i < sends; ++i) {
    clipboard::Content files;
    files.Kind = "files";
    files.Files = {file.string()};
    std::atomic<bool> done{false};
    auto at = std::chrono::steady_clock::now();
    flow.start(Context::Background(), id, std::nullopt, store.Network(), files,
               [&](const sender::PushOutcome& out) {
                 if (out.err) {
                   std::fprintf(stderr, "send failed: %s\n", out.err->message().c_str());
                 }
                 done = true;
               });
    bool seen = false;
    while (!done.load()) {
      if (!seen) {
        for (const auto& v : registry.Snapshot()) {
          if (v.Bytes > 0 && v.State == "running") {
            seen = true;
            firstByte +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at)
                    .count();
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    whole +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    flow.waitRequests();
  }
  std::printf("send of a 4 MiB file: first body byte after %.2f ms, whole request %.2f ms\n",
              firstByte / sends, whole / sends);

  const int rounds = 1000;
  app::sendSelection r;
  r.auth = store.Network();
  r.peer = id;
  Measure probes = PerCall(rounds, [&] {
    {
      std::lock_guard lock(r.fieldsMu);
      r.discovered = std::vector<protocol::DeviceInfo>{};
    }
    if (flow.probe(Context::Background(), r).first != app::kRouteLAN) {
      std::fprintf(stderr, "probe missed\n");
    }
  });
  auto pinned = sender::New([&] { return store.Network(); }, nullptr, {.Registry = &registry});
  protocol::DeviceInfo d;
  d.device_id = id;
  d.lan_addrs = std::vector<std::string>{addr};
  d.lan_cert_fp = c.Routes[id].Fingerprint;
  d.LANOnly = true;
  Measure pings = PerCall(rounds, [&] {
    if (pinned->probeLANDetails(Context::Background(), true, d).addr.empty()) {
      std::fprintf(stderr, "ping missed\n");
    }
  });
  std::printf("flow probe (throw-away sender): %.3f ms, %.0f allocations per call\n", probes.millis,
              probes.allocs);
  std::printf("bare pinned ping (one sender):  %.3f ms, %.0f allocations per call\n", pings.millis,
              pings.allocs);
  return 0;
}
