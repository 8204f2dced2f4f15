// Launch forwarding between real processes: the forward tool on both ends of
// the instance socket (the original and a copy in another folder), and the
// real murvane as the resident instance with second launches beside it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup/launch_forwarding.h"
#include "config/store.h"
#include "core/files.h"
#include "core/test_temp_dir.h"
#include "murvane_process.h"
#include "platform/instance_socket.h"
#include "support/cert_fingerprint.h"
#include "support/child_process.h"
#include "support/ports.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;

// A process of the test with its own working folder, environment and
// captured output.
class Proc {
 public:
  Proc(const fs::path& binary, const std::vector<std::string>& args, const fs::path& cwd,
       const std::vector<std::string>& env, const fs::path& outDir) {
    // The process id and a running number make each pair of output names unique, because the tests
    // pass the same folder for every process they start. Without the number, a second process
    // would truncate the first one's output.
    static int counter = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_ = outDir / ("out-" + tag);
    err_ = outDir / ("err-" + tag);
    std::vector<std::string> argv = {binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::murvane::testing::SpawnChild(std::move(argv), {.env = env,
                                                            .out = out_.string(),
                                                            .err = err_.string(),
                                                            .truncate = true,
                                                            .cwd = cwd.string()});
  }
  // A test that leaves early on a failed ASSERT still ends its child here. Copying is deleted
  // below because two objects would then kill the same pid.
  ~Proc() { ::murvane::testing::KillChild(pid_); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The exit status, -1 after a signal, -2 while still running after limit.
  int Wait(std::chrono::seconds limit = 30s) {
    return ::murvane::testing::WaitChildExit(pid_, limit);
  }
  void Signal(int sig) {
    // Without this guard the initial -1 would reach kill, which takes it as every process the
    // caller may signal.
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Read afresh on each call, so call it after Wait to get the complete text. A file that cannot
  // be read gives the same empty string as a silent process.
  [[nodiscard]] std::string Err() const { return ReadFile(err_).value_or(""); }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

using TempDir = ::murvane::testing::TempDir;

// The copy has the same name and bytes as the original but is a different file, which is the only
// difference the refusal tests depend on.
fs::path CopyExecutable(const fs::path& from, const fs::path& dir) {
  fs::create_directories(dir);
  fs::path to = dir / from.filename();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// ---- the forward tool on both ends ----

class ForwardToolTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may dereference endpoint_
  // without checking it again.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    runtime_ = tmp_.path() / "run";
    fs::create_directory(runtime_);
    // Replaces whatever mode the umask left, so the folder is exactly 0700.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    endpoint_ = platform::pipeEndpoint(runtime_);
    ASSERT_TRUE(endpoint_);
    out_ = tmp_.path() / "received.jsonl";
  }
  // Returns only after the socket's path exists, so a Send that follows does not race the server's
  // start. The wait looks for the path alone: a file left by an earlier server would end it at
  // once. An empty hold means the tool gets no hold argument.
  std::unique_ptr<Proc> Serve(const fs::path& binary, const fs::path& hold = {}) {
    std::vector<std::string> args = {"serve", runtime_.string(), out_.string()};
    if (!hold.empty()) args.push_back(hold.string());
    auto p = std::make_unique<Proc>(binary, args, tmp_.path(), Env(), tmp_.path());
    EXPECT_TRUE(Eventually([&] { return fs::exists(fs::symlink_status(endpoint_->path)); }));
    return p;
  }
  // Runs one forwarder to its end: 0 means the item was handed over, 1 that it was refused. The
  // error text is read after Wait, when nothing more can be added. A forwarder that hangs gives -2
  // after the default 30 s, so the comparison in the test fails instead of blocking.
  int Send(const fs::path& binary, const std::string& item, std::string* err = nullptr) {
    Proc p(binary, {"send", runtime_.string(), item}, tmp_.path(), Env(), tmp_.path());
    int code = p.Wait();
    if (err != nullptr) *err = p.Err();
    return code;
  }
  static std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin"}; }
  std::string Received() const { return ReadFile(out_).value_or(""); }

  TempDir tmp_;
  fs::path runtime_;
  std::optional<platform::PipeEndpoint> endpoint_;
  fs::path out_;
  const fs::path tool_ = MURVANE_FORWARD_TOOL;
};

TEST_F(ForwardToolTest, ACopyInAnotherFolderNeitherHandsOverNorAccepts) {
  fs::path copy = CopyExecutable(tool_, tmp_.path() / "elsewhere");
  {
    auto server = Serve(tool_);
    EXPECT_EQ(Send(tool_, "/from/original"), 0);
    std::string err;
    EXPECT_EQ(Send(copy, "/from/copy", &err), 1);
    EXPECT_EQ(err, "") << "refused before writing: no message box";

    // This test binary is another executable too: it gets no answer even
    // when it skips its own check.
    auto raw = platform::PipeClient::Connect(endpoint_->path);
    ASSERT_EQ(raw.state(), platform::PipeClient::State::connected);
    (void)raw.connection().WriteAll("[\"/from/test\"]\n", std::chrono::steady_clock::now() + 10s);
    // POLLIN is also reported when the peer closes, so poll returns 1 for an answer and for a
    // close alike; the recv below tells them apart.
    pollfd pfd{raw.connection().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20'000), 1);
    char b = 0;
    // 0 is an orderly close and -1 a reset, which can happen when the server closes with the line
    // still unread. Only a positive count would mean an answer byte.
    EXPECT_LE(::recv(raw.connection().fd(), &b, 1, 0), 0) << "closed unanswered";

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0);
    // Also a precondition for the next block: with the old path still there, its Serve would
    // return before the new server is up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint_->path))) << "removed at exit";
  }
  {
    auto server = Serve(copy);
    // With the copy as server the roles are reversed: now the original is refused, so what counts
    // is that both ends are the same file, not which file it is.
    EXPECT_EQ(Send(tool_, "/to/copy/from/original"), 1);
    EXPECT_EQ(Send(copy, "/to/copy/from/copy"), 0);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0);
  }
  // Both servers wrote to the same file, the second after the first one's line. The exact
  // comparison also shows that none of the refused items got through.
  EXPECT_EQ(Received(), "[\"/from/original\"]\n[\"/to/copy/from/copy\"]\n");
}

TEST_F(ForwardToolTest, AReplacedBinaryCountsAsAnotherExecutable) {
  fs::path copy = CopyExecutable(tool_, tmp_.path() / "app");
  auto server = Serve(copy);
  EXPECT_EQ(Send(copy, "/before"), 0);
  // An upgrade: the running file is removed and a new one put in its place.
  fs::remove(copy);
  // The file must be removed first, because Linux refuses to open a running executable for
  // writing. The server keeps running from the deleted file, while the same path now names a new
  // one with equal bytes.
  CopyExecutable(tool_, tmp_.path() / "app");
  EXPECT_EQ(Send(copy, "/after"), 1);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(Received(), "[\"/before\"]\n");
}

TEST_F(ForwardToolTest, TheForwarderEndsBeforeTheResidentHasActed) {
  fs::path hold = tmp_.path() / "hold";
  auto server = Serve(tool_, hold);
  // The handler waits for the hold file, which appears only after the
  // forwarder has ended: the answer came before the work.
  EXPECT_EQ(Send(tool_, "/slow"), 0);
  EXPECT_EQ(Received(), "");
  { std::ofstream(hold) << "go"; }
  // Compares the whole line, so a partly written one just means another try.
  EXPECT_TRUE(Eventually([&] { return Received() == "[\"/slow\"]\n"; }));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// ---- the real murvane ----

class MurvaneForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "xdg";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Launches share the resident's home and runtime folder, so they look for the same socket and
  // write to the same log. That is why resident_.Log() and WaitListening also see programs started
  // with Launch.
  std::vector<std::string> Env() const {
    return {"LOCALAPPDATA=" + resident_.home().string(), "HOME=" + resident_.home().string(),
            "XDG_RUNTIME_DIR=" + runtime_.string(), "PATH=/usr/bin:/bin"};
  }
  // Up once its instance socket exists: the LAN server listens before the
  // socket is served, and a home launch is tried only once.
  bool StartResident() {
    return resident_.Start({"XDG_RUNTIME_DIR=" + runtime_.string()}, {"--tray"}) &&
           resident_.WaitListening() &&
           Eventually([&] { return fs::exists(fs::symlink_status(Socket())); });
  }
  // Does not wait for the program. The caller must keep the returned pointer, since destroying it
  // kills the process.
  std::unique_ptr<Proc> Launch(const std::vector<std::string>& args, const fs::path& cwd,
                               const fs::path& binary = MURVANE_BINARY) {
    return std::make_unique<Proc>(binary, args, cwd, Env(), tmp_.path());
  }
  fs::path Socket() const {
    // An empty path stands for no endpoint; it never exists, so waiting for it fails by timeout.
    auto ep = platform::pipeEndpoint(runtime_ / "Murvane");
    return ep ? ep->path : fs::path();
  }

  TempDir tmp_;
  fs::path runtime_;
  // Declared after tmp_ and so destroyed before it: the resident is killed while its runtime
  // folder is still there.
  MurvaneProcess resident_;
};

TEST_F(MurvaneForwardingTest, SecondLaunchesOpenPagesInTheResidentInstance) {
  ASSERT_TRUE(StartResident());
  struct verbCase {
    std::vector<std::string> args;
    std::string logLine;
  };
  const verbCase cases[] = {
      {{}, "desktop window not available: page=home"},
      {{"--web-config"}, "desktop window not available: page=network"},
      {{"--web-pair"}, "balloon: Murvane 打开网页失败"},
  };
  for (const auto& c : cases) {
    auto p = Launch(c.args, tmp_.path());
    EXPECT_EQ(p->Wait(), 0) << c.logLine;
    // The three lines differ, so a line logged for an earlier case cannot satisfy a later one.
    EXPECT_TRUE(resident_.WaitForLogLine(c.logLine)) << c.logLine;
  }
  // A launch that started a server of its own would have added a second listening line to this
  // shared log.
  EXPECT_EQ(resident_.LogCount(kListeningLine), 1u) << "no second instance started";
}

TEST_F(MurvaneForwardingTest, ACopyOfTheProgramIsNeverHandedAnything) {
  ASSERT_TRUE(StartResident());
  fs::path copy = CopyExecutable(MURVANE_BINARY, tmp_.path() / "copy");
  fs::path file = tmp_.path() / "a.txt";
  { std::ofstream(file) << "a"; }

  auto started = std::chrono::steady_clock::now();
  auto page = Launch({"--web-config"}, tmp_.path(), copy);
  EXPECT_EQ(page->Wait(), 0);
  // A lower bound only: the measured time also includes starting and ending the process, so a slow
  // machine cannot break it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, app::kLaunchRetryFor);
  EXPECT_NE(page->Err().find("message box: Murvane 未能打开页面: "
                             "无法连接托盘，请稍后重试或重新启动 Murvane。"),
            std::string::npos)
      << page->Err();

  auto send = Launch({"--send", file.string()}, tmp_.path(), copy);
  EXPECT_EQ(send->Wait(), 0);
  EXPECT_NE(send->Err().find("Murvane 未发送"), std::string::npos) << send->Err();
  EXPECT_NE(send->Err().find("无法连接托盘，请重新启动新版 Murvane 后重试。"), std::string::npos);

  auto home = Launch({}, tmp_.path(), copy);
  EXPECT_EQ(home->Wait(), 0);
  EXPECT_EQ(home->Err().find("message box"), std::string::npos) << home->Err();

  // Checked after all three launches have ended, so a late request cannot be missed.
  EXPECT_EQ(resident_.LogCount("desktop window not available"), 0u);
  EXPECT_EQ(resident_.LogCount(kListeningLine), 1u);
}

TEST_F(MurvaneForwardingTest, AfterTheResidentWasKilledASendLaunchBecomesTheResident) {
  ASSERT_TRUE(StartResident());
  fs::path socket = Socket();
  ASSERT_TRUE(Eventually([&] { return fs::exists(fs::symlink_status(socket)); }));
  struct stat before {};
  // Taken before the kill, as the reference for telling the new socket file from the stale one.
  ASSERT_EQ(::lstat(socket.c_str(), &before), 0);
  resident_.Kill();
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "a kill leaves the file behind";

  fs::path file = tmp_.path() / "b.txt";
  { std::ofstream(file) << "b"; }
  auto launch = Launch({"--send", file.string()}, tmp_.path());
  // The launch logs to the same file as the killed resident, so its own start is the second
  // listening line.
  EXPECT_TRUE(resident_.WaitListening(2));
  struct stat after {};
  // A new socket file, which may reuse the old one's inode number: told
  // apart by its change time as well.
  EXPECT_TRUE(Eventually([&] {
    return ::lstat(socket.c_str(), &after) == 0 &&
           (after.st_ino != before.st_ino || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
  })) << resident_.Log();
  // The new resident answers later launches.
  auto page = Launch({"--web-config"}, tmp_.path());
  EXPECT_EQ(page->Wait(), 0);
  // The killed resident was never asked for a page, so this line cannot be left over from it.
  EXPECT_TRUE(resident_.WaitForLogLine("desktop window not available: page=network"));
  launch->Signal(SIGTERM);
  EXPECT_EQ(launch->Wait(), 0);
}

TEST_F(MurvaneForwardingTest, SendPathsAreTheLaunchFoldersFilesAndArriveAtTheDefaultTarget) {
  // B: the second instance, the resident's default target over the LAN.
  MurvaneProcess receiver;
  // B needs a runtime folder of its own; in a shared one, the instance started second would find
  // the first one's socket and act as a forwarder.
  fs::path bRuntime = tmp_.path() / "b-run";
  fs::create_directory(bRuntime);
  fs::permissions(bRuntime, fs::perms::owner_all, fs::perm_options::replace);
  int port = ::murvane::testing::BindLoopbackOnce(0);  // a free port for its lan_port
  ASSERT_GT(port, 0);
  fs::create_directories(receiver.data());
  ASSERT_TRUE(WriteFileAtomic(receiver.data() / "config.json",
                              "{\"lan_port\": " + std::to_string(port) + "}\n", 0600));
  ASSERT_TRUE(receiver.Start({"XDG_RUNTIME_DIR=" + bRuntime.string()}, {"--tray"}));
  ASSERT_TRUE(receiver.WaitListening());
  // Must follow WaitListening: the file written above holds only lan_port, and the token and
  // device id are added by the program.
  OrderedJson b = receiver.Config();
  ASSERT_TRUE(b.is_object());
  const std::string bID = b["device_id"].get<std::string>();

  // The resident, paired to B by configuration, running in a folder of its
  // own that holds another notes.txt.
  config::Config a;
  a.DeviceID = "win-a0000001";
  a.DeviceName = "A";
  a.Token = b["token"].get<std::string>();
  a.SendLANOnly = true;
  a.DefaultTargetID = bID;
  config::Route r;
  r.Mask = 1;
  // The port B says it listens on: the one picked above may have gone to
  // another program between its release and B's start.
  r.Address = "127.0.0.1:" + receiver.Port();
  // The home is fresh, so cert.pem exists only because B has started.
  r.Fingerprint = murvane::testing::CertPemFingerprint(receiver.data() / "cert.pem");
  a.Routes[bID] = r;
  fs::create_directories(resident_.data());
  // Saved before the resident is launched, which reads it at its start.
  ASSERT_TRUE(config::SaveToPath(resident_.data() / "config.json", a));
  fs::path residentDir = tmp_.path() / "resident-cwd";
  fs::path launchDir = tmp_.path() / "launch-cwd";
  fs::create_directories(residentDir);
  fs::create_directories(launchDir);
  ASSERT_TRUE(WriteFileAtomic(residentDir / "notes.txt", "the resident's notes\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(launchDir / "notes.txt", "the launch folder's notes\n", 0600));
  std::string big(200u << 20, '\0');
  // Marks each 4096-byte block with its number modulo 256: offset 4096 gets 1, offset 1,048,576
  // (block 256) gets 0 again. Blocks swapped within one MiB therefore show up in the comparison,
  // which a buffer of zeros would hide. The 200 MiB also make the transfer outlast the forwarder.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  fs::path bigPath = tmp_.path() / "big.bin";
  ASSERT_TRUE(WriteFileAtomic(bigPath, big, 0600));

  // Started with Launch because MurvaneProcess::Start takes no working folder. resident_ holds no
  // pid here and serves only to read the log, so the process is stopped through this pointer at
  // the end.
  auto resident = Launch({"--tray"}, residentDir);
  ASSERT_TRUE(resident_.WaitListening());
  auto send = Launch({"--send", "notes.txt", bigPath.string()}, launchDir);
  EXPECT_EQ(send->Wait(), 0) << send->Err();
  auto bigGot = ReadFile(receiver.data() / "Received" / "big.bin");
  // A missing or still incomplete file passes; only a complete one would mean the launch lasted as
  // long as the transfer.
  EXPECT_FALSE(bigGot && bigGot->size() == big.size()) << "the forwarder waited for the send";

  EXPECT_TRUE(Eventually(
      [&] {
        auto got = ReadFile(receiver.data() / "Received" / "big.bin");
        return got && *got == big;
      },
      120s))
      << "resident:\n"
      << resident_.Log() << "\nreceiver:\n"
      << receiver.Log();
  // Read once without waiting, as notes.txt was named before big.bin, which is complete by now.
  // The text shows that the relative path was resolved in the launch's folder and not in the
  // resident's.
  EXPECT_EQ(ReadFile(receiver.data() / "Received" / "notes.txt").value_or(""),
            "the launch folder's notes\n");
  resident->Signal(SIGTERM);
  EXPECT_EQ(resident->Wait(), 0);
}

TEST_F(MurvaneForwardingTest, ANoticeLaunchWithoutAResidentEndsQuietlyAndLeavesNothing) {
  const std::string link = "murvane-notice://open/" + std::string(32, 'a');
  // The well-formed call, the flag in capitals, a link one character too long (33 instead of 32),
  // and a notice name passed to --send with a leading space.
  const std::vector<std::vector<std::string>> launches = {
      {"--murvane-notice", link},
      {"--MURVANE-NOTICE", link},
      {"--murvane-notice", link + "0"},
      {"--send", " MURVANE-NOTICE:x"},
  };
  for (const auto& args : launches) {
    auto p = Launch(args, tmp_.path());
    EXPECT_EQ(p->Wait(), 0) << args.back();
    EXPECT_EQ(p->Err(), "") << args.back();
    // No resident was started, so only a launch could have created this folder. All four share the
    // home, so anything one leaves behind also fails the later ones.
    EXPECT_FALSE(fs::exists(resident_.data())) << "no application data folder: " << args.back();
    EXPECT_FALSE(fs::exists(runtime_ / "Murvane")) << args.back();
  }
}

}  // namespace
}  // namespace murvane::e2e
