// Push throughput: a 1 GiB push from curl into the LAN server (with its
// explicit 2 MiB socket buffers and with Linux's autotuning), the receiver's
// peak memory, and curl uploading the same file over HTTPS to a local nginx
// (WebDAV PUT) when nginx is installed. Everything runs on 127.0.0.1.
//
//   ninja -C build lan_bench && build/lan_bench [MiB, default 1024]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/store.h"
#include "core/executor.h"
#include "lan/server.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

namespace fs = std::filesystem;
using namespace murvane;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;  // this process's peak RSS during the run
  std::string output;
};

void WriteRandomFile(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 19);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {  // splitmix64: real bytes, no sparse blocks
      uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, int64_t(block.size() * 8)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Peak RSS since the last reset (VmHWM), in KiB.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Run Curl(const std::string& args) {
  Run r;
  ResetPeakRss();
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "curl -sk -o - -w '\\n%{http_code}' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    r.output.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = PeakRssKiB();
  auto nl = r.output.rfind('\n');
  int code = nl == std::string::npos ? 0 : std::atoi(r.output.c_str() + nl + 1);
  r.ok = status == 0 && (code == 200 || code == 201 || code == 204);
  return r;
}

// One push into a fresh server with the given socket buffers.
Run PushToOurs(const fs::path& work, const fs::path& file, int64_t size, int socketBufferBytes,
               const lan::CertBundle& cert) {
  fs::path root = work / ("recv-" + std::to_string(socketBufferBytes));
  config::Config cfg;
  cfg.DeviceID = "win-bench";
  cfg.DeviceName = "Bench";
  cfg.Token = "bench-token";
  cfg.ReceiveDir = (root / "Received").string();
  config::Store store(root / "config.json", cfg);
  auto staging = receiver::NewStaging(root / "staging");
  if (!staging) {
    std::printf("staging: %s\n", staging.error().message().c_str());
    return {};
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
                                    .cert = &cert,
                                    .getConfig = [&] { return store.Get(); },
                                    .ingestor = aggregator.get(),
                                    .registry = &registry,
                                    .socketBufferBytes = socketBufferBytes,
                                    .host = "127.0.0.1"});
  if (!server) {
    std::printf("server: %s\n", server.error().message().c_str());
    return {};
  }
  Run r = Curl(
      "-H 'Authorization: Bearer bench-token' -H 'X-Murvane-Kind: file' "
      "-H 'X-Murvane-Batch-Id: bench' -H 'X-Murvane-Batch-Index: 0' "
      "-H 'X-Murvane-Batch-Total: 1' -H 'X-Murvane-From-Id: phone-bench' "
      "-H 'X-Murvane-To-Id: win-bench' -H 'X-Murvane-Filename: bench.bin' "
      "-H 'X-Murvane-Size: " +
      std::to_string(size) + "' -X POST -T " + file.string() +
      " 'https://127.0.0.1:" + std::to_string((*server)->Port()) + "/api/v1/lan/push'");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)(*server)->Close(ctx);
  aggregator->Close();
  std::error_code ec;
  if (r.ok && fs::file_size(root / "Received" / "bench.bin", ec) != static_cast<uintmax_t>(size)) {
    r.ok = false;
    r.output += "\nreceived file missing or short";
  }
  fs::remove_all(root, ec);
  return r;
}

std::optional<std::string> FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) {
      return std::string(p);
    }
  }
  return std::nullopt;
}

// curl PUTs the file to a private nginx on 127.0.0.1 with WebDAV enabled.
std::optional<Run> PushToNginx(const std::string& nginx, const fs::path& work, const fs::path& file,
                               const lan::CertBundle& cert) {
  fs::path prefix = work / "nginx";
  fs::create_directories(prefix / "logs");
  fs::create_directories(prefix / "dav");
  fs::create_directories(prefix / "body");
  std::ofstream(prefix / "cert.pem") << cert.TLSCert.CertPEM;
  std::ofstream(prefix / "key.pem") << cert.TLSCert.KeyPEM;
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  std::ofstream(prefix / "nginx.conf")
      << "worker_processes 1;\npid " << (prefix / "nginx.pid").string() << ";\nerror_log "
      << (prefix / "logs/error.log").string()
      << ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path "
      << (prefix / "body").string() << ";\n  server {\n    listen 127.0.0.1:" << port
      << " ssl;\n    ssl_certificate " << (prefix / "cert.pem").string()
      << ";\n    ssl_certificate_key " << (prefix / "key.pem").string()
      << ";\n    location / {\n      root " << (prefix / "dav").string()
      << ";\n      dav_methods PUT;\n      client_max_body_size 0;\n    }\n  }\n}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string conf = (prefix / "nginx.conf").string();
    std::string pre = prefix.string();
    ::execl(nginx.c_str(), nginx.c_str(), "-p", pre.c_str(), "-c", conf.c_str(), "-g",
            "daemon off; master_process off;", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    return std::nullopt;
  }
  // Wait until it listens.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = std::system(("curl -sk -o /dev/null https://127.0.0.1:" + std::to_string(port) +
                      "/ >/dev/null 2>&1")
                         .c_str()) == 0;
  }
  std::optional<Run> r;
  if (up) {
    r = Curl("-T " + file.string() + " 'https://127.0.0.1:" + std::to_string(port) + "/bench.bin'");
  } else {
    std::printf("nginx did not start; see %s\n", (prefix / "logs/error.log").c_str());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(prefix, ec);
  return r;
}

double MBps(int64_t size, double seconds) { return static_cast<double>(size) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  std::string tmpl = (fs::temp_directory_path() / "murvane-push-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path work = tmpl;
  auto cert = lan::LoadOrCreateCert(work / "id");
  if (!cert) {
    std::printf("cert: %s\n", cert.error().message().c_str());
    return 1;
  }
  fs::path file = work / "bench.bin";
  std::printf("writing %lld MiB of random bytes...\n", static_cast<long long>(mib));
  WriteRandomFile(file, size);

  int rc = 0;
  std::optional<double> ours;
  for (int buffers : {2 * 1024 * 1024, 0}) {
    Run r = PushToOurs(work, file, size, buffers, *cert);
    const char* label = buffers > 0 ? "2 MiB socket buffers" : "kernel autotuning   ";
    if (!r.ok) {
      std::printf("LAN push (%s): failed\n%s\n", label, r.output.c_str());
      rc = 1;
      continue;
    }
    std::printf("LAN push (%s): %8.1f MB/s, receiver peak RSS %ld MiB\n", label,
                MBps(size, r.seconds), r.peakKiB / 1024);
    if (buffers > 0) {
      ours = MBps(size, r.seconds);
    }
  }

  if (auto nginx = FindNginx()) {
    auto r = PushToNginx(*nginx, work, file, *cert);
    if (r && r->ok) {
      double theirs = MBps(size, r->seconds);
      std::printf("nginx WebDAV PUT:                %8.1f MB/s\n", theirs);
      if (ours) {
        std::printf("ratio LAN push / nginx:          %8.2f\n", *ours / theirs);
      }
    } else {
      std::printf("nginx WebDAV PUT: failed%s\n", r ? ("\n" + r->output).c_str() : "");
    }
  } else {
    std::printf("nginx is not installed (Debian package: nginx); measured only the LAN server\n");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
