/*
 * Exercises pull tickets end to end: a real LAN server on a loopback port, called by curl, with
 * the ticket's state checked after each answer. The fixture starts the server, makes tickets and
 * builds requests that are valid by default, so that a test changes just the part it is about. Two
 * tests without the fixture cover address parsing and ticket ids. Tickets live in a process-wide
 * registry, so the fixture closes those it made.
 */
#include "lan/pull_ticket.h"

#include <atomic>

#include <gtest/gtest.h>

#include "config/store.h"
#include "core/crypto.h"
#include "lan/server.h"
#include "lan/test_util.h"

namespace murvane::lan {
namespace {

// Fills the server's ingestor slot; these tests push nothing, and a stray push would get an error.
class nullIngestor final : public receiver::TransferIngestor {
 public:
  receiver::IngestResult Ingest(protocol::TransferMeta, receiver::Reader&) override {
    return {0, Fail("not used")};
  }
};

struct Reply {
  int status = 0;
  std::string head;  // the raw answer header
  std::string body;
};

class PullConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ips;
    auto cert = LoadOrCreateCert(dir_.path() / "id", SystemClock(), &ips);
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    config::Config cfg;
    cfg.DeviceID = "win-self";
    cfg.Token = "tok-123";
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    auto srv = Server::start({.port = 0,
                              .cert = &cert_,
                              .getConfig = [this] { return store_->Get(); },
                              .ingestor = &ingestor_,
                              .host = "127.0.0.1"});
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    // Closing a ticket twice does no harm: the second Close() finds no entry of its own to erase.
    for (auto& t : tickets_) {
      t->Close();
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)server_->Close(ctx);
  }

  std::shared_ptr<PullTicket> Ticket(std::string_view addr = "127.0.0.1:18443",
                                     PullTicket::CheckFunc check = nullptr) {
    // accept() refuses a ticket that has no check, so the default has to be one that passes.
    if (!check) {
      check = [](const config::Config&) { return Ok(); };
    }
    auto t = NewPullTicket("phone-1", "win-self", addr, std::move(check));
    EXPECT_TRUE(t);
    tickets_.push_back(*t);
    return *t;
  }

  static std::string Headers(const std::string& id, const std::string& from = "phone-1",
                             const std::string& token = "tok-123",
                             const std::string& to = "win-self") {
    // Ends in a blank so that callers can append further curl arguments directly.
    return "-H 'Authorization: Bearer " + token + "' -H 'X-Murvane-From-Id: " + from +
           "' -H 'X-Murvane-To-Id: " + to + "' -H 'X-Murvane-Pull-Id: " + id + "' ";
  }

  // A HEAD call, or with head false the method that args name.
  Reply Call(const std::string& args, const std::string& path, bool head = true) {
    std::string cmd = std::string("curl -sk -i ") + (head ? "-I " : "") + args +
                      " 'https://127.0.0.1:" + std::to_string(server_->Port()) + path +
                      "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    ::pclose(p);
    Reply r;
    // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9. When curl
    // printed nothing, status stays 0 and matches no expected answer.
    if (out.size() > 9) {
      r.status = std::atoi(out.c_str() + 9);
    }
    // Without a blank line the whole output counts as the header and the body is empty.
    auto end = out.find("\r\n\r\n");
    r.head = out.substr(0, end);
    r.body = end == std::string::npos ? "" : out.substr(end + 4);
    return r;
  }
  Reply Confirm(const std::string& id, const std::string& extra = "") {
    return Call(Headers(id) + extra, "/api/v1/lan/clipboard/confirm");
  }
  Reply Pending(const std::string& id) {
    return Call(Headers(id), "/api/v1/lan/clipboard/pending");
  }

  // Members are destroyed in reverse order, so the server goes before the certificate, store and
  // ingestor it was given pointers or callbacks to.
  testing::TempDir dir_;
  CertBundle cert_;
  std::unique_ptr<config::Store> store_;
  nullIngestor ingestor_;
  std::unique_ptr<Server> server_;
  std::vector<std::shared_ptr<PullTicket>> tickets_;
};

TEST_F(PullConfirmTest, ConfirmOnceFromTheTicketsAddress) {
  for (std::string addr : {"127.0.0.1:18443", "[::ffff:127.0.0.1]:18443"}) {
    SCOPED_TRACE(addr);
    auto t = Ticket(addr);
    // Confirms with no pending call before it, which is allowed; the same call again is refused
    // because the ticket is done.
    auto ok = Confirm(t->ID);
    EXPECT_EQ(ok.status, 204);
    EXPECT_NE(ok.head.find("Cache-Control: no-store"), std::string::npos) << ok.head;
    EXPECT_TRUE(t->done());
    auto again = Confirm(t->ID);
    EXPECT_EQ(again.status, 403);
    EXPECT_NE(again.head.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(again.body, "");
  }
}

TEST_F(PullConfirmTest, PendingOnceThenConfirm) {
  auto t = Ticket();
  EXPECT_EQ(Pending(t->ID).status, 204);
  EXPECT_TRUE(t->pending());
  EXPECT_FALSE(t->done());
  // The second pending call is refused but must not finish the ticket, as the accepted confirm
  // after it shows.
  EXPECT_EQ(Pending(t->ID).status, 403);
  EXPECT_EQ(Confirm(t->ID).status, 204);
  EXPECT_FALSE(t->pending());
  EXPECT_EQ(Pending(t->ID).status, 403);
  EXPECT_EQ(Confirm(t->ID).status, 403);
}

TEST_F(PullConfirmTest, RefusalsLeaveTheTicketOpen) {
  auto t = Ticket();
  const std::string confirm = "/api/v1/lan/clipboard/confirm";
  struct Case {
    std::string name;
    std::string args;
    std::string path;
    bool head = true;
  };
  // Each case spoils one thing in an otherwise valid confirm call. All of them fail before
  // accept() runs, so neither flag may change. The GET and body cases pass head as false because
  // they set the method themselves.
  for (const auto& c : std::vector<Case>{
           {"another source", Headers(t->ID, "phone-2"), confirm},
           {"bad token", Headers(t->ID, "phone-1", "wrong"), confirm},
           {"GET", Headers(t->ID) + "-X GET", confirm, false},
           {"query string", Headers(t->ID), confirm + "?x=1"},
           {"doubled pull id", Headers(t->ID) + "-H 'X-Murvane-Pull-Id: " + t->ID + "'", confirm},
           {"doubled authorization", Headers(t->ID) + "-H 'Authorization: Bearer tok-123'",
            confirm},
           {"to another device", Headers(t->ID, "phone-1", "tok-123", "win-other"), confirm},
           {"no to-id",
            "-H 'Authorization: Bearer tok-123' -H 'X-Murvane-From-Id: phone-1' "
            "-H 'X-Murvane-Pull-Id: " +
                t->ID + "'",
            confirm},
           {"unknown ticket", Headers(std::string(32, 'a')), confirm},
           {"a body", Headers(t->ID) + "-X HEAD --data x", confirm, false},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.args, c.path, c.head);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(t->done());
    EXPECT_FALSE(t->pending());
  }
  // The same ticket served every refused case and can still be confirmed.
  EXPECT_EQ(Confirm(t->ID).status, 204);
}

TEST_F(PullConfirmTest, TicketsThatCanNeverBeConfirmed) {
  auto elsewhere = Ticket("127.0.0.2:18443");
  auto named = Ticket("localhost:18443");
  EXPECT_EQ(named->ip(), "");
  auto closed = Ticket();
  closed->Close();
  EXPECT_EQ(findPullTicket(closed->ID), nullptr);
  for (const auto& t : {elsewhere, named, closed}) {
    EXPECT_EQ(Confirm(t->ID).status, 403);
  }
  // A call from the wrong address cannot use up someone else's ticket.
  EXPECT_FALSE(elsewhere->done());

  // Once the configured token is cleared, even a fresh ticket is refused, although the caller
  // still sends the old token.
  store_->Update([](config::Config& c) { c.Token.clear(); }).value();
  auto t = Ticket();
  EXPECT_EQ(Confirm(t->ID).status, 403);
}

TEST_F(PullConfirmTest, FailedCheckFinishesTheTicket) {
  // The check runs on a server thread while this one waits for curl, hence the atomics.
  std::atomic<bool> wanted{false};
  std::atomic<int> checks{0};
  std::string token;
  auto t = Ticket("127.0.0.1:1", [&](const config::Config& c) -> Status {
    checks.fetch_add(1);
    token = c.Token;
    if (!wanted.load()) {
      return Fail("配对、设备或通道已更改，请重新拉取");
    }
    return Ok();
  });
  EXPECT_EQ(Pending(t->ID).status, 403);
  EXPECT_TRUE(t->done());
  EXPECT_EQ(token, "tok-123");  // the configuration of the call's authentication
  // The check would pass now, but accept() sees done_ before it gets that far, so the count stays
  // at 1.
  wanted = true;
  EXPECT_EQ(Confirm(t->ID).status, 403);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(PullConfirmTest, CancelWaitingOnlyWhileWaiting) {
  auto t = Ticket();
  int asked = 0;
  std::vector<std::string> reported;
  auto waiting = [&]() -> Status {
    ++asked;
    // Passes twice and fails on the third ask.
    return asked >= 3 ? Fail("源设备长时间未响应") : Ok();
  };
  auto onError = [&](const Error& e) { reported.push_back(e.message()); };

  t->CancelWaiting(waiting, onError);  // open: left alone
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(Pending(t->ID).status, 204);
  // Ticks one and two pass, tick three fails and finishes the ticket, and ticks four and five
  // return before asking. That makes three asks and one report.
  for (int tick = 0; tick < 5; ++tick) {  // the puller's 100 ms watcher
    t->CancelWaiting(waiting, onError);
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(reported, std::vector<std::string>{"源设备长时间未响应"});
  EXPECT_TRUE(t->done());
  EXPECT_EQ(Confirm(t->ID).status, 403);
}

TEST(PullTicketRules, AddressWithoutPort) {
  struct Case {
    std::string in, want;
  };
  // The first four rows show the canonical form: the mapped address becomes IPv4 and "fe80:0:0::1"
  // is shortened to "fe80::1". The others are refused for a host name, missing or misplaced
  // brackets, or a port that is missing, not a number or above 65535.
  for (const auto& c : std::vector<Case>{
           {"192.168.1.20:18443", "192.168.1.20"},
           {"[::ffff:10.0.0.2]:1", "10.0.0.2"},
           {"[::1]:5", "::1"},
           {"[fe80:0:0::1]:5", "fe80::1"},
           {"localhost:80", ""},
           {"::1:80", ""},
           {"[10.0.0.1]:80", ""},
           {"10.0.0.1", ""},
           {"10.0.0.1:", ""},
           {"10.0.0.1:http", ""},
           {"10.0.0.1:65536", ""},
           {"[::1]", ""},
           {"", ""},
       }) {
    EXPECT_EQ(addressWithoutPort(c.in), c.want) << c.in;
  }
}

TEST(PullTicketRules, IdsAreFreshAndRegistered) {
  // A null check is fine here because no call is ever made against these tickets.
  auto a = NewPullTicket("p", "w", "127.0.0.1:1", nullptr);
  auto b = NewPullTicket("p", "w", "127.0.0.1:1", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->ID, (*b)->ID);
  for (const auto& t : {*a, *b}) {
    // Each of the 16 random bytes becomes two hex digits.
    EXPECT_EQ(t->ID.size(), 32u);
    EXPECT_EQ(t->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(findPullTicket(t->ID), t);
    t->Close();
    EXPECT_EQ(findPullTicket(t->ID), nullptr);
  }
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  auto failed = NewPullTicket("p", "w", "127.0.0.1:1", nullptr);
  // The replaced random source applies beyond this call, so it is restored before the expectation
  // and later tests get real randomness.
  SetRandomSourceForTesting(nullptr);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace murvane::lan
