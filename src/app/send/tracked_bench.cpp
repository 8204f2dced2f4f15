// Benchmark (built on demand: ninja app_bench; run ./app_bench tracked): a
// tracked LAN batch of 1,000 files of 4 KiB to a real murvane on loopback
// beside the untracked push of the same files. The tracked batch makes
// every item's start and confirmation durable (2,000 sealed changes
// appended to the record's journal and flushed, besides the record's first
// write), and the receiver keeps a receipt of every item, so the difference
// is the price of never sending an item of unknown arrival again. The goal
// is at most 3 times the untracked push (a benchmark target, not a test).
// When /dev/shm is a tmpfs the batch runs there once more, to show what of
// the difference the storage costs.
#include <linux/magic.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/records/delivery_shelf.h"
#include "app/send/send_flow.h"
#include "core/executor.h"
#include "platform/sealer.h"
#include "tests/murvane_process.h"
#include "tests/support/bench_util.h"
#include "tests/support/cert_fingerprint.h"

using namespace murvane;

namespace {

struct trackedRun {
  double plain = -1;
  double tracked = -1;
  size_t recordsLeft = 0;
  long receiverPeakKiB = -1;
  long receiverMappedKiB = -1;
};

// Both sends of the batch to a fresh murvane whose home (and the sender's
// folders inside it) lies below base.
std::optional<trackedRun> RunBatch(const std::filesystem::path& base) {
  e2e::MurvaneProcess b(base);
  if (!b.Start() || !b.WaitListening()) {
    std::fprintf(stderr, "murvane did not start\n");
    return std::nullopt;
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
      return std::nullopt;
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
  trackedRun r;
  r.plain = run(false);
  r.tracked = run(true);
  if (r.plain < 0 || r.tracked < 0) {
    return std::nullopt;
  }
  r.recordsLeft = shelf->records().size();
  r.receiverPeakKiB = bench::PeakRssKiB(b.pid());
  r.receiverMappedKiB = bench::StatusKiB(b.pid(), "RssFile:");
  return r;
}

// Whether path is a tmpfs mount.
bool InMemory(const std::filesystem::path& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

}  // namespace

// The entry app_bench.cpp calls.
int TrackedBench();

int TrackedBench() {
  auto r = RunBatch("/tmp");
  if (!r) {
    return 1;
  }
  std::printf(
      "1000 x 4 KiB over the LAN: untracked %.0f ms, tracked %.0f ms (%.2f ms per item "
      "more, records left %zu), tracked / untracked %.2fx (goal <= 3x)\n",
      r->plain, r->tracked, (r->tracked - r->plain) / 1000.0, r->recordsLeft,
      r->tracked / r->plain);
  // The whole program's peak includes its mapped code and libraries (the
  // desktop toolkit among them), which the receiver's bound is not about.
  std::printf(
      "receiver peak RSS %ld MiB, of it %ld MiB the mapped program and libraries (as mapped "
      "at the end), the rest %ld MiB (bound 64 MiB); sender (this process) %ld MiB\n",
      r->receiverPeakKiB / 1024, r->receiverMappedKiB / 1024,
      (r->receiverPeakKiB - r->receiverMappedKiB) / 1024, bench::PeakRssKiB() / 1024);
  // The same with no storage below: what the flushes and the new files of
  // the disk cost, apart from the exchange itself.
  if (InMemory("/dev/shm")) {
    if (auto m = RunBatch("/dev/shm")) {
      std::printf(
          "the same with both programs' folders in memory (tmpfs): untracked %.0f ms, "
          "tracked %.0f ms, tracked / untracked %.2fx\n",
          m->plain, m->tracked, m->tracked / m->plain);
    }
  }
  return 0;
}
