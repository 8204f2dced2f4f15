/*
 * Drives a running relay server through its HTTP API and through device sessions, covering group
 * settings, routes, task control, peer-to-peer offers and clipboard pulls. Each test calls Start
 * first and then sends requests to port_ with one of two tokens, which stand for separate groups.
 * Welcomed opens a device's session, and Next on it waits for a pushed message of the given type.
 * A request that the relay holds until a device answers runs in std::async, while the test thread
 * plays that device. Timeouts are reached by moving the fake clock, not by waiting.
 */
#include <future>

#include <gtest/gtest.h>

#include "relayd/test_util.h"

namespace murvane::relayd {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Device;
using testing::kTokenA;
using testing::kTokenB;

class ApiTest : public testing::RelayFixture {};

TEST_F(ApiTest, ServerConfigAppliesExactlyWhatItAnswers) {
  Start();
  auto get = Call(port_, "GET", "/api/v1/server/config", kTokenA);
  ASSERT_EQ(get.status, 200);
  auto j = get.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["max_offline_mb"], 50);
  EXPECT_EQ(j["min_offline_mb"], 50);
  EXPECT_EQ(j["max_offline_file_bytes"], 50 << 20);
  EXPECT_EQ(j["offline_ttl_seconds"], 86400);
  // Two groups share 2048 MiB.
  EXPECT_EQ(j["max_offline_total_bytes"], int64_t{1024} << 20);

  auto put = Call(port_, "PUT", "/api/v1/server/config", kTokenA,
                  R"({"offline_ttl_seconds":7200,"max_offline_mb":300})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["max_offline_mb"], 300);
  EXPECT_EQ(put.json()["offline_ttl_seconds"], 7200);

  // Each body has one thing wrong: 49 is under the reported minimum of 50, 5000 is too large, 3599
  // is refused beside an acceptable size of 100, then come a string, a fraction and a field that
  // cannot be set. None of it may be stored, not even the valid 100, so the GET further down must
  // still find 300 and 7200.
  for (const char* bad :
       {R"({"max_offline_mb":49})", R"({"max_offline_mb":5000})",
        R"({"max_offline_mb":100,"offline_ttl_seconds":3599})", R"({"max_offline_mb":"100"})",
        R"({"max_offline_mb":100.5})", R"({"max_offline_mb":100,"max_offline_total_mb":4096})"}) {
    auto r = Call(port_, "PUT", "/api/v1/server/config", kTokenA, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["code"], "INVALID_CONFIG") << bad;
  }
  EXPECT_EQ(Call(port_, "PUT", "/api/v1/server/config", kTokenA, "{nope").json()["code"],
            "INVALID_JSON");
  j = Call(port_, "GET", "/api/v1/server/config", kTokenA).json();
  EXPECT_EQ(j["max_offline_mb"], 300);
  EXPECT_EQ(j["offline_ttl_seconds"], 7200);
  // Settings are per group and survive a restart.
  EXPECT_EQ(Call(port_, "GET", "/api/v1/server/config", kTokenB).json()["max_offline_mb"], 50);
  Stop();
  Start();
  EXPECT_EQ(Call(port_, "GET", "/api/v1/server/config", kTokenA).json()["max_offline_mb"], 300);
}

TEST_F(ApiTest, RoutesAnswerTheDevicesRecordsAndRefuseBadBodies) {
  Start();
  // The phone edits its route to pc from revision 0 and sends a policy with the same mask, so its
  // reply lists the route under "pc".
  auto r = Call(port_, "POST", "/api/v1/routes", kTokenA,
                R"({"changes":{"pc":{"edit":5,"rev":0}},"device":"phone","policies":{"pc":)"
                R"({"mask":5,"a":0,"b":1,"at":1000,"source":"phone"}},"version":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["routes"]["pc"]["mask"], 5);
  EXPECT_EQ(j["routes"]["pc"]["waiting"], "pc");
  EXPECT_EQ(j["policies"]["pc"]["mask"], 5);

  // The padding alone is 300 << 10 = 307200 bytes. The JSON around it is well formed, so only its
  // size can get it refused.
  std::string big =
      R"({"device":"phone","changes":{},"pad":")" + std::string(300 << 10, 'x') + R"("})";
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {big, 413, "BODY_TOO_LARGE"},
      {"{not json", 400, "INVALID_JSON"},
      {R"({"device":"..","changes":{}})", 400, "INVALID_ROUTES"},
      {R"({"device":"phone","policies":{"pc":{"mask":"7"}}})", 400, "INVALID_ROUTES"},
  };
  for (const auto& c : cases) {
    auto bad = Call(port_, "POST", "/api/v1/routes", kTokenA, c.body);
    EXPECT_EQ(bad.status, c.status) << c.code;
    EXPECT_EQ(bad.json()["code"], c.code);
  }
  // Nothing of the refused bodies was kept; the other group has no routes.
  j = Call(port_, "POST", "/api/v1/routes", kTokenA, R"({"device":"pc","changes":{}})").json();
  // The same route as pc sees it, now listed under "phone". Revision 1 means that the phone's one
  // good edit counted and that the refused bodies, two of them also from the phone, moved nothing.
  EXPECT_EQ(j["routes"]["phone"]["mask"], 5);
  EXPECT_EQ(j["routes"]["phone"]["rev"], 1);
  j = Call(port_, "POST", "/api/v1/routes", kTokenB, R"({"device":"pc","changes":{}})").json();
  EXPECT_TRUE(j["routes"].empty());
}

TEST_F(ApiTest, ControlAnswersTheOtherSidesLastReport) {
  Start();
  // Reports one side's state for task-1, all of it in headers with an empty body. Only the sending
  // side names a group, so the receiver's report shows whether that value is passed across.
  auto report = [&](const std::string& token, const std::string& side, const std::string& state) {
    return Call(port_, "POST", "/api/v1/relay/control", token, "",
                {{"X-Murvane-Task", "task-1"},
                 {"X-Murvane-State", state},
                 {"X-Murvane-Side", side},
                 {"X-Murvane-Group", side == "send" ? "pause-all:3" : ""}});
  };
  auto a = report(kTokenA, "send", "paused");
  ASSERT_EQ(a.status, 200);
  // The receiver has not reported yet, so there is nothing to answer with.
  EXPECT_EQ(a.json()["state"], "");
  EXPECT_EQ(a.json()["group"], "");
  auto b = report(kTokenA, "receive", "running");
  EXPECT_EQ(b.json()["state"], "paused");
  EXPECT_EQ(b.json()["group"], "pause-all:3");
  // The answer is the receiver's "running", not the "paused" this side has just sent again.
  EXPECT_EQ(report(kTokenA, "send", "paused").json()["state"], "running");
  // Another group's task of the same id is its own.
  EXPECT_EQ(report(kTokenB, "receive", "running").json()["state"], "");
  EXPECT_EQ(report(kTokenA, "sideways", "running").status, 400);
  // The side and state are valid here; the task header is what is missing.
  EXPECT_EQ(Call(port_, "POST", "/api/v1/relay/control", kTokenA, "",
                 {{"X-Murvane-Side", "send"}, {"X-Murvane-State", "running"}})
                .status,
            400);
}

// Builds an offer from pc with the given number of distinct candidates, so that a test can go past
// the accepted count by changing one argument.
OrderedJson Offer(const std::string& session, const std::string& to = "phone", int candidates = 2) {
  OrderedJson c = OrderedJson::array();
  for (int i = 0; i < candidates; ++i) {
    c.push_back("192.168.1." + std::to_string(i) + ":4000");
  }
  return OrderedJson{
      {"session_id", session}, {"from_device_id", "pc"}, {"to_device_id", to}, {"candidates", c}};
}

TEST_F(ApiTest, OfferReachesTheTargetAndItsAnswerComesBack) {
  Start(/*fake=*/true);
  auto pc = Welcomed("pc");
  auto phone = Welcomed("phone", kTokenA, "android");
  // The relay keeps this POST open until the target answers, so it needs a thread of its own; made
  // on the test thread, it would block before the phone could reply.
  auto answered = std::async(std::launch::async, [&] {
    return Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s1")));
  });
  auto offer = phone->Next("p2p_offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["from_device_id"], "pc");
  EXPECT_EQ((*offer)["candidates"].size(), 2u);
  // An answer from a device the offer did not go to is ignored.
  pc->Send(OrderedJson{{"type", "p2p_answer"}, {"session_id", "s1"}, {"candidates", {"x:1"}}});
  phone->Send(
      OrderedJson{{"type", "p2p_answer"}, {"session_id", "s1"}, {"candidates", {"10.0.0.2:5"}}});
  auto r = answered.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(r.json()["session_id"], "s1");
  // Only the phone's candidate may appear; had pc's earlier answer been taken, this would show
  // "x:1".
  EXPECT_EQ(r.json()["candidates"], OrderedJson::array({"10.0.0.2:5"}));

  // The same session id is refused; a silent target times out.
  EXPECT_EQ(Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s1"))).status, 409);
  auto silent = std::async(std::launch::async, [&] {
    return Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s2")));
  });
  // The offer must have reached the phone before the clock moves, so that the time-out measured is
  // that of a forwarded offer left unanswered.
  ASSERT_TRUE(phone->Next("p2p_offer"));
  r = testing::AdvanceUntilReady(clock_, *relay_, 2500ms, silent);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.json()["code"], "P2P_TIMEOUT");

  // Ten minutes on, the sweep has forgotten the id: it is forwarded again.
  // (The sessions fall silent on the fake clock meanwhile; new ones come.)
  clock_.Advance(std::chrono::minutes(11));
  clock_.Advance(std::chrono::minutes(1));
  pc = Welcomed("pc");
  phone = Welcomed("phone", kTokenA, "android");
  auto reused = std::async(std::launch::async, [&] {
    return Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s1")));
  });
  ASSERT_TRUE(phone->Next("p2p_offer"));
  // An answer that brings no candidates still completes the offer with 200.
  phone->Send(OrderedJson{{"type", "p2p_answer"}, {"session_id", "s1"}, {"candidates", {}}});
  EXPECT_EQ(reused.get().status, 200);

  // The session ids are new in each case, so no refusal here can come from a repeated id. With 33
  // candidates the offer is refused for their number, as its target is known and online.
  struct Case {
    OrderedJson body;
    int status;
    std::string code;
  } cases[] = {
      {Offer("s3", "ghost"), 404, "TARGET_NOT_FOUND"},
      {Offer("s4", "phone", 33), 400, "INVALID_CANDIDATES"},
      {Offer("../s5"), 400, "INVALID_ID"},
  };
  for (const auto& c : cases) {
    auto bad = Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(c.body));
    EXPECT_EQ(bad.status, c.status) << c.code;
    EXPECT_EQ(bad.json()["code"], c.code);
  }
  phone.reset();
  ASSERT_TRUE(pc->Next("devices_updated"));
  // The phone stays a known device after its session closes, hence 409 here and not the 404 that
  // "ghost" gets.
  auto offline = Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s6")));
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(offline.json()["code"], "TARGET_OFFLINE");
}

TEST_F(ApiTest, ARouteWithoutThePeerToPeerBitRefusesOffers) {
  Start();
  // The target is online, so the 409 below can come only from the route and not from an absent
  // device.
  auto phone = Welcomed("phone", kTokenA, "android");
  // The edit of 5 is binary 101, which leaves the middle bit clear.
  auto r = Call(port_, "POST", "/api/v1/routes", kTokenA,
                R"({"device":"pc","changes":{"phone":{"edit":5,"rev":0}},"policies":{}})");
  ASSERT_EQ(r.status, 200);
  auto refused = Call(port_, "POST", "/api/v1/p2p/offer", kTokenA, WriteJson(Offer("s1")));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["code"], "ROUTE_DISABLED");
  // Closing the route to offers leaves uploads between the two devices open, and a pair with no
  // route set up is allowed as well.
  EXPECT_TRUE(relay_->UploadsAllowed("home", "pc", "phone"));
  EXPECT_TRUE(relay_->UploadsAllowed("home", "pc", "nobody"));
}

TEST_F(ApiTest, ClipboardPullIsRelayedFromTheSource) {
  Start(/*fake=*/true);
  auto pc = Welcomed("pc");
  auto phone = Welcomed("phone", kTokenA, "android");
  std::string ask = R"({"from_device_id":"phone","to_device_id":"pc"})";
  // The pull stays open until the source posts its clipboard, so it runs aside while the test
  // thread acts as pc. It carries a consent time of 30000 ms; the later pull sends no such header
  // and gives up at 14 s.
  auto pulled = std::async(std::launch::async, [&] {
    return Call(port_, "POST", "/api/v1/clipboard/pull", kTokenA, ask,
                {{"X-Murvane-From-Id", "phone"},
                 {"X-Murvane-To-Id", "pc"},
                 {"X-Murvane-Consent-Ms", "30000"}});
  });
  auto req = pc->Next("clipboard_pull_request");
  ASSERT_TRUE(req);
  std::string id = (*req)["request_id"];
  EXPECT_EQ(id.size(), 27u);
  EXPECT_EQ((*req)["from_device_id"], "phone");
  EXPECT_EQ((*req)["to_device_id"], "pc");
  std::string path = "/api/v1/clipboard/pull/" + id;
  // HEAD asks whether the pull is still waiting: 204 while it is, and 404 for the other group even
  // with the right id.
  auto still = Call(port_, "HEAD", path, kTokenA, "",
                    {{"X-Murvane-From-Id", "phone"}, {"X-Murvane-To-Id", "pc"}});
  EXPECT_EQ(still.status, 204);
  EXPECT_EQ(Call(port_, "HEAD", path, kTokenB, "",
                 {{"X-Murvane-From-Id", "phone"}, {"X-Murvane-To-Id", "pc"}})
                .status,
            404);
  // From and to are swapped against the request, because the content travels from pc to the phone.
  // The body, kind and type posted here must come out of the phone's pending pull.
  auto posted = Call(port_, "POST", path, kTokenA, "hello clipboard",
                     {{"X-Murvane-From-Id", "pc"},
                      {"X-Murvane-To-Id", "phone"},
                      {"X-Murvane-Kind", "text"},
                      {"X-Murvane-Mime", "text/plain"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.json()["ok"], true);
  auto r = pulled.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hello clipboard");
  EXPECT_EQ(r.headers["X-Murvane-From-Id"], "pc");
  EXPECT_EQ(r.headers["X-Murvane-To-Id"], "phone");
  EXPECT_EQ(r.headers["X-Murvane-Kind"], "text");
  EXPECT_EQ(r.headers["Content-Type"], "text/plain");
  // The same HEAD that gave 204 now gives 404, since a pull is gone once it has been delivered.
  // The malformed id after it gets 400 instead.
  EXPECT_EQ(Call(port_, "HEAD", path, kTokenA, "",
                 {{"X-Murvane-From-Id", "phone"}, {"X-Murvane-To-Id", "pc"}})
                .status,
            404);
  EXPECT_EQ(Call(port_, "HEAD", "/api/v1/clipboard/pull/cp_..", kTokenA).status, 400);

  // Without consent the wait is 14 s.
  auto late = std::async(std::launch::async, [&] {
    return Call(port_, "POST", "/api/v1/clipboard/pull", kTokenA, ask);
  });
  // Receiving the request first makes sure that the pull is waiting on pc before the clock is
  // moved.
  ASSERT_TRUE(pc->Next("clipboard_pull_request"));
  r = testing::AdvanceUntilReady(clock_, *relay_, 14s, late);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.json()["code"], "PULL_TIMEOUT");

  pc.reset();
  ASSERT_TRUE(phone->Next("devices_updated"));
  auto offline = Call(port_, "POST", "/api/v1/clipboard/pull", kTokenA, ask);
  EXPECT_EQ(offline.status, 409);
}

}  // namespace
}  // namespace murvane::relayd
