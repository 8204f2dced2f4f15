#include "lan/clipboard_pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "config/store.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/quote.h"
#include "core/text.h"
#include "lan/server.h"
#include "lan/test_util.h"
#include "protocol/header_codec.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;

class nullIngestor final : public receiver::TransferIngestor {
 public:
  receiver::IngestResult Ingest(protocol::TransferMeta, receiver::Reader&) override {
    return {0, Fail("not used")};
  }
};

struct Pulled {
  int exit = 0;  // curl's exit code: 18 for a body cut short
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  [[nodiscard]] std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  [[nodiscard]] bool has(const std::string& lower) const { return headers.count(lower) > 0; }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string Pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;
};

// Splits a multipart body; closed tells whether the closing boundary came.
std::vector<Part> SplitMultipart(const std::string& body, const std::string& boundary,
                                 bool& closed) {
  std::vector<Part> parts;
  closed = false;
  const std::string first = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary;
  if (!body.starts_with(first)) {
    return parts;
  }
  size_t pos = first.size();
  for (;;) {
    Part p;
    size_t end = body.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      return parts;
    }
    std::istringstream lines(body.substr(pos, end - pos));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      auto colon = line.find(": ");
      p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    size_t data = end + 4;
    size_t stop = body.find(next, data);
    if (stop == std::string::npos) {
      p.data = body.substr(data);
      parts.push_back(p);
      return parts;
    }
    p.data = body.substr(data, stop - data);
    parts.push_back(p);
    size_t after = stop + next.size();
    if (body.compare(after, 4, "--\r\n") == 0 && after + 4 == body.size()) {
      closed = true;
      return parts;
    }
    if (body.compare(after, 2, "\r\n") != 0) {
      return parts;
    }
    pos = after + 2;
  }
}

class LivePullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ips;
    auto cert = LoadOrCreateCert(dir_.path() / "id", SystemClock(), &ips);
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    config::Config cfg;
    cfg.DeviceID = "win-self";
    cfg.DeviceName = "My PC";
    cfg.Token = "tok-123";
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    auto srv = Server::start({.port = 0,
                              .cert = &cert_,
                              .getConfig = [this] { return store_->Get(); },
                              .ingestor = &ingestor_,
                              .clock = &clock_,
                              .host = "127.0.0.1"});
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    server_->SetLiveClipboardProvider([this](const Context& ctx, const std::string& from,
                                             const config::Config& c0, const LivePullOptions& o) {
      calls_.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        lastFrom_ = from;
        lastOptions_ = o;
      }
      LiveClipboardProvider provide;
      {
        // The test sets the provider while the server's threads run.
        std::lock_guard<std::mutex> lock(mu_);
        provide = provide_;
      }
      return provide(ctx, from, c0, o);
    });
    Provide([](const Context&, const std::string&, const config::Config&, const LivePullOptions&) {
      return LiveClipboardResult{{.Kind = "text", .Body = "hello"}, {}};
    });
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)server_->Close(ctx);
  }

  // A live pull from phone-1 in its current form, plus extra curl arguments.
  static std::string Current(const std::string& extra = "") {
    return "-H 'Authorization: Bearer tok-123' -H 'X-Murvane-From-Id: phone-1' "
           "-H 'X-Murvane-To-Id: win-self' " +
           extra;
  }
  static std::string Files(const std::string& extra = "") {
    return Current("-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Accept-Files: 1' " + extra);
  }

  Pulled Pull(const std::string& args, const std::string& path = "/api/v1/lan/clipboard") {
    fs::path hdr = dir_.path() / "curl-head.txt";
    fs::path out = dir_.path() / "curl-body.bin";
    std::error_code ec;
    fs::remove(hdr, ec);
    fs::remove(out, ec);
    std::string cmd =
        "curl -sk -D '" + hdr.string() + "' -o '" + out.string() + "' -w '%{http_code}' " + args +
        " 'https://127.0.0.1:" + std::to_string(server_->Port()) + path + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      code.append(buf, n);
    }
    int rc = ::pclose(p);
    Pulled r;
    r.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.status = std::atoi(code.c_str());
    r.body = ReadAll(out);
    std::istringstream lines(ReadAll(hdr));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      std::string value = line.substr(colon + 1);
      r.headers.emplace(ToLower(line.substr(0, colon)), std::string(TrimSpace(value)));
    }
    return r;
  }

  // A file in the temporary folder as the provider would offer it.
  LiveClipboardFile Offer(const std::string& name, const std::string& data) {
    fs::path p = dir_.path() / name;
    WriteFile(p, data);
    auto st = StatPath(p.string());
    EXPECT_TRUE(st);
    std::string path = p.string();
    return LiveClipboardFile{
        .Name = name, .Info = *st, .Open = [path] { return OpenLiveFile(path); }};
  }
  void ProvideFiles(std::string kind, std::vector<LiveClipboardFile> files) {
    Provide([kind, files](const Context&, const std::string&, const config::Config&,
                          const LivePullOptions&) {
      LiveClipboardResult r;
      r.Kind = kind;
      r.Files = files;
      return r;
    });
  }
  void UpdateConfig(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store_->Update(fn));
  }
  std::string PingBody() {
    return Pull("-H 'Authorization: Bearer tok-123'", "/api/v1/lan/ping").body;
  }

  testing::TempDir dir_;
  CertBundle cert_;
  std::unique_ptr<config::Store> store_;
  nullIngestor ingestor_;
  FakeClock clock_;
  std::unique_ptr<Server> server_;
  void Provide(LiveClipboardProvider p) {
    std::lock_guard<std::mutex> lock(mu_);
    provide_ = std::move(p);
  }
  LiveClipboardProvider provide_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::string lastFrom_;
  LivePullOptions lastOptions_;
};

TEST_F(LivePullTest, TextSnapshotWithItsHeaders) {
  Provide([](const Context&, const std::string&, const config::Config&, const LivePullOptions&) {
    return LiveClipboardResult{{.Kind = "text", .Body = "hello 世界"}, {}};
  });
  auto r =
      Pull(Current("-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Pull-Timeout-Ms: 15000' "
                   "-H 'X-Murvane-Pull-Id: 0123456789abcdef0123456789abcdef'"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.body, "hello 世界");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-murvane-mime"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-murvane-kind"), "text");
  EXPECT_EQ(r.header("x-murvane-from-id"), "win-self");
  EXPECT_EQ(r.header("x-murvane-from-name"), "My%20PC");
  EXPECT_EQ(r.header("x-murvane-to-id"), "phone-1");
  EXPECT_EQ(r.header("x-murvane-mode"), "lan");
  EXPECT_EQ(r.header("content-length"), std::to_string(std::string("hello 世界").size()));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(lastFrom_, "phone-1");
  EXPECT_TRUE(lastOptions_.AcceptFile);
  EXPECT_FALSE(lastOptions_.AcceptFiles);
  EXPECT_EQ(lastOptions_.PullID, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(lastOptions_.RemoteAddr.starts_with("127.0.0.1:")) << lastOptions_.RemoteAddr;
}

TEST_F(LivePullTest, ErrorSnapshotCarriesItsMessageAndOlderFormIsServed) {
  Provide([](const Context&, const std::string&, const config::Config&, const LivePullOptions&) {
    return LiveClipboardResult{{.Kind = "error", .Message = "受保护的内容"}, {}};
  });
  auto r = Pull("-H 'Authorization: Bearer tok-123' -H 'X-Murvane-From-Id: phone-1'");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-murvane-kind"), "error");
  EXPECT_EQ(r.header("x-murvane-message"), protocol::EncodeHeaderValue("受保护的内容"));
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(LivePullTest, ProviderSwitchAndPingClaim) {
  EXPECT_NE(PingBody().find(R"("clipboard_pull_supported":true)"), std::string::npos);
  server_->SetClipboardProvider([](const std::string&, bool) {
    return protocol::ClipboardSnapshot{.Kind = "text", .Body = "snap"};
  });
  EXPECT_EQ(PingBody().find("clipboard_pull_supported"), std::string::npos);
  // The snapshot provider serves even a request that the live pull would refuse.
  auto snap = Pull(
      "-H 'Authorization: Bearer tok-123' -H 'X-Murvane-From-Id: phone-1' "
      "-H 'X-Murvane-Accept-File: 1'");
  EXPECT_EQ(snap.status, 200);
  EXPECT_EQ(snap.body, "snap");
  EXPECT_FALSE(snap.has("x-murvane-to-id"));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(LivePullTest, MalformedRequestsAre400WithoutBody) {
  struct Case {
    std::string name;
    std::string args;
    std::string path = "/api/v1/lan/clipboard";
  };
  const std::string auth = "-H 'Authorization: Bearer tok-123' ";
  const std::string pullId = "-H 'X-Murvane-Pull-Id: 0123456789abcdef0123456789abcdef' ";
  for (const auto& c : std::vector<Case>{
           {"query string", Current(), "/api/v1/lan/clipboard?x=1"},
           {"timeout 15001", Current("-H 'X-Murvane-Pull-Timeout-Ms: 15001'")},
           {"timeout 0", Current("-H 'X-Murvane-Pull-Timeout-Ms: 0'")},
           {"timeout leading zero", Current("-H 'X-Murvane-Pull-Timeout-Ms: 0500'")},
           {"timeout with sign", Current("-H 'X-Murvane-Pull-Timeout-Ms: +500'")},
           {"two timeouts", Current("-H 'X-Murvane-Pull-Timeout-Ms: 5' -H "
                                    "'X-Murvane-Pull-Timeout-Ms: 5'")},
           {"from is this device", auth + "-H 'X-Murvane-From-Id: win-self'"},
           {"from missing", auth + "-H 'X-Murvane-To-Id: win-self'"},
           {"from doubled", Current("-H 'X-Murvane-From-Id: phone-1'")},
           {"from with a dot", auth + "-H 'X-Murvane-From-Id: phone.1'"},
           {"from too long", auth + "-H 'X-Murvane-From-Id: " + std::string(129, 'a') + "'"},
           {"to another device", auth + "-H 'X-Murvane-From-Id: phone-1' -H "
                                        "'X-Murvane-To-Id: win-other'"},
           {"older form with accept-file",
            auth + "-H 'X-Murvane-From-Id: phone-1' -H 'X-Murvane-Accept-File: 1'"},
           {"older form with any x-murvane header",
            auth + "-H 'X-Murvane-From-Id: phone-1' -H 'x-murvane-whatever: 1'"},
           {"accept-files alone", Current("-H 'X-Murvane-Accept-Files: 1'")},
           {"accept-file not 1", Current("-H 'X-Murvane-Accept-File: true'")},
           {"upper-case pull id",
            Current("-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Pull-Timeout-Ms: 500' "
                    "-H 'X-Murvane-Pull-Id: 0123456789ABCDEF0123456789abcdef'")},
           {"pull id without timeout", Current("-H 'X-Murvane-Accept-File: 1' " + pullId)},
           {"pull id without accept-file",
            Current("-H 'X-Murvane-Pull-Timeout-Ms: 500' " + pullId)},
           {"a body", Current("-X GET --data x")},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Pull(c.args, c.path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  auto twoAuth = Pull(Current("-H 'Authorization: Bearer tok-123'"));
  EXPECT_EQ(twoAuth.status, 401);
  EXPECT_EQ(twoAuth.body, "");
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(LivePullTest, RequesterThatMayNotPullIs403) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"hidden", [](config::Config& cfg) { cfg.HiddenDeviceIDs = {"phone-1"}; }},
           {"removed", [](config::Config& cfg) { config::RemoveWindowsPeer(cfg, "phone-1"); }},
           {"route conflict",
            [](config::Config& cfg) {
              config::SetRoute(cfg, "phone-1", config::kAllChannels, "");
              cfg.Routes["phone-1"].Conflict = config::ChannelRelay;
            }},
           {"lan disabled",
            [](config::Config& cfg) {
              config::SetRoute(cfg, "phone-1", config::ChannelRelay, "");
            }},
       }) {
    SCOPED_TRACE(c.name);
    config::Config before = store_->Get();
    UpdateConfig(c.change);
    auto r = Pull(Current());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    UpdateConfig([&](config::Config& cfg) { cfg = before; });
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(Pull(Current()).status, 200);
}

TEST_F(LivePullTest, PermissionLostDuringTheProviderIs403) {
  Provide(
      [this](const Context&, const std::string&, const config::Config&, const LivePullOptions&) {
        EXPECT_TRUE(store_->Update([](config::Config& c) { c.HiddenDeviceIDs = {"phone-1"}; }));
        return LiveClipboardResult{{.Kind = "text", .Body = "secret"}, {}};
      });
  auto r = Pull(Current());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
}

TEST_F(LivePullTest, ProviderPastTheDeadlineIs504) {
  struct Case {
    std::string header;
    Duration deadline;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::chrono::seconds(15)},
           {"-H 'X-Murvane-Pull-Timeout-Ms: 1500'", std::chrono::milliseconds(1500)}}) {
    SCOPED_TRACE(c.header);
    std::atomic<bool> endedAtDeadline{false};
    Provide(
        [&](const Context& ctx, const std::string&, const config::Config&, const LivePullOptions&) {
          clock_.Advance(c.deadline - std::chrono::milliseconds(1));
          bool early = ctx.Alive();
          clock_.Advance(std::chrono::milliseconds(1));
          endedAtDeadline = early && ctx.Err() && ctx.Err()->Is(ErrDeadlineExceeded);
          return LiveClipboardResult{{.Kind = "text", .Body = "late"}, {}};
        });
    auto r = Pull(Current(c.header));
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(endedAtDeadline.load());
  }
}

TEST_F(LivePullTest, SingleFileUpTo25MiBThenMultipart) {
  const std::string exact = Pattern(26'214'400, 1);
  ProvideFiles("file", {Offer("exact.bin", exact)});
  auto one = Pull(Current("-H 'X-Murvane-Accept-File: 1'"));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.exit, 0);
  EXPECT_EQ(one.header("x-murvane-kind"), "file");
  EXPECT_EQ(one.header("content-type"), "application/octet-stream");
  EXPECT_EQ(one.header("content-length"), "26214400");
  EXPECT_EQ(one.header("x-murvane-filename"), "exact.bin");
  EXPECT_EQ(one.header("x-murvane-to-id"), "phone-1");
  EXPECT_TRUE(one.body == exact);

  const std::string over = exact + "x";
  ProvideFiles("files", {Offer("over.bin", over)});
  auto refused = Pull(Current("-H 'X-Murvane-Accept-File: 1'"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "");

  auto multi = Pull(Files());
  ASSERT_EQ(multi.status, 200);
  EXPECT_EQ(multi.exit, 0);
  EXPECT_EQ(multi.header("x-murvane-kind"), "files");
  EXPECT_EQ(multi.header("x-murvane-file-count"), "1");
  EXPECT_FALSE(multi.has("content-length"));
  const std::string ct = multi.header("content-type");
  ASSERT_TRUE(ct.starts_with("multipart/mixed; boundary=")) << ct;
  EXPECT_EQ(multi.header("x-murvane-mime"), ct);
  bool closed = false;
  auto parts = SplitMultipart(multi.body, ct.substr(ct.find('=') + 1), closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(parts.size(), 1u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parts[0].headers, (H{{"Content-Length", "26214401"},
                                 {"Content-Type", "application/octet-stream"},
                                 {"X-Murvane-Filename", "over.bin"}}));
  EXPECT_TRUE(parts[0].data == over);
}

TEST_F(LivePullTest, SeveralFilesInOrderWithEncodedNames) {
  const std::string a = Pattern(300'000, 2);
  ProvideFiles("files", {Offer("报告 1.txt", a), Offer("empty", ""), Offer("b.bin", "bb")});
  auto r = Pull(Files());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-murvane-file-count"), "3");
  const std::string ct = r.header("content-type");
  bool closed = false;
  auto parts = SplitMultipart(r.body, ct.substr(ct.find('=') + 1), closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].headers[2].second, protocol::EncodeHeaderValue("报告 1.txt"));
  EXPECT_TRUE(parts[0].data == a);
  EXPECT_EQ(parts[1].headers[0].second, "0");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].data, "bb");
}

TEST_F(LivePullTest, UnacceptableFileListsAre409) {
  LiveClipboardFile ok = Offer("ok.txt", "ok");
  LiveClipboardFile noInfo = ok;
  noInfo.Info.reset();
  LiveClipboardFile noOpen = ok;
  noOpen.Open = nullptr;
  LiveClipboardFile dir = ok;
  dir.Info = *StatPath(dir_.path().string());
  struct Case {
    std::string name;
    std::string kind;
    std::vector<LiveClipboardFile> files;
    std::string args;
  };
  std::vector<Case> cases = {
      {"no files", "files", {}, Files()},
      {"1001 files", "files", std::vector<LiveClipboardFile>(1001, ok), Files()},
      {"kind other than the provider's", "files", {ok}, Current("-H 'X-Murvane-Accept-File: 1'")},
      {"no file accepted", "file", {ok}, Current()},
      {"two files without accept-files",
       "files",
       {ok, ok},
       Current("-H 'X-Murvane-Accept-File: 1'")},
      {"no status", "file", {noInfo}, Files()},
      {"no open", "file", {noOpen}, Files()},
      {"a folder", "file", {dir}, Files()},
  };
  for (const std::string& bad :
       std::vector<std::string>{"a:b.txt", "a/b", "a\\b", ".", "..", "", std::string("a\0b", 3),
                                "a\rb", "a\nb", "\xff.txt"}) {
    LiveClipboardFile f = ok;
    f.Name = bad;
    cases.push_back({"name " + Quote(bad), "file", {f}, Files()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvideFiles(c.kind, c.files);
    auto r = Pull(c.args);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("x-murvane-to-id"), "phone-1");
  }
}

TEST_F(LivePullTest, FileChangedAfterApproval) {
  // The first file: refused before any byte.
  LiveClipboardFile first = Offer("first.txt", "approved");
  WriteFile(dir_.path() / "first.txt", "replaced");  // same size, new time or content
  struct timespec times[2] = {{0, UTIME_OMIT}, {first.Info->MtimeSec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "first.txt").c_str(), times, 0), 0);
  ProvideFiles("files", {first, Offer("second.txt", "two")});
  auto r = Pull(Files());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "");

  // A later file: the answer ends without its closing boundary.
  LiveClipboardFile later = Offer("later.txt", "approved");
  WriteFile(dir_.path() / "later.txt", "approved and grown");
  ProvideFiles("files", {Offer("one.txt", "one"), later});
  auto cut = Pull(Files());
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(cut.exit, 18);
  const std::string ct = cut.header("content-type");
  bool closed = true;
  auto parts = SplitMultipart(cut.body, ct.substr(ct.find('=') + 1), closed);
  EXPECT_FALSE(closed);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "one");
}

// Serves a real file and hides the requester once a given number of bytes
// has been read from it.
class hidingReader final : public LiveFileReader {
 public:
  hidingReader(std::unique_ptr<LiveFileReader> inner, int64_t after, std::function<void()> hide)
      : inner_(std::move(inner)), after_(after), hide_(std::move(hide)) {}
  Result<FileStat> Stat() override { return inner_->Stat(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n) {
      read_ += static_cast<int64_t>(*n);
      if (read_ >= after_ && hide_) {
        hide_();
        hide_ = nullptr;
      }
    }
    return n;
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<LiveFileReader> inner_;
  int64_t after_;
  int64_t read_ = 0;
  std::function<void()> hide_;
};

TEST_F(LivePullTest, HidingTheRequesterStopsAStreamWithinOneSlice) {
  static constexpr int64_t kSize = 20 * 1024 * 1024;
  static constexpr int64_t kHideAt = 3 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(config::Config&)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"hidden, single file", "file",
            [](config::Config& cfg) { cfg.HiddenDeviceIDs = {"phone-1"}; }},
           {"removed, multipart", "files",
            [](config::Config& cfg) { config::RemoveWindowsPeer(cfg, "phone-1"); }},
           {"token changed, single file", "file", [](config::Config& cfg) { cfg.Token = "new"; }},
       }) {
    SCOPED_TRACE(c.name);
    config::Config before = store_->Get();
    LiveClipboardFile f = Offer("big.bin", Pattern(kSize, 3));
    auto open = f.Open;
    f.Open = [this, open, change = c.change]() -> Result<std::unique_ptr<LiveFileReader>> {
      auto inner = open();
      if (!inner) {
        return inner;
      }
      return std::unique_ptr<LiveFileReader>(std::make_unique<hidingReader>(
          std::move(*inner), kHideAt, [this, change] { EXPECT_TRUE(store_->Update(change)); }));
    };
    if (c.kind == "file") {
      ProvideFiles(c.kind, {f});
    } else {
      ProvideFiles(c.kind, {Offer("small.txt", "s"), f});
    }
    auto r = Pull(c.kind == "file" ? Current("-H 'X-Murvane-Accept-File: 1'") : Files());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.exit, 18);
    // What was sent before the change, and never another slice after it.
    EXPECT_LE(static_cast<int64_t>(r.body.size()), kHideAt + 1024) << r.body.size();
    UpdateConfig([&](config::Config& cfg) { cfg = before; });
  }
}

TEST_F(LivePullTest, ExitingServerRefuses) {
  server_->PauseForExit();
  auto r = Pull(Current());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(calls_.load(), 0);
}

TEST(LivePullRules, FileKind) {
  struct Case {
    bool file, files;
    size_t count;
    int64_t first;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, 1, kMaxSingleLiveFile, "file"},
           {true, true, 1, kMaxSingleLiveFile, "file"},
           {true, false, 1, kMaxSingleLiveFile + 1, ""},
           {true, true, 1, kMaxSingleLiveFile + 1, "files"},
           {true, true, 2, 1, "files"},
           {true, false, 2, 1, ""},
           {false, false, 1, 1, ""},
       }) {
    LivePullOptions o;
    o.AcceptFile = c.file;
    o.AcceptFiles = c.files;
    EXPECT_EQ(o.FileKind(c.count, c.first), c.want) << c.count << " " << c.first;
  }
}

TEST(LivePullRules, ValidPullID) {
  EXPECT_TRUE(ValidPullID("0123456789abcdef0123456789abcdef"));
  for (std::string bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789abcdeF0123456789abcdef", "0123456789abcdeg0123456789abcdef"}) {
    EXPECT_FALSE(ValidPullID(bad)) << bad;
  }
}

}  // namespace
}  // namespace murvane::lan
