// Push throughput: a 1 GiB push from curl into the LAN server as it ships
// (its default socket buffers: the kernel's autotuning) and with fixed
// 2 MiB buffers (the option), the same file as a chunked upload of 4 MiB
// chunks over 4 parallel curl streams, and curl uploading the same bytes
// over HTTPS to a local nginx (WebDAV PUT: the whole file, and its chunks
// as files over 4 streams) when nginx is installed, with the ratio of ours
// to nginx's in the same run. Each of our runs prints the receiver's peak
// memory and the CPU time it spent. The chunked shape also prints how fast
// one core hashes the chunks in order, the rate no chunked upload can pass
// while its digest must cover the chunks in order before it ends, and that
// rate's ratio to nginx's. Everything runs on 127.0.0.1.
//
//   ninja -C build lan_bench && build/lan_bench [MiB, default 1024] [push|chunked]
//
// A second argument runs only that shape (to profile one of them alone).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/store.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/files.h"
#include "lan/server.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"
#include "support/bench_util.h"

namespace fs = std::filesystem;
using namespace murvane;

namespace {

using murvane::bench::MBps;
using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;       // this process's peak RSS during the run
  double cpuSeconds = 0;  // this process's CPU time (user and system) during the run
  std::string output;
};

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

Run Curl(const std::string& args) {
  Run r;
  ResetPeakRss();
  const double cpu = ProcessCpuSeconds();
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
  r.cpuSeconds = ProcessCpuSeconds() - cpu;
  auto nl = r.output.rfind('\n');
  int code = nl == std::string::npos ? 0 : std::atoi(r.output.c_str() + nl + 1);
  r.ok = status == 0 && (code == 200 || code == 201 || code == 204);
  return r;
}

constexpr int64_t kChunkBytes = 4 << 20;
constexpr int kStreams = 4;

// Several curl commands at once; ok when each exits 0 and every transfer
// answers a success status. Times them together.
Run CurlParallel(const std::vector<std::string>& argsList) {
  Run r;
  ResetPeakRss();
  const double cpu = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::vector<FILE*> pipes;
  for (const auto& args : argsList) {
    std::string cmd = "curl -sk -w '%{http_code}\\n' " + args + " 2>&1";
    pipes.push_back(::popen(cmd.c_str(), "r"));
  }
  r.ok = true;
  for (FILE* p : pipes) {
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
      out.append(buf, n);
    }
    int status = p != nullptr ? ::pclose(p) : -1;
    r.ok = r.ok && status == 0;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      int code = std::atoi(out.c_str() + at);
      r.ok = r.ok && (code == 200 || code == 201 || code == 204);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    r.output += out;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = PeakRssKiB();
  r.cpuSeconds = ProcessCpuSeconds() - cpu;
  return r;
}

// Splits file into chunk files of kChunkBytes (the last one shorter).
std::vector<fs::path> SplitChunks(const fs::path& file, int64_t size, const fs::path& dir) {
  fs::create_directories(dir);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(static_cast<size_t>(kChunkBytes));
  std::vector<fs::path> out;
  for (int64_t off = 0; off < size; off += kChunkBytes) {
    auto n = static_cast<std::streamsize>(std::min(kChunkBytes, size - off));
    in.read(buf.data(), n);
    fs::path p = dir / ("chunk-" + std::to_string(out.size()));
    std::ofstream(p, std::ios::binary).write(buf.data(), n);
    out.push_back(p);
  }
  return out;
}

// The curl argument lists of kStreams streams: stream k PUTs chunks k,
// k + kStreams, ... one after another on one connection, to the url that
// urlOf gives for a chunk index.
std::vector<std::string> ChunkStreams(const fs::path& dir, const std::vector<fs::path>& chunks,
                                      const std::string& headers,
                                      const std::function<std::string(size_t)>& urlOf) {
  std::vector<std::string> out;
  for (int k = 0; k < kStreams; k++) {
    fs::path config = dir / ("stream-" + std::to_string(k) + ".conf");
    std::ofstream conf(config);
    for (size_t i = static_cast<size_t>(k); i < chunks.size(); i += kStreams) {
      conf << "url = \"" << urlOf(i) << "\"\nupload-file = \"" << chunks[i].string()
           << "\"\noutput = \"/dev/null\"\n";
    }
    out.push_back("-X PUT " + headers + " --config " + config.string());
  }
  return out;
}

// One push into a fresh server with the given socket buffers; with chunks,
// a chunked upload of them over kStreams streams instead.
Run PushToOurs(const fs::path& work, const fs::path& file, int64_t size, int socketBufferBytes,
               const lan::CertBundle& cert, const std::vector<fs::path>* chunks = nullptr) {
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
  const std::string base = "https://127.0.0.1:" + std::to_string((*server)->Port());
  const std::string item =
      "-H 'Authorization: Bearer bench-token' -H 'X-Murvane-Kind: file' "
      "-H 'X-Murvane-Batch-Id: bench' -H 'X-Murvane-Batch-Index: 0' "
      "-H 'X-Murvane-Batch-Total: 1' -H 'X-Murvane-From-Id: phone-bench' "
      "-H 'X-Murvane-To-Id: win-bench' -H 'X-Murvane-Filename: bench.bin' "
      "-H 'X-Murvane-Size: " +
      std::to_string(size) + "'";
  Run r;
  if (chunks == nullptr) {
    r = Curl(item + " -X POST -T " + file.string() + " '" + base + "/api/v1/lan/push'");
  } else {
    // The upload's start is not timed; its chunks and its completion are.
    Run init = Curl(item + " -H 'X-Murvane-Chunk-Size: " + std::to_string(kChunkBytes) +
                    "' -X POST '" + base + "/api/v1/lan/multipart/init'");
    auto at = init.output.find("\"transfer_id\":\"");
    std::string id = at == std::string::npos ? "" : init.output.substr(at + 15, 38);
    if (!init.ok || id.size() != 38) {
      init.ok = false;
      init.output = "init: " + init.output;
      return init;
    }
    const std::string auth = "-H 'Authorization: Bearer bench-token'";
    r = CurlParallel(ChunkStreams(root, *chunks, auth, [&](size_t i) {
      return base + "/api/v1/lan/multipart/" + id + "/" + std::to_string(i);
    }));
    long peak = r.peakKiB;
    Run done = Curl(auth + " -X POST '" + base + "/api/v1/lan/multipart/" + id + "/complete'");
    r.ok = r.ok && done.ok;
    r.seconds += done.seconds;
    r.cpuSeconds += done.cpuSeconds;
    r.peakKiB = std::max(peak, done.peakKiB);
    r.output += done.output;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)(*server)->Close(ctx);
  cancel();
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

// curl PUTs the file to a private nginx on 127.0.0.1 with WebDAV enabled;
// with chunks, each chunk as a file of its own over kStreams streams.
std::optional<Run> PushToNginx(const std::string& nginx, const fs::path& work, const fs::path& file,
                               const lan::CertBundle& cert,
                               const std::vector<fs::path>* chunks = nullptr) {
  fs::path prefix = work / "nginx";
  fs::create_directories(prefix / "logs");
  fs::create_directories(prefix / "dav");
  fs::create_directories(prefix / "body");
  std::ofstream(prefix / "cert.pem") << cert.TLSCert.CertPEM;
  std::ofstream(prefix / "key.pem") << cert.TLSCert.KeyPEM;
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  std::ofstream(prefix / "nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes "
      << (chunks != nullptr ? kStreams : 1) << ";\npid " << (prefix / "nginx.pid").string()
      << ";\nerror_log " << (prefix / "logs/error.log").string()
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
            chunks != nullptr ? "daemon off;" : "daemon off; master_process off;",
            static_cast<char*>(nullptr));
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
  if (up && chunks == nullptr) {
    r = Curl("-T " + file.string() + " 'https://127.0.0.1:" + std::to_string(port) + "/bench.bin'");
  } else if (up) {
    r = CurlParallel(ChunkStreams(prefix, *chunks, "", [&](size_t i) {
      return "https://127.0.0.1:" + std::to_string(port) + "/c-" + std::to_string(i);
    }));
  } else {
    std::printf("nginx did not start; see %s\n", (prefix / "logs/error.log").c_str());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(prefix, ec);
  return r;
}

// The rate at which one core hashes the chunks one after another, each
// already in memory (the upload hashes them from its buffers).
double InOrderDigestMBps(const std::vector<fs::path>& chunks, int64_t size) {
  Sha256Hasher hasher;
  double seconds = 0;
  for (const auto& chunk : chunks) {
    const std::string bytes = ReadFile(chunk).value_or("");
    const auto start = std::chrono::steady_clock::now();
    hasher.Update(bytes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (void)hasher.Finish();
  return MBps(size, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  const std::string only = argc > 2 ? argv[2] : "";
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
  const std::vector<fs::path> chunks = SplitChunks(file, size, work / "chunks");
  const auto nginx = FindNginx();
  if (!nginx) {
    std::printf("nginx is not installed (Debian package: nginx); measured only the LAN server\n");
  }

  int rc = 0;
  // One line per shape: ours and nginx's, then the ratio of ours as it
  // ships to nginx's.
  auto report = [&](const std::string& label, const Run& r) -> std::optional<double> {
    if (!r.ok) {
      std::printf("%-46s failed\n%s\n", label.c_str(), r.output.c_str());
      rc = 1;
      return std::nullopt;
    }
    std::printf("%-46s %8.1f MB/s, receiver peak RSS %ld MiB, CPU %.2f s\n", label.c_str(),
                MBps(size, r.seconds), r.peakKiB / 1024, r.cpuSeconds);
    return MBps(size, r.seconds);
  };
  auto compare = [&](const char* label, std::optional<double> ours,
                     const std::vector<fs::path>* parts) -> std::optional<double> {
    if (!nginx) {
      return std::nullopt;
    }
    auto r = PushToNginx(*nginx, work, file, *cert, parts);
    if (!r || !r->ok) {
      std::printf("%-46s failed%s\n", label, r ? ("\n" + r->output).c_str() : "");
      return std::nullopt;
    }
    double theirs = MBps(size, r->seconds);
    std::printf("%-46s %8.1f MB/s\n", label, theirs);
    if (ours) {
      std::printf("%-46s %8.2f\n", "  ratio murvane (as shipped) / nginx:", *ours / theirs);
    }
    return theirs;
  };

  // The server's own default, whatever it is, is what "as shipped" runs.
  const int shipped = lan::ServerOptions{}.socketBufferBytes;
  const std::string shippedLabel =
      shipped > 0 ? std::to_string(shipped >> 10) + " KiB socket buffers" : "kernel autotuning";
  if (only.empty() || only == "push") {
    std::optional<double> push = report("LAN push, as shipped (" + shippedLabel + "):",
                                        PushToOurs(work, file, size, shipped, *cert));
    report("LAN push, fixed 2 MiB socket buffers (option):",
           PushToOurs(work, file, size, 2 << 20, *cert));
    compare("nginx WebDAV PUT:", push, nullptr);
  }
  if (only.empty() || only == "chunked") {
    std::optional<double> chunked = report("LAN chunked upload, 4 streams, as shipped:",
                                           PushToOurs(work, file, size, shipped, *cert, &chunks));
    std::optional<double> theirs =
        compare("nginx WebDAV PUT of the chunks, 4 streams:", chunked, &chunks);
    // The upload's digest runs over the chunks in order, on one core at a
    // time, and the upload is answered only once it covers every chunk: no
    // upload of these bytes can end sooner than this.
    const double digest = InOrderDigestMBps(chunks, size);
    std::printf("%-46s %8.1f MB/s\n", "  SHA-256 of the chunks in order, one core:", digest);
    if (theirs) {
      std::printf("%-46s %8.2f\n",
                  "  its ratio to nginx (the upload's ceiling):", digest / *theirs);
    }
  }

  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
