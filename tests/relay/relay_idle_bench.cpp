// Benchmark (not a test): the real murvane-relay holding many idle device
// sessions: 10,000 welcomed WebSocket sessions over TLS by default, across
// 100 groups (100 devices each) from 100 source addresses (127.0.0.2 to
// 127.0.0.101), its caps raised for the run (--max-connections,
// --max-roster). It prints the relay's resident memory per session and its
// threads, then, while the sessions are held, how soon a further group's
// device is welcomed after its hello and how soon that group's status
// requests are answered (against a 50 ms mark; printed, not asserted).
//
//   relay_idle_bench [sessions]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

#include <boost/beast/core.hpp>

#include "relay/kept_alive.h"
#include "relay/relay_process.h"

namespace murvane::e2e {
namespace {

// Groups g0 to g99 hold the idle sessions. The group named extra is added beside them, so the
// latency figures come from a group with none of the held devices.
constexpr int kGroups = 100;
constexpr int kAddresses = 100;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmRSS of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      // Skips the six characters of "VmRSS:"; stol passes over the padding and stops at the unit,
      // so "VmRSS:   51200 kB" gives 51200.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The config and the clients both build their tokens here, so a group's sessions present exactly
// the token written for it.
std::string GroupToken(const std::string& id) { return "token-of-group-" + id + "-0123456789"; }

// One idle device session: connect from its address, TLS, upgrade, hello,
// then read (and drop) whatever the relay sends until the end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  Session(asio::io_context& io, ssl::context& tls, std::string id, std::string token)
      : ws_(io, tls), id_(std::move(id)), token_(std::move(token)) {}

  // The session must already be owned by a shared_ptr: each pending handler holds a reference, and
  // those references alone keep it alive once the caller lets go. done runs at most once, with
  // true at the welcome or false at an earlier failure, and possibly before Start returns.
  void Start(const std::string& bindAddress, uint16_t port, std::function<void(bool)> done) {
    done_ = std::move(done);
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    // Opened by hand because bind needs an open socket; port 0 leaves the choice of source port to
    // the system.
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(bindAddress), 0), ec);
    if (ec) {
      return Finish(false);
    }
    // One deadline covers both the TCP connect and the TLS handshake, since it is not set anew
    // between them.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [self = shared_from_this()](beast::error_code e) { self->OnConnect(e); });
  }

 private:
  void OnConnect(beast::error_code ec) {
    if (ec) return Finish(false);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    ws_.next_layer().async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](beast::error_code e) { self->OnTls(e); });
  }
  void OnTls(beast::error_code ec) {
    if (ec) return Finish(false);
    // The websocket layer has its own timeouts from here on. Left in place, the 60 s deadline
    // would end sessions that are meant to sit idle.
    beast::get_lowest_layer(ws_).expires_never();
    // For a client these settings limit the opening handshake but set no idle timeout, so a quiet
    // session is not closed from this side.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
      r.set("X-Murvane-Relay", "2");
    }));
    ws_.async_handshake("127.0.0.1", "/api/v1/ws",
                        [self = shared_from_this()](beast::error_code e) { self->OnUpgrade(e); });
  }
  void OnUpgrade(beast::error_code ec) {
    if (ec) return Finish(false);
    // Kept in a member because async_write only refers to the bytes; a local string would be gone
    // before the write finishes.
    hello_ = WriteJson(OrderedJson{{"type", "hello"},
                                   {"device_id", id_},
                                   {"name", id_},
                                   {"platform", "windows"},
                                   {"lan_addrs", OrderedJson::array()},
                                   {"lan_cert_fp", ""}});
    ws_.async_write(asio::buffer(hello_), [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->Finish(false);
      self->Read();
    });
  }
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->Finish(false);
      // Messages ahead of the welcome are dropped and reading goes on. The match is on raw text,
      // so it relies on the relay writing no space after the colon.
      if (!self->welcomed_) {
        std::string_view text(static_cast<const char*>(self->buf_.data().data()),
                              self->buf_.size());
        if (text.find(R"("type":"welcome")") != std::string_view::npos) {
          self->welcomed_ = true;
          self->Finish(true);
        }
      }
      // The text view above points into this buffer, so it is emptied only after the search.
      // Shrinking then frees the storage, so a waiting session keeps no old message in memory.
      self->buf_.consume(self->buf_.size());
      self->buf_.shrink_to_fit();
      self->Read();
    });
  }
  // Later calls do nothing, so a session that breaks after its welcome stays counted as welcomed
  // and is not added to the failures.
  void Finish(bool welcomed) {
    if (done_) {
      auto done = std::move(done_);
      done_ = nullptr;
      done(welcomed);
    }
  }

  Ws ws_;
  std::string id_, token_, hello_;
  beast::flat_buffer buf_;
  bool welcomed_ = false;
  std::function<void(bool)> done_;
};

struct Spread {
  double median = 0, max = 0;
};

// Sorts its own copy. With an even count the median is the upper of the middle two: of 20 values,
// the eleventh smallest. No values give zeros.
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Spread{} : Spread{v[v.size() / 2], v.back()};
}

int Run(int sessions) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // Raised before the relay starts, because a child process inherits the limit and the relay needs
  // a descriptor for each session too.
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(sessions) + 200) {
    std::fprintf(stderr, "open file limit %lu is below %d sessions\n",
                 static_cast<unsigned long>(nofile.rlim_cur), sessions);
    return 1;
  }

  RelayProcess relay;
  OrderedJson groups = OrderedJson::array();
  for (int g = 0; g < kGroups; ++g) {
    std::string id = "g" + std::to_string(g);
    groups.push_back(OrderedJson{{"id", id}, {"token", GroupToken(id)}});
  }
  groups.push_back(OrderedJson{{"id", "extra"}, {"token", GroupToken("extra")}});
  if (!MkdirAll(relay.data(), 0700) ||
      !WriteFileAtomic(relay.data() / "relay.json", WriteJson(OrderedJson{{"groups", groups}}),
                       0600)) {
    std::fprintf(stderr, "cannot write the relay's config\n");
    return 1;
  }
  // Rounded up so that i / perGroup stays below kGroups: 150 sessions give 2 per group and fill g0
  // to g74.
  int perGroup = (sessions + kGroups - 1) / kGroups;
  if (!relay.Start({"--max-connections", std::to_string(sessions + 1000), "--max-roster",
                    std::to_string(std::max(64, perGroup))}) ||
      !relay.WaitListening()) {
    std::fprintf(stderr, "murvane-relay did not start:\n%s\n", relay.Log().c_str());
    return 1;
  }
  // A request made before the baseline, so that what the relay sets up for its first one is not
  // charged to the sessions.
  KeptAlive warm(relay, GroupToken("extra"));
  (void)warm.Get("/api/v1/devices");
  long rssBefore = RssKiB(relay.pid());
  size_t threadsBefore = relay.Threads();

  // The sessions, a few dozen being set up at a time.
  ssl::context tls = relay.ClientContext();
  asio::io_context io;
  // Keeps io.run() from returning in the threads, which start before any work is posted.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) {
    runners.emplace_back([&] { io.run(); });
  }
  std::atomic<int> next{0}, welcomed{0}, failed{0};
  std::mutex mu;
  std::condition_variable settled;
  // Each call starts one session and posts itself again when that one settles, so the 48 calls
  // posted below keep at most 48 in setup. A chain ends once the indexes run out.
  std::function<void()> launch = [&] {
    int i = next++;
    if (i >= sessions) {
      return;
    }
    // With 10,000 sessions, session 250 falls in group g2 and connects from 127.0.0.52.
    int g = i / perGroup;
    std::string group = "g" + std::to_string(g);
    auto s = std::make_shared<Session>(io, tls, "dev-" + std::to_string(i), GroupToken(group));
    std::string from = "127.0.0." + std::to_string(2 + i % kAddresses);
    s->Start(from, static_cast<uint16_t>(relay.port()), [&](bool ok) {
      (ok ? welcomed : failed)++;
      {
        // The counters are atomic, but without the lock a notify could fall between the waiter's
        // check and its sleep and be lost.
        std::lock_guard lock(mu);
        settled.notify_all();
      }
      // Posted, not called, since Start can fail at once and a direct call would then nest launch
      // inside itself.
      asio::post(io, launch);
    });
  };
  auto t0 = Clock::now();
  for (int i = 0; i < 48; ++i) {
    asio::post(io, launch);
  }
  {
    std::unique_lock lock(mu);
    // If the time runs out, the measurements go ahead with the sessions welcomed so far.
    settled.wait_for(lock, std::chrono::minutes(15), [&] { return welcomed + failed >= sessions; });
  }
  double setup = Ms(Clock::now() - t0);
  // Let the last presence broadcasts drain.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rssHeld = RssKiB(relay.pid());
  size_t threadsHeld = relay.Threads();
  std::printf("%d sessions welcomed (%d failed) in %.1f s across %d groups from %d addresses\n",
              welcomed.load(), failed.load(), setup / 1000, kGroups, kAddresses);
  std::printf("relay RSS %.1f MiB before, %.1f MiB holding them: %.1f KiB per session\n",
              rssBefore / 1024.0, rssHeld / 1024.0,
              welcomed > 0 ? static_cast<double>(rssHeld - rssBefore) / welcomed : 0.0);
  std::printf("relay threads %zu before, %zu holding them\n", threadsBefore, threadsHeld);

  // A further group meanwhile: a device's hello until its welcome, and the
  // group's status requests, on a fresh connection and on a kept-alive one.
  std::vector<double> hello, fresh, kept;
  KeptAlive status(relay, GroupToken("extra"));
  for (int k = 0; k < 20; ++k) {
    auto h0 = Clock::now();
    {
      // The constructor connects, upgrades and sends the hello, so the clock starts before it.
      // Only welcomed devices add a sample.
      TlsDevice d(relay, {.id = "extra-" + std::to_string(k), .token = GroupToken("extra")});
      if (d.open() && d.Next("welcome", std::chrono::seconds(10))) {
        hello.push_back(Ms(Clock::now() - h0));
      }
    }
    auto f0 = Clock::now();
    if (relay.Call("GET", "/api/v1/server/config", "", {}, GroupToken("extra")).status == 200) {
      fresh.push_back(Ms(Clock::now() - f0));
    }
    auto k0 = Clock::now();
    if (status.Get("/api/v1/devices") == 200) {
      kept.push_back(Ms(Clock::now() - k0));
    }
  }
  auto report = [](const char* what, const std::vector<double>& v) {
    Spread s = Of(v);
    std::printf("%s: %zu of 20, median %.1f ms, max %.1f ms (%s 50 ms)\n", what, v.size(), s.median,
                s.max, s.max <= 50 ? "within" : "past");
  };
  report("extra group's hello to welcome (TLS and upgrade included)", hello);
  report("extra group's status on a fresh connection (TLS included)", fresh);
  report("extra group's status on a kept-alive connection", kept);
  std::printf("relay threads meanwhile: %zu\n", relay.Threads());

  relay.Kill();
  work.reset();
  // The held sessions always have a read pending, so dropping the work guard alone would not
  // promptly end the threads.
  io.stop();
  // Joined before returning, because launch and the session callbacks refer to this function's
  // locals.
  for (auto& r : runners) {
    r.join();
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace murvane::e2e

int main(int argc, char** argv) {
  // Text that is not a number reads as 0, which is then raised to one session.
  int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  return murvane::e2e::Run(std::max(1, sessions));
}
