// Two real murvane processes whose only agreed channel is the tunnel: the
// offer goes through the real murvane-relay over TLS, Debian's coturn
// answers both sides' STUN questions, and the files travel over UDP on
// loopback, in a network namespace of the test's own. Nothing may be staged
// on the relay.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/test_pattern.h"
#include "paired_murvane.h"
#include "relay/relay_process.h"
#include "support/child_process.h"

namespace murvane::e2e {
namespace {

// Registered while the program's statics are initialized, before main runs the tests, so the
// environment's SetUp comes ahead of every test. GoogleTest owns the object and deletes it; the
// pointer only gives the call a place at namespace scope.
const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr int kStunPort = 3478;  // free: the namespace is the test's own

// coturn as a STUN-only server on 127.0.0.1, over UDP alone.
class Coturn {
 public:
  Coturn() {
    // A writable array, since mkdtemp replaces the X's in place. If it fails, pid_ stays -1 and
    // dir_ stays empty, which WaitBound and the destructor both handle.
    char pattern[] = "/tmp/murvane-coturn-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      return;
    }
    dir_ = pattern;
    const std::string port = std::to_string(kStunPort);
    const std::string db = (dir_ / "turn.db").string();
    std::vector<std::string> args = {
        kBinary, "-n",        "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
        "-L",    "127.0.0.1", "-p",          port,       "--db",     db};
    pid_ = murvane::testing::SpawnChild(std::move(args), {.out = "/dev/null", .err = "/dev/null"});
  }
  ~Coturn() {
    // Without this check a pid of -1 would make kill signal every process the user may signal. The
    // wait reaps turnserver, so it has ended before its database directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, as a destructor needs; an
    // empty dir_ removes nothing.
    fs::remove_all(dir_, ec);
  }
  // A copy would stop the same child and delete the same directory a second time.
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  static bool Installed() { return fs::exists(kBinary); }
  // Its UDP socket is bound (it answers from then on).
  [[nodiscard]] bool WaitBound() const {
    return pid_ > 0 &&
           Eventually(
               [] {
                 // -H drops the header line, so the output is empty until some UDP socket holds
                 // the port.
                 return !Shell("ss -Hlun 'sport = :" + std::to_string(kStunPort) + "'").empty();
               },
               20s);
  }
  [[nodiscard]] static std::string Address() { return "127.0.0.1:" + std::to_string(kStunPort); }

 private:
  static constexpr const char* kBinary = "/usr/bin/turnserver";
  fs::path dir_;
  pid_t pid_ = -1;
};

using ::murvane::testing::Pattern;

// A missing "groups" directory sets ec at once and gives 0.
size_t StagedItems(const RelayProcess& relay) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(relay.data() / "groups", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The bool adds 0 or 1: a regular file at groups/x/items/y adds 1, one at groups/x/y adds 0.
    n += it->is_regular_file(ec) && it->path().string().find("/items/") != std::string::npos;
  }
  return n;
}

TEST(TunnelE2E, FilesCrossTheTunnelAndNothingIsStagedOnTheRelay) {
  ASSERT_TRUE(Coturn::Installed()) << "coturn is not installed (scripts/setup installs it)";
  // Declared before the relay and the devices, so it is destroyed after them.
  Coturn stun;
  ASSERT_TRUE(stun.WaitBound()) << "turnserver did not bind its port";
  RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.WaitListening()) << relay.Log();

  PairedDevice a("win-a0000001", "A"), b("win-b0000002", "B");
  ASSERT_TRUE(a.Prepare() && b.Prepare());
  for (PairedDevice* d : {&a, &b}) {
    d->UseRelay(relay.Token(), "https://127.0.0.1:" + std::to_string(relay.port()));
  }
  a.RouteTo(b, 2, "Bee");
  b.RouteTo(a, 2, "Aye");
  // The --send arguments below name files only; the target comes from this setting.
  a.settings["default_target_id"] = b.id;
  // Both devices need the certificate file so that OpenSSL can verify the relay's own certificate.
  const std::vector<std::string> env = {
      "SSL_CERT_FILE=" + (relay.data() / "tls" / "cert.pem").string(),
      "MURVANE_STUN_SERVERS=" + Coturn::Address()};

  const fs::path out = a.proc.home() / "outgoing";
  fs::create_directories(out);
  // No bytes at all, an odd 2401 bytes, and 64 << 20 = 67108864 bytes.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""},
      {"small.bin", Pattern(2401, 1)},
      {"large.bin", Pattern(64u << 20, 2)},
  };
  std::vector<std::string> args = {"--send"};
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(WriteFileAtomic(out / name, data, 0600));
    args.push_back((out / name).string());
  }

  // B must be connected to the relay before A starts, as A's offer reaches it that way.
  ASSERT_TRUE(b.Launch(env)) << b.proc.Log();
  ASSERT_TRUE(b.proc.WaitForLogLine("tray status: Murvane · 公网已连接", 1, 30s)) << b.proc.Log();
  // A copy, so that only A is given the send channel.
  std::vector<std::string> aEnv = env;
  aEnv.push_back("MURVANE_SEND_CHANNEL=public");
  ASSERT_TRUE(a.Launch(aEnv, args)) << a.proc.Log();

  ASSERT_TRUE(a.proc.WaitForLogLine(" stage=end ", 1, 120s)) << a.proc.Log() << "\n---\n"
                                                             << b.proc.Log();
  const auto aEnds = LinesWith(a.proc.Log(), " stage=end ");
  // One end line with receipts=3 means a single session carried all three files; a further session
  // would add a line.
  ASSERT_EQ(aEnds.size(), 1u) << a.proc.Log();
  EXPECT_NE(aEnds[0].find("receipts=3 result=ok"), std::string::npos) << aEnds[0];
  EXPECT_NE(aEnds[0].find("p2p role="), std::string::npos) << aEnds[0];

  for (const auto& [name, data] : files) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(b.received(name)); }, 30s)) << name << "\n"
                                                                               << b.proc.Log();
    // A plain comparison keeps 64 MiB out of the failure message. The fallback text differs from
    // "", so an unreadable empty.bin fails too.
    EXPECT_TRUE(ReadFile(b.received(name)).value_or("<unreadable>") == data) << name;
  }
  ASSERT_TRUE(b.proc.WaitForLogLine(" stage=end ", 1, 20s)) << b.proc.Log();
  const auto bEnds = LinesWith(b.proc.Log(), " stage=end ");
  ASSERT_EQ(bEnds.size(), 1u) << b.proc.Log();
  EXPECT_NE(bEnds[0].find("result=ok"), std::string::npos) << bEnds[0];
  // Without this wait the loop below would pass on a log that has no delivery line.
  ASSERT_TRUE(b.proc.WaitForLogLine("delivery batch=", 1, 20s)) << b.proc.Log();
  for (const auto& line : LinesWith(b.proc.Log(), "delivery batch=")) {
    EXPECT_NE(line.find(" mode=p2p "), std::string::npos) << line;
  }
  EXPECT_EQ(StagedItems(relay), 0u);
  EXPECT_EQ(a.proc.Stop(), 0);
  EXPECT_EQ(b.proc.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
