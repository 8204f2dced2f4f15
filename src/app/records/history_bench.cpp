// Latency of recording one sent item in the history journal when it already
// holds 1k, 10k and 100k entries: every item rewrites the whole file and
// flushes it and its folder to disk. Prints the median and the slowest of a
// few sends per size.
//
//   ninja -C build app_bench && build/app_bench history [sends per size, default 20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/records/history_journal.h"
#include "core/executor.h"
#include "core/files.h"
#include "platform/sealer.h"
#include "transfer/task.h"

namespace fs = std::filesystem;
using namespace murvane;

// The entry app_bench.cpp calls.
int HistoryBench(int argc, char** argv);

int HistoryBench(int argc, char** argv) {
  const int sends = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  std::string tmpl = (fs::temp_directory_path() / "murvane-history-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return 1;
  }
  fs::path root = tmpl;
  platform::KeyFileSealer sealer(root);
  Executor executor(4);
  transfer::Registry registry(SystemClock(), executor);
  std::printf("%10s %12s %12s %12s\n", "entries", "file bytes", "median ms", "max ms");
  for (int size : {1000, 10000, 100000}) {
    fs::path dir = root / std::to_string(size);
    fs::create_directories(dir);
    // Seed the file directly: writing it through the journal would take
    // size rewrites.
    OrderedJson arr = OrderedJson::array();
    app::entry e;
    e.Peer = "Phone";
    e.Route = "lan";
    e.Sending = true;
    e.At = SystemClock().Now();
    for (int i = 0; i < size; ++i) {
      e.Batch = "b_seed" + std::to_string(i / 10);
      e.Name = "file-" + std::to_string(i) + ".jpg";
      e.Ordinal = i % 10 + 1;
      e.Size = 1000 + i;
      arr.push_back(app::entryJson(e));
    }
    if (!WriteFileAtomic(dir / "history.json", WriteJson(arr), 0600)) {
      return 1;
    }
    auto j = app::openHistoryWithDays(dir, 7, app::journalDeps{sealer, registry, SystemClock()});
    std::vector<double> ms;
    for (int k = 0; k < sends; ++k) {
      transfer::View v;
      v.Batch = "b_bench";
      v.Index = k;
      v.Name = "sent.bin";
      v.Peer = "Phone";
      v.Route = "lan";
      v.Size = 4096;
      v.Sending = true;
      auto start = std::chrono::steady_clock::now();
      j->sent(v);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%10d %12ju %12.2f %12.2f\n", size,
                static_cast<uintmax_t>(fs::file_size(dir / "history.json")), ms[ms.size() / 2],
                ms.back());
    if (!j->status().second.empty()) {
      std::printf("warning: %s\n", j->status().second.c_str());
    }
  }
  fs::remove_all(root);
  return 0;
}
