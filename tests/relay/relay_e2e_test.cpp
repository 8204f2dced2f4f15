// The real murvane-relay on 127.0.0.1 over TLS (its own self-signed root),
// driven the way devices drive it: sessions, pushes and pulls, permits,
// control, offers, clipboard pulls, route sync and bad input.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/route_sync.h"
#include "config/routes.h"
#include "config/store.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "protocol/header_codec.h"
#include "relay/relay_process.h"
#include "transfer/lan_control.h"
#include "transfer/task.h"

namespace murvane::e2e {
namespace {

// Builds the item headers that push, authorize and the chunked init share. Sender, batch id and
// name are fixed; the size is given apart from the body, so a test can declare 5 bytes and send 3
// to see the relay refuse the mismatch. An empty permit leaves the permit header out instead of
// sending it blank.
std::map<std::string, std::string> ItemHeaders(const std::string& to, int64_t size,
                                               const std::string& permit = "", int64_t index = 0,
                                               int64_t total = 1) {
  std::map<std::string, std::string> h = {
      {"Content-Type", "application/octet-stream"},
      {"X-Murvane-From-Id", "pc-a"},
      {"X-Murvane-From-Name", protocol::EncodeHeaderValue("Work PC")},
      {"X-Murvane-To-Id", to},
      {"X-Murvane-Batch-Id", "b_0123456789ab"},
      {"X-Murvane-Batch-Index", std::to_string(index)},
      {"X-Murvane-Batch-Total", std::to_string(total)},
      {"X-Murvane-Kind", "file"},
      {"X-Murvane-Filename", protocol::EncodeHeaderValue("report final.bin")},
      {"X-Murvane-Mime", "application/octet-stream"},
      {"X-Murvane-Size", std::to_string(size)},
  };
  if (!permit.empty()) {
    h["X-Murvane-Permit"] = permit;
  }
  return h;
}

// The commit of a pulled item, echoing its headers.
std::map<std::string, std::string> CommitHeaders(const Answer& pull) {
  // From and To change places, because the receiver speaks here and the sender is now the
  // addressee. A pull that lacks one of these headers makes at() throw, which fails the test. The
  // size is counted from the bytes that arrived, not copied from the pull's X-Murvane-Size.
  std::map<std::string, std::string> h = {
      {"X-Murvane-From-Id", pull.headers.at("X-Murvane-To-Id")},
      {"X-Murvane-To-Id", pull.headers.at("X-Murvane-From-Id")},
      {"X-Murvane-Batch-Id", pull.headers.at("X-Murvane-Batch-Id")},
      {"X-Murvane-Batch-Index", pull.headers.at("X-Murvane-Batch-Index")},
      {"X-Murvane-Batch-Total", pull.headers.at("X-Murvane-Batch-Total")},
      {"X-Murvane-Size", std::to_string(pull.body.size())},
  };
  // A pull without a receipt id gives a commit without one; the id is never made up here.
  if (pull.headers.contains("X-Murvane-Receipt-Id")) {
    h["X-Murvane-Receipt-Id"] = pull.headers.at("X-Murvane-Receipt-Id");
  }
  return h;
}

// Counts the entries of the default group's items folder. The error_code form turns a folder that
// cannot be opened into the end iterator, so a relay that has never stored an item counts as 0 and
// does not throw.
size_t ItemFolders(const RelayProcess& relay) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(relay.data() / "groups" / "default" / "items", ec);
       it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Googletest builds a new fixture for each test, so each has its own relay_. Nothing starts it
// automatically: a test calls StartRelay first, and may later kill, stop and restart the same
// object.
class RelayE2E : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. Welcomed and StartChunked return values, so they
  // check with EXPECT and hand back whatever they have.
  void StartRelay(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(relay_.Start(std::move(flags)));
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
  }
  // Opens a session and waits for its welcome, so that a caller going on to push or start a
  // transfer does so with the device known to the relay. The session lasts as long as the returned
  // pointer: resetting it, or letting it leave its scope, is how the tests take a device offline.
  std::unique_ptr<TlsDevice> Welcomed(const std::string& id, OrderedJson* welcome = nullptr,
                                      const std::string& platform = "windows") {
    auto d =
        std::make_unique<TlsDevice>(relay_, TlsDevice::Options{.id = id, .platform = platform});
    EXPECT_TRUE(d->open()) << id;
    auto w = d->Next("welcome");
    EXPECT_TRUE(w) << id;
    // Without a welcome the caller's object stays as it was; the failed EXPECT above has already
    // recorded that.
    if (w && welcome != nullptr) {
      *welcome = *w;
    }
    return d;
  }
  // A chunked transfer of a patterned body of chunks × 524288 bytes from
  // phone-b, started at the relay; nullopt when the relay refused it.
  struct ChunkedItem;
  // A declaration may name the still incomplete ChunkedItem in its return type; the body has to
  // follow the full definition below.
  std::optional<ChunkedItem> StartChunked(int64_t chunks, int seed);
  RelayProcess relay_;
};

// The sender's and the receiver's calls on one chunked transfer.
struct RelayE2E::ChunkedItem {
  // 512 KiB, so 32 chunks are 16 MiB and 40 chunks are 20 MiB.
  static constexpr int64_t kChunk = 524288;
  // Not owned: it points at the fixture's relay_, which stays the same object over Kill and
  // Restart, so an item begun before a kill can go on being used after it. The calls below only
  // read this struct, which lets several threads share one item.
  RelayProcess* relay = nullptr;
  std::string body;
  std::string mode;  // as the start answered it
  std::string base;  // "/api/v2/relay/<transfer id>"

  // The body is a whole number of chunks, so each valid n yields a full 524288 bytes. For n equal
  // to the chunk count substr gives an empty string, and beyond that it throws.
  [[nodiscard]] std::string chunk(int64_t n) const { return body.substr(n * kChunk, kChunk); }
  // A chunk with its own SHA-256, or with the one given.
  Answer put(int64_t n, const std::string& sha = "") const {
    std::string c = chunk(n);
    return relay->Call("PUT", base + "/chunk/" + std::to_string(n), c,
                       {{"X-Murvane-SHA256", sha.empty() ? Sha256Hex(c) : sha}});
  }
  // Reading does not use a chunk up: until the position moves past it, it can be fetched again.
  // The tests take 204 to mean that the chunk is not there yet.
  Answer get(int64_t n) const {
    return relay->Call("GET", base + "/chunk/" + std::to_string(n), "",
                       {{"X-Murvane-Pull-Id", "pull-1"}});
  }
  // next is the first chunk the receiver does not have yet, not the last one it has: after chunks
  // 0 to 14 the call is ack(15). It carries the same pull id as get, so both speak for one
  // receiver.
  Answer ack(int64_t next) const {
    return relay->Call("POST", base + "/ack?next=" + std::to_string(next), "",
                       {{"X-Murvane-Pull-Id", "pull-1"}});
  }
};

// The failures here are EXPECTs followed by nullopt, so the caller must check the result with
// ASSERT_TRUE before using the item. The seed picks the pattern the body is built from.
std::optional<RelayE2E::ChunkedItem> RelayE2E::StartChunked(int64_t chunks, int seed) {
  ChunkedItem item;
  item.relay = &relay_;
  item.body = Pattern(chunks * ChunkedItem::kChunk, seed);
  auto init = relay_.Call("POST", "/api/v2/relay/init", "",
                          ItemHeaders("phone-b", chunks * ChunkedItem::kChunk));
  EXPECT_EQ(init.status, 200) << init.body;
  if (init.status != 200) {
    return std::nullopt;
  }
  const OrderedJson reply = init.json();
  EXPECT_TRUE(reply.is_object() && reply.contains("transfer_id")) << init.body;
  // Looked up before it is read: reply is const, so the [] further down cannot add a missing key.
  if (!reply.is_object() || !reply.contains("transfer_id")) {
    return std::nullopt;
  }
  item.mode = reply.value("mode", "");
  item.base = "/api/v2/relay/" + reply["transfer_id"].get<std::string>();
  return item;
}

// Uses no fixture, since each case needs a process of its own, most of which must exit instead of
// listening. The cases separate two statuses: 2 for flags or a config that are refused, 1 for a
// valid request that fails when carried out, such as an unreadable certificate or a port in use.
TEST(RelayFlags, ExitCodesConfigAndLog) {
  struct Case {
    std::vector<std::string> flags;
    // False in the one case that checks a start without a data folder.
    bool withData;
    int status;
    std::string why;
  } cases[] = {
      {{"--plain", "--listen", "0.0.0.0:0"}, true, 2, "plain off loopback"},
      {{"--plain", "--listen", "127.0.0.1:0", "--name", "relay.example"}, true, 2, "two modes"},
      {{"--cert", "/nonexistent.pem"}, true, 2, "cert without key"},
      {{"--listen", "127.0.0.1:99999"}, true, 2, "bad port"},
      {{"--listen", "localhost:1"}, true, 2, "a host name, not an address"},
      {{"--listen", "relay.example:18600"}, true, 2, "a host name that cannot be bound"},
      {{"--name", "bad,name"}, true, 2, "bad certificate name"},
      {{"--frobnicate"}, true, 2, "unknown flag"},
      {{}, false, 2, "no data folder"},
      {{"--cert", "/nonexistent.pem", "--key", "/nonexistent.key"}, true, 1, "unreadable cert"},
  };
  for (const auto& c : cases) {
    RelayProcess relay;
    ASSERT_TRUE(relay.Start(c.flags, c.withData)) << c.why;
    EXPECT_EQ(relay.WaitExit(), c.status) << c.why;
  }

  // A config others can read: 2, and no token reaches the log.
  {
    RelayProcess relay;
    ASSERT_TRUE(MkdirAll(relay.data(), 0700));
    ASSERT_TRUE(WriteFileAtomic(relay.data() / "relay.json",
                                R"({"groups":[{"id":"home","token":"visible-token-0123456789"}]})",
                                0644));
    ASSERT_TRUE(relay.Start());
    EXPECT_EQ(relay.WaitExit(), 2);
    // Searches for the front part of the token, so a log line that cut the token short would be
    // caught as well.
    EXPECT_EQ(relay.Log().find("visible-token"), std::string::npos);
  }

  // A config others may write (but not read), and one over 1 MiB: both are
  // bad configs, 2.
  for (auto [text, mode] :
       {std::pair<std::string, mode_t>{
            R"({"groups":[{"id":"home","token":"visible-token-0123456789"}]})", 0620},
        {R"({"groups":[{"id":"home","token":"visible-token-0123456789"}]})", 0602},
        {std::string(2 << 20, ' ') + "{}", 0600}}) {
    // The third text is 2 MiB of spaces before {}, which is well-formed JSON in a private file, so
    // its size is the one thing left to refuse.
    RelayProcess relay;
    ASSERT_TRUE(MkdirAll(relay.data(), 0700));
    ASSERT_TRUE(WriteFileAtomic(relay.data() / "relay.json", text, mode));
    // The mode is set again because a umask may take bits away when a file is created: with 022, a
    // requested 0620 would become 0600, and the case would no longer test a group-writable config.
    ASSERT_EQ(::chmod((relay.data() / "relay.json").c_str(), mode), 0);
    ASSERT_TRUE(relay.Start());
    EXPECT_EQ(relay.WaitExit(), 2) << std::oct << mode;
  }

  // A syntax error right after a token names where it is, never the token.
  {
    RelayProcess relay;
    ASSERT_TRUE(MkdirAll(relay.data(), 0700));
    ASSERT_TRUE(WriteFileAtomic(
        relay.data() / "relay.json",
        "{\"groups\":[{\"id\":\"home\",\n\"token\":\"visible-token-0123456789\"x}]}", 0600));
    ASSERT_TRUE(relay.Start());
    EXPECT_EQ(relay.WaitExit(), 2);
    EXPECT_EQ(relay.Log().find("visible-token"), std::string::npos) << relay.Log();
    EXPECT_NE(relay.Log().find("line 2"), std::string::npos) << relay.Log();
  }

  // A port in use: 1.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The socket stays open and listening until the relay has exited; closed
    // sooner, it would free the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    RelayProcess relay;
    ASSERT_TRUE(relay.Start({"--listen", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}));
    EXPECT_EQ(relay.WaitExit(), 1);
    ::close(fd);
  }

  // A normal start: the listening line names the bound port; the config
  // and key are private; SIGTERM exits 0.
  RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.WaitListening()) << relay.Log();
  // The port is known only once the listening line has been seen, so WaitListening comes first.
  EXPECT_GT(relay.port(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((relay.data() / "relay.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((relay.data() / "tls" / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(relay.Call("GET", "/api/v1/devices").status, 200);
  // Searched after an authorised call has been answered, so a request log that wrote the token
  // down would be found too.
  EXPECT_EQ(relay.Log().find(relay.Token()), std::string::npos);
  EXPECT_EQ(relay.Stop(), 0);
}

// The self-signed identity serves its own names to a client that trusts
// cert.pem, and its key can vouch for no other host.
TEST(RelayIdentity, ServesItsNamesAndCannotSignForAnotherHost) {
  RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(relay.WaitListening()) << relay.Log();
  std::string tls = (relay.data() / "tls").string();
  // system() gives 0 only when the shell ran and the command exited with 0, so a missing curl or
  // openssl counts as a failure.
  auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  // curl trusting cert.pem connects by name and by address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // --cacert makes cert.pem the trust anchor, and curl checks the host against the names in the
    // certificate. With -f an HTTP error is a failure too, so this also needs the token to be
    // accepted.
    EXPECT_TRUE(run("curl -sf -o /dev/null --cacert " + tls +
                    "/cert.pem -H 'Authorization: Bearer " + relay.Token() + "' https://" + host +
                    ":" + std::to_string(relay.port()) + "/api/v1/devices"))
        << host;
  }
  // A certificate for www.example.com signed with key.pem is refused by a
  // verifier that trusts cert.pem.
  std::string work = (relay.data() / "forge").string();
  ASSERT_TRUE(MkdirAll(work, 0700));
  // Signing has to succeed for the test to mean anything: openssl x509 signs with the key it is
  // given, whether or not the certificate allows that. The refusal is the verifier's job, in the
  // next check.
  ASSERT_TRUE(run("cd " + work +
                  " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout o.key -out o.csr -subj /CN=www.example.com 2>/dev/null"
                  " && openssl x509 -req -in o.csr -CA " +
                  tls + "/cert.pem -CAkey " + tls +
                  "/key.pem -CAcreateserial -out o.pem -days 5 2>/dev/null"));
  EXPECT_FALSE(
      run("openssl verify -CAfile " + tls + "/cert.pem " + work + "/o.pem >/dev/null 2>&1"));
  // The control for the check above: the same command accepts cert.pem itself, so the refusal was
  // not caused by a missing openssl or an unreadable file.
  EXPECT_TRUE(
      run("openssl verify -CAfile " + tls + "/cert.pem " + tls + "/cert.pem >/dev/null 2>&1"));
  EXPECT_EQ(relay.Stop(), 0);
}

TEST_F(RelayE2E, SessionsShowPresenceAndIdleSessionsHoldNoThreads) {
  StartRelay();
  // pc-a connects first so that it is there to be told of phone-b's arrival and departure.
  auto a = Welcomed("pc-a");
  OrderedJson welcome;
  auto b = Welcomed("phone-b", &welcome, "android");
  auto up = a->Next("devices_updated");
  ASSERT_TRUE(up);
  ASSERT_NE(DeviceIn((*up)["devices"], "phone-b"), nullptr);
  EXPECT_TRUE((*DeviceIn((*up)["devices"], "phone-b"))["online"].get<bool>());
  b.reset();
  auto down = a->Next("devices_updated");
  ASSERT_TRUE(down);
  // A device that has left stays in the list, with online false and the time it was last seen,
  // instead of disappearing.
  const OrderedJson* gone = DeviceIn((*down)["devices"], "phone-b");
  ASSERT_NE(gone, nullptr);
  EXPECT_FALSE((*gone)["online"].get<bool>());
  EXPECT_GT((*gone)["last_seen"].get<int64_t>(), 0);
  // A second session under the same id takes over, and the relay closes the first one.
  auto a2 = Welcomed("pc-a");
  EXPECT_TRUE(a->WaitClosed());

  // 1000 sessions that never say hello, from two source addresses (each
  // address may hold 512 connections), add no threads.
  ASSERT_EQ(relay_.Call("GET", "/api/v1/devices").status, 200);
  size_t before = relay_.Threads();
  std::vector<std::unique_ptr<TlsDevice>> idle;
  for (int i = 0; i < 1000; ++i) {
    // Even and odd turns give 500 connections to each address, which stays 12 below the limit of
    // 512. From one address the limit would stop the loop before 1000.
    idle.push_back(std::make_unique<TlsDevice>(
        relay_, TlsDevice::Options{.id = "",
                                   .hello = false,
                                   .reader = false,
                                   .bindAddress = i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"}));
    ASSERT_TRUE(idle.back()->open()) << i;
  }
  // Leaves room for two threads that have nothing to do with the sessions; one thread per session,
  // or even per hundred, would go over it.
  EXPECT_LE(relay_.Threads(), before + 2);
  auto t0 = std::chrono::steady_clock::now();
  auto devices = relay_.Call("GET", "/api/v1/devices");
  EXPECT_EQ(devices.status, 200);
  // With the thousand sessions still open, an ordinary call must be answered promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(RelayE2E, OfflineItemIsStagedListedWelcomedPulledAndCommitted) {
  StartRelay();
  { auto b = Welcomed("phone-b"); }  // B known, then offline
  std::string body = Pattern(3 << 20, 11);
  auto push = relay_.Call("POST", "/api/v1/relay/push", body, ItemHeaders("phone-b", 3 << 20));
  // 202 says the relay has kept the item for a receiver that is away; the online test below gets
  // 200 with delivered set.
  ASSERT_EQ(push.status, 202) << push.body;
  EXPECT_EQ(push.json()["mode"], "offline");
  std::string id = push.json()["transfer_id"];
  auto out = relay_.Call("GET", "/api/v1/relay/outgoing?device_id=pc-a");
  // The item stays in the sender's outgoing list until the receiver commits it; the last line of
  // the test sees the list empty.
  ASSERT_EQ(out.json()["items"].size(), 1u);
  EXPECT_EQ(out.json()["items"][0]["transfer_id"], id);

  OrderedJson welcome;
  auto b = Welcomed("phone-b", &welcome);
  ASSERT_EQ(welcome["pending_items"].size(), 1u);
  EXPECT_EQ(welcome["pending_items"][0]["transfer_id"], id);

  // The X-Murvane-Receipt header asks for a receipt. The reply then carries a receipt id, which
  // CommitHeaders sends back.
  auto pull =
      relay_.Call("GET", "/api/v1/relay/pull/" + id, "", {{"X-Murvane-Receipt", "commit-v1"}});
  ASSERT_EQ(pull.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary data twice.
  EXPECT_TRUE(pull.body == body);
  for (const char* name :
       {"X-Murvane-Transfer-Id", "X-Murvane-From-Id", "X-Murvane-To-Id", "X-Murvane-Batch-Id",
        "X-Murvane-Batch-Index", "X-Murvane-Batch-Total", "X-Murvane-Kind", "X-Murvane-Filename",
        "X-Murvane-Size", "X-Murvane-Mime", "X-Murvane-Receipt", "X-Murvane-Receipt-Id"}) {
    // The headers map holds one value per name and would hide a repeated header, so the count is
    // checked apart.
    EXPECT_EQ(pull.headerCount[name], 1) << name;
  }
  EXPECT_EQ(pull.headers["X-Murvane-Receipt"], "commit-v1");
  auto commit = relay_.Call("POST", "/api/v1/relay/commit/" + id, "", CommitHeaders(pull));
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(commit.json()["ok"], true);
  EXPECT_TRUE(relay_.Call("GET", "/api/v1/relay/outgoing?device_id=pc-a").json()["items"].empty());
}

TEST_F(RelayE2E, OnlineItemStreamsToAPullingReceiverAndIsDelivered) {
  StartRelay();
  auto b = Welcomed("phone-b");
  std::string body = Pattern(64 << 20, 5);
  // Runs on its own thread because the pull and the commit have to take place while the push is in
  // progress. The lambda borrows body; if an ASSERT leaves the test early, the future's destructor
  // waits for the push before body is destroyed.
  auto pushed = std::async(std::launch::async, [&] {
    return relay_.Call("POST", "/api/v1/relay/push", body, ItemHeaders("phone-b", 64 << 20));
  });
  auto incoming = b->Next("incoming_transfer", 30s);
  ASSERT_TRUE(incoming);
  std::string id = (*incoming)["transfer"]["transfer_id"];
  auto pull =
      relay_.Call("GET", "/api/v1/relay/pull/" + id, "", {{"X-Murvane-Receipt", "commit-v1"}});
  ASSERT_EQ(pull.status, 200);
  ASSERT_EQ(pull.body.size(), body.size());
  EXPECT_TRUE(pull.body == body);
  ASSERT_EQ(relay_.Call("POST", "/api/v1/relay/commit/" + id, "", CommitHeaders(pull)).status, 200);
  auto r = pushed.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["delivered"], true);
}

// Chunks stored by uploads that run at once share their flushes to disk;
// a kill -9 among such uploads loses none that was answered.
TEST_F(RelayE2E, NoAnsweredChunkIsLostToAKillAmongConcurrentUploads) {
  StartRelay();
  auto b = Welcomed("phone-b");
  // With no more chunks than the window holds, the uploads need no acknowledgement, so a status
  // other than 200 can be read as the kill.
  constexpr int64_t kChunks = 32;  // the whole window
  auto item = StartChunked(kChunks, 8);
  ASSERT_TRUE(item);
  const ChunkedItem& it = *item;

  std::mutex mu;
  std::set<int64_t> answered;
  std::atomic<int64_t> cursor{0};
  std::vector<std::thread> uploaders;
  for (int i = 0; i < 6; ++i) {
    uploaders.emplace_back([&] {
      // cursor++ gives each number to exactly one thread, so no chunk is sent twice before the
      // kill.
      for (int64_t n = cursor++; n < kChunks; n = cursor++) {
        if (it.put(n).status != 200) {
          return;  // the relay is gone
        }
        std::lock_guard lock(mu);
        answered.insert(n);
        // True just once, because the numbers are distinct and the set grows by one at a time
        // under the lock. Uploaders that already had their answer wait for the lock and add theirs
        // after the kill, so the set may end with more than 8.
        if (answered.size() == 8) {
          relay_.Kill();  // while the other uploaders are on their way
        }
      }
    });
  }
  for (auto& t : uploaders) t.join();
  b.reset();
  std::set<int64_t> before;
  {
    std::lock_guard lock(mu);
    before = answered;
  }
  // If all 32 had been answered, no upload would have been cut off and the test would prove
  // nothing.
  ASSERT_LT(before.size(), static_cast<size_t>(kChunks)) << "the kill came after every upload";

  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  for (int64_t n : before) {
    // The address of the item is the one from before the kill, so the transfer itself must have
    // survived too, not just its chunks.
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << "chunk " << n << " was answered before the kill";
    EXPECT_TRUE(got.body == it.chunk(n)) << n;
  }
  // The sender sends the rest again; the receiver gets the whole item.
  std::string received;
  for (int64_t n = 0; n < kChunks; ++n) {
    // Starts at 0 again, so chunks the relay already holds are sent a second time and must be
    // answered 200 as well.
    ASSERT_EQ(it.put(n).status, 200) << n;
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << n;
    received += got.body;
  }
  EXPECT_TRUE(received == it.body);
  EXPECT_EQ(it.ack(kChunks).json()["done"], true);
}

// The chunk file's places are taken in turn: a chunk goes over the one 32
// before it once the receiver's position past that is on disk. A kill -9
// while uploads and acknowledgements wrap the places around loses neither
// an answered chunk nor an answered position.
TEST_F(RelayE2E, NoAnsweredChunkOrPositionIsLostToAKillWhileThePlacesWrapAround) {
  StartRelay();
  auto b = Welcomed("phone-b");
  constexpr int64_t kChunks = 100;  // the 32 places go round three times
  // Of 70 different chunks at least one is numbered 69 or higher, and its place is free only once
  // chunk 37 is acknowledged. Positions come in fives, so 40 was sent, and 35 was stored in acked
  // before that: this is why the check for more than 32 below can be relied on.
  constexpr size_t kKillAfter = 70;
  auto item = StartChunked(kChunks, 13);
  ASSERT_TRUE(item);
  const ChunkedItem& it = *item;

  std::mutex mu;
  std::set<int64_t> answered;
  // Tells the other uploaders and the receiver to stop, since the kill comes from whichever thread
  // adds the 70th answer.
  std::atomic<bool> gone{false};
  std::atomic<int64_t> cursor{0};
  std::atomic<int64_t> acked{0};  // the position answered last
  // Bounds the retries on 409 and 204, so that a relay which stops making progress fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::thread> uploaders;
  for (int i = 0; i < 6; ++i) {
    uploaders.emplace_back([&] {
      for (int64_t n = cursor++; n < kChunks && !gone; n = cursor++) {
        for (;;) {
          auto r = it.put(n);
          // The same chunk is tried again: cursor has moved on, so no other thread would ever send
          // it. The window opens when the receiver thread acknowledges.
          if (r.status == 409 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // window full
            continue;
          }
          if (r.status != 200) {
            gone = true;  // the relay is gone
            return;
          }
          break;
        }
        std::lock_guard lock(mu);
        answered.insert(n);
        if (answered.size() == kKillAfter) {
          relay_.Kill();  // while chunks and acknowledgements are on their way
          gone = true;
        }
      }
    });
  }
  // The receiver fetches in order and acknowledges every fifth chunk.
  std::thread receiver([&] {
    for (int64_t n = 0; n < kChunks && !gone;) {
      auto got = it.get(n);
      // n is not moved, so the same chunk is asked for again until an uploader has stored it.
      if (got.status == 204 && std::chrono::steady_clock::now() < deadline) {
        continue;
      }
      if (got.status != 200 || got.body != it.chunk(n)) {
        return;
      }
      ++n;
      // n has just been raised, so it is already the next position: after chunk 4 the call is
      // ack(5).
      if (n % 5 == 0) {
        auto a = it.ack(n);
        if (a.status != 200) {
          return;
        }
        // Stored after the answer, so acked can lag behind the relay but never run ahead of what
        // it has answered.
        acked = a.json()["next"].get<int64_t>();
      }
    }
  });
  for (auto& t : uploaders) t.join();
  receiver.join();
  b.reset();
  std::set<int64_t> before;
  {
    std::lock_guard lock(mu);
    before = answered;
  }
  // Fewer than 70 would mean that the uploads failed before the test killed the relay.
  ASSERT_GE(before.size(), kKillAfter) << "the relay went before the kill";
  ASSERT_LT(before.size(), static_cast<size_t>(kChunks)) << "the kill came after every upload";
  ASSERT_GT(acked.load(), 32) << "the kill came before the places wrapped around";

  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  auto status = relay_.Call("GET", it.base + "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const int64_t next = status.json()["next"].get<int64_t>();
  // May be higher than acked: an acknowledgement can reach the disk while the kill swallows its
  // answer. Lower would mean a lost position.
  EXPECT_GE(next, acked.load()) << "an answered position went back";
  for (int64_t n : before) {
    // Chunks below the position are done with, and their places may already hold later ones, so
    // they cannot be asked for.
    if (n < next) continue;
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << "chunk " << n << " was answered before the kill";
    EXPECT_TRUE(got.body == it.chunk(n)) << n;
  }
  // The sender sends the rest again; the receiver gets the whole item.
  for (int64_t n = next; n < kChunks; ++n) {
    // Answered chunks are deliberately not sent again; the get below must find them as they were
    // stored before the kill.
    if (!before.contains(n)) {
      ASSERT_EQ(it.put(n).status, 200) << n;
    }
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << n;
    EXPECT_TRUE(got.body == it.chunk(n)) << n;
    // Moves the window along every 8 chunks, well within its 32. The last position is left to the
    // final ack, which has to report done.
    if ((n + 1) % 8 == 0 && n + 1 < kChunks) {
      ASSERT_EQ(it.ack(n + 1).json()["next"], n + 1);
    }
  }
  EXPECT_EQ(it.ack(kChunks).json()["done"], true);
}

// A chunk's body goes to its place as it arrives, before its digest is
// checked. A body that fails the check, over the place of an acknowledged
// chunk, counts for nothing before or after a kill -9, and the stored
// chunks around it stay whole. (A kill while bodies are on their way is the
// concurrent-upload kill tests above.)
TEST_F(RelayE2E, ABodyThatFailsItsCheckCountsForNothingAlsoAfterAKill) {
  StartRelay();
  auto b = Welcomed("phone-b");
  constexpr int64_t kChunks = 40;
  auto item = StartChunked(kChunks, 21);
  ASSERT_TRUE(item);
  const ChunkedItem& it = *item;
  for (int64_t n = 0; n < 32; ++n) {
    // Chunks 17 to 31 are sent after this, so the loop ends with the position at 17, those 15
    // chunks waiting, and the places of chunks 0 to 16 free. Chunk 32 falls on place 0, as 32 mod
    // 32 is 0.
    if (n == 17) {
      // The receiver has chunks 0 to 16: chunk 32 may now go over chunk 0.
      for (int64_t k = 0; k < 17; ++k) {
        ASSERT_EQ(it.get(k).status, 200) << k;
      }
      ASSERT_EQ(it.ack(17).json()["next"], 17);
    }
    ASSERT_EQ(it.put(n).status, 200) << n;
  }
  // Chunk 32's length with other bytes, under chunk 32's own digest.
  const std::string wrong = std::string(static_cast<size_t>(ChunkedItem::kChunk), 'x');
  auto bad = relay_.Call("PUT", it.base + "/chunk/32", wrong,
                         {{"X-Murvane-SHA256", Sha256Hex(it.chunk(32))}});
  ASSERT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.json()["code"], "SHA256_MISMATCH");
  // Run before and after the kill with the same expectations. It never acknowledges, so the
  // position stays at 17 and the same chunks can be read both times.
  auto held = [&](const char* when) {
    for (int64_t n = 17; n < 32; ++n) {
      auto got = it.get(n);
      ASSERT_EQ(got.status, 200) << when << ": chunk " << n;
      EXPECT_TRUE(got.body == it.chunk(n)) << when << ": chunk " << n;
    }
    EXPECT_EQ(it.get(32).status, 204) << when << ": the refused body counts";
  };
  held("before the kill");

  b.reset();
  relay_.Kill();
  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  // Neither the refused body nor the reads in held() may have moved the position.
  EXPECT_EQ(relay_.Call("GET", it.base + "/status").json()["next"], 17);
  held("after the kill");
  // Sent whole, chunk 32 takes its place.
  ASSERT_EQ(it.put(32).status, 200);
  auto got = it.get(32);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == it.chunk(32));
}

TEST_F(RelayE2E, ChunkedTransferResumesAfterAKillWithTheSameNext) {
  StartRelay();
  auto b = Welcomed("phone-b");
  constexpr int64_t kChunk = ChunkedItem::kChunk;
  constexpr int64_t kChunks = 40;  // 20 MiB
  auto item = StartChunked(kChunks, 3);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->mode, "stream");
  const ChunkedItem& it = *item;
  // A wrong digest stores nothing: the receiver is still told to wait.
  auto bad = it.put(0, std::string(64, '0'));
  // The digest sent has the 64 hex digits of a SHA-256, so it is refused for its value and not for
  // its form.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["code"], "SHA256_MISMATCH");
  EXPECT_EQ(it.get(0).status, 204);

  std::string received;
  for (int64_t n = 0; n < 15; ++n) {
    ASSERT_EQ(it.put(n).status, 200) << n;
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << n;
    received += got.body;
  }
  // Acknowledged before the kill; this is the position the restarted relay must report.
  ASSERT_EQ(it.ack(15).json()["next"], 15);

  b.reset();
  relay_.Kill();
  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  auto status = relay_.Call("GET", it.base + "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["next"], 15);
  // Chunks 15 to 39 are 25, fewer than the window of 32, so they need no acknowledgement on the
  // way.
  for (int64_t n = 15; n < kChunks; ++n) {
    ASSERT_EQ(it.put(n).status, 200) << n;
    auto got = it.get(n);
    ASSERT_EQ(got.status, 200) << n;
    received += got.body;
  }
  EXPECT_TRUE(received == it.body);
  EXPECT_EQ(it.ack(kChunks).json()["done"], true);
  // A finished transfer can still be asked for its status, so a sender that missed the end can
  // learn of it.
  EXPECT_EQ(relay_.Call("GET", it.base + "/status").json()["done"], true);

  // The receiver's DELETE ends the transfer for the sender too.
  b = Welcomed("phone-b");
  auto second =
      relay_.Call("POST", "/api/v2/relay/init", "", ItemHeaders("phone-b", 2 * kChunk, "", 0, 1));
  ASSERT_EQ(second.status, 200) << second.body;
  std::string other = "/api/v2/relay/" + second.json()["transfer_id"].get<std::string>();
  ASSERT_EQ(relay_.Call("DELETE", other, "", {{"X-Murvane-Pull-Id", "pull-2"}}).status, 200);
  std::string c = it.chunk(0);
  // The chunk and its digest match, so the 410 comes from the receiver's DELETE and not from the
  // data.
  EXPECT_EQ(relay_.Call("PUT", other + "/chunk/0", c, {{"X-Murvane-SHA256", Sha256Hex(c)}}).status,
            410);
}

TEST_F(RelayE2E, APermitIsUsedOnceAlsoAfterARestart) {
  StartRelay();
  { auto b = Welcomed("phone-b"); }
  // The permit is asked for with the same item headers that the pushes use, plus leave to store
  // the item, which is needed here because phone-b is offline.
  auto h = ItemHeaders("phone-b", 5);
  h["X-Murvane-Storage"] = "allow";
  auto auth = relay_.Call("POST", "/api/v1/relay/authorize", "", h);
  ASSERT_EQ(auth.status, 200) << auth.body;
  std::string permit = auth.json()["permit"];
  EXPECT_EQ(
      relay_.Call("POST", "/api/v1/relay/push", "hello", ItemHeaders("phone-b", 5, permit)).status,
      202);
  // The same item, body and permit as the push just accepted, so the earlier use is all that can
  // be wrong with it.
  auto again =
      relay_.Call("POST", "/api/v1/relay/push", "hello", ItemHeaders("phone-b", 5, permit));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["code"], "PERMIT_USED");
  // An orderly stop this time, not a kill: the used permit has to be remembered on disk, not just
  // in memory.
  ASSERT_EQ(relay_.Stop(), 0);
  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  again = relay_.Call("POST", "/api/v1/relay/push", "hello", ItemHeaders("phone-b", 5, permit));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["code"], "PERMIT_USED");
  // One folder for three pushes: the two refused ones left nothing behind.
  EXPECT_EQ(ItemFolders(relay_), 1u);
}

TEST_F(RelayE2E, ControlCarriesAPauseToTheOtherSidesTaskSync) {
  StartRelay();
  // Reports one side's state of a task and gets back what the other side last reported. The first
  // report finds no other side and gets an empty state; the second gets the sender's "paused".
  auto report = [&](const std::string& task, const std::string& side, const std::string& state) {
    return relay_.Call(
        "POST", "/api/v1/relay/control", "",
        {{"X-Murvane-Task", task}, {"X-Murvane-Side", side}, {"X-Murvane-State", state}});
  };
  EXPECT_EQ(report("t1", "send", "paused").json()["state"], "");
  EXPECT_EQ(report("t1", "receive", "running").json()["state"], "paused");

  // The receiving side's own control loop sees the sender's pause.
  Executor executor(4);
  transfer::Registry registry(SystemClock(), executor);
  transfer::Task t =
      registry.BeginForPeer("b_0123456789ab", 0, 1, "a.bin", "PC", 100, false, "pc-a", "phone-b");
  // From here on the task's own Sync plays the receiving side, while report() keeps playing the
  // sender.
  t.Route("relay");
  std::string task = t.View().ID;
  net::DirectClient client;
  auto roots = net::RootStore::FromPem(relay_.CertPEM());
  ASSERT_TRUE(roots);
  // Sync is given a pointer to client and runs until the returned function is called, so client,
  // registry and executor have to outlive that call.
  auto stop = t.Sync(Context::Background(), {&client, {.roots = *roots}},
                     "https://127.0.0.1:" + std::to_string(relay_.port()) + "/api/v1/relay/control",
                     relay_.Token());
  // First the task's own state must reach the sender's side. Polling is needed because the loop
  // reports in its own time.
  EXPECT_TRUE(
      Eventually([&] { return report(task, "send", "paused").json()["state"] == "running"; }));
  // Each try reports the pause again, then looks whether the task has picked it up.
  EXPECT_TRUE(Eventually([&] {
    (void)report(task, "send", "paused");
    return t.View().RemotePaused;
  }));
  // Ends the loop while the objects it uses still exist; they are destroyed right after this line.
  stop();
}

TEST_F(RelayE2E, OffersAreForwardedAnsweredTimedOutAndNeverReused) {
  StartRelay();
  auto a = Welcomed("pc-a");
  auto b = Welcomed("phone-b");
  // The call returns only when phone-b has answered or the relay has stopped waiting, so the first
  // offer runs on another thread while this one plays phone-b.
  auto offer = [&](const std::string& session) {
    return relay_.Call("POST", "/api/v1/p2p/offer",
                       WriteJson(OrderedJson{{"session_id", session},
                                             {"from_device_id", "pc-a"},
                                             {"to_device_id", "phone-b"},
                                             {"candidates", {"192.168.1.2:4000"}}}),
                       {{"Content-Type", "application/json"}});
  };
  auto answered = std::async(std::launch::async, [&] { return offer("sess-1"); });
  auto fwd = b->Next("p2p_offer");
  ASSERT_TRUE(fwd);
  EXPECT_EQ((*fwd)["candidates"], OrderedJson::array({"192.168.1.2:4000"}));
  // The session_id ties the answer to the waiting offer; its candidates become the body of that
  // call's reply.
  b->Send(OrderedJson{
      {"type", "p2p_answer"}, {"session_id", "sess-1"}, {"candidates", {"10.1.1.1:9"}}});
  auto r = answered.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["candidates"], OrderedJson::array({"10.1.1.1:9"}));

  auto t0 = std::chrono::steady_clock::now();
  // phone-b is still connected but does not answer this one, so the relay itself must end the
  // wait, with 504 and in under 3 seconds.
  auto silent = offer("sess-2");
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(silent.json()["code"], "P2P_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A session id is spent once it has been used, even though that offer was answered long before.
  EXPECT_EQ(offer("sess-1").status, 409);
}

TEST_F(RelayE2E, APhonesClipboardPullReachesThePC) {
  StartRelay();
  auto pc = Welcomed("pc-a");
  auto phone = Welcomed("phone-b", nullptr, "android");
  // The phone's request stays open until the PC posts the content, so it needs a thread of its
  // own.
  auto pulled = std::async(std::launch::async, [&] {
    return relay_.Call("POST", "/api/v1/clipboard/pull",
                       R"({"from_device_id":"phone-b","to_device_id":"pc-a"})",
                       {{"Content-Type", "application/json"}});
  });
  auto ask = pc->Next("clipboard_pull_request");
  ASSERT_TRUE(ask);
  std::string path = "/api/v1/clipboard/pull/" + (*ask)["request_id"].get<std::string>();
  // HEAD names the two devices as the phone's request did, while the PC's post below has them the
  // other way round, since the content travels from PC to phone.
  std::map<std::string, std::string> pending = {{"X-Murvane-From-Id", "phone-b"},
                                                {"X-Murvane-To-Id", "pc-a"}};
  // 204 while the request waits for content; the same call gives 404 at the end, once the request
  // has been served.
  EXPECT_EQ(relay_.Call("HEAD", path, "", pending).status, 204);
  auto posted = relay_.Call("POST", path, "copied text",
                            {{"X-Murvane-From-Id", "pc-a"},
                             {"X-Murvane-To-Id", "phone-b"},
                             {"X-Murvane-Kind", "text"},
                             {"X-Murvane-Mime", "text/plain"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto r = pulled.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "copied text");
  EXPECT_EQ(r.headers["X-Murvane-From-Id"], "pc-a");
  EXPECT_EQ(r.headers["X-Murvane-To-Id"], "phone-b");
  EXPECT_EQ(r.headers["X-Murvane-Kind"], "text");
  EXPECT_EQ(relay_.Call("HEAD", path, "", pending).status, 404);
}

TEST_F(RelayE2E, TwoStoresSyncingRoutesAgreeAndAMaskRefusesOffersOnly) {
  StartRelay();
  // The route sync trusts the system's roots: point them at the relay's.
  ::setenv("SSL_CERT_FILE", (relay_.data() / "tls" / "cert.pem").c_str(), 1);
  std::string url = "https://127.0.0.1:" + std::to_string(relay_.port());
  // Opens a config store in a file of its own for each device, both with the relay's address and
  // token. Only the PC's store edits the route, so the phone can learn the 5 from nowhere but the
  // relay.
  auto open = [&](const std::string& self, const std::string& peer, bool edit) {
    auto path = relay_.dir() / (self + ".json");
    auto opened = config::OpenStore(path, {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    auto store = std::move(opened->store);
    EXPECT_TRUE(store->Update([&](config::Config& c) {
      c.DeviceID = self;
      c.Token = relay_.Token();
      c.ServerURL = url;
      if (edit) {
        config::SetRoute(c, peer, 5, "");
      }
    }));
    return store;
  };
  auto pc = open("pc-a", "phone-b", true);
  auto phone = open("phone-b", "pc-a", false);
  // A change goes up with one store's sync and comes down with the other's, so it takes more than
  // one call to spread. The extra rounds also show that the stores settle and do not keep raising
  // the revision.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(config::SyncRoutes(*pc, Context::Background()));
    ASSERT_TRUE(config::SyncRoutes(*phone, Context::Background()));
  }
  auto rp = pc->Get().Routes["phone-b"];
  auto rb = phone->Get().Routes["pc-a"];
  EXPECT_EQ(rp.Effective(), rb.Effective());
  // An empty Waiting on both sides means that neither still has a change the other must take up.
  EXPECT_EQ(rp.Waiting, "");
  EXPECT_EQ(rb.Waiting, "");
  EXPECT_EQ(rp.Revision, rb.Revision);
  EXPECT_EQ(rp.Effective(), 5);

  auto a = Welcomed("pc-a");
  auto b = Welcomed("phone-b");
  // Both devices are connected, so the 409 cannot come from an absent receiver; it is the synced
  // mask that refuses the offer.
  auto offer =
      relay_.Call("POST", "/api/v1/p2p/offer",
                  R"({"session_id":"s9","from_device_id":"pc-a","to_device_id":"phone-b"})");
  EXPECT_EQ(offer.status, 409);
  EXPECT_EQ(offer.json()["code"], "ROUTE_DISABLED");
  b.reset();
  // With phone-b gone and the same mask in force, a relay push is still taken and stored.
  auto push = relay_.Call("POST", "/api/v1/relay/push", "hi", ItemHeaders("phone-b", 2));
  EXPECT_EQ(push.status, 202) << push.body;
}

TEST_F(RelayE2E, BadInputIsRefusedAndStoresNothing) {
  StartRelay();
  auto b = Welcomed("phone-b");
  // Puts one good route in place, from revision 0, so that the end of the test can show that the
  // refused requests did not touch it.
  ASSERT_EQ(relay_
                .Call("POST", "/api/v1/routes",
                      R"({"device":"pc-a","changes":{"phone-b":{"edit":5,"rev":0}}})")
                .status,
            200);
  // Leaves phone-b known but offline, the state in which an accepted push would be stored and show
  // up in ItemFolders.
  b.reset();
  EXPECT_EQ(relay_.Call("GET", "/api/v1/devices", "", {}, "wrong-token-0123456789").status, 401);
  struct Case {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    int status;
    // Left empty where only the status is checked.
    std::string code;
  } cases[] = {
      {"POST",
       "/api/v1/routes",
       "{" + std::string(300 << 10, ' ') + "}",
       {},
       413,
       "BODY_TOO_LARGE"},
      {"POST", "/api/v1/p2p/offer", "{\"session_id\":", {}, 400, "INVALID_JSON"},
      {"GET", "/api/v1/relay/pull/..", "", {}, 400, ""},
      {"GET", "/api/v1/relay/pull/%2F", "", {}, 400, ""},
      {"GET", "/api/v1/relay/pull/" + std::string(129, 'a'), "", {}, 400, ""},
      {"POST", "/api/v1/relay/push", "abc", ItemHeaders("phone-b", 5), 400, "SIZE_MISMATCH"},
      {"POST", "/api/v1/relay/push", "abc", ItemHeaders("phone-b", 3, "", 3, 3), 400,
       "INVALID_HEADERS"},
  };
  // The two bad pushes differ in one point each: the first declares 5 bytes and sends 3, the
  // second has index 3 in a batch of 3, where indexes start at 0 and end at 2.
  for (const auto& c : cases) {
    auto r = relay_.Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.json()["code"], c.code) << c.target;
    }
  }
  EXPECT_EQ(ItemFolders(relay_), 0u);
  // An empty set of changes just reads the routes back.
  auto routes = relay_.Call("POST", "/api/v1/routes", R"({"device":"pc-a","changes":{}})").json();
  EXPECT_EQ(routes["routes"]["phone-b"]["mask"], 5);
  // Revision 1 is the result of the single good edit; a refused request that had still been
  // applied would have raised it.
  EXPECT_EQ(routes["routes"]["phone-b"]["rev"], 1);
}

}  // namespace
}  // namespace murvane::e2e
