// The real murvane-relay over TLS serving several groups, where one group
// (or two) uses up what it may hold: requests in handlers, offer ids,
// clipboard answers, wait slots, staging disk, state writes. The other
// group is still served throughout.
#include <sys/inotify.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "protocol/header_codec.h"
#include "relay/kept_alive.h"
#include "relay/relay_process.h"

namespace murvane::e2e {
namespace {

// Sizes below are multiples of this: 1 << 20 is 1048576 bytes, and 64-bit arithmetic carries into
// the declared sizes, so 25 * kMiB is 26214400.
constexpr int64_t kMiB = 1 << 20;

// A relay whose config names these groups, started and listening.
bool StartWithGroups(RelayProcess& relay, const std::vector<std::string>& ids) {
  // The order of ids is the order of the groups in the config; the tests read the tokens back by
  // that index, so {"a", "b"} goes with Token(0) and Token(1). Id "a" gets
  // "token-of-group-a-0123456789".
  OrderedJson groups = OrderedJson::array();
  for (const auto& id : ids) {
    groups.push_back(OrderedJson{{"id", id}, {"token", "token-of-group-" + id + "-0123456789"}});
  }
  // The config has to be in place before Start, so a failed folder or file write returns false
  // without starting a relay that would lack these groups.
  if (!MkdirAll(relay.data(), 0700) ||
      !WriteFileAtomic(relay.data() / "relay.json", WriteJson(OrderedJson{{"groups", groups}}),
                       0600)) {
    return false;
  }
  return relay.Start() && relay.WaitListening();
}

// Connects a device and waits for its welcome. A failure is recorded but the device is still
// returned, so the caller's test goes on. The device stays connected while the pointer lives;
// callers drop it at once with reset() to leave a device that is known but offline.
std::unique_ptr<TlsDevice> Welcomed(RelayProcess& relay, const std::string& id,
                                    const std::string& token) {
  auto d = std::make_unique<TlsDevice>(relay, TlsDevice::Options{.id = id, .token = token});
  EXPECT_TRUE(d->open() && d->Next("welcome")) << id;
  return d;
}

// Headers of a batch with one item, index 0 of 1. The size is only declared here: a caller may
// send fewer bytes than it says, which is how the stalled uploads are made. The batch id is the
// same on each call.
std::map<std::string, std::string> ItemHeaders(const std::string& from, const std::string& to,
                                               int64_t size) {
  return {{"Content-Type", "application/octet-stream"},
          {"X-Murvane-From-Id", from},
          {"X-Murvane-From-Name", protocol::EncodeHeaderValue("PC")},
          {"X-Murvane-To-Id", to},
          {"X-Murvane-Batch-Id", "b_0123456789ab"},
          {"X-Murvane-Batch-Index", "0"},
          {"X-Murvane-Batch-Total", "1"},
          {"X-Murvane-Kind", "file"},
          {"X-Murvane-Filename", protocol::EncodeHeaderValue("a.bin")},
          {"X-Murvane-Mime", "application/octet-stream"},
          {"X-Murvane-Size", std::to_string(size)}};
}

// The commit of a pulled stream item.
std::map<std::string, std::string> CommitHeaders(const Answer& pull) {
  // From and to are swapped against the pull's headers, since the receiver is now the one
  // speaking. The size is that of the body that arrived, not the one the sender declared, while
  // the batch fields are echoed as they came.
  return {{"X-Murvane-From-Id", pull.headers.at("X-Murvane-To-Id")},
          {"X-Murvane-To-Id", pull.headers.at("X-Murvane-From-Id")},
          {"X-Murvane-Batch-Id", pull.headers.at("X-Murvane-Batch-Id")},
          {"X-Murvane-Batch-Index", pull.headers.at("X-Murvane-Batch-Index")},
          {"X-Murvane-Batch-Total", pull.headers.at("X-Murvane-Batch-Total")},
          {"X-Murvane-Size", std::to_string(pull.body.size())}};
}

// The sender is "phone" in each offer; what tells offers apart is the session id, which the target
// has to send back in its answer.
std::string OfferBody(const std::string& session, const std::string& to) {
  return WriteJson(OrderedJson{{"session_id", session},
                               {"from_device_id", "phone"},
                               {"to_device_id", to},
                               {"candidates", {"192.168.1.2:4000"}}});
}

// Waits for a call made on another thread, at most limit; status 0 (and a
// failure) when it did not come back in time.
Answer Within(std::future<Answer>& f, std::chrono::seconds limit) {
  // On a timeout the future is left unread. The futures passed here come from std::async, whose
  // destructor waits for the call, so a late call still delays the end of its scope. After a
  // success the future is spent and must not be passed again.
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s";
    return {};
  }
  return f.get();
}

// A request over TLS that declares a body of `declared` bytes, sends
// `first` of them and then nothing more; a thread of its own waits for the
// answer's status line.
class StalledUpload {
 public:
  // Connects, shakes hands and writes on the calling thread, so the head and the first bytes have
  // been handed to the socket when the constructor returns. Only the wait for the answer is left
  // to the reader thread.
  StalledUpload(RelayProcess& relay, const std::string& bindAddress, const std::string& token,
                const std::string& target, const std::map<std::string, std::string>& headers,
                int64_t declared, const std::string& first)
      : ctx_(relay.ClientContext()), s_(io_, ctx_) {
    auto& sock = s_.next_layer();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    // Binding before connecting chooses the source address the relay sees; port 0 lets the system
    // pick a free port.
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(bindAddress), 0), ec);
    if (!ec) {
      sock.connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(relay.port())),
          ec);
    }
    if (!ec) {
      // Must be set before the handshake, which is when the certificate's name is checked against
      // 127.0.0.1.
      s_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      s_.handshake(ssl::stream_base::client, ec);
    }
    // Content-Length is the declared size, not the size of first. With kMiB declared and "x" sent,
    // 1048575 bytes stay owed and the request's body never completes.
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       token + "\r\nContent-Length: " + std::to_string(declared) + "\r\n";
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n" + first;
    if (!ec) asio::write(s_, asio::buffer(head), ec);
    // One error code runs through the steps above, and each is skipped after a failure. No reader
    // exists yet, so status_ is set without the lock, and the destructor finds nothing to join.
    if (ec) {
      status_ = -1;
      return;
    }
    reader_ = std::thread([this] {
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      beast::error_code rec;
      // Reads no further than the header, so an answer counts as soon as its status is known; its
      // body is not waited for.
      http::read_header(s_, buf, parser, rec);
      std::lock_guard lock(mu_);
      status_ = rec ? -1 : static_cast<int>(parser.get().result_int());
      cv_.notify_all();
    });
  }
  // The shutdown must come before the join: the reader may be blocked on an answer that never
  // comes, and closing both directions makes its read return. The join then keeps the members
  // alive until the thread is done with them.
  ~StalledUpload() {
    ::shutdown(s_.next_layer().native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  // The reader thread holds a pointer to this object, so it must stay where it was built; the
  // tests keep these in vectors of unique_ptr for that reason.
  StalledUpload(const StalledUpload&) = delete;
  StalledUpload& operator=(const StalledUpload&) = delete;

  // The answer's status once it came within limit; 0 while none came, -1
  // when the connection failed.
  int Status(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    // With the default limit of 0 this is a plain poll. The status is kept, so it can be asked
    // again and again; a 0 after the limit means that the upload is still pending.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return status_ != 0; });
    return status_;
  }

 private:
  // The order matters: the stream refers to io_ and ctx_, so they are built before it and
  // destroyed after it. Nothing runs io_, as only blocking calls are used.
  asio::io_context io_;
  ssl::context ctx_;
  beast::ssl_stream<tcp::socket> s_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ once the reader runs. 0 doubles as "no answer yet", which is why a failed
  // connection is stored as -1.
  int status_ = 0;
};

// Takes a copy, so the caller's samples keep their order. For an even count it gives the upper of
// the two middle values: {1, 2, 3, 4} gives index 2, the value 3. No samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(RelayGroups, OneGroupsSlowUploadsLeaveTheOtherGroupAnswered) {
  RelayProcess relay;
  ASSERT_TRUE(StartWithGroups(relay, {"a", "b"})) << relay.Log();
  const std::string tokenA = relay.Token(0), tokenB = relay.Token(1);
  // A's target is known and offline, so that its uploads are staged.
  Welcomed(relay, "phone-a", tokenA).reset();
  // The relay may notice the closed connection a little later, so the test polls until the device
  // is listed as offline before any upload names it.
  ASSERT_TRUE(Eventually([&] {
    auto d = relay.Call("GET", "/api/v1/devices", "", {}, tokenA).json()["devices"];
    return d.size() == 1 && !d[0]["online"].get<bool>();
  }));

  // 160 uploads from eight addresses that stall after their first byte:
  // more than the relay's 128 handler threads.
  std::vector<std::unique_ptr<StalledUpload>> slow;
  for (int i = 0; i < 160; ++i) {
    slow.push_back(std::make_unique<StalledUpload>(
        relay, "127.0.0." + std::to_string(10 + i % 8), tokenA, "/api/v1/relay/push",
        ItemHeaders("pc-a", "phone-a", kMiB), kMiB, "x"));
  }
  // Counts failed connections (-1) as answered too; the loop over the statuses below is what
  // rejects those.
  auto answered = [&] {
    return std::count_if(slow.begin(), slow.end(), [](auto& u) { return u->Status() != 0; });
  };
  // Past A's share of the handlers each is refused at once.
  EXPECT_TRUE(Eventually([&] { return answered() >= 96; }, std::chrono::seconds(20)))
      << answered() << " answered";
  for (auto& u : slow) {
    // Pending or refused are the only accepted states: a success would mean that the relay took an
    // incomplete body, and -1 that the connection broke instead of being answered.
    int st = u->Status();
    EXPECT_TRUE(st == 0 || st == 429 || st == 503) << st;
  }

  // Meanwhile B's requests, a new session and an upload are answered.
  auto t0 = std::chrono::steady_clock::now();
  // Run on a thread of its own so that a relay with no handler left for B shows up as a failure
  // after ten seconds instead of blocking here.
  auto devices = std::async(std::launch::async,
                            [&] { return relay.Call("GET", "/api/v1/devices", "", {}, tokenB); });
  EXPECT_EQ(Within(devices, std::chrono::seconds(10)).status, 200);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("group B answered in %.1f ms while group A holds %ld stalled uploads\n", ms,
              static_cast<long>(slow.size() - static_cast<size_t>(answered())));
  // pc-b has to be online for the upload below to be opened in "stream" mode; phone-b is only
  // named in the headers and never connects.
  auto pcB = Welcomed(relay, "pc-b", tokenB);
  auto upload = std::async(std::launch::async, [&] {
    return relay.Call("POST", "/api/v2/relay/init", "", ItemHeaders("phone-b", "pc-b", 4 * kMiB),
                      tokenB);
  });
  auto started = Within(upload, std::chrono::seconds(10));
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["mode"], "stream");
  // Lets go of A's uploads before the futures above are destroyed. Their destructors wait for the
  // calls, so one still stuck behind these uploads gets a chance to end.
  slow.clear();
}

TEST(RelayGroups, GroupsPastTheirSharesLeaveAnotherGroupServed) {
  RelayProcess relay;
  ASSERT_TRUE(StartWithGroups(relay, {"a", "b", "c"})) << relay.Log();
  const std::string tokenA = relay.Token(0), tokenB = relay.Token(1), tokenC = relay.Token(2);
  auto pcA = Welcomed(relay, "pc-a", tokenA);
  auto pcB = Welcomed(relay, "pc-b", tokenB);
  auto phoneB = Welcomed(relay, "phone-b", tokenB);
  auto pcC = Welcomed(relay, "pc-c", tokenC);
  Welcomed(relay, "tablet-b", tokenB).reset();  // known, then offline

  auto offer = [&](const std::string& token, const std::string& session, const std::string& to) {
    return relay.Call("POST", "/api/v1/p2p/offer", OfferBody(session, to),
                      {{"Content-Type", "application/json"}}, token);
  };
  // Answers offers until on is cleared. The 100 ms limit on each wait is what lets the loop see
  // the flag, so a join returns soon after. It reads the target's messages, so callers join it
  // before reading from that device themselves.
  auto answerOffers = [](TlsDevice& target, std::atomic<bool>& on) {
    while (on) {
      if (auto o = target.Next("p2p_offer", std::chrono::milliseconds(100))) {
        target.Send(OrderedJson{
            {"type", "p2p_answer"}, {"session_id", (*o)["session_id"]}, {"candidates", {}}});
      }
    }
  };

  // A uses up its memory of offer ids (4096 in ten minutes) ...
  {
    std::atomic<bool> on{true};
    std::thread answerer([&] { answerOffers(*pcA, on); });
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    // 16 callers with 256 offers each make 4096, and ids such as "a-3-17" never repeat, so each
    // one takes up a new entry. Each caller keeps one connection to avoid a handshake per offer.
    for (int t = 0; t < 16; ++t) {
      callers.emplace_back([&, t] {
        KeptAlive client(relay, tokenA);
        for (int i = 0; i < 256; ++i) {
          auto session = "a-" + std::to_string(t) + "-" + std::to_string(i);
          ok += client.Post("/api/v1/p2p/offer", OfferBody(session, "pc-a")) == 200 ? 1 : 0;
        }
      });
    }
    for (auto& c : callers) c.join();
    // From here to the join only non-fatal checks are used: an early return would destroy a
    // running std::thread, which ends the process. The answerer still runs during the extra offer,
    // so its refusal can't be put down to a silent target.
    EXPECT_EQ(ok.load(), 4096);
    auto refused = offer(tokenA, "a-one-more", "pc-a");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.json()["error"], "too many offers");
    on = false;
    answerer.join();
  }

  // ... and its staging quota, which its online streams count against too.
  ASSERT_EQ(relay
                .Call("PUT", "/api/v1/server/config",
                      R"({"max_offline_mb":50,"max_offline_total_mb":1})", {}, tokenA)
                .status,
            200);
  auto stream = std::async(std::launch::async, [&] {
    return relay.Call("POST", "/api/v1/relay/push", std::string(2 * kMiB, 's'),
                      ItemHeaders("phone-a", "pc-a", 2 * kMiB), tokenA);
  });
  auto full = Within(stream, std::chrono::seconds(15));
  EXPECT_EQ(full.status, 507) << full.body;

  // A and C hold every wait their shares allow: clipboard pulls of their
  // PCs, which never answer.
  std::vector<std::future<Answer>> held;
  // Each phone asks from an address of its own, as phones on other hosts
  // would: one address alone meets the per-address bound first.
  int phone = 0;
  // Starts pulls one at a time until one is refused. After each start it waits for one of two
  // outcomes: the PC is asked, so the pull is held and its id kept, or the call returns, which has
  // to be the refusal. Gives the number of ids held.
  auto holdPulls = [&](const std::string& token, TlsDevice& pc, const std::string& pcId,
                       std::vector<std::string>& ids) {
    const std::string body = R"({"from_device_id":"phone","to_device_id":")" + pcId + R"("})";
    for (;;) {
      // The counter is shared by both groups, so C goes on where A stopped. The last part runs
      // from 1 to 250 and then starts over.
      std::string source = "127.0.1." + std::to_string(1 + phone++ % 250);
      // token, body and source are copied, since the call outlives this round of the loop and the
      // lambda's own run; relay is taken by reference and must outlive the future.
      held.push_back(std::async(std::launch::async, [&relay, token, body, source] {
        return relay.Call("POST", "/api/v1/clipboard/pull", body,
                          {{"X-Murvane-Consent-Ms", "30000"}}, token, source);
      }));
      for (;;) {
        if (auto ask = pc.Next("clipboard_pull_request", std::chrono::milliseconds(20))) {
          ids.push_back((*ask)["request_id"]);
          break;
        }
        if (held.back().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          auto r = held.back().get();
          // get() has spent this future, so it is removed: the loop at the end of the test calls
          // get() on whatever is left in held.
          held.pop_back();
          EXPECT_EQ(r.status, 429) << r.body;
          EXPECT_EQ(r.json()["error"], "too many waiting requests");
          return ids.size();
        }
      }
    }
  };
  std::vector<std::string> idsA, idsC;
  size_t heldA = holdPulls(tokenA, *pcA, "pc-a", idsA);
  size_t heldC = holdPulls(tokenC, *pcC, "pc-c", idsC);
  std::printf("group A holds %zu waits, group C %zu\n", heldA, heldC);
  // The next step indexes the first ten ids, so fewer must stop the test here.
  ASSERT_GE(idsA.size(), 10u);

  // A answers ten of its pulls with 25 MiB each that stall: it holds at
  // most half of the relay's clipboard budget, the rest are refused.
  std::vector<std::unique_ptr<StalledUpload>> answers;
  int refusedAnswers = 0;
  // Ten answers declare 250 MiB together. With at least five refused, at most 125 MiB stays
  // claimed. The objects live to the end of the test, so A's claim is still there while B's pull
  // of 25 MiB is served.
  for (size_t i = 0; i < 10; ++i) {
    answers.push_back(std::make_unique<StalledUpload>(
        relay, "127.0.0.1", tokenA, "/api/v1/clipboard/pull/" + idsA[i],
        std::map<std::string, std::string>{{"X-Murvane-From-Id", "pc-a"},
                                           {"X-Murvane-To-Id", "phone"},
                                           {"X-Murvane-Kind", "text"}},
        25 * kMiB, "x"));
  }
  EXPECT_TRUE(Eventually([&] {
    refusedAnswers = static_cast<int>(
        std::count_if(answers.begin(), answers.end(), [](auto& a) { return a->Status() == 429; }));
    return refusedAnswers >= 5;
  }));
  std::printf("%d of group A's ten stalled clipboard answers refused\n", refusedAnswers);

  // B: its offer is answered ...
  {
    std::atomic<bool> on{true};
    std::thread answerer([&] { answerOffers(*pcB, on); });
    EXPECT_EQ(offer(tokenB, "b-1", "pc-b").status, 200);
    on = false;
    answerer.join();
  }
  // ... its phone's pull of 25 MiB is answered ...
  auto pulled = std::async(std::launch::async, [&] {
    return relay.Call("POST", "/api/v1/clipboard/pull",
                      R"({"from_device_id":"phone-b","to_device_id":"pc-b"})", {}, tokenB);
  });
  auto ask = pcB->Next("clipboard_pull_request");
  ASSERT_TRUE(ask);
  std::string clip(25 * kMiB, 'c');
  auto posted = relay.Call(
      "POST", "/api/v1/clipboard/pull/" + (*ask)["request_id"].get<std::string>(), clip,
      {{"X-Murvane-From-Id", "pc-b"}, {"X-Murvane-To-Id", "phone-b"}, {"X-Murvane-Kind", "text"}},
      tokenB);
  EXPECT_EQ(posted.status, 200) << posted.body;
  auto got = Within(pulled, std::chrono::seconds(15));
  // Prints only the start of the body, which may be 25 MiB long.
  EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_EQ(got.body.size(), clip.size());

  // ... its status query is held until the receiver moves on ...
  auto init = relay.Call("POST", "/api/v2/relay/init", "",
                         ItemHeaders("pc-b", "phone-b", 2 * 524288), tokenB);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string base = "/api/v2/relay/" + init.json()["transfer_id"].get<std::string>();
  std::string chunk(524288, 'k');
  ASSERT_EQ(
      relay.Call("PUT", base + "/chunk/0", chunk, {{"X-Murvane-SHA256", Sha256Hex(chunk)}}, tokenB)
          .status,
      200);
  auto status = std::async(std::launch::async, [&] {
    return relay.Call("GET", base + "/status?after=0", "", {}, tokenB);
  });
  // Running into the timeout is the expected result: the receiver has acknowledged nothing, so
  // there is no progress past 0 to report yet.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  ASSERT_EQ(
      relay.Call("GET", base + "/chunk/0", "", {{"X-Murvane-Pull-Id", "pull-b"}}, tokenB).status,
      200);
  // The acknowledgement carries the same pull id as the chunk's download. It moves next from 0 to
  // 1, which is past after=0, and so the held status query is answered.
  ASSERT_EQ(relay.Call("POST", base + "/ack?next=1", "", {{"X-Murvane-Pull-Id", "pull-b"}}, tokenB)
                .status,
            200);
  auto moved = Within(status, std::chrono::seconds(15));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["next"], 1);

  // ... and its uploads are stored: staged for an offline device, streamed
  // to an online one.
  EXPECT_EQ(
      relay.Call("POST", "/api/v1/relay/push", "hello", ItemHeaders("pc-b", "tablet-b", 5), tokenB)
          .status,
      202);
  // The push is made on its own thread because this one has to act as the receiver: it takes the
  // notice, pulls the item and commits it, and only then reads the push's answer.
  auto pushed = std::async(std::launch::async, [&] {
    return relay.Call("POST", "/api/v1/relay/push", std::string(64 << 10, 'p'),
                      ItemHeaders("phone-b", "pc-b", 64 << 10), tokenB);
  });
  auto incoming = pcB->Next("incoming_transfer");
  ASSERT_TRUE(incoming);
  auto pull = relay.Call(
      "GET", "/api/v1/relay/pull/" + (*incoming)["transfer"]["transfer_id"].get<std::string>(), "",
      {{"X-Murvane-Receipt", "commit-v1"}}, tokenB);
  ASSERT_EQ(pull.status, 200);
  ASSERT_EQ(
      relay
          .Call("POST",
                "/api/v1/relay/commit/" + (*incoming)["transfer"]["transfer_id"].get<std::string>(),
                "", CommitHeaders(pull), tokenB)
          .status,
      200);
  auto delivered = Within(pushed, std::chrono::seconds(15));
  EXPECT_EQ(delivered.status, 200) << delivered.body;

  // The held requests end with the relay.
  relay.Kill();
  for (auto& f : held) {
    (void)f.get();
  }
}

TEST(RelayGroups, ManyLanUpdatesOfOneDeviceLeaveAnotherGroupAnswered) {
  RelayProcess relay;
  ASSERT_TRUE(StartWithGroups(relay, {"a", "b"})) << relay.Log();
  const std::string tokenA = relay.Token(0), tokenB = relay.Token(1);
  auto pcA = Welcomed(relay, "pc-a", tokenA);
  auto state = relay.data() / "groups" / "a" / "state.json";
  // Waits for the save that pc-a's own connection causes, so that it comes before the watch and
  // isn't counted. The file may not exist yet, hence the empty default.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(state).value_or("").find("pc-a") != std::string::npos; }));
  // Non-blocking, so that the counting loop ends when no events are left. The watch is on the
  // folder and sees files renamed into it, so it has to be set up before the first update is sent.
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(inotify, (relay.data() / "groups" / "a").c_str(), IN_MOVED_TO);

  // B's requests on a kept-alive connection, so that what is measured is
  // the relay's answer rather than a handshake.
  KeptAlive clientB(relay, tokenB);
  auto requestB = [&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clientB.Get("/api/v1/devices"), 200);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(requestB());
  }

  // 4000 updates, each naming other addresses.
  auto addr = [](int i) {
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":18443";
  };
  // Sent without waiting for any reply, so that the updates pile up while B is being measured.
  for (int i = 0; i < 4000; ++i) {
    pcA->Send(OrderedJson{{"type", "update_lan"},
                          {"lan_addrs", OrderedJson::array({addr(i)})},
                          {"lan_cert_fp", "ab"}});
  }
  std::vector<double> busy;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool last = false;
  while (!last && std::chrono::steady_clock::now() < until) {
    // Measured before the file is checked, so there is at least one sample even if the last update
    // is already saved.
    busy.push_back(requestB());
    last = ReadFile(state).value_or("").find(addr(3999)) != std::string::npos;
  }
  EXPECT_TRUE(last) << "the last update never reached state.json";
  size_t writes = 0;
  alignas(inotify_event) char buf[65536];
  // The kernel queued the events meanwhile; read returns -1 once the queue is empty, which ends
  // the loop.
  for (ssize_t n; (n = ::read(inotify, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // An event without a name has len 0 and must not have its name read. The name may be padded
      // with null bytes up to len; the string_view stops at the first.
      writes += e->len > 0 && std::string_view(e->name) == "state.json" ? 1 : 0;
      // Events vary in size: the name follows the fixed part, so the step is both together.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(inotify);
  // The times and the number of writes are only printed. What the test requires is that B's
  // requests each give 200 and that the last update is saved within the minute.
  std::printf(
      "group B's request: idle median %.2f ms (max %.2f), during 4000 LAN updates of group A "
      "median %.2f ms (max %.2f, %zu requests); state.json written %zu times\n",
      Median(idle), *std::max_element(idle.begin(), idle.end()), Median(busy),
      busy.empty() ? 0.0 : *std::max_element(busy.begin(), busy.end()), busy.size(), writes);
}

}  // namespace
}  // namespace murvane::e2e
