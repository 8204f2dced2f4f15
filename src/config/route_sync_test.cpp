/*
 * Runs the route sync against a real HTTP server on loopback and a real store in a temporary
 * folder, with a fake clock in place of time. A test gives the relay an answer, builds a Device
 * whose configuration points at it, calls the sync and then compares the recorded requests, the
 * returned message, the routes in memory and the saved file. The relay's handler runs while the
 * client is still waiting, and several tests use that window to move the clock, cancel or edit a
 * route. Deadlines therefore pass without real waiting.
 */
#include "config/route_sync.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_json.h"
#include "config/test_util.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signals.h"
#include "net/diagnostics.h"

namespace murvane::config {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::ReadText;
using ::testing::StartsWith;
using testing::TempDir;

// Answers that carry policy times are written around this value: 1700000000500 in a body is kNow +
// 500 in the expected route.
constexpr int64_t kNow = 1'700'000'000'000;
// One test expects this text in the Authorization header, another expects it to be absent from the
// log.
constexpr char kToken[] = "pairing-token-pairing-token-0123";

// Route with designated fields, for tables of expected routes.
struct Fields {
  // Designated initializers must follow the order of declaration, so moving a field here breaks
  // the tables below.
  int64_t Revision = 0;
  int64_t Mask = 0;
  int64_t Edit = 0;
  std::string Waiting{};
  std::string Address{};
  int64_t A = 0;
  int64_t B = 0;
  int64_t At = 0;
  std::string Source{};

  // The implicit conversion lets a Fields value stand wherever a Route is expected, including
  // inside the initializer of a route map.
  operator Route() const {  // NOLINT(google-explicit-constructor)
    Route r;
    r.Revision = Revision;
    r.Mask = Mask;
    r.Edit = Edit;
    r.Waiting = Waiting;
    r.Address = Address;
    r.A = A;
    r.B = B;
    r.At = At;
    r.Source = Source;
    return r;
  }
};

// A stand-in relay server on 127.0.0.1: records every request and answers
// through a handler, which runs on the connection's thread while the client
// waits, so it can also hold the request or change the store before it
// answers. One request per connection.
class StandInRelay {
 public:
  // The parts of a request the tests compare, copied out so that they outlive the connection.
  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body{};
    // Close the connection without answering.
    bool drop = false;
    // Sent as the Location header unless empty.
    std::string location{};
  };
  using Handler = std::function<Answer(const Seen&)>;

  // Port 0 lets the system pick a free port, read back for Url(). The thread starts in the
  // constructor's body, when the members declared after it, such as the mutex, already exist.
  StandInRelay() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~StandInRelay() {
    // Handlers still held in WaitRelease must be let go first, or joining their connection threads
    // below would never end. stopping_ is set before the wake-up connection so that the accept
    // loop sees it and returns instead of serving that connection.
    release_.Fire();
    stopping_ = true;
    // Wake the blocked accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    // The accept thread is joined before connections_ is walked: until it has ended it may still
    // append to the vector.
    accept_thread_.join();
    for (auto& t : connections_) {
      t.join();
    }
  }

  // Takes effect for requests read from now on; one already being served keeps the handler it
  // copied.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // A handler that answers 200 with body.
  void AnswerWith(std::string body) {
    SetHandler([body = std::move(body)](const Seen&) { return Answer{200, body}; });
  }

  [[nodiscard]] std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Returns a copy, so the caller can go through it while further requests arrive.
  [[nodiscard]] std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks (real time, as a guard only) until n requests have arrived.
  bool WaitForRequests(size_t n) {
    // The predicate also covers requests that came before the call. The result is false after 10
    // seconds without enough of them, so callers assert on it.
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  // For handlers that hold their request until the test lets go.
  void WaitRelease() { release_.Wait(); }
  // Tests call this after they have moved the clock or cancelled, which fixes the order of the two
  // events.
  void Release() { release_.Fire(); }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stopping_ || ec) {
        return;
      }
      // The socket moves into its own thread, so a handler that holds one request does not keep
      // the loop from accepting the next.
      connections_.emplace_back([this, s = std::move(sock)]() mutable { Serve(s); });
    }
  }

  void Serve(tcp::socket& sock) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(8 << 20);
    http::read(sock, buffer, parser, ec);
    if (ec) {
      return;
    }
    const auto& req = parser.get();
    Seen seen{std::string(req.method_string()), std::string(req.target()),
              std::string(req[http::field::authorization]),
              std::string(req[http::field::content_type]), req.body()};
    // The request is recorded and the handler copied under one lock, but the handler runs without
    // it. A handler that waits would otherwise block requests() and WaitForRequests().
    Handler handler;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      handler = handler_;
    }
    // Waiters are told before the handler runs, so WaitForRequests can return while the request is
    // still unanswered. The deadline test depends on this.
    arrived_.notify_all();
    // Without a handler the answer is 404.
    Answer answer = handler ? handler(seen) : Answer{404, ""};
    if (answer.drop) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::content_type, "application/json");
    if (!answer.location.empty()) {
      res.set(http::field::location, answer.location);
    }
    res.keep_alive(false);
    res.body() = answer.body;
    res.prepare_payload();
    // A client that has given up makes this write fail. The error lands in ec and is ignored,
    // since the test judges the client's side.
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  Latch release_;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
uint16_t UnusedPort() {
  // The system picks a free port, and the acceptor closes on return, which leaves the port without
  // a listener.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The device "m1" with its store in a folder of its own. "a1" sorts before
// it, "z9" after.
class Device {
 public:
  // The edit runs before the file is saved, so the store opens with its result as if it had been
  // there from the start.
  Device(const std::string& server_url, const std::function<void(Config&)>& edit = {}) {
    Config c;
    c.DeviceID = "m1";
    c.DeviceName = "m1";
    c.Token = kToken;
    c.ServerURL = server_url;
    if (edit) {
      edit(c);
    }
    EXPECT_TRUE(SaveToPath(path(), c).has_value());
    auto opened = OpenStore(path(), {});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    store_ = std::move(opened->store);
    // Registered after the store is opened, so saving the initial configuration does not count as
    // a change.
    store_->OnChange([this](Config) { ++changes_; });
  }

  Store& store() { return *store_; }
  fs::path path() const { return dir_.path() / "config.json"; }
  int changes() const { return changes_; }
  // The routes in memory; compare saved_routes, which decodes the file again.
  std::map<std::string, Route> routes() const { return store_->Get().Routes; }
  // What a restart would load.
  std::map<std::string, Route> saved_routes() const {
    auto decoded = unmarshalConfigWithDefaults(ReadText(path()));
    EXPECT_TRUE(decoded.has_value());
    return decoded ? decoded->config.Routes : std::map<std::string, Route>{};
  }

 private:
  // Declared before the store, so it is destroyed after it: the folder outlasts the store that
  // uses it.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  // Atomic because some tests run the sync on another thread.
  std::atomic<int> changes_{0};
};

// The sync takes its deadline from the context's clock, so advancing that clock is what makes time
// run out.
Context At(Clock& clock) { return WithClock(Context::Background(), clock); }

// Turns success into "ok", so that one comparison covers both outcomes and a failure prints its
// text.
std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }

TEST(RouteSync, RequestCarriesTheSortedBodyAndTheToken) {
  StandInRelay relay;
  // The 500 ends the sync before anything is reconciled; only the request matters here.
  relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{500, ""}; });
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url());
  Config cfg = d.store().Network();
  // Trailing slashes of the address are not part of the path.
  cfg.ServerURL = relay.Url() + "//";
  // Never confirmed by the server: announces its whole mask as an edit.
  cfg.Routes["a1"] = Fields{.Mask = 3, .B = 2, .At = 1234, .Source = "a1"};
  // A route from before policies reads as a first edit by self.
  cfg.Routes["z9"] = Fields{.Revision = 5, .Mask = 7, .Address = "10.0.0.9:18443"};
  // A pending edit goes out as it is, and its policy carries the edit.
  cfg.Routes["p5"] = Fields{.Revision = 2, .Mask = 1, .Edit = 6, .B = 3, .At = 5, .Source = "p5"};
  // No policy to offer, and a counter out of range: changes only.
  cfg.Routes["q7"] = Fields{.Revision = 1};
  // c3 has a source and revision 0, so its mask 2 goes out as an edit, but a counter equal to
  // kMaxPolicyCounter makes its policy invalid and leaves it out of "policies".
  cfg.Routes["c3"] = Fields{.Mask = 2, .A = kMaxPolicyCounter, .Source = "m1"};
  // Not acceptable peers: left out entirely.
  cfg.Routes["m1"] = Fields{.Mask = 7};
  // m1 is the device itself, and the other id has a leading space.
  cfg.Routes[" sp"] = Fields{.Mask = 7};

  // Calls syncRoutes directly because these routes exist only in cfg, not in the store.
  const Status st = syncRoutes(d.store(), At(clock), cfg);
  EXPECT_EQ(Message(st), "通道同步失败，服务器返回 HTTP 500");

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/routes");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared byte for byte, so key order counts as well. a1 has revision 0 and a source, so its
  // mask 3 is sent as the edit. p5 sends its pending edit 6 both as "edit" and as the policy's
  // mask, although its stored mask is 1. z9 has no source, so its policy reads as a first edit by
  // m1: "a" is 1 because m1 sorts before z9. Its address is not sent.
  EXPECT_EQ(seen[0].body,
            R"({"changes":{"a1":{"edit":3,"rev":0},"c3":{"edit":2,"rev":0},)"
            R"("p5":{"edit":6,"rev":2},"q7":{"edit":0,"rev":1},"z9":{"edit":0,"rev":5}},)"
            R"("device":"m1","policies":{)"
            R"("a1":{"a":0,"at":1234,"b":2,"mask":3,"source":"a1"},)"
            R"("p5":{"a":0,"at":5,"b":3,"mask":6,"source":"p5"},)"
            R"("z9":{"a":1,"at":0,"b":0,"mask":7,"source":"m1"}},"version":2})");
}

// The body sorts the keys of a policy; config.json and the answer of the
// peer route endpoint keep the record's own order.
TEST(RouteSync, PolicyKeyOrdersDifferByFormat) {
  // The initializer follows the record's order: mask, a, b, at, source.
  const Policy p{3, 1, 2, 1234, "m1"};
  EXPECT_EQ(WriteJson(ToJson(p)), R"({"mask":3,"a":1,"b":2,"at":1234,"source":"m1"})");
  Route r;
  r.apply(p);
  EXPECT_EQ(WriteJson(ToJson(r)), R"({"rev":0,"mask":3,"a":1,"b":2,"at":1234,"source":"m1"})");

  StandInRelay relay;
  relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{500, ""}; });
  // The same route is written to config.json by the Device and sent by the sync, so both formats
  // are checked from one value.
  Device d(relay.Url(), [&](Config& c) { c.Routes["z9"] = r; });
  EXPECT_THAT(ReadText(d.path()),
              HasSubstr("\"mask\": 3,\n      \"a\": 1,\n      \"b\": 2,\n      \"at\": 1234,\n"
                        "      \"source\": \"m1\"\n"));
  FakeClock clock(FromUnixMillis(kNow));
  (void)SyncRoutes(d.store(), At(clock));
  ASSERT_TRUE(relay.WaitForRequests(1));
  EXPECT_THAT(relay.requests()[0].body,
              HasSubstr(R"("z9":{"a":1,"at":1234,"b":2,"mask":3,"source":"m1"})"));
}

TEST(RouteSync, NothingToSyncSendsNothing) {
  StandInRelay relay;
  relay.AnswerWith(R"({"routes":{},"policies":{},"version":2})");
  FakeClock clock(FromUnixMillis(kNow));
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
  };
  // syncRoutes itself returns early only for an empty address or token. The disconnected and the
  // invalid address therefore depend on the view that Network() gives, not on a check in the sync.
  const Case cases[] = {
      {"no server address", [](Config& c) { c.ServerURL.clear(); }},
      {"disconnected", [](Config& c) { c.Disconnect = true; }},
      {"invalid server address", [](Config& c) { c.ServerURL = "ftp://127.0.0.1"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Device d(relay.Url(), tc.edit);
    EXPECT_TRUE(SyncRoutes(d.store(), At(clock)).has_value());
  }
  {
    SCOPED_TRACE("no token");
    Device d(relay.Url());
    // The token is cleared in the configuration passed in, while the store keeps its own.
    Config cfg = d.store().Network();
    cfg.Token.clear();
    EXPECT_TRUE(syncRoutes(d.store(), At(clock), cfg).has_value());
  }
  {
    SCOPED_TRACE("context already ended");
    Device d(relay.Url());
    // An ended context is looked at before everything else, so it gives an error here although the
    // other cases succeed without a request.
    auto [ctx, cancel] = WithCancel(At(clock));
    cancel();
    EXPECT_EQ(Message(SyncRoutes(d.store(), ctx)), "context canceled");
  }
  // One relay serves all the cases, so a single check at the end covers them.
  EXPECT_TRUE(relay.requests().empty());
}

TEST(RouteSync, SyncRoutesForNeedsTheSameGroupAndServer) {
  StandInRelay relay;
  relay.AnswerWith(
      R"({"routes":{"z9":{"rev":1,"mask":3,"waiting":""}},"policies":{},"version":2})");
  FakeClock clock(FromUnixMillis(kNow));
  StandInRelay other;
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool syncs;
  };
  const Case cases[] = {
      {"same snapshot", [](Config&) {}, true},
      {"other token", [](Config& c) { c.Token = "another-token"; }, false},
      {"other device", [](Config& c) { c.DeviceID = "m2"; }, false},
      {"other generation", [](Config& c) { c.GroupGeneration += 1; }, false},
      {"other server", [&](Config& c) { c.ServerURL = other.Url(); }, false},
      {"snapshot disconnected", [](Config& c) { c.Disconnect = true; }, false},
  };
  // The relay is shared and its list only grows, so the expected number is carried from case to
  // case.
  size_t expected_requests = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Device d(relay.Url());
    // Only the snapshot is edited. The store keeps its configuration, so each case is a snapshot
    // that no longer matches, except the first.
    Config snapshot = d.store().Get();
    tc.edit(snapshot);
    EXPECT_TRUE(SyncRoutesFor(d.store(), At(clock), snapshot).has_value());
    expected_requests += tc.syncs ? 1 : 0;
    EXPECT_EQ(relay.requests().size(), expected_requests);
    // Each case has a new Device without routes, so z9 can only come from the answer.
    EXPECT_EQ(d.routes().contains("z9"), tc.syncs);
  }
  // Neither the store's server nor the snapshot's is contacted when the two differ.
  EXPECT_TRUE(other.requests().empty());
}

TEST(RouteSync, BadAnswersChangeNothing) {
  // One valid entry next to each broken one: a single bad entry rejects the
  // whole answer.
  const std::string good = R"("a1":{"rev":2,"mask":3,"waiting":""})";
  // The limit itself is already refused, so a valid counter is below kMaxPolicyCounter.
  const std::string big_counter = std::to_string(kMaxPolicyCounter);
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Decoder failures append their own text after ": ", so those cases compare only the
    // beginning.
    std::string message;  // exact, or the prefix when prefix is set
    bool prefix = false;
  };
  // Which message appears shows which step refused the answer. The status is checked before the
  // body, so a 404 with an empty body is not a decoding error. A negative revision gives the
  // policy message when the peer also has a policy, because policies are merged first, and the
  // route message otherwise. A null policy decodes to mask 0, which is invalid. Version 3 is held
  // to the same rules as version 2, so it needs policies too.
  const Case cases[] = {
      {"server error", 500, "{}", "通道同步失败，服务器返回 HTTP 500"},
      {"not found", 404, "", "通道同步失败，服务器返回 HTTP 404"},
      {"not json", 200, "{routes", "通道同步响应解析失败: ", true},
      {"empty body", 200, "", "通道同步响应解析失败: ", true},
      {"array", 200, "[]", "通道同步响应解析失败: ", true},
      {"version as text", 200, R"({"version":"2","routes":{},"policies":{}})",
       "通道同步响应解析失败: ", true},
      {"fractional mask", 200, R"({"version":1,"routes":{"a1":{"rev":1,"mask":1.5}}})",
       "通道同步响应解析失败: ", true},
      {"routes absent", 200, R"({"version":1})", "通道同步响应缺少策略数据，请检查服务端版本"},
      {"routes null", 200, R"({"version":2,"routes":null,"policies":{}})",
       "通道同步响应缺少策略数据，请检查服务端版本"},
      {"policies absent", 200, "{\"version\":2,\"routes\":{" + good + "}}",
       "通道同步响应缺少策略数据，请检查服务端版本"},
      {"policies null", 200, "{\"version\":3,\"policies\":null,\"routes\":{" + good + "}}",
       "通道同步响应缺少策略数据，请检查服务端版本"},
      {"policy from a stranger", 200,
       "{\"version\":2,\"routes\":{" + good +
           "},\"policies\":{\"z9\":{\"mask\":3,\"a\":1,\"b\":1,\"at\":5,\"source\":\"x7\"}}}",
       "通道同步响应中的策略无效"},
      {"policy counter too large", 200,
       "{\"version\":2,\"routes\":{" + good + "},\"policies\":{\"z9\":{\"mask\":3,\"a\":" +
           big_counter + ",\"b\":1,\"at\":5,\"source\":\"z9\"}}}",
       "通道同步响应中的策略无效"},
      {"policy without mask", 200,
       "{\"version\":2,\"routes\":{" + good + "},\"policies\":{\"z9\":null}}",
       "通道同步响应中的策略无效"},
      {"policy with negative rev", 200,
       "{\"version\":2,\"routes\":{" + good +
           ",\"z9\":{\"rev\":-1,\"mask\":3,\"waiting\":\"\"}},"
           "\"policies\":{\"z9\":{\"mask\":3,\"a\":1,\"b\":1,\"at\":5,\"source\":\"z9\"}}}",
       "通道同步响应中的策略无效"},
      {"mask 0", 200, "{\"version\":1,\"routes\":{" + good + R"(,"z9":{"rev":1,"mask":0}}})",
       "通道同步响应中的通道记录无效"},
      {"mask 8", 200,
       "{\"version\":2,\"policies\":{},\"routes\":{" + good + R"(,"z9":{"rev":1,"mask":8}}})",
       "通道同步响应中的通道记录无效"},
      {"negative rev", 200, "{\"version\":1,\"routes\":{" + good + R"(,"z9":{"rev":-3,"mask":1}}})",
       "通道同步响应中的通道记录无效"},
      {"route for self", 200,
       "{\"version\":1,\"routes\":{" + good + R"(,"m1":{"rev":1,"mask":1}}})",
       "通道同步响应中的通道记录无效"},
      {"route for a padded id", 200,
       "{\"version\":1,\"routes\":{" + good + R"(,"z9 ":{"rev":1,"mask":1}}})",
       "通道同步响应中的通道记录无效"},
      // Over the bound is refused even when it would parse.
      {"answer over 1 MiB", 200,
       "{\"version\":1,\"routes\":{" + good + "},\"pad\":\"" + std::string(1 << 20, 'x') + "\"}",
       "通道同步响应解析失败: ", true},
  };
  FakeClock clock(FromUnixMillis(kNow));
  StandInRelay relay;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Capturing tc by reference works because the sync ends within the iteration and the next one
    // installs a new handler.
    relay.SetHandler([&](const StandInRelay::Seen&) {
      return StandInRelay::Answer{tc.status, tc.body};
    });
    // The local route for z9 makes sure that there is something a partly applied answer could
    // damage.
    Device d(relay.Url(), [](Config& c) {
      c.Routes["z9"] = Fields{.Revision = 1, .Mask = 7, .A = 1, .At = 10, .Source = "m1"};
    });
    const std::string before = ReadText(d.path());
    const Status st = SyncRoutes(d.store(), At(clock));
    ASSERT_FALSE(st.has_value());
    if (tc.prefix) {
      EXPECT_THAT(st.error().message(), StartsWith(tc.message));
    } else {
      EXPECT_EQ(st.error().message(), tc.message);
    }
    // The store is judged three ways: the bytes on disk, the change callback and the routes in
    // memory.
    EXPECT_EQ(ReadText(d.path()), before);
    EXPECT_EQ(d.changes(), 0);
    // a1 sorts before z9, so where a route record for z9 is refused, a1 was already merged into
    // the working copy. It must vanish with that copy.
    EXPECT_FALSE(d.routes().contains("a1"));
  }
}

TEST(RouteSync, AnswerOfExactlyOneMiBIsRead) {
  std::string body = R"({"version":1,"routes":{"a1":{"rev":2,"mask":3,"waiting":""}},"pad":")";
  // The 2 stands for the closing quote and brace added at the end, so the body reaches the limit
  // exactly. The case of one above it, with 1 MiB of padding alone, is in the test before.
  body += std::string(kRouteSyncMaxAnswerBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kRouteSyncMaxAnswerBytes);
  StandInRelay relay;
  relay.AnswerWith(body);
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url());
  EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "ok");
  EXPECT_EQ(d.routes().at("a1").Mask, 3);
}

// A redirect is an answer like any other: not followed, so the token never
// reaches the other host.
TEST(RouteSync, RedirectIsNotFollowed) {
  StandInRelay elsewhere;
  elsewhere.AnswerWith(R"({"routes":{},"policies":{},"version":2})");
  StandInRelay relay;
  relay.SetHandler([&](const StandInRelay::Seen&) {
    // A 307 asks the client to repeat the same POST at the new address, so a client that followed
    // it would show up in elsewhere.
    return StandInRelay::Answer{.status = 307, .location = elsewhere.Url() + "/api/v1/routes"};
  });
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url());
  EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "通道同步失败，服务器返回 HTTP 307");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RouteSync, TransportFailures) {
  FakeClock clock(FromUnixMillis(kNow));
  {
    SCOPED_TRACE("nothing listening");
    Device d(fmt::format("http://127.0.0.1:{}", UnusedPort()));
    // Capture returns a context to sync with and an observation that the sync fills in; the plain
    // context would record nothing.
    auto [ctx, obs] = net::Capture(At(clock));
    const Status st = SyncRoutes(d.store(), ctx);
    EXPECT_EQ(Message(st), "无法连接通道同步服务，请检查网络和服务器地址");
    EXPECT_EQ(obs->Source(), "connect");
  }
  {
    SCOPED_TRACE("connection closed without an answer");
    StandInRelay relay;
    relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{.drop = true}; });
    Device d(relay.Url());
    EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))),
              "无法连接通道同步服务，请检查网络和服务器地址");
  }
  {
    SCOPED_TRACE("address the request cannot be built from");
    Device d("http://127.0.0.1");
    Config cfg = d.store().Network();
    // 99999 is above the highest port, 65535, so the URL does not parse. The store keeps a valid
    // address, and syncRoutes gets the changed copy directly.
    cfg.ServerURL = "http://127.0.0.1:99999";
    EXPECT_EQ(Message(syncRoutes(d.store(), At(clock), cfg)), "通道同步服务器地址无效");
  }
  {
    SCOPED_TRACE("status reaches the diagnostics");
    StandInRelay relay;
    relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{503, ""}; });
    Device d(relay.Url());
    auto [ctx, obs] = net::Capture(At(clock));
    EXPECT_EQ(Message(SyncRoutes(d.store(), ctx)), "通道同步失败，服务器返回 HTTP 503");
    // An answer with an error status is still a completed request, and the observation is made
    // before the status is judged, so it holds the status and not a connection failure.
    EXPECT_EQ(obs->Source(), "http_503");
  }
}

// The sync's own deadline is 4 s on the caller's clock; a caller's
// cancellation ends the request too.
TEST(RouteSync, DeadlineAndCancellation) {
  const std::string answer = R"({"version":1,"routes":{"a1":{"rev":2,"mask":3,"waiting":""}}})";
  struct Case {
    const char* name;
    Duration advance;
    bool cancel;
    std::string want;
  };
  // The limit is 4 s: 3999 ms still counts as in time, while exactly 4000 ms is too late.
  const Case cases[] = {
      {"just inside the deadline", std::chrono::milliseconds(3999), false, "ok"},
      {"deadline", std::chrono::seconds(4), false, "context deadline exceeded"},
      {"cancelled", Duration{0}, true, "context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock(FromUnixMillis(kNow));
    StandInRelay relay;
    // Holds the answer until Release, so the clock moves while the request is under way.
    relay.SetHandler([&](const StandInRelay::Seen&) {
      relay.WaitRelease();
      return StandInRelay::Answer{200, answer};
    });
    Device d(relay.Url());
    auto [ctx, cancel] = WithCancel(At(clock));
    auto running =
        std::async(std::launch::async, [&, c = ctx] { return SyncRoutes(d.store(), c); });
    // The deadline is set before the request is sent. Once the request has arrived, the 4 s are
    // running from kNow; advancing the clock earlier could shift the deadline along with it.
    ASSERT_TRUE(relay.WaitForRequests(1));
    clock.Advance(tc.advance);
    if (tc.cancel) {
      cancel();
    }
    // Released only after the clock or the cancellation, so the context has already ended when the
    // answer is sent in the two failing cases.
    relay.Release();
    const Status st = running.get();
    EXPECT_EQ(Message(st), tc.want);
    EXPECT_EQ(d.routes().contains("a1"), tc.want == "ok");
    if (tc.want == "context deadline exceeded") {
      // Callers can recognise the deadline by the error's identity, not just by its text.
      EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
    }
    cancel();
  }
}

// A deadline that runs out before the update writes nothing; one that runs
// out while the update saves is still reported, though the routes were
// stored.
TEST(RouteSync, DeadlineAroundTheUpdate) {
  {
    SCOPED_TRACE("deadline before the update");
    StandInRelay relay;
    relay.AnswerWith(R"({"version":1,"routes":{"a1":{"rev":2,"mask":3,"waiting":""}}})");
    FakeClock clock(FromUnixMillis(kNow));
    Device d(relay.Url());
    const std::string before = ReadText(d.path());
    // Holding the group lock shared keeps the sync's update waiting.
    std::shared_lock held(d.store().GroupLock);
    // The sync can fetch and reconcile its answer while the lock is held; it gets stuck only where
    // it wants to write.
    auto running = std::async(std::launch::async, [&] { return SyncRoutes(d.store(), At(clock)); });
    // A writer waits once a fresh reader is turned away.
    std::async(std::launch::async, [&] {
      // The probe runs on a thread of its own because a thread that holds a standard shared mutex
      // must not try to lock it again. Each success is undone at once, so the probe does not hold
      // up the writer.
      while (d.store().GroupLock.try_lock_shared()) {
        d.store().GroupLock.unlock_shared();
        std::this_thread::yield();
      }
    }).wait();
    // The answer has been processed and the update is waiting, so the time runs out between the
    // two. When the lock is free, the update finds the context ended and declines to write.
    clock.Advance(kRouteSyncTimeout);
    held.unlock();
    EXPECT_EQ(Message(running.get()), "context deadline exceeded");
    EXPECT_EQ(ReadText(d.path()), before);
    EXPECT_EQ(d.changes(), 0);
  }
  SCOPED_TRACE("deadline during the update");
  StandInRelay relay;
  relay.AnswerWith(R"({"version":1,"routes":{"a1":{"rev":2,"mask":3,"waiting":""}}})");
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url());
  // The change callback moves the clock after the update has passed its own check of the context.
  // The check that follows the save then reports the deadline, while the route stays stored.
  d.store().OnChange([&](Config) { clock.Advance(kRouteSyncTimeout); });
  EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "context deadline exceeded");
  EXPECT_EQ(d.saved_routes().at("a1").Mask, 3);
}

// Each case starts from local routes, applies one server answer and compares the complete map, so
// unexpected entries fail as well as wrong ones.
TEST(RouteSync, ReconcilesTheServersRecords) {
  using Routes = std::map<std::string, Route>;
  // A route agreed earlier with z9 under the server's revision 4.
  const Route agreed =
      Fields{.Revision = 4, .Mask = 7, .A = 2, .B = 1, .At = kNow - 60000, .Source = "m1"};
  struct Case {
    const char* name;
    Routes local;
    // The version picks the path: 1 or none uses the route records alone, 2 merges policies first
    // and uses the records for peers without one.
    std::string answer;
    Routes want;
  };
  // In a route's counters, A belongs to the id that sorts first and B to the other. For the first
  // case, z9 with mask 7 and no source reads as one edit by m1, so A is 1; the server's mask 3
  // counts as the peer's edit and raises B from 0 to 1, stamped kNow. With a1 as the peer the
  // roles swap and A is raised. For the pending edit 5 against the server's 3, the edit stays and
  // is announced again.
  const Case cases[] = {
      {"server mask taken as the peer's edit",
       {{"z9", Fields{.Revision = 4, .Mask = 7, .Address = "10.0.0.9:18443"}}},
       R"({"version":1,"routes":{"z9":{"rev":4,"mask":3,"waiting":""}}})",
       {{"z9", Fields{.Revision = 4,
                      .Mask = 3,
                      .Address = "10.0.0.9:18443",
                      .A = 1,
                      .B = 1,
                      .At = kNow,
                      .Source = "z9"}}}},
      {"peer's edit bumps A when the peer sorts first",
       {{"a1", Fields{.Revision = 4, .Mask = 7}}},
       R"({"version":1,"routes":{"a1":{"rev":4,"mask":3,"waiting":""}}})",
       {{"a1", Fields{.Revision = 4, .Mask = 3, .A = 1, .B = 1, .At = kNow, .Source = "a1"}}}},
      {"pending local edit is kept",
       {{"z9", Fields{.Revision = 4, .Mask = 7, .Edit = 5}}},
       R"({"version":1,"routes":{"z9":{"rev":4,"mask":3,"waiting":""}}})",
       {{"z9", Fields{.Revision = 4, .Mask = 7, .Edit = 5}}}},
      {"pending edit confirmed by the server",
       {{"z9", Fields{.Revision = 4, .Mask = 7, .Edit = 3, .A = 3, .At = 9, .Source = "m1"}}},
       R"({"version":1,"routes":{"z9":{"rev":5,"mask":3,"waiting":"z9"}}})",
       {{"z9",
         Fields{.Revision = 5, .Mask = 3, .Waiting = "z9", .A = 3, .At = 9, .Source = "m1"}}}},
      {"local revision newer",
       {{"z9", Fields{.Revision = 6, .Mask = 3, .A = 2, .At = 9, .Source = "m1"}}},
       R"({"version":1,"routes":{"z9":{"rev":4,"mask":7,"waiting":""}}})",
       {{"z9", Fields{.Revision = 4, .Mask = 3, .Edit = 3, .A = 2, .At = 9, .Source = "m1"}}}},
      {"same revision, local policy differs",
       {{"z9", Fields{.Revision = 4, .Mask = 3, .A = 2, .At = 9, .Source = "m1"}}},
       R"({"version":1,"routes":{"z9":{"rev":4,"mask":7,"waiting":"m1"}}})",
       {{"z9", Fields{.Revision = 4, .Mask = 3, .Edit = 3, .A = 2, .At = 9, .Source = "m1"}}}},
      {"waiting for someone else clears Waiting",
       {{"z9", Fields{.Revision = 4, .Mask = 3, .Waiting = "z9", .A = 1, .At = 9, .Source = "m1"}}},
       R"({"version":1,"routes":{"z9":{"rev":4,"mask":3,"waiting":"m1"}}})",
       {{"z9", Fields{.Revision = 4, .Mask = 3, .A = 1, .At = 9, .Source = "m1"}}}},
      {"route known only to the server",
       {},
       R"({"version":1,"routes":{"n4":{"rev":1,"mask":5,"waiting":"n4"}}})",
       {{"n4",
         Fields{.Revision = 1, .Mask = 5, .Waiting = "n4", .B = 1, .At = kNow, .Source = "n4"}}}},
      {"older server forgot a route",
       {{"z9", Fields{.Revision = 3, .Mask = 6, .A = 1, .At = 9, .Source = "m1"}},
        {"q7", Fields{.Mask = 2}}},
       R"({"routes":{}})",
       {{"z9", Fields{.Mask = 6, .Edit = 6, .A = 1, .At = 9, .Source = "m1"}},
        {"q7", Fields{.Mask = 2}}}},
      {"newer server policy applied, still waiting for the peer",
       {{"z9", agreed}},
       R"({"version":2,"routes":{"z9":{"rev":7,"mask":1,"waiting":"z9"}},)"
       R"("policies":{"z9":{"mask":3,"a":2,"b":2,"at":1700000000500,"source":"z9"}}})",
       {{"z9", Fields{.Revision = 7,
                      .Mask = 3,
                      .Waiting = "z9",
                      .A = 2,
                      .B = 2,
                      .At = kNow + 500,
                      .Source = "z9"}}}},
      {"older server policy keeps the route",
       {{"z9", agreed}},
       R"({"version":2,"routes":{"z9":{"rev":5,"mask":1,"waiting":"z9"}},)"
       R"("policies":{"z9":{"mask":1,"a":1,"b":1,"at":5,"source":"z9"}}})",
       {{"z9",
         Fields{.Revision = 5, .Mask = 7, .A = 2, .B = 1, .At = kNow - 60000, .Source = "m1"}}}},
      {"route without a policy under protocol 2, others not forgotten",
       {{"z9", agreed}, {"q7", Fields{.Revision = 2, .Mask = 2}}},
       R"({"version":2,"routes":{"z9":{"rev":5,"mask":7,"waiting":""}},"policies":{}})",
       {{"z9",
         Fields{.Revision = 5, .Mask = 7, .A = 2, .B = 1, .At = kNow - 60000, .Source = "m1"}},
        {"q7", Fields{.Revision = 2, .Mask = 2}}}},
  };
  StandInRelay relay;
  // A local revision 6 against the server's 4 keeps mask 3 but drops to revision 4, with the mask
  // set as a new edit. In the policy cases, counters 2/2 replace the local 2/1, while 1/1 loses to
  // it. In the latter the two sides still differ, so Waiting stays empty although the server names
  // z9. The record's mask 1 is not used in either, since a policy came with it. A route missing
  // from the answer is reset only below version 2.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new clock for each case keeps the expected time at exactly kNow.
    FakeClock clock(FromUnixMillis(kNow));
    relay.AnswerWith(tc.answer);
    Device d(relay.Url(), [&](Config& c) { c.Routes = tc.local; });
    EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "ok");
    EXPECT_EQ(d.routes(), tc.want);
    // Comparing the decoded file too shows that a restart would load the same routes.
    EXPECT_EQ(d.saved_routes(), tc.want);
  }
}

// The user edits a route while the server holds the request: the edit
// survives the answer and goes out with the next sync; other routes take the
// answer.
TEST(RouteSync, RouteEditedDuringTheSyncIsKept) {
  StandInRelay relay;
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url(), [](Config& c) {
    c.Routes["z9"] = Fields{.Revision = 4, .Mask = 7, .A = 1, .At = 9, .Source = "m1"};
    c.Routes["a1"] = Fields{.Revision = 1, .Mask = 7, .B = 1, .At = 9, .Source = "m1"};
  });
  Route edited;
  // The handler edits the store while the sync waits for its answer, which is after the sync took
  // its snapshot and before it writes.
  relay.SetHandler([&](const StandInRelay::Seen&) {
    auto updated = d.store().Update([&](Config& c) { SetRoute(c, "z9", ChannelLAN, "", clock); });
    EXPECT_TRUE(updated.has_value());
    edited = updated->Routes.at("z9");
    return StandInRelay::Answer{200,
                                R"({"version":1,"routes":{"z9":{"rev":5,"mask":3,"waiting":""},)"
                                R"("a1":{"rev":2,"mask":2,"waiting":""}}})"};
  });
  // Skipping the edited route is not an error; the sync still reports success.
  EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "ok");
  // Stops the test if the handler did not run, since edited would then be an empty route and the
  // comparison below would mean nothing.
  ASSERT_EQ(edited.Edit, ChannelLAN);
  // The complete route must match the edit: not even the server's revision 5 may slip in, because
  // the sync skips a route that differs from its snapshot.
  EXPECT_EQ(d.routes().at("z9"), edited);
  // a1 was at revision 1 with mask 7 and nobody touched it, so the server's mask 2 and revision 2
  // are stored.
  EXPECT_EQ(d.routes().at("a1").Mask, 2);
  EXPECT_EQ(d.routes().at("a1").Revision, 2);

  relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{500, ""}; });
  (void)SyncRoutes(d.store(), At(clock));
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The edit goes out as 1, the value of ChannelLAN, with revision 4, the one the user's edit was
  // based on.
  EXPECT_THAT(seen[1].body, HasSubstr(R"("z9":{"edit":1,"rev":4})"));
}

TEST(RouteSync, UnchangedAnswerWritesNothing) {
  StandInRelay relay;
  // z9 comes with a policy and a1 without one, so both ways of reconciling must leave a route as
  // it was. 1699999990000 is kNow - 10000, the time of the local z9.
  relay.AnswerWith(R"({"version":2,"routes":{"z9":{"rev":4,"mask":3,"waiting":""},)"
                   R"("a1":{"rev":2,"mask":5,"waiting":""}},)"
                   R"("policies":{"z9":{"mask":3,"a":1,"b":2,"at":1699999990000,"source":"z9"}}})");
  FakeClock clock(FromUnixMillis(kNow));
  Device d(relay.Url(), [](Config& c) {
    c.Routes["z9"] =
        Fields{.Revision = 4, .Mask = 3, .A = 1, .B = 2, .At = kNow - 10000, .Source = "z9"};
    c.Routes["a1"] = Fields{.Revision = 2, .Mask = 5, .A = 1, .At = 7, .Source = "a1"};
  });
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // The file is dated a year back so that a rewrite shows in its time even when the bytes are the
  // same.
  fs::last_write_time(d.path(), old_time);
  const std::string before = ReadText(d.path());

  EXPECT_EQ(Message(SyncRoutes(d.store(), At(clock))), "ok");
  EXPECT_EQ(relay.requests().size(), 1u);
  // The reconciled map equals the snapshot, so the sync returns before it reaches the store's
  // update.
  EXPECT_EQ(fs::last_write_time(d.path()), old_time);
  EXPECT_EQ(ReadText(d.path()), before);
  EXPECT_EQ(d.changes(), 0);
}

TEST(RouteSync, PlainHttpWarnsOnceAndNeverLogsTheToken) {
  TempDir dir;
  const fs::path log = dir.path() / "murvane.log";
  ASSERT_TRUE(InitLogger(log));
  // The flag that limits the warning belongs to the whole process, and other tests here sync over
  // plain http. Without the reset the count would depend on which tests ran before.
  internal::ResetPlainHttpWarningForTesting();
  FakeClock clock(FromUnixMillis(kNow));
  {
    // An https address does not warn (nothing listens there).
    Device d(fmt::format("https://127.0.0.1:{}", UnusedPort()));
    (void)SyncRoutes(d.store(), At(clock));
  }
  StandInRelay relay;
  relay.SetHandler([](const StandInRelay::Seen&) { return StandInRelay::Answer{500, ""}; });
  Device d(relay.Url());
  for (int i = 0; i < 3; ++i) {
    (void)SyncRoutes(d.store(), At(clock));
  }
  // The log is closed before it is read back below.
  CloseLogger();
  EXPECT_EQ(relay.requests().size(), 3u);
  const std::string text = ReadText(log);
  // Searches the complete log, not only the warning that mentions the token.
  EXPECT_EQ(text.find(kToken), std::string::npos);
  size_t warnings = 0;
  // Each search starts one character after the last hit, so the loop ends when no further match is
  // found. Three syncs must leave one.
  for (size_t at = text.find("plain http"); at != std::string::npos;
       at = text.find("plain http", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

}  // namespace
}  // namespace murvane::config
