// Tracked LAN sends to the real murvane on 127.0.0.1: a Sender in this
// process sends through the stand-in, which holds murvane's own certificate
// and passes the LAN paths through to it, so every request is recorded as
// murvane receives it; murvane's receipt book must then hold each item
// delivered under the name and fingerprint the receipt formula gives, and
// its receive folder the files intact. The test tool does the same from a
// process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/test_pattern.h"
#include "fault_proxy/fault_proxy.h"
#include "lan/receipt_records.h"
#include "murvane_process.h"
#include "sender/errors.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "sender/sender_testing.h"
#include "standin/standin.h"

namespace murvane::e2e {
namespace {

constexpr const char* kSenderID = "android-e2e0sender";

using ::murvane::testing::Pattern;

std::string Hex(const Sha256Digest& d) {
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// The receipt file's name of an item, and the fingerprint it holds: the
// SHA-256 of "lan1:%x:%d:%q:%q:%q:%d" (token digest, epoch, sender,
// receiver, batch, index), then of "%x:%d:%d:%s" (that key, total, size,
// digest).
std::string ReceiptName(const std::string& token, uint64_t epoch, const std::string& to,
                        const std::string& batch, int64_t index) {
  const std::string key = "lan1:" + Hex(Sha256(token)) + ":" + std::to_string(epoch) + ":" +
                          Quote(kSenderID) + ":" + Quote(to) + ":" + Quote(batch) + ":" +
                          std::to_string(index);
  return Sha256Hex(key);
}
std::string ReceiptPrint(const std::string& name, int64_t total, int64_t size,
                         const std::string& digest) {
  return Sha256Hex(name + ":" + std::to_string(total) + ":" + std::to_string(size) + ":" + digest);
}

class TrackedLANE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::exists(fs::path(MURVANE_BINARY).parent_path() / "config.json"));
    ASSERT_TRUE(m_.Start());
    ASSERT_TRUE(m_.WaitListening()) << m_.Log();
    OrderedJson cfg = m_.Config();
    ASSERT_TRUE(cfg.is_object());
    port_ = m_.Port();
    token_ = cfg["token"].get<std::string>();
    device_ = cfg["device_id"].get<std::string>();
    epoch_ = cfg.value("windows_receipt_epoch", uint64_t{0});
    auto identity =
        standin::LoadIdentity((m_.data() / "cert.pem").string(), (m_.data() / "key.pem").string());
    ASSERT_TRUE(identity) << identity.error().message();
    fingerprint_ = identity->fingerprint;
    auto front = standin::Server::Start({.identity = *identity, .bodyLimit = 1024});
    ASSERT_TRUE(front);
    front_ = std::move(*front);
    front_->Forward("/api/v1/lan/", {std::stoi(port_), fingerprint_});

    peer_.device_id = device_;
    peer_.name = "murvane";
    peer_.lan_cert_fp = fingerprint_;
    peer_.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(front_->Port())};
    cfg_.DeviceID = kSenderID;
    cfg_.Token = token_;
    sender_ = sender::New([this] { return cfg_; }, nullptr, {.Registry = &registry_});
    out_ = m_.home() / "outgoing";
    fs::create_directories(out_);
  }

  sender::TrackedFile File(const std::string& name, const std::string& data, int64_t index) {
    const fs::path p = out_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, data, 0600));
    sender::TrackedFile f;
    f.Index = index;
    f.Path = p.string();
    auto info = sender::relaySourceInfo(f.Path);
    EXPECT_TRUE(info);
    if (info) {
      f.Info = *info;
    }
    f.Digest = Sha256Hex(data);
    return f;
  }
  fs::path Received(const std::string& name) const { return m_.data() / "Received" / name; }
  // After a restart murvane may listen on another port (when its own is
  // taken meanwhile): the stand-in passes on to wherever it listens now.
  void Reforward() {
    port_ = m_.Port();
    front_->Forward("/api/v1/lan/", {std::stoi(port_), fingerprint_});
  }
  static std::string NewBatch() { return "b_" + RandomHex(16).value_or(""); }
  // The progress of a send whose records a test does not look at.
  static Status IgnoreProgress(int64_t, const std::string&) { return Ok(); }
  // file, the only item of batch, sent to peer_ on a thread of its own;
  // sent holds the outcome once the thread is joined.
  std::thread SendAloneInBackground(const std::string& batch, const sender::TrackedFile& file,
                                    sender::PushOutcome& sent) {
    return std::thread([this, &batch, &file, &sent] {
      sent =
          sender_->SendTrackedLAN(Context::Background(), peer_, batch, 1, {file}, IgnoreProgress);
    });
  }

  MurvaneProcess m_;
  std::string port_, token_, device_, fingerprint_;
  uint64_t epoch_ = 0;
  std::unique_ptr<standin::Server> front_;
  protocol::DeviceInfo peer_;
  config::Config cfg_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::shared_ptr<sender::Sender> sender_;
  fs::path out_;
};

TEST_F(TrackedLANE2E, EveryItemIsDeliveredUnderItsReceipt) {
  const std::vector<std::pair<std::string, std::string>> data = {
      {"small.txt", Pattern(1000, 1)},
      {"large.bin", Pattern(12 * 1024 * 1024, 2)},  // in chunks
      {"photo.jpg", Pattern(300000, 3)},
  };
  std::vector<sender::TrackedFile> files;
  for (size_t i = 0; i < data.size(); ++i) {
    files.push_back(File(data[i].first, data[i].second, static_cast<int64_t>(i)));
  }
  const std::string batch = NewBatch();
  std::vector<std::string> records;
  auto sent = sender_->SendTrackedLAN(Context::Background(), peer_, batch, 3, files,
                                      [&](int64_t index, const std::string& state) -> Status {
                                        records.push_back(std::to_string(index) + " " + state);
                                        return Ok();
                                      });
  ASSERT_FALSE(sent.err) << sent.err->message() << "\n" << m_.Log();
  EXPECT_EQ(records, (std::vector<std::string>{"0 pending", "0 delivered", "1 pending",
                                               "1 delivered", "2 pending", "2 delivered"}));
  EXPECT_EQ(sent.result.Count, 3);
  EXPECT_EQ(sent.result.Bytes, 1000 + 12 * 1024 * 1024 + 300000);

  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = ReceiptName(token_, epoch_, device_, batch, static_cast<int64_t>(i));
    const int64_t size = static_cast<int64_t>(data[i].second.size());
    EXPECT_EQ(ReadFile(m_.data() / "lan-receipts" / name).value_or("<missing>"),
              "delivered:" + ReceiptPrint(name, 3, size, files[i].Digest))
        << data[i].first;
    ASSERT_TRUE(Eventually([&] { return fs::exists(Received(data[i].first)); })) << m_.Log();
    EXPECT_TRUE(ReadFile(Received(data[i].first)).value_or("") == data[i].second) << data[i].first;
  }

  size_t starts = 0, chunks = 0;
  for (const auto& r : front_->Log()) {
    const bool start = r.path == "/api/v1/lan/push" || r.path == "/api/v1/lan/multipart/init";
    if (start) {
      ++starts;
      EXPECT_EQ(r.headers.Value("X-Murvane-Receipt"), "1") << r.path;
      const size_t item = static_cast<size_t>(std::stoi(r.headers.Value("X-Murvane-Batch-Index")));
      EXPECT_EQ(r.headers.Value("X-Murvane-SHA256"), files.at(item).Digest) << r.path;
      for (const char* gap :
           {"X-Murvane-Gap-Id", "X-Murvane-Previous-Gap", "X-Murvane-Restart-After"}) {
        EXPECT_FALSE(r.headers.Has(gap)) << r.path << " " << gap;
      }
    } else if (r.path.starts_with("/api/v1/lan/multipart/")) {
      ++chunks;
      EXPECT_FALSE(r.headers.Has("X-Murvane-Receipt")) << r.path;
      EXPECT_FALSE(r.headers.Has("X-Murvane-SHA256")) << r.path;
    }
  }
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(chunks, 4u) << "three chunks and the completion";

  // What murvane says of them afterwards.
  for (size_t i = 0; i < files.size(); ++i) {
    auto got =
        sender_->CheckLANReceipt(Context::Background(), peer_, batch, static_cast<int64_t>(i), 3,
                                 static_cast<int64_t>(data[i].second.size()), files[i].Digest);
    EXPECT_FALSE(got.err) << got.err->message();
    EXPECT_TRUE(got.delivered) << i;
  }
  auto never = sender_->CheckLANReceipt(Context::Background(), peer_, NewBatch(), 0, 3, 1000,
                                        files[0].Digest);
  EXPECT_FALSE(never.err) << never.err->message();
  EXPECT_FALSE(never.delivered);
  auto status =
      sender_->LANReceiptStatus(Context::Background(), peer_, batch, 0, 3, 1000, files[0].Digest);
  EXPECT_FALSE(status.err) << status.err->message();
  EXPECT_TRUE(status.delivered);
  EXPECT_FALSE(status.cancelled);
  EXPECT_TRUE(
      sender_->RecheckLANBatch(Context::Background(), peer_, batch, 0, 3, 1000, files[0].Digest));
}

// The tool, a process of its own, as a peer of murvane.
struct ToolRun {
  int rc = -1;
  std::vector<std::string> lines;
};
ToolRun RunTool(const std::string& args) {
  ToolRun run;
  FILE* pipe = ::popen((std::string(TRACKED_SEND_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buf[4096];
  std::string out;
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  const int status = ::pclose(pipe);
  run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    run.lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return run;
}

// With recovery on and a rediscovery set, a whole batch goes through gaps:
// each item opens the gap the next one closes, the sender asks under each
// gap before the item that closes it, and the last item opens none.
TEST_F(TrackedLANE2E, AWholeBatchGoesThroughGapsBetweenItsItems) {
  sender_->EnableLANRecovery();
  sender_->SetLANRediscovery([this](const Context&) { return std::vector{peer_}; });
  const std::vector<std::pair<std::string, std::string>> data = {
      {"g0.bin", Pattern(2000, 4)}, {"g1.bin", Pattern(70000, 5)}, {"g2.bin", Pattern(3000, 6)}};
  std::vector<sender::TrackedFile> files;
  for (size_t i = 0; i < data.size(); ++i) {
    files.push_back(File(data[i].first, data[i].second, static_cast<int64_t>(i)));
  }
  int negotiated = 0;
  sender::LANBatchHooks hooks;
  hooks.Negotiated = [&]() -> Status {
    ++negotiated;
    return Ok();
  };
  auto sent = sender_->SendTrackedLANWithCancel(Context::Background(), peer_, NewBatch(), 3, files,
                                                IgnoreProgress, hooks);
  ASSERT_FALSE(sent.err) << sent.err->message() << "\n" << m_.Log();
  EXPECT_EQ(sent.result.Count, 3);
  EXPECT_EQ(negotiated, 1);
  for (const auto& [name, bytes] : data) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(Received(name)); })) << m_.Log();
    EXPECT_TRUE(ReadFile(Received(name)).value_or("") == bytes) << name;
  }

  // In order: push 0, control under A, push 1, control under B, push 2.
  std::vector<std::string> seen;
  std::vector<const standin::Recorded*> pushes;
  const auto log = front_->Log();
  for (const auto& r : log) {
    if (r.path == "/api/v1/lan/push") {
      pushes.push_back(&r);
      seen.push_back("push " + r.headers.Value("X-Murvane-Batch-Index"));
    } else if (r.path == "/api/v1/lan/control" &&
               r.headers.Value("X-Murvane-Task").starts_with("gap:")) {
      if (seen.empty() || seen.back() != "control " + r.headers.Value("X-Murvane-Task")) {
        seen.push_back("control " + r.headers.Value("X-Murvane-Task"));
      }
    }
  }
  ASSERT_EQ(pushes.size(), 3u);
  const std::string a = pushes[0]->headers.Value("X-Murvane-Gap-Id");
  const std::string b = pushes[1]->headers.Value("X-Murvane-Gap-Id");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(pushes[0]->headers.Has("X-Murvane-Previous-Gap"));
  EXPECT_EQ(pushes[1]->headers.Value("X-Murvane-Previous-Gap"), a);
  EXPECT_EQ(pushes[2]->headers.Value("X-Murvane-Previous-Gap"), b);
  EXPECT_FALSE(pushes[2]->headers.Has("X-Murvane-Gap-Id"));
  EXPECT_EQ(seen, (std::vector<std::string>{"push 0", "control gap:" + a, "push 1",
                                            "control gap:" + b, "push 2"}));
}

// The user cancels the whole batch as its third item starts: both gaps
// around it end in the cancelled form, and murvane keeps the batch closed.
TEST_F(TrackedLANE2E, AWholeCancelEndsBothOpenGaps) {
  sender_->EnableLANRecovery();
  sender_->SetLANRediscovery([this](const Context&) { return std::vector{peer_}; });
  std::vector<sender::TrackedFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(File("c" + std::to_string(i) + ".bin", Pattern(4000, 10 + i), i));
  }
  std::vector<transfer::Task> tasks;
  sender_->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    tasks.push_back(t);
  };
  const std::string batch = NewBatch();
  std::vector<std::string> records;
  auto sent = sender_->SendTrackedLAN(
      Context::Background(), peer_, batch, 4, files,
      [&](int64_t index, const std::string& state) -> Status {
        records.push_back(std::to_string(index) + " " + state);
        if (index == 2 && state == "pending") {
          EXPECT_TRUE(registry_.Apply({tasks.at(2).View().ID}, "cancelled", true));
        }
        return Ok();
      });
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(transfer::ErrCancelled)) << sent.err->message();
  EXPECT_EQ(sent.result.Count, 2);
  EXPECT_EQ(records,
            (std::vector<std::string>{"0 pending", "0 delivered", "1 pending", "1 delivered",
                                      "2 pending", "2 cancelled", "3 cancelled"}));

  std::vector<standin::Recorded> ends;
  std::string previous, next;
  for (const auto& r : front_->Log()) {
    if (r.path == "/api/v1/lan/push" && r.headers.Value("X-Murvane-Batch-Index") == "1") {
      previous = r.headers.Value("X-Murvane-Gap-Id");
    }
    if (r.path == "/api/v1/lan/control" && r.headers.Value("X-Murvane-Gap-End") == "1") {
      ends.push_back(r);
    }
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].headers.Value("X-Murvane-Task"), "gap:" + previous);
  EXPECT_NE(ends[1].headers.Value("X-Murvane-Task"), ends[0].headers.Value("X-Murvane-Task"));
  for (const auto& e : ends) {
    EXPECT_EQ(e.headers.Value("X-Murvane-State"), "cancelled");
  }
  EXPECT_LE(ends[1].arrival - ends[0].arrival, 1500ms);
  EXPECT_FALSE(fs::exists(Received("c2.bin")));

  config::Config cfg;
  cfg.DeviceID = device_;
  cfg.Token = token_;
  cfg.ReceiptEpoch = epoch_;
  protocol::TransferMeta meta;
  meta.batch_id = batch;
  meta.batch_index = 0;
  meta.batch_total = 4;
  meta.from_device_id = kSenderID;
  meta.to_device_id = device_;
  const fs::path record = m_.data() / "lan-receipts" / lan::CancelName(cfg, meta);
  ASSERT_TRUE(Eventually([&] { return fs::exists(record); })) << m_.Log();
  EXPECT_EQ(ReadFile(record).value_or(""), "cancelled:v1:4");
}

// A source written in place once it was hashed: its chunks are refused at
// the read, the task says why, and nothing lands.
TEST_F(TrackedLANE2E, ASourceWrittenInPlaceDuringAChunkedUploadNeverLands) {
  sender_->EnableLANRecovery();
  const std::string bytes = Pattern(20 * 1024 * 1024, 7);
  auto file = File("edited.bin", bytes, 0);
  std::vector<transfer::Task> tasks;
  sender_->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    tasks.push_back(t);
  };
  auto sent = sender_->SendTrackedLAN(Context::Background(), peer_, NewBatch(), 1, {file},
                                      [&](int64_t, const std::string& state) -> Status {
                                        if (state == "pending") {
                                          // Same size, one byte other, a later time.
                                          std::this_thread::sleep_for(20ms);
                                          FILE* f = std::fopen(file.Path.c_str(), "r+b");
                                          EXPECT_NE(f, nullptr);
                                          std::fseek(f, 10 * 1024 * 1024, SEEK_SET);
                                          std::fputc(bytes[10 * 1024 * 1024] ^ 1, f);
                                          std::fclose(f);
                                        }
                                        return Ok();
                                      });
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(sender::ErrLANNoReceipt)) << sent.err->message();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_NE(tasks[0].View().Note.find("源文件已更改，请重新选择文件发送"), std::string::npos)
      << tasks[0].View().Note;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(Received("edited.bin")));
}

TEST_F(TrackedLANE2E, TheToolSendsATrackedBatchAndReadsItsReceipts) {
  auto a = File("first.txt", Pattern(5000, 4), 0);
  auto b = File("second.bin", Pattern(70000, 5), 1);
  const std::string batch = NewBatch();
  const std::string peerFlags = "--token '" + token_ + "' --from " + kSenderID + " --peer " +
                                device_ + " --fp " + fingerprint_ +
                                " --addr 8.8.8.8:1 --addr 127.0.0.1:" + port_;
  auto sent =
      RunTool("send " + peerFlags + " --batch " + batch + " --total 2 " + a.Path + " " + b.Path);
  ASSERT_EQ(sent.rc, 0) << (sent.lines.empty() ? "" : sent.lines.back()) << "\n" << m_.Log();
  std::vector<std::string> want = {"record 0 pending", "record 0 delivered", "record 1 pending",
                                   "record 1 delivered"};
  ASSERT_GE(sent.lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(sent.lines.end() - 5, sent.lines.end() - 1), want);
  auto result = ParseJson(sent.lines.back().substr(std::string("result ").size()));
  ASSERT_TRUE(result) << sent.lines.back();
  EXPECT_EQ((*result)["error"], "");
  EXPECT_EQ((*result)["count"], 2);
  EXPECT_EQ((*result)["bytes"], 75000);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Received("second.bin")); })) << m_.Log();

  auto status =
      RunTool("status " + peerFlags + " --batch " + batch + " --index 1 --total 2 " + b.Path);
  ASSERT_EQ(status.rc, 0) << (status.lines.empty() ? "" : status.lines.back());
  EXPECT_EQ(status.lines.back(),
            R"({"delivered":true,"partial_bytes":null,"cancelled":false,"error":""})");

  // A stale digest: refused before anything is recorded.
  auto stale = RunTool("send " + peerFlags + " --batch " + NewBatch() + " --total 1 --digest " +
                       std::string(64, '0') + " " + a.Path);
  EXPECT_EQ(stale.rc, 1);
  ASSERT_EQ(stale.lines.size(), 1u);
  EXPECT_EQ(stale.lines[0].find("result "), 0u);
  auto staleResult = ParseJson(stale.lines[0].substr(7));
  ASSERT_TRUE(staleResult);
  EXPECT_EQ((*staleResult)["error"], sender::ErrSourceChanged.message());
  EXPECT_EQ(RunTool("send --token x").rc, 2);
}

}  // namespace
}  // namespace murvane::e2e

namespace murvane::e2e {
namespace {

// The chunk indexes of the PUTs in log from entry start on.
std::vector<int> ChunkPuts(const std::vector<standin::Recorded>& log, size_t start) {
  std::vector<int> out;
  for (size_t i = start; i < log.size(); ++i) {
    if (log[i].method == "PUT") {
      out.push_back(std::stoi(log[i].path.substr(log[i].path.rfind('/') + 1)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tool killed with kill -9 in the middle of an item leaves murvane a
// partial upload; the tool run again with --resume sends only what is
// missing and the file lands once, intact.
TEST_F(TrackedLANE2E, AToolKilledMidItemResumesWithTheMissingChunksOnly) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = front_->Port()});
  ASSERT_TRUE(proxy);
  const std::string bytes = Pattern(48 * 1024 * 1024, 9);
  auto file = File("resumed.bin", bytes, 0);
  const std::string batch = NewBatch();
  const std::string flags = "--token '" + token_ + "' --from " + kSenderID + " --peer " + device_ +
                            " --fp " + fingerprint_ + " --addr " + (*proxy)->Address() +
                            " --batch " + batch + " --total 1";
  // Past 6 MiB on a connection its answers stop coming: each of the four
  // workers has a chunk confirmed and one more stored, and the tool hangs
  // mid-item.
  (*proxy)->SilenceAfter(6 * 1024 * 1024);
  const std::string tool = TRACKED_SEND_TOOL;
  std::vector<std::string> args = {
      tool,      "send",  "--token", token_,       "--from", kSenderID,
      "--peer",  device_, "--fp",    fingerprint_, "--addr", (*proxy)->Address(),
      "--batch", batch,   "--total", "1",          file.Path};
  pid_t pid = murvane::testing::SpawnChild(std::move(args));
  ASSERT_GT(pid, 0);
  const bool hung = (*proxy)->WaitForBytesUp(32 * 1024 * 1024, 20s);
  std::this_thread::sleep_for(500ms);
  murvane::testing::KillChild(pid);
  ASSERT_TRUE(hung);
  (*proxy)->Pass();

  auto held = sender_->InspectLANReceipt(Context::Background(), peer_, batch, 0, 1,
                                         static_cast<int64_t>(bytes.size()), file.Digest);
  ASSERT_FALSE(held.err) << held.err->message() << "\n" << m_.Log();
  ASSERT_TRUE(held.partial) << "murvane holds no partial state";
  std::vector<int> missing;
  for (int64_t i = 0; i < held.partial->count; ++i) {
    if (!held.partial->has(i)) {
      missing.push_back(static_cast<int>(i));
    }
  }
  ASSERT_FALSE(missing.empty());
  ASSERT_LT(missing.size(), static_cast<size_t>(held.partial->count));

  const size_t before = front_->Log().size();
  auto resumed = RunTool("send " + flags + " --resume " + file.Path);
  ASSERT_EQ(resumed.rc, 0) << (resumed.lines.empty() ? "" : resumed.lines.back()) << "\n"
                           << m_.Log();
  auto log = front_->Log();
  EXPECT_EQ(ChunkPuts(log, before), missing);
  size_t receipts = 0, resumes = 0, completes = 0;
  for (size_t i = before; i < log.size(); ++i) {
    receipts += log[i].path == "/api/v1/lan/receipt";
    resumes += log[i].path.ends_with("/resume");
    completes += log[i].path.ends_with("/complete");
  }
  EXPECT_GE(receipts, 1u);
  EXPECT_EQ(resumes, 1u);
  EXPECT_EQ(completes, 1u);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Received("resumed.bin")); })) << m_.Log();
  EXPECT_TRUE(ReadFile(Received("resumed.bin")).value_or("") == bytes);
}

// The receiver goes away from its address mid-item; the rediscovery names
// it at another host, where it proves the same chunk session: the rest of
// the item goes there, exactly the chunks it lacks.
TEST_F(TrackedLANE2E, AnItemRejoinsTheReceiverAtAnotherAddress) {
  auto here = faultproxy::Proxy::Start({.upstreamPort = front_->Port()});
  auto there = faultproxy::Proxy::Start({.host = "127.0.0.2", .upstreamPort = front_->Port()});
  ASSERT_TRUE(here && there);
  (*there)->Refuse();
  const protocol::DeviceInfo direct = peer_;
  peer_.lan_addrs = std::vector<std::string>{(*here)->Address()};
  protocol::DeviceInfo found = peer_;
  found.lan_addrs = std::vector<std::string>{(*there)->Address()};
  sender_->EnableLANRecovery();
  sender_->SetLANRediscovery([found](const Context&) { return std::vector{found}; });
  const std::string bytes = Pattern(48 * 1024 * 1024, 11);
  auto file = File("rejoined.bin", bytes, 0);
  const std::string batch = NewBatch();
  sender::PushOutcome sent;
  std::thread send = SendAloneInBackground(batch, file, sent);
  const bool midway = (*here)->WaitForBytesUp(16 * 1024 * 1024, 20s);
  (*here)->Reset();
  (*here)->Refuse();
  std::this_thread::sleep_for(500ms);
  // Nothing reaches the receiver now: what it holds stays as read here.
  auto held = sender_->InspectLANReceipt(Context::Background(), direct, batch, 0, 1,
                                         static_cast<int64_t>(bytes.size()), file.Digest);
  const size_t mark = front_->Log().size();
  (*there)->Pass();
  send.join();
  ASSERT_TRUE(midway);
  ASSERT_FALSE(held.err) << held.err->message();
  ASSERT_TRUE(held.partial);
  ASSERT_FALSE(sent.err) << sent.err->message() << "\n" << m_.Log();
  std::vector<int> missing;
  for (int64_t i = 0; i < held.partial->count; ++i) {
    if (!held.partial->has(i)) {
      missing.push_back(static_cast<int>(i));
    }
  }
  auto log = front_->Log();
  EXPECT_EQ(ChunkPuts(log, mark), missing);
  size_t completes = 0;
  for (size_t i = mark; i < log.size(); ++i) {
    completes += log[i].path.ends_with("/complete");
  }
  EXPECT_EQ(completes, 1u);
  EXPECT_GT((*there)->Connections(), 0u);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Received("rejoined.bin")); })) << m_.Log();
  EXPECT_TRUE(ReadFile(Received("rejoined.bin")).value_or("") == bytes);
}

// A batch stopped after its first item (the second one's digest is stale)
// and a receiver restarted since: the tail proves the first item by its
// receipt, takes the receiver's restart id and still goes through gaps.
TEST_F(TrackedLANE2E, ATailAfterAReceiverRestartContinuesUnderItsRestartID) {
  sender_->EnableLANRecovery();
  sender_->SetLANRediscovery([this](const Context&) { return std::vector{peer_}; });
  std::vector<std::pair<std::string, std::string>> data = {
      {"t0.bin", Pattern(3000, 21)}, {"t1.bin", Pattern(4000, 22)}, {"t2.bin", Pattern(5000, 23)}};
  std::vector<sender::TrackedFile> files;
  for (size_t i = 0; i < data.size(); ++i) {
    files.push_back(File(data[i].first, data[i].second, static_cast<int64_t>(i)));
  }
  auto stale = files;
  stale[1].Digest = Sha256Hex("another content");
  const std::string batch = NewBatch();
  auto first =
      sender_->SendTrackedLAN(Context::Background(), peer_, batch, 3, stale, IgnoreProgress);
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.err->Is(sender::ErrSourceChanged)) << first.err->message();
  EXPECT_EQ(first.result.Count, 1);

  m_.Kill();
  ASSERT_TRUE(m_.Start());
  ASSERT_TRUE(m_.WaitListening(2)) << m_.Log();
  Reforward();

  std::vector<sender::TrackedFile> tail = {files[1], files[2]};
  tail[0].PreviousDigest = files[0].Digest;
  tail[0].PreviousSize = static_cast<int64_t>(data[0].second.size());
  sender::LANBatchHooks hooks;
  hooks.RequireGap = true;
  const size_t mark = front_->Log().size();
  auto rest = sender_->SendTrackedLANWithCancel(Context::Background(), peer_, batch, 3, tail,
                                                IgnoreProgress, hooks);
  ASSERT_FALSE(rest.err) << rest.err->message() << "\n" << m_.Log();
  EXPECT_EQ(rest.result.Count, 2);

  std::vector<const standin::Recorded*> pushes;
  auto log = front_->Log();
  size_t firstPushes = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].path != "/api/v1/lan/push") {
      continue;
    }
    firstPushes += log[i].headers.Value("X-Murvane-Batch-Index") == "0";
    if (i >= mark) {
      pushes.push_back(&log[i]);
    }
  }
  EXPECT_EQ(firstPushes, 1u) << "the first item went once";
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0]->headers.Value("X-Murvane-Restart-After").size(), 32u);
  EXPECT_FALSE(pushes[1]->headers.Has("X-Murvane-Restart-After"));
  EXPECT_EQ(pushes[1]->headers.Value("X-Murvane-Previous-Gap"),
            pushes[0]->headers.Value("X-Murvane-Gap-Id"));
  for (const auto& [name, content] : data) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(Received(name)); })) << name << m_.Log();
    EXPECT_TRUE(ReadFile(Received(name)).value_or("") == content) << name;
  }
}

// murvane killed mid-item and started again has lost the half upload: the
// send in flight cannot prove its chunks and ends without a receipt, a later
// resume finds nothing to continue, and nothing is sent twice.
TEST_F(TrackedLANE2E, AReceiverThatLostTheHalfUploadEndsTheItemWithoutAReceipt) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = front_->Port()});
  ASSERT_TRUE(proxy);
  peer_.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  sender_->EnableLANRecovery();
  sender_->SetLANRediscovery([this](const Context&) { return std::vector{peer_}; });
  const std::string bytes = Pattern(48 * 1024 * 1024, 31);
  auto file = File("lost.bin", bytes, 0);
  const std::string batch = NewBatch();
  sender::PushOutcome sent;
  std::thread send = SendAloneInBackground(batch, file, sent);
  const bool midway = (*proxy)->WaitForBytesUp(16 * 1024 * 1024, 20s);
  m_.Kill();
  ASSERT_TRUE(m_.Start());
  const bool back = m_.WaitListening(2);
  if (back) {
    Reforward();
  }
  send.join();
  ASSERT_TRUE(midway);
  ASSERT_TRUE(back) << m_.Log();
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(sender::ErrLANNoReceipt)) << sent.err->message();

  const size_t mark = front_->Log().size();
  const std::string flags = "--token '" + token_ + "' --from " + kSenderID + " --peer " + device_ +
                            " --fp " + fingerprint_ + " --addr " + (*proxy)->Address() +
                            " --batch " + batch + " --total 1";
  auto resumed = RunTool("send " + flags + " --resume " + file.Path);
  EXPECT_EQ(resumed.rc, 1);
  ASSERT_FALSE(resumed.lines.empty());
  EXPECT_NE(resumed.lines.back().find(sender::ErrLANNoReceipt.message()), std::string::npos)
      << resumed.lines.back();
  auto log = front_->Log();
  for (size_t i = mark; i < log.size(); ++i) {
    EXPECT_NE(log[i].method, "PUT");
    EXPECT_FALSE(log[i].path.ends_with("/resume")) << log[i].path;
    EXPECT_FALSE(log[i].path.ends_with("/complete")) << log[i].path;
  }
  const std::string name = ReceiptName(token_, epoch_, device_, batch, 0);
  EXPECT_EQ(ReadFile(m_.data() / "lan-receipts" / name).value_or("<missing>"),
            "pending:" + ReceiptPrint(name, 1, static_cast<int64_t>(bytes.size()), file.Digest));
  EXPECT_FALSE(fs::exists(Received("lost.bin")));
}

// A search cut off by the verifying attempt's own limit is kept: the chunk
// runs to the end of its budget even though the receiver is back, nothing
// is sent twice, and a later resume completes the item with the missing
// chunks only.
TEST_F(TrackedLANE2E, ASearchCutOffByItsAttemptEndsTheItemAndAResumeCompletesIt) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = front_->Port()});
  ASSERT_TRUE(proxy);
  const protocol::DeviceInfo direct = peer_;
  peer_.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  sender_->EnableLANRecovery();
  sender::lanRecoveryTimings t;
  t.attemptLimit = 1s;
  t.chunkBudget = 5s;
  sender::SetLANTimingsForTesting(*sender_, t);
  std::atomic<int> searches{0};
  // The first rediscovery ignores its context and stalls past the limit;
  // it names the receiver at its own address, where the item could go on.
  sender_->SetLANRediscovery([&, found = direct](const Context&) {
    if (searches++ == 0) {
      std::this_thread::sleep_for(1500ms);
    }
    return std::vector{found};
  });
  const std::string bytes = Pattern(48 * 1024 * 1024, 41);
  auto file = File("kept.bin", bytes, 0);
  const std::string batch = NewBatch();
  sender::PushOutcome sent;
  std::thread send = SendAloneInBackground(batch, file, sent);
  const bool midway = (*proxy)->WaitForBytesUp(16 * 1024 * 1024, 20s);
  (*proxy)->Reset();
  (*proxy)->Refuse();
  std::this_thread::sleep_for(300ms);
  (*proxy)->Pass();  // back, but the stored failure is kept
  send.join();
  ASSERT_TRUE(midway);
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(sender::ErrLANNoReceipt)) << sent.err->message();
  EXPECT_EQ(searches.load(), 1) << "a kept failure is not searched again";

  auto held = sender_->InspectLANReceipt(Context::Background(), direct, batch, 0, 1,
                                         static_cast<int64_t>(bytes.size()), file.Digest);
  ASSERT_FALSE(held.err) << held.err->message();
  ASSERT_TRUE(held.partial);
  std::vector<int> missing;
  for (int64_t i = 0; i < held.partial->count; ++i) {
    if (!held.partial->has(i)) {
      missing.push_back(static_cast<int>(i));
    }
  }
  // No chunk the receiver holds went twice.
  std::map<int, int> puts;
  for (const auto& r : front_->Log()) {
    if (r.method == "PUT") {
      ++puts[std::stoi(r.path.substr(r.path.rfind('/') + 1))];
    }
  }
  for (const auto& [index, n] : puts) {
    if (held.partial->has(index)) {
      EXPECT_EQ(n, 1) << index;
    }
  }

  const size_t mark = front_->Log().size();
  const std::string flags = "--token '" + token_ + "' --from " + kSenderID + " --peer " + device_ +
                            " --fp " + fingerprint_ + " --addr " + (*proxy)->Address() +
                            " --batch " + batch + " --total 1";
  auto resumed = RunTool("send " + flags + " --resume " + file.Path);
  ASSERT_EQ(resumed.rc, 0) << (resumed.lines.empty() ? "" : resumed.lines.back()) << "\n"
                           << m_.Log();
  EXPECT_EQ(ChunkPuts(front_->Log(), mark), missing);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Received("kept.bin")); })) << m_.Log();
  EXPECT_TRUE(ReadFile(Received("kept.bin")).value_or("") == bytes);
}

}  // namespace
}  // namespace murvane::e2e
