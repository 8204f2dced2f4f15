// Worst latency of posting a notice event into the hub while the toast
// operation blocks (a tray that stopped answering): 8 threads post 10,000
// events each; every post must return without waiting, the surplus over the
// 512-event queue being dropped. Prints the median, the 99.9th percentile
// and the worst post, and how many events were taken.
//
//   ninja -C build notice_hub_bench && build/tests/notice_hub_bench [posts per thread]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/notices/notice_hub.h"
#include "core/signals.h"
#include "platform/sealer.h"

namespace fs = std::filesystem;
using namespace murvane;

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  const int threads = 8;
  std::string tmpl = (fs::temp_directory_path() / "murvane-notice-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return 1;
  }
  fs::path dir = tmpl;
  platform::KeyFileSealer sealer(dir);
  Latch entered;
  Latch release;
  app::noticeHubDeps deps;
  deps.current = [] { return config::Config{}; };
  deps.sealer = &sealer;
  deps.show = [&](const std::string&, const std::string&, bool, const std::string&) {
    entered.Fire();
    release.Wait();
  };
  auto hub = app::openNoticeHub(dir, std::move(deps));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ready = std::make_shared<Latch>();
  ready->Fire();
  std::vector<std::vector<double>> micros(threads);
  std::atomic<int> taken{0};
  {
    app::noticeTask task(*hub, ctx, ready, nullptr);
    app::noticeEvent e;
    e.scene = app::sceneFailure;
    e.title = "发送失败";
    e.status = "bench";
    (void)hub->post(e);
    entered.Wait();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        micros[t].reserve(static_cast<size_t>(posts));
        for (int i = 0; i < posts; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          bool ok = hub->post(e);
          auto took = std::chrono::steady_clock::now() - t0;
          micros[t].push_back(std::chrono::duration<double, std::micro>(took).count());
          taken += ok ? 1 : 0;
        }
      });
    }
    for (auto& w : workers) w.join();
    release.Fire();
    cancel();
  }
  std::vector<double> all;
  for (auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))];
  };
  std::printf("posts %zu  taken %d  median %.2f us  p99.9 %.2f us  worst %.2f us\n", all.size(),
              taken.load(), at(0.5), at(0.999), all.back());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
