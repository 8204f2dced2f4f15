// Version-1 LAN control against the real murvane executable: curl as a peer
// that sends malformed control requests, and this process as a sending
// device that pushes a tracked batch item to murvane and runs its own
// control loop against murvane's control endpoint with the pinned
// certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/json.h"
#include "lan/cert.h"
#include "lan/receipt_messages.h"
#include "lan/receipt_records.h"
#include "murvane_process.h"
#include "net/direct_client.h"
#include "protocol/records.h"
#include "sender/errors.h"
#include "sender/sender.h"
#include "support/cert_fingerprint.h"
#include "transfer/lan_control.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"

namespace murvane::e2e {
namespace {

constexpr const char* kSenderID = "android-e2e0sender";
constexpr const char* kPauseID = "0123456789abcdef0123456789abcdef";

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One request with curl; every header is passed as given, so a name may
// repeat and "Name;" sends an empty value.
CurlAnswer Curl(const std::string& port, const std::string& method, const std::string& path,
                const std::vector<std::string>& headers, const std::string& extra = "") {
  std::string cmd = "curl -sk -X " + method + " -o - -w '\\n%{http_code}'";
  for (const auto& h : headers) {
    cmd += " -H '" + h + "'";
  }
  cmd += " " + extra + " 'https://127.0.0.1:" + port + path + "' 2>/dev/null";
  std::string out = Shell(cmd);
  CurlAnswer a;
  auto nl = out.rfind('\n');
  if (nl != std::string::npos) {
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
  }
  return a;
}

std::string CodeOf(const CurlAnswer& a) {
  auto j = ParseJson(a.body);
  return j && j->is_object() && j->contains("code") && (*j)["code"].is_string()
             ? (*j)["code"].get<std::string>()
             : "";
}

// A push whose body stops after its first bytes until Open is called, so
// that the receive is still running while the control exchange goes on.
class GatedPush {
 public:
  GatedPush(std::string body, size_t first) : body_(std::move(body)), first_(first) {}
  ~GatedPush() {
    Open();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void Start(net::DirectClient& client, net::Request request) {
    request.content_length = body_.size();
    request.source = [this](std::span<char> buf) -> Result<size_t> {
      std::unique_lock lock(mu_);
      if (sent_ >= first_ && !cv_.wait_for(lock, 60s, [this] { return open_; })) {
        return Fail("the test never let the rest of the body go");
      }
      const size_t limit = open_ ? body_.size() : first_;
      const size_t n = std::min(buf.size(), limit - sent_);
      std::copy_n(body_.data() + sent_, n, buf.data());
      sent_ += n;
      return n;
    };
    thread_ = std::thread([this, &client, request = std::move(request)]() mutable {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      auto r = client.Fetch(ctx, std::move(request), 1 << 16);
      cancel();
      std::lock_guard lock(mu_);
      result_ = std::move(r);
    });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for the answer: the status, or 0 when the exchange failed.
  int Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return result_ && *result_ ? (*result_)->status : 0;
  }

 private:
  const std::string body_;
  const size_t first_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t sent_ = 0;
  std::thread thread_;
  std::optional<Result<net::BufferedResponse>> result_;
};

// A running control loop of this process, stopped at the latest when the
// test leaves, also on a failed assertion.
class SenderLoop {
 public:
  explicit SenderLoop(transfer::StopFunc stop) : stop_(std::move(stop)) {}
  ~SenderLoop() { Stop(); }
  SenderLoop(const SenderLoop&) = delete;
  SenderLoop& operator=(const SenderLoop&) = delete;
  void Stop() {
    if (stop_) {
      std::exchange(stop_, nullptr)();
    }
  }

 private:
  transfer::StopFunc stop_;
};

class LanControlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A config.json beside the executable would be imported as the portable
    // configuration.
    ASSERT_FALSE(fs::exists(fs::path(MURVANE_BINARY).parent_path() / "config.json"));
    ASSERT_TRUE(m_.Start());
    ASSERT_TRUE(m_.WaitListening()) << m_.Log();
    ReadIdentity();
  }

  void ReadIdentity() {
    port_ = m_.Port();
    OrderedJson cfg = m_.Config();
    ASSERT_TRUE(cfg.is_object());
    token_ = cfg["token"].get<std::string>();
    device_ = cfg["device_id"].get<std::string>();
    epoch_ = cfg.value("windows_receipt_epoch", uint64_t{0});
    fingerprint_ = murvane::testing::CertPemFingerprint(m_.data() / "cert.pem");
  }

  // Restarts murvane in the same folder and reads its identity again.
  void Restart() {
    ASSERT_EQ(m_.Stop(), 0);
    ASSERT_TRUE(m_.Start());
    ASSERT_TRUE(m_.WaitListening(2)) << m_.Log();
    ReadIdentity();
  }

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }

  // The headers of a well-formed version-1 request from kSenderID.
  std::vector<std::string> ControlHeaders(const std::string& task, const std::string& state) const {
    return {"Authorization: Bearer " + token_,
            "X-Murvane-Control-Version: 1",
            "X-Murvane-Side: send",
            "X-Murvane-Task: " + task,
            "X-Murvane-From-Id: " + std::string(kSenderID),
            "X-Murvane-To-Id: " + device_,
            "X-Murvane-State: " + state};
  }

  // The receipt headers of item 0 of a two-item batch that starts gap
  // control (its gap id names the wait before item 1), so murvane keeps a
  // batch task with a whole-batch cancel for it.
  std::vector<std::pair<std::string, std::string>> PushHeaders(const std::string& batch,
                                                               const std::string& body,
                                                               const std::string& name) const {
    return {{"Authorization", "Bearer " + token_},
            {"X-Murvane-Receipt", "1"},
            {"X-Murvane-SHA256", Sha256Hex(body)},
            {"X-Murvane-From-Id", kSenderID},
            {"X-Murvane-To-Id", device_},
            {"X-Murvane-Batch-Id", batch},
            {"X-Murvane-Batch-Index", "0"},
            {"X-Murvane-Batch-Total", "2"},
            {"X-Murvane-Size", std::to_string(body.size())},
            {"X-Murvane-Kind", "file"},
            {"X-Murvane-Filename", name},
            {"X-Murvane-Gap-Id", RandomHex(16).value_or("")}};
  }

  void StartPush(GatedPush& push, const std::string& batch, const std::string& body,
                 const std::string& name) {
    net::Request r{.method = "POST", .url = Url("/api/v1/lan/push")};
    for (auto& [k, v] : PushHeaders(batch, body, name)) {
      r.headers.Add(k, v);
    }
    r.tls.pinned_fingerprint = fingerprint_;
    push.Start(client_, std::move(r));
  }

  // The same item again, whole, with curl: the status and error code.
  std::pair<int, std::string> PushAgain(const std::string& batch, const std::string& body,
                                        const std::string& name) {
    fs::path file = m_.home() / ("again-" + Sha256Hex(body).substr(0, 8));
    EXPECT_TRUE(WriteFileAtomic(file, body, 0600));
    std::vector<std::string> h;
    for (auto& [k, v] : PushHeaders(batch, body, name)) {
      h.push_back(k + ": " + v);
    }
    CurlAnswer a = Curl(port_, "POST", "/api/v1/lan/push", h, "--data-binary @" + file.string());
    return {a.status, CodeOf(a)};
  }

  // The sending item of this process for the batch's item 0.
  transfer::Task Sending(const std::string& batch, int64_t size) {
    transfer::Task t = sender_.BeginTrackedLAN(
        batch, 0, 2, "item.bin", "murvane", size, device_, kSenderID, nullptr,
        [](bool) { return Status(Ok()); }, true);
    t.Route("lan");
    return t;
  }
  transfer::StopFunc Sync(const transfer::Task& t) {
    return t.Sync(Context::Background(), {&client_, {.pinned_fingerprint = fingerprint_}},
                  Url(std::string(transfer::kLANControlPath)), token_);
  }
  bool Negotiated(const transfer::Task& t) {
    transfer::internal::Locked l(*sender_.core());
    const auto& lan = t.internalState()->lan;
    return lan && lan->negotiated;
  }

  // The cancel record's path for the batch, as murvane names it.
  fs::path CancelRecord(const std::string& batch) const {
    config::Config cfg;
    cfg.DeviceID = device_;
    cfg.Token = token_;
    cfg.ReceiptEpoch = epoch_;
    protocol::TransferMeta meta;
    meta.batch_id = batch;
    meta.batch_index = 0;
    meta.batch_total = 2;
    meta.from_device_id = kSenderID;
    meta.to_device_id = device_;
    return m_.data() / "lan-receipts" / lan::CancelName(cfg, meta);
  }

  bool NothingReceived() const {
    const fs::path dir = m_.data() / "Received";
    return !fs::exists(dir) || fs::is_empty(dir);
  }

  static std::string Body(size_t n) {
    std::string body(n, 'x');
    for (size_t i = 0; i < body.size(); i += 13) body[i] = static_cast<char>(i % 241);
    return body;
  }
  static std::string NewBatch() { return "b_" + RandomHex(16).value_or(""); }

  MurvaneProcess m_;
  std::string port_, token_, device_;
  uint64_t epoch_ = 0;
  std::string fingerprint_;
  net::DirectClient client_;
  Executor executor_{4};
  transfer::Registry sender_{SystemClock(), executor_};
};

TEST_F(LanControlE2E, MalformedVersionOneRequestsAreRefusedWithoutABody) {
  // The task is unknown to murvane: a well-formed request reaches the task
  // lookup and gets 404, a malformed one is refused before it with 400.
  // Neither answer has a body.
  const std::string task = NewBatch() + ":0";
  auto with = [&](const std::string& state, std::vector<std::string> extra) {
    auto h = ControlHeaders(task, state);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  auto without = [&](const std::string& name) {
    auto h = ControlHeaders(task, "running");
    std::erase_if(h, [&](const std::string& f) { return f.starts_with(name + ":"); });
    return h;
  };
  auto replaced = [&](const std::string& name, const std::string& field) {
    auto h = without(name);
    h.push_back(field);
    return h;
  };
  const std::string pause = std::string("X-Murvane-Pause-Id: ") + kPauseID;
  const std::string resume = std::string("X-Murvane-Resume-Id: ") + kPauseID;
  std::string upper = kPauseID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string method = "POST";
    std::string extra = "";
    int status = 400;
    std::string body = "";
  };
  const Case cases[] = {
      {"well-formed running", ControlHeaders(task, "running"), "POST", "", 404},
      {"well-formed paused", with("paused", {pause}), "POST", "", 404},
      {"well-formed resume", with("running", {resume}), "POST", "", 404},
      {"well-formed batch cancel", with("cancelled", {"X-Murvane-Cancel-Batch: 1"}), "POST", "",
       404},
      {"version 2", replaced("X-Murvane-Control-Version", "X-Murvane-Control-Version: 2")},
      {"empty version", replaced("X-Murvane-Control-Version", "X-Murvane-Control-Version;")},
      {"version twice", with("running", {"X-Murvane-Control-Version: 1"})},
      {"no side", without("X-Murvane-Side")},
      {"side receive", replaced("X-Murvane-Side", "X-Murvane-Side: receive")},
      {"no task", without("X-Murvane-Task")},
      {"empty task", replaced("X-Murvane-Task", "X-Murvane-Task;")},
      {"task twice", with("running", {"X-Murvane-Task: " + task})},
      {"no from id", without("X-Murvane-From-Id")},
      {"empty from id", replaced("X-Murvane-From-Id", "X-Murvane-From-Id;")},
      {"no to id", without("X-Murvane-To-Id")},
      {"to id of another device", replaced("X-Murvane-To-Id", "X-Murvane-To-Id: win-00000000")},
      {"authorization twice", with("running", {"Authorization: Bearer " + token_})},
      {"no state", without("X-Murvane-State")},
      {"state done", ControlHeaders(task, "done")},
      {"state in upper case", ControlHeaders(task, "Running")},
      // The router admits POST alone and answers any other method itself.
      {"GET", ControlHeaders(task, "running"), "GET", "", 405, "Method Not Allowed\n"},
      {"with a body", ControlHeaders(task, "running"), "POST", "--data-binary abc"},
      {"paused without pause id", ControlHeaders(task, "paused")},
      {"running with a pause id", with("running", {pause})},
      {"cancelled with a pause id", with("cancelled", {pause})},
      {"pause id in upper case", with("paused", {"X-Murvane-Pause-Id: " + upper})},
      {"pause id of 31 digits",
       with("paused", {std::string("X-Murvane-Pause-Id: ") + std::string(kPauseID).substr(1)})},
      {"pause id twice", with("paused", {pause, pause})},
      {"resume id not hex", with("running", {"X-Murvane-Resume-Id: " + std::string(32, 'g')})},
      {"resume id twice", with("running", {resume, resume})},
      {"batch cancel while running", with("running", {"X-Murvane-Cancel-Batch: 1"})},
      {"batch cancel not 1", with("cancelled", {"X-Murvane-Cancel-Batch: true"})},
      {"batch cancel twice",
       with("cancelled", {"X-Murvane-Cancel-Batch: 1", "X-Murvane-Cancel-Batch: 1"})},
      {"batch cancel with a resume id", with("cancelled", {"X-Murvane-Cancel-Batch: 1", resume})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = Curl(port_, c.method, "/api/v1/lan/control", c.headers, c.extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

// murvane has no user interface yet and nothing outside it can pause one of
// its receiving tasks: the legacy control request is refused for a task
// under version-1 control. What a sender can see is its own pause and
// resume going through murvane's answers while the receive waits.
TEST_F(LanControlE2E, ASendersPauseAndResumeGoThroughMurvaneWhileTheReceiveWaits) {
  ASSERT_FALSE(fingerprint_.empty());
  const std::string batch = NewBatch();
  const std::string body = Body(1 << 20);
  GatedPush push(body, 64 << 10);
  StartPush(push, batch, body, "paused.bin");
  transfer::Task st = Sending(batch, static_cast<int64_t>(body.size()));
  SenderLoop loop(Sync(st));
  ASSERT_TRUE(Eventually([&] { return Negotiated(st); })) << "murvane never answered in version 1";

  auto legacy = ControlHeaders(batch + ":0", "paused");
  std::erase_if(legacy,
                [](const std::string& f) { return f.starts_with("X-Murvane-Control-Version:"); });
  EXPECT_EQ(Curl(port_, "POST", "/api/v1/lan/control", legacy).status, 409);

  // The pause is ours: murvane's answers never claim it and never release
  // it on their own.
  ASSERT_TRUE(st.Control("paused"));
  push.Open();
  // The resume takes effect only through an exchange with murvane that
  // still carries the paused state and our pause identity.
  ASSERT_TRUE(Eventually([&] {
    // A click is dropped when no exchange carries it within its lifetime;
    // click again until one does.
    if (st.State() == "paused") {
      (void)st.Control("running");
    }
    return st.State() == "running";
  }));
  EXPECT_FALSE(st.View().RemotePaused) << "murvane never paused the receive itself";
  EXPECT_EQ(push.Join(), 200) << "the receive goes on after the resume";
  st.Finish(true);
  loop.Stop();
  EXPECT_FALSE(fs::exists(CancelRecord(batch)));
}

TEST_F(LanControlE2E, AWholeBatchCancelEndsTheReceiveAndKeepsTheBatchClosedAcrossARestart) {
  ASSERT_FALSE(fingerprint_.empty());
  const std::string batch = NewBatch();
  const std::string body = Body(1 << 20);
  GatedPush push(body, 64 << 10);
  StartPush(push, batch, body, "cancelled.bin");
  transfer::Task st = Sending(batch, static_cast<int64_t>(body.size()));
  SenderLoop loop(Sync(st));
  ASSERT_TRUE(Eventually([&] { return Negotiated(st); })) << "murvane never answered in version 1";
  ASSERT_FALSE(fs::exists(CancelRecord(batch)));

  ASSERT_TRUE(sender_.Apply({batch + ":0"}, "cancelled", true));
  ASSERT_TRUE(Eventually([&] { return fs::exists(CancelRecord(batch)); })) << "no cancel record\n"
                                                                           << m_.Log();
  EXPECT_EQ(ReadFile(CancelRecord(batch)).value_or(""), "cancelled:v1:2");
  push.Open();
  EXPECT_NE(push.Join(), 200) << "the cancelled receive still completed";
  loop.Stop();
  EXPECT_TRUE(NothingReceived());

  EXPECT_EQ(PushAgain(batch, body, "cancelled.bin"),
            std::make_pair(409, std::string("BATCH_CANCELLED")));
  Restart();
  EXPECT_EQ(PushAgain(batch, body, "cancelled.bin"),
            std::make_pair(409, std::string("BATCH_CANCELLED")));
  EXPECT_TRUE(NothingReceived());
}

// What a sender asks murvane afterwards: the batch was cancelled whole, so
// the item before the gap may not be continued.
TEST_F(LanControlE2E, ARecheckOfABatchCancelledWholeSaysSo) {
  ASSERT_FALSE(fingerprint_.empty());
  const std::string batch = NewBatch();
  const std::string body = Body(1 << 20);
  GatedPush push(body, 64 << 10);
  StartPush(push, batch, body, "rechecked.bin");
  transfer::Task st = Sending(batch, static_cast<int64_t>(body.size()));
  SenderLoop loop(Sync(st));
  ASSERT_TRUE(Eventually([&] { return Negotiated(st); })) << "murvane never answered in version 1";
  ASSERT_TRUE(sender_.Apply({batch + ":0"}, "cancelled", true));
  ASSERT_TRUE(Eventually([&] { return fs::exists(CancelRecord(batch)); })) << m_.Log();
  push.Open();
  EXPECT_NE(push.Join(), 200);
  loop.Stop();

  config::Config cfg;
  cfg.DeviceID = kSenderID;
  cfg.Token = token_;
  auto s = sender::New([cfg] { return cfg; }, nullptr, {.Registry = &sender_});
  protocol::DeviceInfo peer;
  peer.device_id = device_;
  peer.lan_cert_fp = fingerprint_;
  peer.lan_addrs = std::vector<std::string>{"127.0.0.1:" + port_};
  auto recheck = s->RecheckLANBatch(Context::Background(), peer, batch, 0, 2,
                                    static_cast<int64_t>(body.size()), Sha256Hex(body));
  ASSERT_FALSE(recheck);
  EXPECT_TRUE(recheck.error().Is(sender::ErrLANBatchCancelled)) << recheck.error().message();
  EXPECT_EQ(recheck.error().message(), "对方已取消本批传输，不再发送");
}

// A folder standing where the batch's cancel record belongs: the record can
// be neither written nor read back, so the cancel stays unconfirmed.
TEST_F(LanControlE2E, ACancelThatCannotBeSavedLogsItsLineOnce) {
  ASSERT_FALSE(fingerprint_.empty());
  const std::string batch = NewBatch();
  const std::string body = Body(1 << 20);
  GatedPush push(body, 64 << 10);
  StartPush(push, batch, body, "unsaved.bin");
  transfer::Task st = Sending(batch, static_cast<int64_t>(body.size()));
  SenderLoop loop(Sync(st));
  ASSERT_TRUE(Eventually([&] { return Negotiated(st); })) << "murvane never answered in version 1";
  ASSERT_TRUE(MkdirAll(CancelRecord(batch) / "blocked", 0700));

  const std::string line(lan::kMsgCancelNotSaved);
  ASSERT_EQ(m_.LogCount(line), 0u);
  ASSERT_TRUE(sender_.Apply({batch + ":0"}, "cancelled", true));
  ASSERT_TRUE(m_.WaitForLogLine(line)) << m_.Log();
  push.Open();
  EXPECT_NE(push.Join(), 200) << "the receive is cancelled even though the record is missing";
  loop.Stop();
  EXPECT_TRUE(NothingReceived());

  // Every later item of the batch is refused as unconfirmed, without a new
  // line each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(PushAgain(batch, body, "unsaved.bin"),
              std::make_pair(500, std::string("CANCEL_UNCONFIRMED")));
  }
  EXPECT_EQ(m_.LogCount(line), 1u);
  EXPECT_TRUE(NothingReceived());
}

}  // namespace
}  // namespace murvane::e2e
