// Forwarder exit latency: how long a second launch lives after the resident
// instance has answered, alone and with 16 forwarders at once. The server
// runs in this process; each forwarder is this program started again (the
// same executable, so both checks pass). Median of 50 runs.
//   build/tests/launch_forwarding_bench
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/launch_forwarding.h"

extern char** environ;

using namespace murvane;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

int Child(const fs::path& runtime, const std::string& item) {
  bool ok = app::forwardToPipe(platform::pipeEndpoint(runtime), {item}, nullptr);
  return ok ? 0 : 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "child") {
    return Child(argv[2], argv[3]);
  }
  char pattern[] = "/tmp/murvane-fwd-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return 1;
  }
  fs::path runtime = pattern;
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  std::mutex mu;
  std::map<std::string, Steady::time_point> answered;
  auto ready = std::make_shared<Latch>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  app::serveOptions o;
  o.lockHeld = [] { return true; };
  o.ready = ready;
  // The handler runs right after the answer byte was written.
  o.handler = [&](const std::string&, const std::vector<std::string>& l) {
    std::lock_guard held(mu);
    answered[l.front()] = Steady::now();
  };
  std::thread server(
      [&, c = ctx] { (void)app::serveExplorer(c, platform::pipeEndpoint(runtime), o); });
  ready->Wait();

  std::string self = fs::read_symlink("/proc/self/exe").string();
  int seq = 0;
  // One run of n forwarders at once: each one's exit after its answer.
  auto run = [&](int n, std::vector<double>& exitAfterAck, std::vector<double>& wall) {
    auto start = Steady::now();
    std::vector<std::thread> waiters;
    std::vector<std::pair<std::string, Steady::time_point>> ended(n);
    for (int i = 0; i < n; ++i) {
      std::string item = "/bench/" + std::to_string(seq++);
      waiters.emplace_back([&, i, item] {
        std::string childArg = "child", dir = runtime.string(), it = item;
        char* args[] = {self.data(), childArg.data(), dir.data(), it.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0) {
          return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ended[i] = {item, Steady::now()};
      });
    }
    for (auto& t : waiters) t.join();
    wall.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    // The handler may run a moment after a quick forwarder was reaped.
    auto until = Steady::now() + std::chrono::seconds(5);
    std::unique_lock held(mu);
    auto allAnswered = [&] {
      for (const auto& e : ended) {
        if (!e.first.empty() && answered.count(e.first) == 0) return false;
      }
      return true;
    };
    while (!allAnswered() && Steady::now() < until) {
      held.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held.lock();
    }
    for (const auto& [item, at] : ended) {
      auto a = answered.find(item);
      if (a != answered.end()) {
        exitAfterAck.push_back(std::chrono::duration<double, std::milli>(at - a->second).count());
      }
    }
  };

  for (int n : {1, 16}) {
    std::vector<double> exits, walls;
    for (int r = 0; r < 50; ++r) {
      run(n, exits, walls);
    }
    std::printf(
        "%2d forwarder(s): exit after answer median %.2f ms (max %.2f ms, %zu runs), "
        "whole run median %.2f ms\n",
        n, Median(exits), exits.empty() ? 0 : *std::max_element(exits.begin(), exits.end()),
        exits.size(), Median(walls));
  }
  cancel();
  server.join();
  fs::remove_all(runtime);
  return 0;
}
