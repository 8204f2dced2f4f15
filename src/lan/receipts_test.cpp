/*
 * Runs a real receiptBook on a temporary folder, with a fake clock, a recording receive store and
 * a task registry, and checks both its answers and the files it leaves. Requests are built as
 * header sets, and an item goes through begin, batchTask, push and release in that order; lookups
 * and gap polls go to the book directly. The host callbacks read the fixture's configuration, exit
 * flag and upload state anew on each call, so a test can change them between two steps of one
 * item. A restart is a second book over the same folder, which separates what is kept on disk from
 * what lives in memory.
 */
#include "lan/receipts.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/routes.h"
#include "core/files.h"
#include "lan/receipt_messages.h"
#include "lan/test_util.h"
#include "protocol/header_codec.h"
#include "transfer/lan_control.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The sender and receiver of the default requests. The fixture's configuration has a LAN route for
// the first and uses the second as its own device id, so a request with either one changed is
// refused unless the configuration changes with it.
constexpr const char* kPeer = "peer-a";
constexpr const char* kSelf = "me";

// The receive store as the book sees it: records what it was handed and
// which batches were held and ended.
class RecordingIngestor final : public receiver::TransferIngestor,
                                public receiver::LANReceiptIngestor,
                                public receiver::LANReceiptBatchEnder,
                                public receiver::LANReceiptBatchHolder,
                                public receiver::ReceiveTracker {
 public:
  // Receipt-backed items have to arrive through IngestLANReceiptFile. Failing here turns a
  // hand-over by the ordinary path into a failed push instead of a silent success.
  receiver::IngestResult Ingest(protocol::TransferMeta, receiver::Reader&) override {
    return {0, Fail("not used")};
  }
  // Runs the check before anything is recorded, so an item whose permission was withdrawn leaves
  // no trace in received. The lock is not held during the check, which may therefore come back
  // into this store without blocking on mu.
  Status IngestLANReceiptFile(protocol::TransferMeta meta, const std::string& path, int64_t,
                              const Sha256Digest&, receiver::CheckFunc check) override {
    if (auto st = check(); !st) {
      return st;
    }
    if (fail) {
      return Fail("store failed");
    }
    // The file is read during the call because the tests compare its content afterwards, without
    // relying on the path staying valid. An entry reads batch, "#", index, "=", content, as in
    // "b_aa...#0=hello receipt"; "?" replaces the content when the file cannot be read.
    auto data = ReadFile(path);
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(meta.batch_id + "#" + std::to_string(meta.batch_index) + "=" +
                       (data ? *data : "?"));
    return Ok();
  }
  void EndLANReceiptBatch(const protocol::TransferMeta& last) override {
    std::lock_guard<std::mutex> lock(mu);
    // Keeps the index of the item the batch ended with, so one comparison checks both facts: {0}
    // means ended exactly once, with item 0 as the last one handed on.
    ended.push_back(last.batch_index);
  }
  void HoldLANReceiptBatch(const protocol::TransferMeta&) override {
    std::lock_guard<std::mutex> lock(mu);
    holds++;
  }
  receiver::EndFunc BeginReceive(const protocol::TransferMeta&) override {
    std::lock_guard<std::mutex> lock(mu);
    receiving++;
    // The count goes down when the returned function runs, not when it is destroyed, and nothing
    // guards against a second call: each BeginReceive needs exactly one end for receiving to
    // return to 0.
    return [this] {
      std::lock_guard<std::mutex> l(mu);
      receiving--;
    };
  }

  // Guards the lists and counters below, since the book may call in from the executor that runs
  // the gap timers' work as well as from the test's thread.
  std::mutex mu;
  std::vector<std::string> received;
  std::vector<int64_t> ended;
  int holds = 0;
  int receiving = 0;
  bool fail = false;
};

// A body held in memory. The end is reported as a successful read of 0 bytes, so a string shorter
// than the announced size looks like a sender that stopped early: "abc" gives 3 bytes, then 0.
class StringReader final : public receiver::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Gives a fixed text for a file that cannot be read, so a comparison fails with a readable message
// instead of using a result that holds no data.
std::string readText(const fs::path& p) {
  auto d = ReadFile(p);
  return d ? *d : std::string("<missing>");
}

class ReceiptBookTest : public ::testing::Test {
 protected:
  // The book is made last because its host callbacks read the members set up here. The route for
  // kPeer matters: without a LAN route the sender has no permission and its items would be
  // refused.
  ReceiptBookTest() : registry_(clock_, executor_) {
    cfg_.Token = "tok";
    cfg_.DeviceID = kSelf;
    cfg_.GroupGeneration = 1;
    config::SetRoute(cfg_, kPeer, config::ChannelLAN, "10.0.0.2:18443");
    book_ = makeBook();
  }
  ~ReceiptBookTest() override {
    if (book_) {
      // Closing the gaps first keeps their timers from queueing more work; WaitIdle then lets work
      // already queued finish while the members it reaches through the host still exist.
      book_->shutdownGaps();
    }
    executor_.WaitIdle();
    // The record fault hook is global to the process. Clearing it here covers a test that left
    // early through a failed ASSERT, whose hook may hold a reference to a local variable that is
    // gone.
    SetRecordFaultForTesting(nullptr);
  }

  // Each call opens the same folder, so a second call acts as a restart of the program: records on
  // disk are found again, while gaps and the restart key are not. The callbacks capture this
  // fixture, so no book may outlive it.
  std::shared_ptr<receiptBook> makeBook() {
    BookHost host;
    host.getConfig = [this] { return config(); };
    host.exiting = [this] { return exiting_.load(); };
    host.authenticate = [this](const ReceiptRequest& r) -> std::optional<config::Config> {
      if (r.headers.Value("Authorization") != "Bearer tok") {
        return std::nullopt;
      }
      return config();
    };
    host.ingestor = &ingestor_;
    host.registry = &registry_;
    host.clock = &clock_;
    host.executor = &executor_;
    // Plays the upload side of the host. Without an upload it reports nothing, with an empty id it
    // describes the current upload, and with an id it answers just for the current one. The chunk
    // numbers are fixed and have no relation to the size of the item asked about.
    host.partial = [this](const Context&, const std::string& id, const lanReceipt&, Json& reply) {
      if (!upload_) {
        return false;
      }
      if (!id.empty()) {
        if (id != uploadID_) {
          return false;
        }
        // A successful resume moves the upload to another id, so the id it was called with stops
        // matching and a second resume under that id is refused.
        uploadID_ = "lanmp_" + std::string(32, '9');
      }
      reply["state"] = "partial";
      reply["transfer_id"] = uploadID_;
      reply["chunk_count"] = 10;
      reply["chunk_size"] = 262144;
      reply["received"] = "0302";
      return true;
    };
    auto made = receiptBook::Make((dir_.path() / "lan-receipts").string(), std::move(host));
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? *made : nullptr;
  }

  // Returns a copy made under the lock. A configuration taken at admission therefore stays as it
  // was when edit changes the original, and this difference is what the revocation test relies on.
  config::Config config() {
    std::lock_guard<std::mutex> lock(cfgMu_);
    return cfg_;
  }
  // The edit runs with cfgMu_ held, so the function passed in must not call config() or edit()
  // itself: the mutex is not recursive.
  void edit(const std::function<void(config::Config&)>& fn) {
    std::lock_guard<std::mutex> lock(cfgMu_);
    fn(cfg_);
  }

  // The request of item index of the batch with body.
  ReceiptRequest push(const std::string& batch, int64_t index, int64_t total,
                      const std::string& body,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    ReceiptRequest r;
    r.method = "POST";
    r.path = "/api/v1/lan/push";
    r.headers = receiptHeaders(batch, index, total, body);
    r.headers.Add("X-Murvane-Kind", "file");
    r.headers.Add("X-Murvane-Filename", "f.bin");
    // Extra headers are added, not set, so they never replace a header already present; naming one
    // twice produces a doubled header.
    for (auto& [k, v] : extra) {
      r.headers.Add(k, v);
    }
    // The announced length has to agree with X-Murvane-Size: HeaderRefusals expects 400 for a
    // length of 9 with a 10-byte item.
    r.contentLength = static_cast<int64_t>(body.size());
    return r;
  }
  protocol::Headers receiptHeaders(const std::string& batch, int64_t index, int64_t total,
                                   const std::string& body) {
    // Exactly the eight receipt headers plus the authorization. Lookups use this set as it is and
    // refuse a further X-Murvane header with 400, so whatever a push needs beyond it is added in
    // push instead.
    return {{"Authorization", "Bearer tok"},
            {"X-Murvane-Receipt", "1"},
            {"X-Murvane-SHA256", Sha256Hex(body)},
            {"X-Murvane-From-Id", kPeer},
            {"X-Murvane-To-Id", kSelf},
            {"X-Murvane-Batch-Id", batch},
            {"X-Murvane-Batch-Index", std::to_string(index)},
            {"X-Murvane-Batch-Total", std::to_string(total)},
            {"X-Murvane-Size", std::to_string(body.size())}};
  }
  // Parses the item the way the tests pass it to begin. A parse failure is reported but does not
  // stop the test; the empty meta that follows usually makes later checks fail too, so the first
  // message is the one to read.
  protocol::TransferMeta metaOf(const protocol::Headers& h) {
    auto m = protocol::ParseTransferMetaFromHeaders(h, "lan", clock_);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : protocol::TransferMeta{};
  }
  AdmitResult begin(const ReceiptRequest& r, const protocol::Headers* metaHeaders = nullptr) {
    return book_->begin(r, config(), metaOf(metaHeaders ? *metaHeaders : r.headers));
  }

  // Admits, pushes and releases one item the way the LAN server does.
  struct Delivery {
    int status = 0;  // refusal status; 0 when admitted
    std::string code;
    // Stays at its default value when the item was refused, because push never ran. A refusal
    // shows in status and code, not here.
    Status pushed;
    transfer::Task task;
  };
  // A refused item returns before any entry is used, since there is nothing to push or release. An
  // admitted one is released even when its push failed, because the release is what takes it out
  // of the batch's active items; a test that needs to act in between calls begin itself.
  Delivery deliver(const ReceiptRequest& r, const std::string& body) {
    Delivery d;
    auto a = begin(r);
    if (!a.admitted) {
      d.status = a.answer.status;
      auto parsed = ParseJson(a.answer.body);
      if (parsed && parsed->contains("code")) {
        d.code = (*parsed)["code"].get<std::string>();
      }
      return d;
    }
    auto meta = metaOf(r.headers);
    d.task = a.entry->batchTask(meta);
    StringReader reader(body);
    d.pushed = a.entry->push(meta, reader, [] { return Ok(); });
    if (a.release) {
      a.release();
    }
    return d;
  }

  // Total and size are left out because they do not enter the file name: announcing the same item
  // with other content leads to the same receipt. The name is computed from the current
  // configuration, so a test that edited the token or device id has to restore them before looking
  // for the file.
  fs::path receiptPath(const std::string& batch, int64_t index) {
    protocol::TransferMeta m;
    m.batch_id = batch;
    m.batch_index = index;
    m.from_device_id = kPeer;
    m.to_device_id = kSelf;
    return book_->dir() / ReceiptName(config(), m);
  }
  // The receipt's name, the total, the size and the digest together. Two announcements of one item
  // with different bodies share a path but not a fingerprint, which is how the book can tell them
  // apart.
  std::string fingerprint(const std::string& batch, int64_t index, int64_t total,
                          const std::string& body) {
    return ReceiptFingerprint(receiptPath(batch, index).filename().string(), total,
                              static_cast<int64_t>(body.size()), Sha256Hex(body));
  }

  // A lookup has no body, so contentLength stays unset; a length of 1 is one of the refused cases
  // in LookupAnswers.
  ReceiptRequest lookupRequest(const std::string& batch, int64_t index, int64_t total,
                               const std::string& body) {
    ReceiptRequest r;
    r.method = "GET";
    r.path = "/api/v1/lan/receipt";
    r.headers = receiptHeaders(batch, index, total, body);
    return r;
  }
  Json lookup(const ReceiptRequest& r, int* status = nullptr, const std::string& id = "") {
    auto a = book_->lookup(r, id);
    if (status != nullptr) {
      *status = a.status;
    }
    // Checked for each answer that passes through this helper, refusals included: a cached state
    // could make a sender repeat or skip an item.
    EXPECT_EQ(a.headers.Value("Cache-Control"), "no-store");
    // Parses without exceptions. An answer that is not JSON gives a discarded value, so tests
    // interested in the status alone can ignore the result.
    auto j = Json::parse(a.body, nullptr, false);
    return j;
  }

  // A gap poll of the sender for gap id.
  ReceiptRequest gapPoll(const std::string& id, const std::string& state,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    ReceiptRequest r;
    r.method = "POST";
    r.path = std::string(transfer::kLANControlPath);
    r.headers = {{"Authorization", "Bearer tok"}, {"X-Murvane-Control-Version", "1"},
                 {"X-Murvane-Side", "send"},      {"X-Murvane-Task", "gap:" + id},
                 {"X-Murvane-From-Id", kPeer},    {"X-Murvane-To-Id", kSelf},
                 {"X-Murvane-State", state}};
    for (auto& [k, v] : extra) {
      r.headers.Add(k, v);
    }
    return r;
  }

  // Runs the gap timers for d, one tick at a time.
  void pass(Duration d) {
    // Moves in single ticks and waits for the executor after each, so work started by one tick,
    // including arming the timer again, is done before the clock moves on. A duration between two
    // ticks is rounded up: 1.5 s advances the clock by 2 s.
    for (Duration t{0}; t < d; t += kGapTick) {
      clock_.Advance(kGapTick);
      executor_.WaitIdle();
    }
  }

  TempDir dir_;
  FakeClock clock_;
  Executor executor_;
  transfer::Registry registry_;
  RecordingIngestor ingestor_;
  std::mutex cfgMu_;
  config::Config cfg_;
  std::atomic<bool> exiting_{false};
  // Declared after the clock, executor, registry and store its host points to, so it is destroyed
  // before them.
  std::shared_ptr<receiptBook> book_;
  bool upload_ = false;
  std::string uploadID_ = "lanmp_" + std::string(32, '1');

  // "b_" and 32 lower-case hex digits is a form that gets a cancel record; a shorter id such as
  // "b_123" has an empty cancel path. Tests that need several batches therefore pad their ids to
  // this length. Gap ids are 32 lower-case hex digits without a prefix.
  const std::string batch_ = "b_" + std::string(32, 'a');
  const std::string gapA_ = std::string(32, '1');
  const std::string gapB_ = std::string(32, '2');
};

TEST_F(ReceiptBookTest, EnablingNeedsAFolderAndCreatesItPrivately) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "lan-receipts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  BookHost host;
  host.clock = &clock_;
  // An ASCII space and an ideographic space: a folder name made of nothing but blanks counts as
  // missing, also when the blanks are not ASCII.
  auto blank = receiptBook::Make(" \u3000", host);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "missing LAN receipt directory");
  EXPECT_NE(book_->restartKey(), makeBook()->restartKey()) << "a fresh key per run";
}

TEST_F(ReceiptBookTest, PushIsConfirmedOnceAndNeverTwice) {
  const std::string body = "hello receipt";
  auto d = deliver(push(batch_, 0, 1, body), body);
  ASSERT_EQ(d.status, 0) << d.code;
  ASSERT_TRUE(d.pushed) << d.pushed.error().message();
  fs::path p = receiptPath(batch_, 0);
  EXPECT_EQ(readText(p), "delivered:" + fingerprint(batch_, 0, 1, body));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ingestor_.received, std::vector<std::string>{batch_ + "#0=" + body});
  EXPECT_EQ(ingestor_.receiving, 0);

  // The same bytes under the same receipt are still refused. A sender that missed the first answer
  // learns the outcome from a lookup, not by pushing again.
  auto again = deliver(push(batch_, 0, 1, body), body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code, "RECEIPT_CONFLICT");
  // A plain push of the same item is refused by its receipt as well.
  ReceiptRequest plain = push(batch_, 0, 1, body);
  // Both headers have to go. With the digest left behind the request would be refused with 400 for
  // its headers, and the test would no longer show that the receipt on disk refuses a plain push.
  plain.headers.Del("X-Murvane-Receipt");
  plain.headers.Del("X-Murvane-SHA256");
  EXPECT_EQ(begin(plain).answer.status, 409);
}

TEST_F(ReceiptBookTest, PayloadThatDiffersFromTheAnnouncementStaysPending) {
  struct Case {
    const char* name;
    std::string announced;
    std::string sent;
  } cases[] = {
      {"digest", "abcdef", "abcdeg"},
      {"ends early", "abcdef", "abc"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // 31 letters and one digit keep the id at 32 hex digits, and a batch per case keeps the
    // pending receipt of one from meeting the next.
    std::string batch = "b_" + std::string(31, 'c') + std::to_string(index++);
    auto d = deliver(push(batch, 0, 1, c.announced), c.sent);
    ASSERT_EQ(d.status, 0) << c.name;
    ASSERT_FALSE(d.pushed) << c.name;
    EXPECT_TRUE(d.pushed.error().Is(errReceiptMismatch)) << c.name;
    // The fingerprint on disk is that of the announced body, written before any byte arrived, and
    // a mismatch does not turn it into a delivered one. The item can still be asked about under
    // the same announcement.
    EXPECT_EQ(readText(receiptPath(batch, 0)), "pending:" + fingerprint(batch, 0, 1, c.announced))
        << c.name;
  }
  EXPECT_TRUE(ingestor_.received.empty());
  // Only the receipt files remain (and the files of replaced records kept
  // for reuse): no staging file was left behind.
  for (const auto& e : fs::directory_iterator(book_->dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind('.', 0) != 0 || name.rfind(RecordSpares::kPrefix, 0) == 0) << e.path();
  }
}

TEST_F(ReceiptBookTest, HeaderRefusals) {
  const std::string body = "0123456789";
  // One byte over kMaxReceiptPeerBytes; the check after the loop covers 160, the longest id still
  // accepted.
  const std::string longID(161, 'x');
  struct Case {
    const char* name;
    std::function<void(ReceiptRequest&)> edit;
    int want;
  } cases[] = {
      {"sha without receipt header", [](ReceiptRequest& r) { r.headers.Del("X-Murvane-Receipt"); },
       400},
      {"receipt header not 1", [](ReceiptRequest& r) { r.headers.Set("X-Murvane-Receipt", "2"); },
       400},
      {"index 00", [](ReceiptRequest& r) { r.headers.Set("X-Murvane-Batch-Index", "00"); }, 400},
      {"doubled size", [](ReceiptRequest& r) { r.headers.Add("X-Murvane-Size", "10"); }, 400},
      {"doubled authorization",
       [](ReceiptRequest& r) { r.headers.Add("Authorization", "Bearer tok"); }, 400},
      {"no-break space",
       [](ReceiptRequest& r) { r.headers.Set("X-Murvane-From-Id", "peer-a\u00a0"); }, 400},
      {"kind text", [](ReceiptRequest& r) { r.headers.Set("X-Murvane-Kind", "text"); }, 400},
      {"to another device", [](ReceiptRequest& r) { r.headers.Set("X-Murvane-To-Id", "x"); }, 400},
      {"from this device", [](ReceiptRequest& r) { r.headers.Set("X-Murvane-From-Id", kSelf); },
       400},
      {"161-byte sender", [&](ReceiptRequest& r) { r.headers.Set("X-Murvane-From-Id", longID); },
       400},
      {"content length differs", [](ReceiptRequest& r) { r.contentLength = 9; }, 400},
      {"upper-case digest",
       [&](ReceiptRequest& r) { r.headers.Set("X-Murvane-SHA256", std::string(64, 'A')); }, 400},
      {"content length unknown", [](ReceiptRequest& r) { r.contentLength.reset(); }, 0},
      {"upload init with another length",
       [](ReceiptRequest& r) {
         // The body of an upload init is not the item, so its length of 0 is not compared with the
         // announced 10 bytes and the request is admitted.
         r.path = "/api/v1/lan/multipart/init";
         r.contentLength = 0;
       },
       0},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Two digits after 30 letters: case 3 ends in "03" and case 12 in "12", so each id has 32
    // digits.
    std::string batch = "b_" + std::string(30, 'd') + (i < 10 ? "0" : "") + std::to_string(i);
    i++;
    ReceiptRequest r = push(batch, 0, 1, body);
    // The item itself is parsed from the unedited headers, so every refusal
    // below comes from the consistency test of the receipt headers.
    protocol::Headers original = r.headers;
    c.edit(r);
    protocol::TransferMeta meta = metaOf(original);
    // These three fields follow the edited headers, so item and headers agree again. "To another
    // device" is then refused because the id is not this device's, and not because the two
    // descriptions differ.
    meta.kind = r.headers.Value("X-Murvane-Kind");
    meta.from_device_id = r.headers.Value("X-Murvane-From-Id");
    meta.to_device_id = r.headers.Value("X-Murvane-To-Id");
    auto a = book_->begin(r, config(), meta);
    EXPECT_EQ(a.admitted ? 0 : a.answer.status, c.want) << c.name;
    if (c.want == 400) {
      EXPECT_NE(a.answer.body.find("INVALID_HEADERS"), std::string::npos) << c.name;
    }
    if (a.release) {
      a.release();
    }
  }
  ReceiptRequest ok160 = push("b_" + std::string(32, 'e'), 0, 1, body);
  ok160.headers.Set("X-Murvane-From-Id", std::string(160, 'x'));
  auto meta = metaOf(ok160.headers);
  // Asks validReceipt directly because the fixture's configuration has no route for this sender;
  // admission depends on more than the headers.
  EXPECT_TRUE(validReceipt(ok160.headers, config(), meta));
}

TEST_F(ReceiptBookTest, RevokedPermissionStopsTheHandOver) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
  } cases[] = {
      {"hidden", [](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeer); }},
      {"conflict", [](config::Config& c) { c.Routes[kPeer].Conflict = 1; }},
      {"lan off", [](config::Config& c) { config::SetRoute(c, kPeer, config::ChannelRelay, ""); }},
      {"token", [](config::Config& c) { c.Token = "other"; }},
      {"device id", [](config::Config& c) { c.DeviceID = "me2"; }},
      {"peer version", [](config::Config& c) { c.WindowsPeers[kPeer].Version = 5; }},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string batch = "b_" + std::string(31, 'f') + std::to_string(i++);
    const std::string body = "body";
    auto saved = config();
    auto a = begin(push(batch, 0, 1, body));
    ASSERT_TRUE(a.admitted) << c.name;
    // The change falls between admission and push. The item was admitted under the earlier
    // configuration, so the push has to compare it with a fresh one before handing anything over.
    edit(c.edit);
    auto meta = metaOf(push(batch, 0, 1, body).headers);
    StringReader reader(body);
    // The caller's own check passes, which leaves the book's permission check as the source of the
    // refusal.
    Status st = a.entry->push(meta, reader, [] { return Ok(); });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(errReceiptRevoked)) << c.name;
    a.release();
    // Restored before the receipt is read, because the receipt path is computed from the
    // configuration and some cases change the token or the device id. It also gives the next case
    // a permitted sender again.
    edit([&](config::Config& cfg) { cfg = saved; });
    EXPECT_EQ(readText(receiptPath(batch, 0)).rfind("pending:", 0), 0u) << c.name;
  }
  EXPECT_TRUE(ingestor_.received.empty());

  // After the exit pause nothing is admitted or confirmed, but lookups answer.
  auto a = begin(push(batch_, 0, 1, "x"));
  ASSERT_TRUE(a.admitted);
  exiting_ = true;
  StringReader reader("x");
  // The item was admitted before the exit began, so admission alone does not carry it through. An
  // empty check is a valid argument; LookupAnswers delivers an item with one.
  EXPECT_FALSE(a.entry->push(metaOf(push(batch_, 0, 1, "x").headers), reader, nullptr));
  a.release();
  EXPECT_EQ(begin(push("b_" + std::string(32, '0'), 0, 1, "x")).answer.status, 409);
  int status = 0;
  lookup(lookupRequest(batch_, 0, 1, "x"), &status);
  EXPECT_EQ(status, 200);
}

TEST_F(ReceiptBookTest, WholeBatchCancelIsRecordedAndOutlivesARestart) {
  const std::string body = "item";
  // Announcing a gap id on item 0 negotiates a tracked batch. The total of 3 is recorded at
  // admission, before any body is read.
  auto a = begin(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}));
  ASSERT_TRUE(a.admitted);
  EXPECT_EQ(readText(fs::path(batchRecord(
                book_->cancelPath(config(), metaOf(push(batch_, 0, 3, body).headers))))),
            "negotiated:v1:3");
  auto meta = metaOf(push(batch_, 0, 3, body).headers);
  transfer::Task task = a.entry->batchTask(meta);
  ASSERT_TRUE(task);
  // The record is already on disk when Apply returns, so the cancel would survive the program
  // ending right after this call.
  ASSERT_TRUE(registry_.Apply({task.View().ID}, "cancelled", true));
  const std::string cp = book_->cancelPath(config(), meta);
  EXPECT_EQ(readText(cp), "cancelled:v1:3");

  // Releasing the item after the cancel ends nothing yet: nothing was handed on.
  a.release();
  a.release();
  EXPECT_TRUE(ingestor_.ended.empty());

  // The first run asks the book that recorded the cancel, the second a new one that has nothing
  // but the folder. Item 0 is included: it was admitted before the cancel but not delivered, and
  // it is refused like the others.
  for (int run = 0; run < 2; run++) {
    for (int64_t index : {0, 1, 2}) {
      auto d = deliver(push(batch_, index, 3, body, {{"X-Murvane-Previous-Gap", gapA_}}), body);
      EXPECT_EQ(d.status, 409) << run << "/" << index;
      EXPECT_EQ(d.code, "BATCH_CANCELLED") << run << "/" << index;
    }
    book_ = makeBook();  // a restart of the program
  }
}

TEST_F(ReceiptBookTest, CancelThatCannotBeSavedIsUnconfirmed) {
  const std::string body = "item";
  auto a = begin(push(batch_, 0, 2, body, {{"X-Murvane-Gap-Id", gapA_}}));
  ASSERT_TRUE(a.admitted);
  auto meta = metaOf(push(batch_, 0, 2, body).headers);
  transfer::Task task = a.entry->batchTask(meta);
  ASSERT_TRUE(task);
  int faults = 0;
  SetRecordFaultForTesting([&faults](const fs::path& p) -> Status {
    // Fails cancel records alone. Receipts and the other records can still be written, so the 500
    // below comes from the cancel and not from a folder that cannot be written at all.
    if (p.filename().string().rfind("cancel-", 0) == 0) {
      faults++;
      return Fail("disk full");
    }
    return Ok();
  });
  // The failure reaches whoever cancelled, who would otherwise take the batch for stopped for
  // good.
  Status st = registry_.Apply({task.View().ID}, "cancelled", true);
  EXPECT_FALSE(st);
  EXPECT_GE(faults, 1);
  a.release();
  // With no cancel record on disk the batch would look open. The book remembers the failed write
  // and answers 500, neither taking the item nor claiming that the cancel holds.
  auto d = deliver(push(batch_, 1, 2, body, {{"X-Murvane-Previous-Gap", gapA_}}), body);
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.code, "CANCEL_UNCONFIRMED");
  auto refused = begin(push(batch_, 1, 2, body, {{"X-Murvane-Previous-Gap", gapA_}}));
  auto parsed = ParseJson(refused.answer.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["error"], std::string(kMsgCancelUnconfirmed));
  EXPECT_EQ((*parsed)["ok"], false);

  // Once the record can be written the same cancel is confirmed.
  SetRecordFaultForTesting(nullptr);
  // The entry can still write the record after its release. Once it is on disk the answer changes
  // from the doubtful 500 to the definite BATCH_CANCELLED.
  ASSERT_TRUE(a.entry->saveCancel(book_->cancelPath(config(), meta), 2));
  EXPECT_EQ(deliver(push(batch_, 1, 2, body, {{"X-Murvane-Previous-Gap", gapA_}}), body).code,
            "BATCH_CANCELLED");
}

TEST_F(ReceiptBookTest, MalformedCancelRecordsAnswerUnconfirmed) {
  auto meta = metaOf(push(batch_, 0, 5, "x").headers);
  const std::string cp = book_->cancelPath(config(), meta);
  // A leading zero, a trailing newline and a total of one item. Each is close to a valid record,
  // and none may be read as "not cancelled": a damaged record keeps the batch closed, but with the
  // answer for a doubtful state.
  for (const std::string content : {"cancelled:v1:05", "cancelled:v1:5\n", "cancelled:v1:1"}) {
    fs::remove(cp);
    ASSERT_TRUE(WriteFileAtomic(cp, content, 0600));
    auto d = deliver(push(batch_, 0, 5, "x"), "x");
    EXPECT_EQ(d.status, 500) << content;
    EXPECT_EQ(d.code, "CANCEL_UNCONFIRMED") << content;
  }
  fs::remove(cp);
  ASSERT_TRUE(WriteFileAtomic(cp, "cancelled:v1:5", 0600));
  EXPECT_EQ(deliver(push(batch_, 0, 5, "x"), "x").code, "BATCH_CANCELLED");
  // A batch id of another form has no cancel record and is never refused by one.
  EXPECT_EQ(book_->cancelPath(config(), metaOf(push("b_123", 0, 5, "x").headers)), "");
  // Without the receipt folder nothing about a cancel can be confirmed.
  fs::remove_all(book_->dir());
  EXPECT_EQ(deliver(push(batch_, 0, 5, "x"), "x").code, "CANCEL_UNCONFIRMED");
}

// Gaps form a chain. Item 0 opens gap A, item 1 names A as its previous gap and opens B, and item
// 2 names B and opens none, so the number of open gaps goes 1, 1, 0.
TEST_F(ReceiptBookTest, ThreeItemGapBatch) {
  const std::string body = "gap item";
  auto d0 = deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}), body);
  ASSERT_EQ(d0.status, 0) << d0.code;
  ASSERT_TRUE(d0.pushed) << d0.pushed.error().message();
  EXPECT_EQ(readText(receiptPath(batch_, 0)), "delivered-gap:" + fingerprint(batch_, 0, 3, body));
  EXPECT_EQ(book_->OpenGapsForTesting(), 1u);

  // A second index 0 and a plain push of the batch collide with the gap.
  EXPECT_EQ(deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapB_}}), body).code,
            "GAP_CONFLICT");
  ReceiptRequest plain = push(batch_, 1, 3, body);
  plain.headers.Del("X-Murvane-Receipt");
  plain.headers.Del("X-Murvane-SHA256");
  EXPECT_EQ(begin(plain).answer.status, 409);

  // The item after the gap needs a recent poll of the sender.
  clock_.Advance(std::chrono::seconds(2));
  auto poll = book_->controlGap(gapPoll(gapA_, "running"), config());
  ASSERT_EQ(poll.status, 200) << poll.body;
  // A poll also tells the store to keep the batch open, since no item is arriving that would do
  // so.
  EXPECT_GE(ingestor_.holds, 1);
  // Two seconds are well inside the gap's life of 115, so the refusal below comes from the age of
  // the last poll alone. The gap has to survive it, because the same item is pushed again after a
  // fresh poll.
  pass(std::chrono::seconds(2));
  auto late = deliver(
      push(batch_, 1, 3, body, {{"X-Murvane-Previous-Gap", gapA_}, {"X-Murvane-Gap-Id", gapB_}}),
      body);
  EXPECT_EQ(late.code, "GAP_CONFLICT") << "2 s after the last poll";
  EXPECT_EQ(book_->OpenGapsForTesting(), 1u) << "a refused take-over leaves the gap";

  ASSERT_EQ(book_->controlGap(gapPoll(gapA_, "running"), config()).status, 200);
  auto d1 = deliver(
      push(batch_, 1, 3, body, {{"X-Murvane-Previous-Gap", gapA_}, {"X-Murvane-Gap-Id", gapB_}}),
      body);
  ASSERT_EQ(d1.status, 0) << d1.code;
  ASSERT_TRUE(d1.pushed);
  EXPECT_EQ(book_->controlGap(gapPoll(gapA_, "running"), config()).status, 404)
      << "gap A was taken over";
  ASSERT_EQ(book_->controlGap(gapPoll(gapB_, "running"), config()).status, 200);
  auto d2 = deliver(push(batch_, 2, 3, body, {{"X-Murvane-Previous-Gap", gapB_}}), body);
  ASSERT_EQ(d2.status, 0) << d2.code;
  ASSERT_TRUE(d2.pushed);
  EXPECT_EQ(book_->OpenGapsForTesting(), 0u);
  for (int64_t i : {0, 1, 2}) {
    // Item 2 opens no gap and still gets the gap form of the receipt: the prefix marks an item of
    // a tracked batch, not an open gap.
    EXPECT_EQ(readText(receiptPath(batch_, i)).rfind("delivered-gap:", 0), 0u) << i;
  }
  EXPECT_EQ(ingestor_.received.size(), 3u);
  EXPECT_TRUE(ingestor_.ended.empty()) << "the batch went on through every take-over";
}

TEST_F(ReceiptBookTest, CancelDuringTheNextItemEndsTheBatchOnceOnRelease) {
  const std::string body = "c";
  ASSERT_TRUE(deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}), body).pushed);
  ASSERT_EQ(book_->controlGap(gapPoll(gapA_, "running"), config()).status, 200);
  auto next =
      push(batch_, 1, 3, body, {{"X-Murvane-Previous-Gap", gapA_}, {"X-Murvane-Gap-Id", gapB_}});
  auto a = begin(next);
  ASSERT_TRUE(a.admitted) << a.answer.body;
  transfer::Task task = a.entry->batchTask(metaOf(next.headers));
  ASSERT_TRUE(task);
  ASSERT_TRUE(registry_.Apply({task.View().ID}, "cancelled", true));
  // Item 1 is still admitted, so the cancel is recorded at once but the store is not told yet; the
  // batch ends when the last active item is released.
  EXPECT_TRUE(ingestor_.ended.empty());
  a.release();
  a.release();
  // Item 1 was never handed over, so the batch ends with item 0. One entry in the list also shows
  // that the second release did nothing.
  EXPECT_EQ(ingestor_.ended, std::vector<int64_t>{0}) << "ended with the last item handed on";
  EXPECT_EQ(deliver(push(batch_, 2, 3, body, {{"X-Murvane-Previous-Gap", gapB_}}), body).code,
            "BATCH_CANCELLED");
}

TEST_F(ReceiptBookTest, ShutdownClosesEveryGapAndAdmitsNothingMore) {
  const std::string body = "s";
  ASSERT_TRUE(deliver(push(batch_, 0, 2, body, {{"X-Murvane-Gap-Id", gapA_}}), body).pushed);
  book_->shutdownGaps();
  EXPECT_EQ(book_->OpenGapsForTesting(), 0u);
  EXPECT_EQ(ingestor_.ended, std::vector<int64_t>{0});
  // A new one-item batch without gap headers is refused as well: the shutdown stops admission
  // altogether, not just tracked batches.
  auto d = deliver(push("b_" + std::string(32, '4'), 0, 1, body), body);
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.code, "ROUTE_DISABLED");
  EXPECT_FALSE(book_->DismissReceiveCards({}, true));
}

TEST_F(ReceiptBookTest, GapHeaderRulesAndControlRequests) {
  const std::string body = "x";
  struct Case {
    const char* name;
    int64_t index;
    int64_t total;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"one-item batch", 0, 1, {{"X-Murvane-Gap-Id", std::string(32, '1')}}},
      {"previous equals gap id",
       1,
       3,
       {{"X-Murvane-Previous-Gap", std::string(32, '1')},
        {"X-Murvane-Gap-Id", std::string(32, '1')}}},
      {"restart on item 0", 0, 3, {{"X-Murvane-Restart-After", std::string(32, '1')}}},
      {"first item without gap id", 0, 3, {{"X-Murvane-Previous-Gap", std::string(32, '1')}}},
      {"bad gap id", 0, 3, {{"X-Murvane-Gap-Id", std::string(32, 'A')}}},
      {"index 1 without a negotiation",
       1,
       3,
       {{"X-Murvane-Previous-Gap", std::string(32, '1')},
        {"X-Murvane-Gap-Id", std::string(32, '2')}}},
  };
  int i = 0;
  for (const auto& c : refused) {
    std::string batch = "b_" + std::string(31, '5') + std::to_string(i++);
    auto a = begin(push(batch, c.index, c.total, body, c.headers));
    EXPECT_FALSE(a.admitted) << c.name;
    // Broken gap rules are answered 409, while malformed receipt headers get 400. The receipt
    // headers of these requests are in order, so the gap headers decide.
    EXPECT_EQ(a.answer.status, 409) << c.name;
  }

  ASSERT_TRUE(deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}), body).pushed);
  struct Control {
    const char* name;
    ReceiptRequest req;
    int want;
  } controls[] = {
      {"task without gap prefix",
       [&] {
         auto r = gapPoll(gapA_, "running");
         r.headers.Set("X-Murvane-Task", gapA_);
         return r;
       }(),
       400},
      {"other device",
       [&] {
         auto r = gapPoll(gapA_, "running");
         r.headers.Set("X-Murvane-To-Id", "x");
         return r;
       }(),
       400},
      {"gap end paused", gapPoll(gapA_, "paused", {{"X-Murvane-Gap-End", "1"}}), 400},
      {"gap end twice",
       gapPoll(gapA_, "running", {{"X-Murvane-Gap-End", "1"}, {"X-Murvane-Gap-End", "1"}}), 400},
      {"unknown gap", gapPoll(gapB_, "running"), 404},
      {"other sender",
       [&] {
         // A gap belongs to the sender that opened it. For another sender the answer is 404, the
         // same as for a gap that does not exist.
         auto r = gapPoll(gapA_, "running");
         r.headers.Set("X-Murvane-From-Id", "peer-b");
         return r;
       }(),
       404},
  };
  for (const auto& c : controls) {
    // None of these requests may close gap A, not even the malformed gap ends: the valid end after
    // the loop expects to find it open.
    EXPECT_EQ(book_->controlGap(c.req, config()).status, c.want) << c.name;
  }
  // Gap-End running closes the gap and ends the batch.
  ASSERT_EQ(
      book_->controlGap(gapPoll(gapA_, "running", {{"X-Murvane-Gap-End", "1"}}), config()).status,
      200);
  EXPECT_EQ(book_->OpenGapsForTesting(), 0u);
  EXPECT_EQ(ingestor_.ended, std::vector<int64_t>{0});
}

TEST_F(ReceiptBookTest, GapLivesFor115SecondsAndClosesOnARevokedRoute) {
  const std::string body = "x";
  ASSERT_TRUE(deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}), body).pushed);
  // Opened at 0 s, the gap lasts until 115. The poll at 100 moves the end to 215, so it is open at
  // 214 and closed at 216. The end itself no longer counts as live, because live() asks for a time
  // strictly before it.
  pass(std::chrono::seconds(100));
  ASSERT_EQ(book_->controlGap(gapPoll(gapA_, "running"), config()).status, 200) << "renewed";
  pass(std::chrono::seconds(114));
  EXPECT_EQ(book_->OpenGapsForTesting(), 1u);
  pass(std::chrono::seconds(2));
  EXPECT_EQ(book_->OpenGapsForTesting(), 0u);
  EXPECT_EQ(ingestor_.ended, std::vector<int64_t>{0});
  EXPECT_EQ(book_->controlGap(gapPoll(gapA_, "running"), config()).status, 404);

  std::string other = "b_" + std::string(32, '6');
  ASSERT_TRUE(deliver(push(other, 0, 3, body, {{"X-Murvane-Gap-Id", gapB_}}), body).pushed);
  edit([](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeer); });
  // A poll checks the route as well. With the sender hidden it is refused and the gap closes at
  // once, without waiting for its time to run out.
  EXPECT_EQ(book_->controlGap(gapPoll(gapB_, "running"), config()).status, 409);
  EXPECT_EQ(book_->OpenGapsForTesting(), 0u);
}

TEST_F(ReceiptBookTest, LookupAnswers) {
  const std::string body = "look";
  int status = 0;
  auto unknown = lookup(lookupRequest(batch_, 0, 2, body), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(unknown, Json::parse(R"({"ok":true,"state":"unknown"})"));

  auto a = begin(push(batch_, 0, 2, body));
  ASSERT_TRUE(a.admitted);
  // A pending receipt alone says nothing the sender could use. Without a half-finished upload the
  // answer is the same as for an item never seen, and the sender starts over.
  EXPECT_EQ(lookup(lookupRequest(batch_, 0, 2, body))["state"], "unknown") << "no upload";
  upload_ = true;
  auto partial = lookup(lookupRequest(batch_, 0, 2, body));
  EXPECT_EQ(partial["state"], "partial");
  EXPECT_EQ(partial["received"], "0302");
  // The host callback fills in neither the index nor the byte count; the book adds both from the
  // request, here 4 bytes for "look".
  EXPECT_EQ(partial["batch_index"], 0);
  EXPECT_EQ(partial["bytes"], 4);

  ReceiptRequest resume = lookupRequest(batch_, 0, 2, body);
  resume.method = "POST";
  auto first = lookup(resume, &status, uploadID_);
  ASSERT_EQ(status, 200);
  // Written out because uploadID_ already holds the new id after the first resume.
  const std::string oldID = "lanmp_" + std::string(32, '1');
  EXPECT_NE(first["transfer_id"], oldID);
  lookup(resume, &status, oldID);
  EXPECT_EQ(status, 409) << "the old id is gone";
  lookup(lookupRequest(batch_, 0, 2, body), &status, "x");
  // An upload id goes with POST and a plain lookup with GET. This is GET with an id; the "method"
  // case below covers POST without one.
  EXPECT_EQ(status, 405);
  upload_ = false;

  StringReader reader(body);
  ASSERT_TRUE(a.entry->push(metaOf(push(batch_, 0, 2, body).headers), reader, nullptr));
  a.release();
  auto delivered = lookup(lookupRequest(batch_, 0, 2, body));
  EXPECT_EQ(delivered["state"], "delivered");
  EXPECT_EQ(delivered["sha256"], Sha256Hex(body));
  EXPECT_FALSE(delivered.contains("restart_id")) << "not gap-controlled";
  lookup(resume, &status, uploadID_);
  // Once the item is delivered there is nothing left to resume.
  EXPECT_EQ(status, 409);

  // The same item announced with another digest.
  lookup(lookupRequest(batch_, 0, 2, "other"), &status);
  EXPECT_EQ(status, 409);

  struct Bad {
    const char* name;
    std::function<void(ReceiptRequest&)> edit;
    int want;
  } bad[] = {
      {"ninth header", [&](ReceiptRequest& r) { r.headers.Add("X-Murvane-Gap-Id", gapA_); }, 400},
      {"body", [](ReceiptRequest& r) { r.contentLength = 1; }, 400},
      {"query", [](ReceiptRequest& r) { r.query = "a=1"; }, 400},
      {"chunked", [](ReceiptRequest& r) { r.transferEncoding = true; }, 400},
      {"token", [](ReceiptRequest& r) { r.headers.Set("Authorization", "Bearer no"); }, 401},
      {"method", [](ReceiptRequest& r) { r.method = "POST"; }, 405},
  };
  for (const auto& c : bad) {
    // Each case edits a fresh request, so exactly one thing is wrong with it.
    auto r = lookupRequest(batch_, 0, 2, body);
    c.edit(r);
    lookup(r, &status);
    EXPECT_EQ(status, c.want) << c.name;
  }

  // A batch cancelled after delivery still reports the item as delivered.
  auto meta = metaOf(push(batch_, 0, 2, body).headers);
  ASSERT_TRUE(writeBatchRecord(book_->cancelPath(config(), meta), kCancelPrefix, 2));
  auto cancelledLater = lookup(lookupRequest(batch_, 0, 2, body));
  // Delivery wins over the cancel in the state, as the item is already in the store and need not
  // be sent again; the separate flag tells the sender to stop the batch.
  EXPECT_EQ(cancelledLater["state"], "delivered");
  EXPECT_EQ(cancelledLater["gap_cancelled"], true);
}

TEST_F(ReceiptBookTest, RestartIdContinuesABatchOnlyInTheRunThatOfferedIt) {
  const std::string body = "r";
  ASSERT_TRUE(deliver(push(batch_, 0, 3, body, {{"X-Murvane-Gap-Id", gapA_}}), body).pushed);
  auto live = lookup(lookupRequest(batch_, 0, 3, body));
  // While the gap is open the sender gets its id and can go on from there. A restart id is offered
  // when the gap is gone.
  EXPECT_EQ(live["gap_id"], gapA_);
  EXPECT_FALSE(live.contains("restart_id"));

  book_->shutdownGaps();
  book_ = makeBook();  // the program restarts: the gap is gone
  auto offered = lookup(lookupRequest(batch_, 0, 3, body));
  ASSERT_TRUE(offered.contains("restart_id")) << offered.dump();
  const std::string rid = offered["restart_id"];

  // A route revision in between makes the id worthless.
  edit([](config::Config& c) { c.Routes[kPeer].Revision++; });
  // The restart id also depends on the route as it was when offered: one revision later it is
  // refused, although book, batch and item are the same.
  EXPECT_EQ(begin(push(batch_, 1, 3, body,
                       {{"X-Murvane-Restart-After", rid}, {"X-Murvane-Gap-Id", gapB_}}))
                .answer.status,
            409);
  // Put back so that the next refusal has a single cause, the new book's own restart key.
  edit([](config::Config& c) { c.Routes[kPeer].Revision--; });

  // An id of an earlier run is refused; this run's id is taken once.
  book_ = makeBook();
  EXPECT_EQ(begin(push(batch_, 1, 3, body,
                       {{"X-Murvane-Restart-After", rid}, {"X-Murvane-Gap-Id", gapB_}}))
                .answer.status,
            409);
  const std::string fresh = lookup(lookupRequest(batch_, 0, 3, body))["restart_id"];
  auto d = deliver(
      push(batch_, 1, 3, body, {{"X-Murvane-Restart-After", fresh}, {"X-Murvane-Gap-Id", gapB_}}),
      body);
  ASSERT_EQ(d.status, 0) << d.code;
  ASSERT_TRUE(d.pushed);
  EXPECT_EQ(book_->OpenGapsForTesting(), 1u) << "the next gap opened as usual";
  book_->shutdownGaps();
  book_ = makeBook();
  // The id comes from an earlier run, and item 1 now has a delivered receipt too; either is enough
  // to refuse it.
  EXPECT_EQ(begin(push(batch_, 1, 3, body,
                       {{"X-Murvane-Restart-After", fresh}, {"X-Murvane-Gap-Id", gapB_}}))
                .answer.status,
            409);
}

TEST_F(ReceiptBookTest, ReceiveCardOfAPartlyDeliveredBatch) {
  const std::string body = "card";
  auto a = begin(push(batch_, 0, 3, body));
  ASSERT_TRUE(a.admitted);
  // A batch counts as unfinished when none of its items is active, so the card appears after the
  // release.
  EXPECT_TRUE(book_->ReceiveCards().empty()) << "an item is still being received";
  StringReader r0(body);
  ASSERT_TRUE(a.entry->push(metaOf(push(batch_, 0, 3, body).headers), r0, nullptr));
  a.release();
  // Item 2 never arrives, which leaves two of three items saved and none pending.
  ASSERT_TRUE(deliver(push(batch_, 1, 3, body), body).pushed);

  auto cards = book_->ReceiveCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Saved, 2);
  EXPECT_EQ(cards[0].Total, 3);
  EXPECT_EQ(cards[0].Pending, 0);

  book_ = makeBook();
  auto restarted = book_->ReceiveCards();
  // The whole card is equal after the restart, revision included, so a list shown before it can
  // still be used to dismiss.
  ASSERT_EQ(restarted, cards);
  auto stale = restarted;
  // The revision ties a dismissal to the state that was shown. With another one the request is
  // refused and the card stays, as the successful dismissal of the unchanged list below confirms.
  stale[0].Revision = std::string(32, 'f');
  auto refusedDismiss = book_->DismissReceiveCards(stale, true);
  ASSERT_FALSE(refusedDismiss);
  EXPECT_EQ(refusedDismiss.error().message(), "局域网接收记录已变化，请刷新后重试");
  ASSERT_TRUE(book_->DismissReceiveCards(restarted, true));
  EXPECT_TRUE(book_->ReceiveCards().empty());
}

// kill -9 of a process in the middle of receipt-backed deliveries, over
// several restarts: every item it answered as delivered is delivered on
// disk, every receipt is one whole record, the receive view can be read,
// the book's next start leaves no temporary file behind, and the card of
// the batch cut short counts at least the answered items.
TEST_F(ReceiptBookTest, KilledBookKeepsEveryAnsweredItemAndLeavesWholeFiles) {
  constexpr int64_t kTotal = 8;
  auto batchOf = [](int64_t n) {
    // Items are numbered through and cut into batches of eight: item 17 is index 1 of batch 2.
    // Padding with "c", itself a hex digit, keeps the id in its usual form.
    std::string digits = std::to_string(n / kTotal);
    return "b_" + std::string(32 - digits.size(), 'c') + digits;
  };
  auto bodyOf = [](int64_t n) { return "item-" + std::to_string(n); };
  // The fixed seed repeats the same delays in each run; where the kill lands still depends on
  // scheduling.
  std::mt19937 rng(40);
  // Kept across the rounds, so each later kill and restart also checks the items answered in
  // earlier ones.
  std::set<int64_t> answered;
  int64_t next = 0;
  for (int round = 0; round < 4; round++) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const int64_t first = next;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      // What it stages when killed stays in the test's folder, not in /tmp.
      ::setenv("TMPDIR", dir_.path().c_str(), 1);
      // The child never leaves this loop by itself unless a step fails. It then ends with code 3
      // or 4, since a failed assertion in the child would not reach the parent's test result.
      for (int64_t n = first;; n++) {
        const std::string body = bodyOf(n);
        auto d = deliver(push(batchOf(n), n % kTotal, kTotal, body), body);
        if (d.status != 0 || !d.pushed) {
          ::_exit(3);
        }
        // The answer: only now may the sender count the item delivered.
        if (::write(acks[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
          ::_exit(4);
        }
      }
    }
    ::close(acks[1]);
    int64_t n = 0;
    // Waits for the first answer, so the kill never comes before one item is delivered. The parent
    // has closed its own writing end; otherwise a child that died early would leave this read
    // waiting forever.
    ASSERT_EQ(::read(acks[0], &n, sizeof n), static_cast<ssize_t>(sizeof n))
        << "the child answered nothing";
    answered.insert(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped early: " << WEXITSTATUS(status);
    // Answers written before the kill are still in the pipe and count, because the sender would
    // have seen them. The child is dead and the parent's writing end is closed, so the read
    // returns 0 once the pipe is empty.
    while (::read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
      answered.insert(n);
    }
    ::close(acks[0]);
    // If the last answer was for item 15, the child may already have admitted item 16 of the next
    // batch. The following round then starts at (15 / 8 + 2) * 8 = 24.
    const int64_t last = *answered.rbegin();
    // The next round starts a batch of its own, past any item admitted
    // after the last answer.
    next = (last / kTotal + 2) * kTotal;

    // Read before the new book is made, so these are the files as the kill left them, not as a
    // restart tidied them.
    for (int64_t a : answered) {
      EXPECT_EQ(readText(receiptPath(batchOf(a), a % kTotal)),
                "delivered:" + fingerprint(batchOf(a), a % kTotal, kTotal, bodyOf(a)))
          << "answered item " << a;
    }
    for (const auto& e : fs::directory_iterator(book_->dir())) {
      const std::string name = e.path().filename().string();
      // Receipts are the files named by 64 lower-case hex digits; cancel records, the receive view
      // and staged files have other names and are skipped here.
      if (IsLowerHex(name, 64)) {
        const std::string content = readText(e.path());
        const auto colon = content.find(':');
        // Without a colon, find gives npos and npos + 1 wraps to 0, so the state is empty and
        // matches neither form. A truncated or unreadable receipt therefore fails the check below.
        const std::string state = content.substr(0, colon + 1);
        EXPECT_TRUE((state == "pending:" || state == "delivered:") &&
                    IsLowerHex(content.substr(colon + 1), 64))
            << name << ": " << content;
      }
    }
    // The view may not exist yet when the kill comes early. If it can be read, it has to be one
    // complete JSON array.
    if (auto view = readViewFile(book_->dir() / kReceiveViewFile, kMaxViewIndexBytes)) {
      auto parsed = ParseJson(*view);
      EXPECT_TRUE(parsed && parsed->is_array()) << *view;
    }

    book_ = makeBook();  // the restart
    for (const auto& e : fs::directory_iterator(book_->dir())) {
      // Stricter than the check after a payload mismatch: here not even a record file kept for
      // reuse may remain.
      EXPECT_NE(e.path().filename().string().rfind('.', 0), 0u)
          << e.path() << ": a temporary file outlived the restart";
    }
    const int64_t inLast = std::count_if(answered.begin(), answered.end(),
                                         [&](int64_t a) { return a / kTotal == last / kTotal; });
    // An item can be delivered on disk and killed before its answer went
    // out: a batch whose every item is delivered is complete and has no
    // card, however many answers came.
    int64_t deliveredInLast = 0;
    for (int64_t i = 0; i < kTotal; i++) {
      const int64_t k = last / kTotal * kTotal + i;
      // Counts from the disk, since an item may be delivered without its answer having gone out.
      // With last = 13 this looks at items 8 to 15.
      deliveredInLast += readText(receiptPath(batchOf(k), i)).rfind("delivered:", 0) == 0 ? 1 : 0;
    }
    if (deliveredInLast < kTotal) {
      protocol::TransferMeta m;
      m.batch_id = batchOf(last);
      m.from_device_id = kPeer;
      m.to_device_id = kSelf;
      // The card key comes from the name of the batch's cancel record, which is the same for all
      // its items, so the meta needs no index.
      const std::string key = CardKey(receiveBatchID(CancelName(config(), m)));
      auto cards = book_->ReceiveCards();
      auto card = std::find_if(cards.begin(), cards.end(),
                               [&](const ReceiveCard& c) { return c.Key == key; });
      ASSERT_NE(card, cards.end()) << "the batch cut short has no card among " << cards.size();
      // At least, not exactly: the child may have been killed after an item was delivered and
      // before its answer was written, and the card counts that item too.
      EXPECT_GE(card->Saved, inLast);
      EXPECT_EQ(card->Total, kTotal);
    }
  }
}

}  // namespace
}  // namespace murvane::lan
