// Benchmark (built on demand: ninja app_bench; run ./app_bench tracked): a
// tracked LAN batch of 1,000 files of 4 KiB to a real murvane on loopback
// beside the untracked push of the same files. The tracked batch makes
// every item's start and confirmation durable (2,000 sealed changes
// appended to the record's journal and flushed, besides the record's first
// write), and the receiver keeps a receipt of every item, so the difference
// is the price of never sending an item of unknown arrival again. The goal
// is at most 3 times the untracked push (a benchmark target, not a test).
#include <chrono>
#include <cstdio>

#include "app/records/delivery_shelf.h"
#include "app/send/send_flow.h"
#include "core/executor.h"
#include "platform/sealer.h"
#include "tests/murvane_process.h"
#include "tests/support/bench_util.h"
#include "tests/support/cert_fingerprint.h"

using namespace murvane;

// The entry app_bench.cpp calls.
int TrackedBench();

int TrackedBench() {
  e2e::MurvaneProcess b;
  if (!b.Start() || !b.WaitListening()) {
    std::fprintf(stderr, "murvane did not start\n");
    return 1;
  }
  auto peer = b.Config();
  const std::string id = peer["device_id"].get<std::string>();
  config::Config c;
  c.DeviceID = "win-bench0001";
  c.Token = peer["token"].get<std::string>();
  c.Routes[id].Mask = 1;
  c.Routes[id].Address = "127.0.0.1:" + b.Port();
  c.Routes[id].Fingerprint = murvane::testing::CertPemFingerprint(b.data() / "cert.pem");
  const std::filesystem::path a = b.home() / "A";
  std::filesystem::create_directories(a / "files");
  config::Store store(a / "config.json", c);
  platform::KeyFileSealer sealer(a);
  auto shelf = app::openDeliveryShelf(a / "lan-outbox", nullptr, store.Network(), sealer);
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);

  clipboard::Content files;
  files.Kind = "files";
  for (int i = 0; i < 1000; ++i) {
    auto path = a / "files" / ("f" + std::to_string(i) + ".bin");
    if (!WriteFileAtomic(path, std::string(4096, static_cast<char>('a' + i % 26)), 0600)) {
      return 1;
    }
    files.Files.push_back(path.string());
  }
  auto run = [&](bool tracked) -> double {
    app::windowsSends flow;
    flow.store = &store;
    flow.senderOptions.Registry = &registry;
    flow.ledger = tracked ? shelf.get() : nullptr;
    auto at = std::chrono::steady_clock::now();
    auto out = flow.send(Context::Background(), id, std::nullopt, store.Network(), files);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    if (out.err) {
      std::fprintf(stderr, "%s send failed: %s\n", tracked ? "tracked" : "untracked",
                   out.err->message().c_str());
      return -1;
    }
    return ms;
  };
  const double plain = run(false);
  const double tracked = run(true);
  if (plain < 0 || tracked < 0) {
    return 1;
  }
  std::printf(
      "1000 x 4 KiB over the LAN: untracked %.0f ms, tracked %.0f ms (%.2f ms per item "
      "more, records left %zu), tracked / untracked %.2fx (goal <= 3x)\n",
      plain, tracked, (tracked - plain) / 1000.0, shelf->records().size(), tracked / plain);
  // The whole program's peak includes its mapped code and libraries (the
  // desktop toolkit among them), which the receiver's bound is not about.
  const long peak = bench::PeakRssKiB(b.pid());
  const long mapped = bench::StatusKiB(b.pid(), "RssFile:");
  std::printf(
      "receiver peak RSS %ld MiB, of it %ld MiB the mapped program and libraries, the rest "
      "%ld MiB (bound 64 MiB); sender (this process) %ld MiB\n",
      peak / 1024, mapped / 1024, (peak - mapped) / 1024, bench::PeakRssKiB() / 1024);
  return 0;
}
