// The desktop action handler over a real store, a real journal and a real
// staging area: the action table's fixed answers, the send gate, the token
// and pairing answers, refresh, dismiss, the snapshot's keys, the device
// lists of a stale configuration, and commands running side by side.
#include "desktop/handler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/executor.h"
#include "core/test_temp_dir.h"
#include "desktop/snapshot.h"
#include "platform/sealer.h"
#include "receiver/cache_manager.h"

// POSIX has the program declare this itself. ReadQR passes it on, so that zbarimg runs with the
// test's own environment.
extern char** environ;

namespace murvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp stores this address and Push repeats it as the command's Value; a command that names
// another server counts as out of date.
constexpr const char* kServer = "https://relay.example:8443";
constexpr const char* kPhone = "android-b";
constexpr const char* kUnavailableText = "该操作暂不可用";

// What the handler started, recorded by the test's own send functions.
struct recordedSend {
  std::string kind;
  std::string target;
  std::vector<std::string> files;
  // The GroupGeneration of the configuration that was handed to the send function.
  uint64_t group = 0;
};

// Builds one handler on real storage and replaces everything that would reach the network with
// lambdas that record into the members below. A test either uses handle_ as it is, or takes Args()
// again, changes one function and makes a handler of its own over the same store and the same
// records.
class HandlerTest : public ::testing::Test {
 protected:
  // The order matters: Args() hands out raw pointers to the store, the history and the staging
  // area, so all three must exist before the handler is made on the last line.
  void SetUp() override {
    auto cfg = config::DefaultConfig();
    ASSERT_TRUE(cfg);
    cfg->DeviceID = "win-self";
    cfg->Token = "group-token-1";
    cfg->ServerURL = kServer;
    cfg->DefaultTargetID = kPhone;
    auto peer = [](uint64_t version, bool removed, std::string name) {
      config::PeerState p;
      p.Version = version;
      p.Removed = removed;
      p.Added = !removed;
      p.Name = std::move(name);
      return p;
    };
    // Three peers, one for each case the gate tells apart: a visible default target at version 4,
    // a removed device at version 2 and a hidden one at version 1. Their versions differ, so a
    // test must name the right one for each device.
    cfg->WindowsPeers[kPhone] = peer(4, false, "B");
    cfg->WindowsPeers["gone-d"] = peer(2, true, "D");
    cfg->HiddenDeviceIDs = {"hidden-c"};
    cfg->WindowsPeers["hidden-c"] = peer(1, false, "C");
    cfg->WindowsListVersion = 7;
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", *cfg);
    history_ = app::openHistoryWithDays(dir_.path(), 7, {sealer_, registry_, clock_});
    auto staging = receiver::NewStaging(dir_.path() / "staging");
    ASSERT_TRUE(staging) << staging.error().message();
    staging_ = std::move(*staging);

    protocol::DeviceInfo b;
    b.device_id = kPhone;
    b.name = "B";
    b.online = true;
    devices_ = {b};
    handle_ = desktopHandler(Args());
  }

  // Tasks are joined first because they still use the fixture's members, and because destroying a
  // std::thread that is joinable ends the process.
  void TearDown() override {
    JoinTasks();
    (void)staging_->Close();
  }

  // The lambdas capture this and the pointers are not owned, so no handler made from these
  // arguments may outlive the fixture. No deviceActions, exit or sends are set here; the tests
  // that need them add their own.
  handlerArgs Args() {
    handlerArgs a;
    a.store = store_.get();
    a.appData = dir_.path();
    a.stagingRoot = staging_->Root();
    a.history = history_.get();
    a.clock = &clock_;
    a.desktop.cache = staging_.get();
    a.desktop.takePage = [this] {
      std::lock_guard lock(mu_);
      // The exchange empties page_ as it hands it over, so the same page is given out once and a
      // second snapshot gets an empty one.
      return OrderedJson(std::exchange(page_, ""));
    };
    a.desktop.received.ReceiveCards = [this] {
      std::lock_guard lock(mu_);
      // Counted so that a test can show that a malformed command was refused without any look at
      // the cards.
      ++inboxReads_;
      return cards_;
    };
    a.desktop.received.DismissReceiveCards = [this](const std::vector<lan::ReceiveCard>& c,
                                                    bool one) -> Status {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(one);
      dismissed_.insert(dismissed_.end(), c.begin(), c.end());
      return Ok();
    };
    a.rosterSource = [this] {
      std::lock_guard lock(mu_);
      return devices_;
    };
    // With refreshChanges_ set, the server moves while the refresh is running. The handler then
    // holds a configuration from before the call that no longer matches the store, which is the
    // case it has to refuse.
    a.refresh = [this] {
      if (refreshChanges_) {
        (void)store_->Update([](config::Config& c) { c.ServerURL = "https://moved.example"; });
      }
    };
    a.sendClipboard = [this](const std::string& target, const config::Config& cfg) -> Status {
      Record({"clipboard", target, {}, cfg.GroupGeneration});
      return Ok();
    };
    a.sendFiles = [this](const std::string& target, const std::vector<std::string>& files,
                         const config::Config& cfg) -> Status {
      Record({"files", target, files, cfg.GroupGeneration});
      return Ok();
    };
    a.pairLink = [] { return std::string("murvane://pair?url=https%3A%2F%2Frelay&token=t"); };
    // Each task gets a real thread, kept in tasks_ so it can be joined. A task that records a send
    // needs mu_ too, so it simply waits there until this lambda has let go of it.
    a.go = [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      tasks_.emplace_back(std::move(task));
    };
    return a;
  }

  void Record(recordedSend s) {
    std::lock_guard lock(mu_);
    sends_.push_back(std::move(s));
  }
  // The threads are swapped out under the lock and joined without it. Joining with mu_ held would
  // deadlock, since a task takes the same mutex in Record.
  void JoinTasks() {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  // Joins before it reads, so every send begun by an earlier command is in the list. The list is
  // never cleared: within one test the counts add up.
  std::vector<recordedSend> Sends() {
    JoinTasks();
    std::lock_guard lock(mu_);
    return sends_;
  }

  Result<OrderedJson> Call(command c) { return handle_(c); }
  // An empty string stands for success, so one comparison covers both outcomes and prints the
  // message when they differ.
  static std::string ErrorOf(const Result<OrderedJson>& r) {
    return r ? std::string() : r.error().message();
  }

  // The current push command for the default target.
  command Push() const {
    // Every field agrees with what SetUp stored: group 0, peer version 4 and the current server.
    // The gate's rows start from this command and spoil one thing, so a refusal can be put down to
    // that change.
    command c;
    c.Action = "push";
    c.ID = kPhone;
    c.Version = 0;
    c.PeerVersion = 4;
    c.Value = kServer;
    return c;
  }

  ::murvane::testing::TempDir dir_;
  // Members are built in this order and destroyed in reverse. The registry takes references to the
  // clock and the executor, and the history is opened with the sealer, registry and clock, so
  // those come first and go last.
  FakeClock clock_;
  Executor executor_{2};
  transfer::Registry registry_{clock_, executor_};
  platform::KeyFileSealer sealer_{dir_.path()};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<app::journal> history_;
  std::unique_ptr<receiver::Staging> staging_;
  handlerFn handle_;

  // Guards the lists, the page and the counter below against the handler's tasks and concurrent
  // commands. Tests fill them without the lock, but only before they make the call that reads
  // them.
  std::mutex mu_;
  std::vector<protocol::DeviceInfo> devices_;
  std::vector<lan::ReceiveCard> cards_;
  std::vector<lan::ReceiveCard> dismissed_;
  int inboxReads_ = 0;
  std::string page_;
  std::vector<std::thread> tasks_;
  std::vector<recordedSend> sends_;
  std::atomic<bool> refreshChanges_{false};
};

// One command per row, each compared by its error text or its returned value. The checks after the
// loop then show that none of them changed the configuration, read the inbox or started a send.
TEST_F(HandlerTest, FixedAnswersOfTheActionTable) {
  struct row {
    std::string action;
    std::function<void(command&)> fill;
    std::string error;           // empty: success
    // A row that leaves this out expects JSON null, as "control" and "no-such-action" do;
    // "exitStatus" expects false.
    OrderedJson want = nullptr;  // on success
  };
  const std::string changedList = "设备组、服务器或通道已更改，请重新发送";
  const auto none = [](command&) {};
  // The rows that end in kUnavailableText depend on what Args() leaves unset. "device",
  // "findRemoved" and "limits", for instance, are refused here but succeed in the later test that
  // supplies deviceActions.
  const std::vector<row> rows = {
      {"cancelWait", none, changedList},
      {"useWAN", none, changedList},
      {"storeWait", none, changedList},
      {"sendChoice", none, changedList},
      {"control", [](command& c) { c.State = "stopped"; }, ""},
      {"cancelPhone", [](command& c) { c.Version = 0; }, ""},
      {"no-such-action", none, ""},
      {"exitStatus", none, "", false},
      {"quit", none, "正在暂停并退出，未开始新的发送"},
      {"token",
       [](command& c) {
         // With State "connection" the token is given only for the current group and server: group
         // -1 is refused, and so is an old address. The later row without that state sends the
         // same -1 and still gets the token.
         c.State = "connection";
         c.Version = -1;
         c.Address = kServer;
       },
       "服务器或设备组已变化，请重新打开网络与传输"},
      {"token",
       [](command& c) {
         c.State = "connection";
         c.Address = "https://old";
       },
       "服务器或设备组已变化，请重新打开网络与传输"},
      {"token",
       [](command& c) {
         c.State = "connection";
         c.Address = kServer;
       },
       "", "group-token-1"},
      {"token", [](command& c) { c.Version = -1; }, "", "group-token-1"},
      {"pairInfo", [](command& c) { c.Version = 1; }, changedList},
      {"pairURI", none, "", "murvane://pair?url=https%3A%2F%2Frelay&token=t"},
      {"shortcutCapture", none, "快捷键服务不可用"},
      {"dismissReceived",
       [](command& c) {
         // Eleven characters, where the dismiss test further down uses keys of twelve. The
         // revision has its full 32, so the key's length alone is at fault.
         c.ID = std::string(11, 'k');
         c.Value = std::string(32, 'r');
       },
       "局域网接收记录已变化，请刷新后重试"},
      {"pullPhone", none, kUnavailableText},
      {"defaultPull", none, kUnavailableText},
      {"device", none, kUnavailableText},
      {"limits", none, kUnavailableText},
      {"findRemoved", none, kUnavailableText},
      {"system", none, kUnavailableText},
      {"settings", none, kUnavailableText},
      {"shortcutSettings", none, kUnavailableText},
      {"vps", none, kUnavailableText},
      {"pending", none, kUnavailableText},
      {"revoke", none, kUnavailableText},
      {"dropPreview", none, kUnavailableText},
      {"resumeDraft", none, kUnavailableText},
      {"checkLAN", none, kUnavailableText},
  };
  // A copy of the whole configuration, compared once after the loop: a row that writes any setting
  // fails the test, though the failure won't say which row it was.
  const auto before = store_->Get();
  for (const auto& r : rows) {
    command c;
    c.Action = r.action;
    r.fill(c);
    auto got = Call(c);
    EXPECT_EQ(ErrorOf(got), r.error) << r.action;
    // The value is compared only when success was both expected and received. An unexpected error
    // has already been reported above, and a failed result holds no value to read.
    if (got && r.error.empty()) {
      EXPECT_EQ(*got, r.want) << r.action;
    }
  }
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(inboxReads_, 0) << "a wrong length never reads the inbox";
  EXPECT_TRUE(Sends().empty());
}

// Nine commands, of which only the first may start anything. The others are each refused with the
// same text, so the row's label is what tells a failure apart.
TEST_F(HandlerTest, TheSendGateStartsOnlyACurrentSendToTheDefaultTarget) {
  const std::string changedList = "设备组、服务器或通道已更改，请重新发送";
  struct row {
    const char* what;
    std::function<void(command&)> change;
    bool starts;
  };
  const row rows[] = {
      {"current", [](command&) {}, true},
      {"negative group", [](command& c) { c.Version = -1; }, false},
      {"newer group", [](command& c) { c.Version = 1; }, false},
      {"old peer version", [](command& c) { c.PeerVersion = 3; }, false},
      {"empty id while a default is set",
       [](command& c) {
         // An empty id means that the window knew of no default target. SetUp stored one, so the
         // window's view is out of date.
         c.ID.clear();
         c.PeerVersion = 0;
       },
       false},
      {"old server", [](command& c) { c.Value = "https://old.example"; }, false},
      {"hidden device",
       [](command& c) {
         c.ID = "hidden-c";
         // The version SetUp gave this device, so a stale peer version can't be the reason for the
         // refusal. The removed device below is set up the same way with its version 2.
         c.PeerVersion = 1;
       },
       false},
      {"removed device",
       [](command& c) {
         c.ID = "gone-d";
         c.PeerVersion = 2;
       },
       false},
      {"this PC",
       [](command& c) {
         c.ID = "win-self";
         c.PeerVersion = 0;
       },
       false},
  };
  for (const auto& r : rows) {
    command c = Push();
    r.change(c);
    auto got = Call(c);
    EXPECT_EQ(ErrorOf(got), r.starts ? "" : changedList) << r.what;
  }
  // Sends() waits for all tasks, so a size of 1 also proves that the eight refused commands
  // started nothing in the background.
  auto sent = Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "clipboard");
  EXPECT_EQ(sent[0].target, "") << "the send flow chooses the device";

  // Without a default target, the empty id with the current list version.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.DefaultTargetID.clear(); }));
  command any = Push();
  any.ID.clear();
  any.PeerVersion = 0;
  // With no default target the command is tied to the list version instead: one above the stored
  // version is refused, the stored version itself is accepted. It is read back from the store, so
  // the test doesn't depend on whether the update above moved it.
  any.ListVersion = store_->Get().WindowsListVersion + 1;
  EXPECT_EQ(ErrorOf(Call(any)), changedList);
  any.ListVersion = store_->Get().WindowsListVersion;
  EXPECT_EQ(ErrorOf(Call(any)), "");
  // One send from the table above and one from the accepted command; the refused one adds nothing.
  EXPECT_EQ(Sends().size(), 2u);
}

TEST_F(HandlerTest, ADropApprovesItsFilesBeforeItStarts) {
  const fs::path file = dir_.path() / "a.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the command looks at it.
  std::ofstream(file) << "hello";
  command c = Push();
  c.Action = "drop";
  // A relative path is refused before any task starts, so the list of sends must still be empty
  // afterwards.
  c.Files = {"relative/a.txt"};
  EXPECT_EQ(ErrorOf(Call(c)), "文件路径无效，整批未发送");
  EXPECT_TRUE(Sends().empty());
  c.Files = {file.string()};
  EXPECT_EQ(ErrorOf(Call(c)), "");
  auto sent = Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "files");
  EXPECT_EQ(sent[0].files, c.Files);
}

TEST_F(HandlerTest, RefreshCountsTheRosterOrRefusesAMovedServer) {
  command c;
  c.Action = "refresh";
  auto got = Call(c);
  ASSERT_TRUE(got) << got.error().message();
  // Only the phone is in devices_, and it is online. The visible count is merely bounded from
  // below, as it may also take in devices that are not online.
  EXPECT_EQ((*got)["online"], 1);
  EXPECT_GE((*got)["visible"].get<int64_t>(), (*got)["online"].get<int64_t>());

  refreshChanges_ = true;
  EXPECT_EQ(ErrorOf(Call(c)), "设备组、服务器或通道已更改，请重新发送");
}

TEST_F(HandlerTest, DismissTakesTheOneRecordWithThatKeyAndRevision) {
  // The two cards differ in both key and revision, so b's key with a's revision names neither of
  // them.
  lan::ReceiveCard a{.Key = std::string(12, 'a'), .Total = 1, .Revision = std::string(32, '1')};
  lan::ReceiveCard b{.Key = std::string(12, 'b'), .Total = 2, .Revision = std::string(32, '2')};
  cards_ = {a, b};
  command c;
  c.Action = "dismissReceived";
  c.ID = b.Key;
  c.Value = std::string(32, '1');  // a's revision: no match
  EXPECT_EQ(ErrorOf(Call(c)), "局域网接收记录已变化，请刷新后重试");
  c.Value = b.Revision;
  EXPECT_EQ(ErrorOf(Call(c)), "");
  // The list covers both calls, so a size of 1 also shows that the refused one dismissed nothing.
  ASSERT_EQ(dismissed_.size(), 1u);
  EXPECT_EQ(dismissed_[0], b);
}

// zbarimg from the PATH, or empty.
std::string FindZbar() {
  // Tries three fixed directories in this order. An empty result makes the pairing test leave out
  // the decoding and rely on its other checks.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    auto p = fs::path(dir) / "zbarimg";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs zbarimg on the image with its standard output on a pipe and returns the decoded text. A
// pipe or a process that can't be made gives an empty string, which then fails the caller's
// comparison with the link.
std::string ReadQR(const std::string& zbar, const fs::path& png) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child in the order they were added: its output goes to the pipe, its
  // copy of the read end is closed and its error output is dropped.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {zbar, "--quiet", "--raw", png.string()};
  std::vector<char*> argv;
  // posix_spawn takes pointers to writable characters and a null at the end. The pointers lead
  // into args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number rather than setting errno. Nonzero means that there is no child, so
  // both the reading and the waitpid below are skipped.
  const int rc = posix_spawn(&pid, zbar.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's own write end has to be closed by now. While it stayed open, read would never
  // report the end of the output and the loop would hang.
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  // zbarimg ends the decoded text with a line break that is not part of the link.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(HandlerTest, PairInfoIsA320PixelQRCodeOfTheLink) {
  command c;
  c.Action = "pairInfo";
  // The current group; the table of fixed answers shows that group 1 is refused.
  c.Version = 0;
  auto got = Call(c);
  ASSERT_TRUE(got) << got.error().message();
  const std::string uri = (*got)["uri"];
  EXPECT_EQ(uri, "murvane://pair?url=https%3A%2F%2Frelay&token=t");
  auto png = Base64Decode((*got)["png"].get<std::string>());
  ASSERT_TRUE(png);
  // The last byte read below is at index 23: 8 bytes of signature, 4 of length, 4 of chunk type,
  // then the width at 16 and the height at 20.
  ASSERT_GT(png->size(), 24u);
  // The PNG signature, then IHDR's width and height (big-endian).
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  // Each byte is widened before its shift, so a high top byte can't run into the sign bit of an
  // int. The bytes 0, 0, 1, 64 give 256 + 64 = 320.
  auto be32 = [&](size_t at) {
    return (uint32_t((*png)[at]) << 24) | (uint32_t((*png)[at + 1]) << 16) |
           (uint32_t((*png)[at + 2]) << 8) | uint32_t((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 320u);
  // The picture is decoded only where zbarimg is installed; elsewhere the size and the link's text
  // are still checked.
  if (auto zbar = FindZbar(); !zbar.empty()) {
    const fs::path file = dir_.path() / "pair.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    EXPECT_EQ(ReadQR(zbar, file), uri);
  }
  // "pair" is the same image as text.
  c.Action = "pair";
  auto pair = Call(c);
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (*got)["png"]);
}

TEST_F(HandlerTest, TheSnapshotHasExactlyItsKeys) {
  page_ = "network";
  // 25 cards against the 20 that the snapshot is expected to list below. Counting up from
  // 100000000000 gives distinct keys of twelve digits.
  for (int i = 0; i < 25; ++i) {
    cards_.push_back({.Key = std::to_string(100000000000 + i), .Revision = std::string(32, 'x')});
  }
  command c;
  c.Action = "snapshot";
  auto got = Call(c);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> keys;
  // OrderedJson keeps the order of insertion, so the comparison with kSnapshotKeys checks the
  // order of the keys as well as their names.
  for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>(kSnapshotKeys.begin(), kSnapshotKeys.end()));
  EXPECT_EQ(keys.size(), 51u);
  const auto& s = *got;
  EXPECT_EQ(s["page"], "network");
  EXPECT_EQ(s["lanReceived"].size(), 20u);
  EXPECT_EQ(s["sendNotices"], OrderedJson::parse(R"({"enabled":true,"start":false,"failure":true,)"
                                                 R"("success":true,"sound":true})"));
  EXPECT_EQ(s["canRepair"], true);
  EXPECT_EQ(s["target"], kPhone);
  EXPECT_EQ(s["serverMs"], -1);
  EXPECT_EQ(s["online"], false);
  EXPECT_EQ(s["dir"], (dir_.path() / "Received").string());
  ASSERT_GE(s["devices"].size(), 2u);
  // The visible device comes first and carries a number. The hidden one follows and is marked as
  // hidden, and the removed one must not appear at all.
  EXPECT_EQ(s["devices"][0]["id"], kPhone);
  EXPECT_GE(s["devices"][0]["number"].get<int>(), 1);
  EXPECT_EQ(s["devices"][1]["id"], "hidden-c");
  EXPECT_EQ(s["devices"][1]["hidden"], true);
  EXPECT_EQ(s["devices"][1]["name"], "C");
  for (const auto& row : s["devices"]) EXPECT_NE(row["id"], "gone-d");
  // The page request reaches one snapshot only.
  EXPECT_EQ((*Call(c))["page"], "");
}

// The store keeps its configuration while the lists are asked with a copy that differs in one
// field. Devices of another group, token or device id must not be shown, so the lists come back
// empty and the target has to be confirmed.
TEST_F(HandlerTest, AStaleConfigurationGivesEmptyListsThatAskForConfirmation) {
  handlerArgs a = Args();
  auto book = app::openPeerBook({}, store_->Network());
  deviceLists lists{store_.get(), book.get(), a.rosterSource};
  const auto current = store_->Get();
  // The matching configuration is checked first. If its lists were empty as well, the empty lists
  // in the rows below would prove nothing.
  ASSERT_FALSE(lists.roster(current).visible.empty());
  ASSERT_FALSE(lists.roster(current).confirm);
  struct row {
    const char* what;
    std::function<void(config::Config&)> change;
  };
  const row rows[] = {
      {"group", [](config::Config& c) { c.GroupGeneration++; }},
      {"token", [](config::Config& c) { c.Token = "other"; }},
      {"device id", [](config::Config& c) { c.DeviceID = "win-other"; }},
  };
  for (const auto& r : rows) {
    auto cfg = current;
    r.change(cfg);
    auto roster = lists.roster(cfg);
    EXPECT_TRUE(roster.visible.empty() && roster.other.empty() && roster.removed.empty()) << r.what;
    EXPECT_TRUE(roster.confirm) << r.what;
    auto snap = desktopSnapshot(a, lists, cfg, "/tmp/r");
    EXPECT_TRUE(snap["otherDevices"].empty() && snap["removedDevices"].empty()) << r.what;
    // Only the settings' own placeholders are left, none numbered.
    for (const auto& row : snap["devices"]) {
      EXPECT_EQ(row["number"], 0) << r.what;
      EXPECT_EQ(row["online"], false) << r.what;
    }
    EXPECT_EQ(snap["confirmTarget"], true) << r.what;
  }
}

TEST_F(HandlerTest, CommandsRunSideBySideWithSettingsChanges) {
  std::atomic<bool> stop{false};
  // Keeps the store changing while the commands read it. It ends after 200 updates, or earlier
  // once the callers are done and have set stop.
  std::thread writer([&] {
    for (int i = 0; !stop && i < 200; ++i) {
      (void)store_->Update([i](config::Config& c) { c.DeviceName = "PC " + std::to_string(i); });
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      const char* actions[] = {"snapshot", "token", "refresh", "history", "pairURI", "push"};
      for (int i = 0; i < 40; ++i) {
        command c = Push();
        // The offset by t has the six threads begin on six different actions: thread 0 starts with
        // "snapshot" and thread 5 with "push", and each then walks through the list in turn.
        c.Action = actions[(t + i) % 6];
        auto got = Call(c);
        // A refused push is not counted as a failure. The last check only asks that at least one
        // push got through.
        if (!got && c.Action != "push") ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(Sends().empty());
}

}  // namespace
}  // namespace murvane::desktop

namespace murvane::desktop {
namespace {

TEST_F(HandlerTest, DeviceAndPreferenceActionsGoThroughTheirSeamWithTheSnapshot) {
  std::vector<std::string> seen;
  std::mutex seenMu;
  handlerArgs a = Args();
  // Gives the three kinds of answer a device action can have: an array, an error or null. Commands
  // reach it with the configuration taken for that command, which the DeviceID check confirms.
  a.deviceActions = [&](const command& c, const config::Config& snap) -> Result<OrderedJson> {
    std::lock_guard lock(seenMu);
    seen.push_back(c.Action);
    EXPECT_EQ(snap.DeviceID, "win-self");
    if (c.Action == "findRemoved") return OrderedJson::array();
    if (c.Action == "port") return Fail("端口无效");
    return OrderedJson(nullptr);
  };
  auto handle = desktopHandler(std::move(a));
  const std::vector<std::string> actions = {"device",
                                            "default",
                                            "hide",
                                            "removeDevice",
                                            "findRemoved",
                                            "repairDevice",
                                            "toggle",
                                            "port",
                                            "threads",
                                            "appearance",
                                            "taskbarSettings",
                                            "dragSettings",
                                            "sendNoticeSettings",
                                            "limits"};
  for (const auto& act : actions) {
    command c;
    c.Action = act;
    auto got = handle(c);
    if (act == "port") {
      EXPECT_EQ(ErrorOf(got), "端口无效");
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is never asked
      // of a success.
      EXPECT_TRUE(got) << act << ": " << got.error().message();
    }
    if (act == "findRemoved" && got) {
      EXPECT_TRUE(got->is_array());
    }
  }
  // Each action arrived exactly once and in order, including "port", whose error came from the
  // function itself and not from a check ahead of it.
  EXPECT_EQ(seen, actions);
}

TEST_F(HandlerTest, QuitPreparesTheExitAndRunsItOnATaskOfItsOwn) {
  // Declared before the handler because the arguments hold only its address. Without these sends
  // and an exit function, "quit" is refused in the table of fixed answers.
  app::windowsSends sends;
  sends.store = store_.get();
  std::atomic<int> exits{0};
  handlerArgs a = Args();
  a.desktop.sends = &sends;
  a.exit = [&] { ++exits; };
  auto handle = desktopHandler(std::move(a));
  command c;
  c.Action = "exitStatus";
  auto status = handle(c);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, false);
  c.Action = "quit";
  auto quit = handle(c);
  EXPECT_TRUE(quit) << quit.error().message();
  // The exit runs on a task, so the count is final only after the join.
  JoinTasks();
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace murvane::desktop
