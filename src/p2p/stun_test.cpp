// STUN on the session socket: Debian's coturn on 127.0.0.1, and a scripted
// answerer for the replies and timings no real server gives. Nothing is
// sent beyond loopback: host names go to an injected resolver.
#include "p2p/stun.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.h"
#include "p2p/frame_internal.h"
#include "p2p/stun_codec.h"
#include "p2p/test_support.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using testing::Slack;
using Steady = std::chrono::steady_clock;

// A STUN reply: type and attributes (type, value) of the request's id.
Bytes Reply(const STUNTransactionID& id, uint16_t type,
            const std::vector<std::pair<uint16_t, Bytes>>& attrs) {
  // The length field at offset 2 stays open here and is filled in at the end, when the size of all
  // attributes is known.
  Bytes out(20);
  internal::PutU16(out.data(), type);
  internal::PutU32(out.data() + 4, kSTUNMagicCookie);
  std::memcpy(out.data() + 8, id.data(), id.size());
  for (const auto& [t, v] : attrs) {
    // An offset is kept, not a pointer, because the resize below may move the buffer.
    size_t at = out.size();
    // Rounds the value up to a multiple of 4: 5 bytes take (5 + 3) & ~3 = 8, and an IPv4 value of
    // 8 stays 8. The length written below is still the unpadded size.
    out.resize(at + 4 + ((v.size() + 3) & ~size_t{3}));
    internal::PutU16(out.data() + at, t);
    internal::PutU16(out.data() + at + 2, static_cast<uint16_t>(v.size()));
    std::memcpy(out.data() + at + 4, v.data(), v.size());
  }
  internal::PutU16(out.data() + 2, static_cast<uint16_t>(out.size() - 20));
  return out;
}

// The 8-byte value of an IPv4 mapping: a zero byte, family 1, the port and the address. With xored
// set, the port is masked with the upper 16 bits of the cookie and the address with all 32, so no
// transaction id is needed.
Bytes V4(bool xored, const std::string& addr, uint16_t port) {
  Bytes v(8);
  v[1] = 1;
  uint32_t a = ip::make_address_v4(addr).to_uint();
  internal::PutU16(v.data() + 2, xored ? static_cast<uint16_t>(port ^ 0x2112) : port);
  internal::PutU32(v.data() + 4, xored ? a ^ kSTUNMagicCookie : a);
  return v;
}

// An XOR-ed IPv6 mapping. The last 12 mask bytes are the transaction id, so the id has to be that
// of the request being answered or the address decodes to something else.
Bytes V6(const STUNTransactionID& id, const std::string& addr, uint16_t port) {
  Bytes v(20);
  v[1] = 2;
  internal::PutU16(v.data() + 2, static_cast<uint16_t>(port ^ 0x2112));
  auto bytes = ip::make_address_v6(addr).to_bytes();
  uint8_t mask[16];
  internal::PutU32(mask, kSTUNMagicCookie);
  std::memcpy(mask + 4, id.data(), id.size());
  for (int i = 0; i < 16; ++i) v[4 + i] = bytes[i] ^ mask[i];
  return v;
}

// A UDP answerer on the loopback addresses that replies as told, from its
// own port or from a second one, after a delay.
class ScriptedSTUN {
 public:
  // `at` is read after the receive call returns, so it can be slightly later than the arrival, not
  // earlier.
  struct Request {
    STUNTransactionID id{};
    udpEndpoint from;
    Steady::time_point at;
  };
  // The delay counts from the request's `at`; fromOtherPort sends from other_, whose address is
  // the same but whose port the client did not ask.
  struct Action {
    Bytes bytes;
    milliseconds delay{0};
    bool fromOtherPort = false;
  };
  // Given the request and how many came before it; no action: silence.
  using Script = std::function<std::vector<Action>(const Request&, int)>;

  // Both sockets are bound before the thread starts, so Server() is valid once the constructor
  // returns. The script runs on that thread: whatever it captures by reference must outlive this
  // object, and state shared with the test needs a lock.
  explicit ScriptedSTUN(Script script) : script_(std::move(script)) {
    sock_ = std::move(*bindTunedUDP());
    other_ = std::move(*bindTunedUDP());
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees the flag after at most one receive wait of about 5 ms. Replies still waiting for
  // their delay are dropped, and the join keeps the thread from using members that are being
  // destroyed.
  ~ScriptedSTUN() {
    stop_ = true;
    thread_.join();
  }
  // Both forms name the same socket and port, so the family a client used shows in Request::from.
  [[nodiscard]] std::string Server(bool v6 = false) const {
    return v6 ? "[::1]:" + std::to_string(sock_->localPort())
              : "127.0.0.1:" + std::to_string(sock_->localPort());
  }
  // Returns a copy taken under the lock, since Run may append while the test is reading.
  [[nodiscard]] std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // One thread both receives and sends: each pass waits briefly for a request, queues the script's
  // actions with their due times, then sends whatever is due. No pass blocks for a reply's whole
  // delay, so further requests are still recorded in the meantime.
  void Run() {
    std::vector<std::pair<Steady::time_point, std::pair<Action, udpEndpoint>>> due;
    while (!stop_) {
      // The short wait bounds how late a delayed reply can go out and how long the destructor has
      // to wait.
      auto got = sock_->ReceiveFor(milliseconds(5), 1500);
      auto now = Steady::now();
      // The id is copied from bytes 8 to 19, so anything shorter than a STUN header is ignored.
      if (got && *got && (*got)->data.size() >= 20) {
        Request r;
        std::memcpy(r.id.data(), (*got)->data.data() + 8, 12);
        r.from = (*got)->addr;
        r.at = now;
        int n = 0;
        {
          std::lock_guard lock(mu_);
          // Taken before the push, so the first request gets n = 0.
          n = static_cast<int>(requests_.size());
          requests_.push_back(r);
        }
        // The script is called without the lock held, so a slow one does not block Requests().
        for (auto& a : script_(r, n)) due.push_back({now + a.delay, {a, r.from}});
      }
      // Uses the same `now` as the queueing above, so a reply with no delay leaves in the pass
      // that received its request.
      for (auto it = due.begin(); it != due.end();) {
        if (it->first <= now) {
          auto& [action, to] = it->second;
          (void)(action.fromOtherPort ? other_ : sock_)->SendTo(action.bytes, to);
          // `action` and `to` refer into this element, so it may be erased only after the send.
          it = due.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  Script script_;
  std::shared_ptr<UDPSocket> sock_;
  std::shared_ptr<UDPSocket> other_;
  std::thread thread_;
  // Set by the destructor's thread and read by Run, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards requests_; mutable so that the const Requests() can lock it.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

// No interfaces, no lookups beyond what a test says.
CandidateSources NoSources(STUNResolver resolve = nullptr) {
  // Without a resolver every name yields an empty list, so querySTUNServers has no address to send
  // to for it.
  return {[] { return std::vector<std::string>{}; },
          [](uint16_t) { return std::vector<std::string>{}; },
          resolve ? resolve : [](int, const std::string&) { return std::vector<ip::address>{}; }};
}

std::shared_ptr<UDPSocket> Socket() { return std::move(*bindTunedUDP()); }

TEST(STUNTest, CoturnReportsTheSocketsOwnAddress) {
  const char* binary = "/usr/bin/turnserver";
  if (!std::filesystem::exists(binary)) {
    GTEST_SKIP() << "coturn is not installed (scripts/setup installs it)";
  }
  // A free port: the kernel's pick, released for coturn.
  uint16_t port = Socket()->localPort();
  // The process id in the name keeps test runs going on at the same time from sharing one database
  // file.
  std::string db = (std::filesystem::temp_directory_path() /
                    ("murvane-coturn-" + std::to_string(::getpid()) + ".db"))
                       .string();
  pid_t pid = ::fork();
  // The child must not return into the test runner: it either becomes turnserver or ends with
  // _exit, which skips the exit handlers and buffered output copied from the parent.
  if (pid == 0) {
    std::string p = std::to_string(port);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // No TCP listener: the port is only known to be free for UDP, and coturn
    // serves nothing while it retries a TCP bind that another socket holds.
    ::execl(binary, binary, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
            "-L", "127.0.0.1", "-p", p.c_str(), "--db", db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork returns -1, and kill(-1, ...) further down would signal every process the user
  // is allowed to signal.
  ASSERT_GT(pid, 0);
  auto sock = Socket();
  std::vector<std::string> got;
  const std::vector<std::string> servers = {"127.0.0.1:" + std::to_string(port)};
  // coturn needs a moment before it answers, longer on a loaded machine;
  // if it has exited (its port taken meanwhile), asking on is pointless.
  bool exited = false;
  // Up to 150 rounds with a 200 ms timeout give coturn about 30 s to start, while the first answer
  // ends the loop.
  for (int i = 0; i < 150 && got.empty() && !exited; ++i) {
    got = DiscoverCandidates(Context::Background(), sock.get(), servers, milliseconds(200), false,
                             NoSources());
    // WNOHANG makes waitpid return 0 while the child runs and its pid once it has ended. That call
    // also reaps it, after which the pid may be reused, so the block below signals and waits only
    // if it has not exited.
    exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
  }
  if (!exited) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // The cleanup comes before the assertions so that a failure leaves neither the process nor the
  // file behind.
  std::filesystem::remove(db);
  ASSERT_FALSE(exited) << "turnserver exited before it answered";
  // Loopback has no address translation, so the mapping equals the socket's own address and port.
  // Loopback candidates are switched off in the call, so this one can only come from the STUN
  // answer.
  EXPECT_EQ(got, std::vector<std::string>{"127.0.0.1:" + std::to_string(sock->localPort())});
}

// Every case runs against a server and a socket of its own, so a late reply cannot reach the next
// one. Ignored replies are correct in all respects but the one the case names.
TEST(STUNTest, WhichRepliesCount) {
  struct Case {
    std::string name;
    std::function<std::vector<ScriptedSTUN::Action>(const ScriptedSTUN::Request&)> reply;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"mapped then xor: the xor one",
       [](const auto& r) {
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101,
                    {{0x0001, V4(false, "198.51.100.1", 1000)},
                     {0x0020, V4(true, "203.0.113.5", 40000)}})}};
       },
       {"203.0.113.5:40000"}},
      {"from another port of the same address: ignored",
       [](const auto& r) {
         // The id, type and mapping are right; only the source port differs from the one asked.
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101, {{0x0020, V4(true, "203.0.113.5", 40000)}}), milliseconds(0),
              true}};
       },
       {}},
      {"a binding error response: ignored",
       [](const auto& r) {
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0111, {{0x0020, V4(true, "203.0.113.5", 40000)}})}};
       },
       {}},
      {"xor port 0: passed over",
       [](const auto& r) {
         // A port of 0 travels as 0x2112 in the XOR form, so it shows as zero only after
         // unmasking.
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101, {{0x0020, V4(true, "203.0.113.5", 0)}})}};
       },
       {}},
      {"an IPv6 mapping outside 2000::/3: none",
       [](const auto& r) {
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101, {{0x0020, V6(r.id, "fd00::1", 5000)}})}};
       },
       {}},
      {"a public IPv6 mapping",
       [](const auto& r) {
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101, {{0x0020, V6(r.id, "2001:db8::5", 5000)}})}};
       },
       {"[2001:db8::5]:5000"}},
      {"a private IPv4 mapping is taken",
       [](const auto& r) {
         return std::vector<ScriptedSTUN::Action>{
             {Reply(r.id, 0x0101, {{0x0001, V4(false, "192.168.1.10", 5000)}})}};
       },
       {"192.168.1.10:5000"}},
      {"another transaction id: ignored",
       [](const auto& r) {
         STUNTransactionID other = r.id;
         other[0] ^= 1;
         return std::vector<ScriptedSTUN::Action>{
             {Reply(other, 0x0101, {{0x0020, V4(true, "203.0.113.5", 40000)}})}};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSTUN server([&](const auto& r, int) { return c.reply(r); });
    auto sock = Socket();
    // Cases that expect nothing wait out these 250 ms.
    auto got = querySTUNServers(Context::Background(), *sock, {server.Server()}, milliseconds(250),
                                NoSources().resolve);
    EXPECT_EQ(got, c.want);
  }
}

TEST(STUNTest, WhichServersAreAskedOverWhichFamily) {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lookups;
  // Records who was looked up and returns no address, so names lead to lookups but to no requests.
  // It is called from more than one thread, hence the lock.
  auto resolve = [&](int family, const std::string& host) {
    std::lock_guard lock(mu);
    lookups.emplace_back(family, host);
    return std::vector<ip::address>{};
  };
  ScriptedSTUN server([](const auto&, int) { return std::vector<ScriptedSTUN::Action>{}; });
  // Of the list below, the entries with port 0, port 65536 or no port must not even cause a
  // lookup: "stun.example" appears four times but is expected once per family.
  auto dual = Socket();
  (void)querySTUNServers(Context::Background(), *dual,
                         {"stun.example:0", "stun.example:65536", "stun.example", "[::1]",
                          server.Server(false), server.Server(true), "stun.example:3478"},
                         milliseconds(300), resolve);
  {
    std::lock_guard lock(mu);
    // Each family resolves on its own thread, in either order.
    std::sort(lookups.begin(), lookups.end());
    EXPECT_EQ(lookups, (std::vector<std::pair<int, std::string>>{{AF_INET, "stun.example"},
                                                                 {AF_INET6, "stun.example"}}));
  }
  // The IPv4 literal over IPv4 and the IPv6 literal over IPv6, each asked
  // once and resent at most once (whether the resend falls inside the
  // 300 ms depends on the machine's load; its timing is tested on its own).
  auto requests = server.Requests();
  // Counted by the sender's family, which works because an IPv4 sender is reported as an IPv4
  // address and not in IPv4-mapped IPv6 form.
  int v4 = 0, v6 = 0;
  for (const auto& r : requests) {
    (r.from.address().is_v4() ? v4 : v6) += 1;
  }
  EXPECT_GE(v4, 1);
  EXPECT_LE(v4, 2);
  EXPECT_GE(v6, 1);
  EXPECT_LE(v6, 2);

  // A socket bound to IPv4 asks no IPv6 server and looks up no IPv6 name.
  SocketCalls calls = SystemSocketCalls();
  // Refuses IPv6 sockets the way a system without IPv6 does, so that bindTunedUDP settles for
  // IPv4.
  calls.socket = [](int domain, int type, int protocol) {
    if (domain == AF_INET6) {
      errno = EAFNOSUPPORT;
      return -1;
    }
    return ::socket(domain, type, protocol);
  };
  auto v4only = std::move(*bindTunedUDP(calls));
  // If the socket were dual-stack, the checks below would say nothing about the IPv4-only case.
  ASSERT_TRUE(v4only->boundIPv4());
  {
    std::lock_guard lock(mu);
    // Forgets the lookups of the dual-stack call, so the last comparison sees those of the second
    // call alone.
    lookups.clear();
  }
  ScriptedSTUN second([](const auto&, int) { return std::vector<ScriptedSTUN::Action>{}; });
  (void)querySTUNServers(Context::Background(), *v4only, {second.Server(true), "stun.example:3478"},
                         milliseconds(250), resolve);
  EXPECT_TRUE(second.Requests().empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(lookups, (std::vector<std::pair<int, std::string>>{{AF_INET, "stun.example"}}));
}

// The answer arrives at about 100 ms and the call should return 150 ms later, at 250 ms, although
// one server stays silent and the timeout is 600 ms. The lower bound of 245 ms allows 5 ms of
// timer inaccuracy.
TEST(STUNTest, APublicIPv4AnswerEndsThePhase150msLater) {
  ScriptedSTUN fast([](const auto& r, int n) {
    // Only the first request is answered, so a resend could not bring a second answer.
    if (n > 0) return std::vector<ScriptedSTUN::Action>{};
    return std::vector<ScriptedSTUN::Action>{
        {Reply(r.id, 0x0101, {{0x0020, V4(true, "203.0.113.5", 40000)}}), milliseconds(100)}};
  });
  ScriptedSTUN silent([](const auto&, int) { return std::vector<ScriptedSTUN::Action>{}; });
  auto sock = Socket();
  auto start = Steady::now();
  auto got = querySTUNServers(Context::Background(), *sock, {fast.Server(), silent.Server()},
                              milliseconds(600), NoSources().resolve);
  auto took = Steady::now() - start;
  EXPECT_EQ(got, std::vector<std::string>{"203.0.113.5:40000"});
  EXPECT_GE(took, milliseconds(245));
  EXPECT_LE(took, milliseconds(250) + Slack());
}

// Both names resolve to nothing, which leaves no request to wait for, so the 600 ms timeout must
// not be used up.
TEST(STUNTest, FailedLookupsEndTheCallAtOnce) {
  auto sock = Socket();
  auto start = Steady::now();
  auto got =
      querySTUNServers(Context::Background(), *sock, {"stun.invalid:3478", "other.invalid:3478"},
                       milliseconds(600), NoSources().resolve);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(Steady::now() - start, milliseconds(50) + Slack());
}

TEST(STUNTest, AnUnansweredRequestIsSentOnceMoreAt180ms) {
  ScriptedSTUN silent([](const auto&, int) { return std::vector<ScriptedSTUN::Action>{}; });
  auto sock = Socket();
  auto start = Steady::now();
  auto got = querySTUNServers(Context::Background(), *sock, {silent.Server()}, milliseconds(600),
                              NoSources().resolve);
  auto took = Steady::now() - start;
  EXPECT_TRUE(got.empty());
  EXPECT_GE(took, milliseconds(595));
  EXPECT_LE(took, milliseconds(600) + Slack());
  auto requests = silent.Requests();
  // ASSERT rather than EXPECT, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  // With the same id on both copies, an answer to either one matches.
  EXPECT_EQ(requests[0].id, requests[1].id);
  // The resend is due 180 ms after the call began.
  EXPECT_LE(requests[0].at - start, Slack());
  auto resend = requests[1].at - start;
  // The 2 ms below 180 allow for timer inaccuracy.
  EXPECT_GE(resend, milliseconds(178));
  EXPECT_LE(resend, milliseconds(180) + Slack());
}

// The lookup takes 2 s against a timeout of 600 ms. It ends in an address where a server really
// listens and would answer, so a request sent after the call returned would be recorded.
TEST(STUNTest, AResolverThatHangsNeitherHoldsTheCallNorSendsLater) {
  ScriptedSTUN server([](const auto& r, int) {
    return std::vector<ScriptedSTUN::Action>{
        {Reply(r.id, 0x0101, {{0x0020, V4(true, "203.0.113.5", 40000)}})}};
  });
  // Captures nothing, because it may still be running after querySTUNServers has returned.
  auto resolve = [](int family, const std::string&) {
    std::this_thread::sleep_for(milliseconds(2000));
    return family == AF_INET ? std::vector<ip::address>{ip::address_v4::loopback()}
                             : std::vector<ip::address>{};
  };
  auto sock = Socket();
  auto start = Steady::now();
  // The answerer listens on the port the resolved server is asked at.
  auto port = server.Server().substr(server.Server().rfind(':') + 1);
  auto got = querySTUNServers(Context::Background(), *sock, {"stun.slow:" + port},
                              milliseconds(600), resolve);
  auto took = Steady::now() - start;
  EXPECT_TRUE(got.empty());
  EXPECT_GE(took, milliseconds(595));
  EXPECT_LE(took, milliseconds(600) + Slack());
  // Sleeps until about 2.3 s after the start: after 600 ms in the call that is 1.7 s more, which
  // leaves 300 ms beyond the end of the lookup for a stray request to arrive.
  std::this_thread::sleep_for(milliseconds(2000) - took + milliseconds(300));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(STUNTest, CancellingTheContextEndsTheCall) {
  ScriptedSTUN silent([](const auto&, int) { return std::vector<ScriptedSTUN::Action>{}; });
  auto sock = Socket();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    c();
  });
  auto start = Steady::now();
  (void)querySTUNServers(ctx, *sock, {silent.Server()}, milliseconds(600), NoSources().resolve);
  // A std::thread that is still joinable when destroyed terminates the program, so this must come
  // before the test ends.
  canceller.join();
  EXPECT_LT(Steady::now() - start, milliseconds(50) + Slack());
}

// The sources hand over LAN addresses without a port and IPv6 candidates complete with one; all
// results carry the port of the one socket. The second call differs only in the loopback flag,
// which removes the first two entries.
TEST(DiscoverCandidatesTest, LoopbackThenIPv6ThenLANWithTheSocketsPort) {
  CandidateSources sources = NoSources();
  sources.localIPv4s = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.7"}; };
  sources.localIPv6 = [](uint16_t port) {
    return std::vector<std::string>{"[2001:db8::7]:" + std::to_string(port)};
  };
  auto sock = Socket();
  const std::string p = std::to_string(sock->localPort());
  auto got = DiscoverCandidates(Context::Background(), sock.get(), std::vector<std::string>{},
                                Duration{0}, true, sources);
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:" + p, "[::1]:" + p, "[2001:db8::7]:" + p,
                                           "192.168.1.20:" + p, "10.0.0.7:" + p}));
  got = DiscoverCandidates(Context::Background(), sock.get(), std::vector<std::string>{},
                           Duration{0}, false, sources);
  EXPECT_EQ(got,
            (std::vector<std::string>{"[2001:db8::7]:" + p, "192.168.1.20:" + p, "10.0.0.7:" + p}));
  // STUN answers come first; nothing is repeated.
  ScriptedSTUN server([&](const auto& r, int) {
    // The server reports an address that is also a LAN candidate with the same port. It must
    // appear once, in the leading STUN position, and be gone from its LAN place.
    return std::vector<ScriptedSTUN::Action>{
        {Reply(r.id, 0x0101, {{0x0001, V4(false, "192.168.1.20", sock->localPort())}})}};
  });
  // A timeout of zero still brings the server's answer, so it does not mean returning without
  // waiting.
  got = DiscoverCandidates(Context::Background(), sock.get(),
                           std::vector<std::string>{server.Server()}, Duration{0}, false, sources);
  EXPECT_EQ(got,
            (std::vector<std::string>{"192.168.1.20:" + p, "[2001:db8::7]:" + p, "10.0.0.7:" + p}));
}

// Entries are split at commas, trimmed and dropped when blank; the colons of an IPv6 literal do
// not split it.
TEST(DiscoverCandidatesTest, ServerListsOfTheEnvironment) {
  EXPECT_EQ(ParseSTUNServerList(""), std::vector<std::string>{});
  EXPECT_EQ(ParseSTUNServerList(" a:1, ,b:2,"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(ParseSTUNServerList("[::1]:3478"), std::vector<std::string>{"[::1]:3478"});
  EXPECT_EQ(builtInSTUNServers().size(), 3u);
  for (const auto& s : builtInSTUNServers()) {
    EXPECT_TRUE(s.ends_with(":3478")) << s;
  }
  // The tests run with MURVANE_STUN_SERVERS set (empty), which replaces them.
  const char* env = std::getenv("MURVANE_STUN_SERVERS");
  // A null pointer means the variable is unset and the built-in list applies. A variable that is
  // set but empty gives an empty list instead.
  EXPECT_EQ(defaultSTUNServers(), env != nullptr ? ParseSTUNServerList(env) : builtInSTUNServers());
}

}  // namespace
}  // namespace murvane::p2p
