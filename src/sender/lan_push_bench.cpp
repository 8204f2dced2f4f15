// Benchmark (built on demand: ninja sender_bench), never run by CTest:
//
//   sender_bench push [MiB]   the sender pushing one item of MiB (default
//                             1024) and then 1000 files of 4 KiB to the
//                             landed LAN server on 127.0.0.1, beside curl
//                             pushing the same item to the same server, and
//                             the sender's peak RSS for a 64 MiB item and
//                             for the large one (it must not grow with the
//                             size);
//   sender_bench probe        the LAN probe (probe_bench.cpp).
//
// The LAN server runs in a child process forked before any thread starts,
// so that the peak RSS measured here is the sender's alone.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/file_approval.h"
#include "clipboard/win_clipboard.h"
#include "config/store.h"
#include "core/executor.h"
#include "lan/cert.h"
#include "lan/server.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"
#include "sender/sender.h"
#include "support/bench_util.h"

int RunProbeBench();

namespace fs = std::filesystem;
using namespace murvane;

namespace {

using murvane::bench::MBps;
using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

constexpr const char* kToken = "bench-token";

// The child: a LAN server with a real receive store under work, until its
// parent closes the pipe. Writes "port fingerprint\n" to out.
int ServeLAN(const fs::path& work, int out, int in) {
  auto cert = lan::LoadOrCreateCert(work / "id");
  if (!cert) {
    std::fprintf(stderr, "cert: %s\n", cert.error().message().c_str());
    return 1;
  }
  config::Config cfg;
  cfg.DeviceID = "win-bench";
  cfg.DeviceName = "Bench";
  cfg.Token = kToken;
  cfg.ReceiveDir = (work / "Received").string();
  config::Store store(work / "config.json", cfg);
  auto staging = receiver::NewStaging(work / "staging");
  if (!staging) {
    std::fprintf(stderr, "staging: %s\n", staging.error().message().c_str());
    return 1;
  }
  Executor executor{4};
  transfer::Registry registry(SystemClock(), executor);
  clipboard::EchoGuard echo;
  receiver::AggregatorOptions o;
  o.cache = staging->get();
  o.clip = std::make_shared<clipboard::WinClipboard>(std::make_shared<platform::MemoryClipboard>());
  o.echoGuard = &echo;
  o.getConfig = [&] { return store.Get(); };
  o.executor = &executor;
  auto aggregator = receiver::NewAggregator(o);
  auto server = lan::Server::start({.port = 0,
                                    .cert = &*cert,
                                    .getConfig = [&] { return store.Get(); },
                                    .ingestor = aggregator.get(),
                                    .registry = &registry,
                                    .host = "127.0.0.1"});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::string hello = std::to_string((*server)->Port()) + " " + cert->Fingerprint + "\n";
  (void)!::write(out, hello.data(), hello.size());
  ::close(out);
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)(*server)->Close(ctx);
  cancel();
  aggregator->Close();
  return 0;
}

struct Timed {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
  std::string error;
};

Timed Send(sender::Sender& s, const protocol::DeviceInfo& target,
           const std::vector<std::string>& paths) {
  Timed t;
  auto picked = clipboard::ApproveFiles(paths);
  if (!picked) {
    t.error = picked.error().message();
    return t;
  }
  std::vector<std::optional<clipboard::FileStatus>> ids(picked->begin(), picked->end());
  ResetPeakRss();
  auto start = std::chrono::steady_clock::now();
  auto sent = s.SendSelectedFiles(Context::Background(), target, paths, "share", ids);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.peakKiB = PeakRssKiB();
  t.ok = !sent.err;
  if (sent.err) {
    t.error = sent.err->message();
  }
  return t;
}

Timed Curl(const std::string& port, const fs::path& file, int64_t size) {
  Timed t;
  std::string cmd =
      "curl -sk -o /dev/null -w '%{http_code}' -H 'Expect:' -H 'Authorization: Bearer " +
      std::string(kToken) +
      "' -H 'X-Murvane-Kind: file' -H 'X-Murvane-Batch-Id: b_curl00000001' "
      "-H 'X-Murvane-Batch-Index: 0' -H 'X-Murvane-Batch-Total: 1' "
      "-H 'X-Murvane-From-Id: phone-curl' -H 'X-Murvane-To-Id: win-bench' "
      "-H 'X-Murvane-Filename: curl.bin' -H 'X-Murvane-Size: " +
      std::to_string(size) + "' -X POST -T " + file.string() + " 'https://127.0.0.1:" + port +
      "/api/v1/lan/push' 2>&1";
  auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.ok = status == 0 && out == "200";
  t.error = out;
  return t;
}

// curl pushing every file in one process over one kept connection, one
// after another (a config file with a section per file).
Timed CurlMany(const std::string& port, const fs::path& work,
               const std::vector<std::string>& files) {
  Timed t;
  const fs::path config = work / "curl-many.conf";
  {
    std::ofstream out(config);
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) {
        out << "next\n";
      }
      out << "url = \"https://127.0.0.1:" << port << "/api/v1/lan/push\"\n"
          << "insecure\nsilent\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n"
          << "request = \"POST\"\nupload-file = \"" << files[i] << "\"\n"
          << "header = \"Expect:\"\nheader = \"Authorization: Bearer " << kToken << "\"\n"
          << "header = \"X-Murvane-Kind: file\"\nheader = \"X-Murvane-Batch-Id: b_curlmany0001\"\n"
          << "header = \"X-Murvane-Batch-Index: " << i << "\"\n"
          << "header = \"X-Murvane-Batch-Total: " << files.size() << "\"\n"
          << "header = \"X-Murvane-From-Id: phone-curl\"\nheader = \"X-Murvane-To-Id: win-bench\"\n"
          << "header = \"X-Murvane-Filename: c" << i << ".bin\"\n"
          << "header = \"X-Murvane-Size: " << fs::file_size(files[i]) << "\"\n";
    }
  }
  auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(("curl -K " + config.string() + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t ok = 0;
  for (size_t at = out.find("200"); at != std::string::npos; at = out.find("200", at + 3)) {
    ++ok;
  }
  t.ok = status == 0 && ok == files.size();
  t.error = out.substr(0, 200);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "push";
  if (what == "probe") {
    return RunProbeBench();
  }
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int64_t size = mib << 20;
  std::string tmpl = (fs::temp_directory_path() / "murvane-sender-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path peer = work / "peer";
  fs::create_directories(peer);

  // The server first, while this process has no thread.
  int hello[2];
  int hold[2];
  if (::pipe(hello) != 0 || ::pipe(hold) != 0) {
    std::perror("pipe");
    return 1;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(hello[0]);
    ::close(hold[1]);
    ::_exit(ServeLAN(peer, hello[1], hold[0]));
  }
  ::close(hello[1]);
  ::close(hold[0]);
  std::string line;
  char c;
  while (::read(hello[0], &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  ::close(hello[0]);
  const auto space = line.find(' ');
  if (space == std::string::npos) {
    std::printf("the LAN server did not start\n");
    return 1;
  }
  const std::string port = line.substr(0, space);

  std::printf("writing %lld MiB and 64 MiB of random bytes, and 1000 files of 4 KiB...\n",
              static_cast<long long>(mib));
  const fs::path big = work / "big.bin";
  const fs::path medium = work / "medium.bin";
  WriteRandomFile(big, size);
  WriteRandomFile(medium, 64 << 20);
  std::vector<std::string> small;
  fs::create_directories(work / "small");
  for (int i = 0; i < 1000; ++i) {
    fs::path f = work / "small" / ("s" + std::to_string(i) + ".bin");
    WriteRandomFile(f, 4096);
    small.push_back(f.string());
  }

  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  config::Config cfg;
  cfg.DeviceID = "phone-bench";
  cfg.DeviceName = "Bench sender";
  cfg.Token = kToken;
  auto s = sender::New([&] { return cfg; }, nullptr, {.Registry = &registry});
  protocol::DeviceInfo target;
  target.device_id = "win-bench";
  target.name = "Bench";
  target.lan_addrs = std::vector<std::string>{"127.0.0.1:" + port};
  target.lan_cert_fp = line.substr(space + 1);

  auto forget = [&] {
    std::error_code ec;
    fs::remove_all(peer / "Received", ec);
  };
  int rc = 0;
  auto report = [&](const char* label, const Timed& t, int64_t bytes, int files) {
    if (!t.ok) {
      std::printf("%-30s failed: %s\n", label, t.error.c_str());
      rc = 1;
      return;
    }
    std::printf("%-30s %8.1f MB/s", label, MBps(bytes, t.seconds));
    if (files > 1) {
      std::printf(", %8.0f files/s", files / t.seconds);
    }
    if (t.peakKiB > 0) {
      std::printf(", sender peak RSS %ld MiB", t.peakKiB / 1024);
    }
    std::printf("\n");
    forget();
  };
  report("sender, 64 MiB item:", Send(*s, target, {medium.string()}), 64 << 20, 1);
  std::string bigLabel = "sender, " + std::to_string(mib) + " MiB item:";
  report(bigLabel.c_str(), Send(*s, target, {big.string()}), size, 1);
  std::string curlLabel = "curl, " + std::to_string(mib) + " MiB item:";
  report(curlLabel.c_str(), Curl(port, big, size), size, 1);
  report("sender, 1000 files of 4 KiB:", Send(*s, target, small), 1000 * 4096, 1000);
  report("curl, 1000 files, one by one:", CurlMany(port, work, small), 1000 * 4096, 1000);

  s.reset();
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
