// Starts the murvane executable in a temporary application data folder, as a
// user would, and checks what the first start leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "murvane_process.h"

namespace murvane {
namespace {

using namespace std::chrono_literals;
using e2e::Shell;

// Each test owns one process object with its own home and data folders. Nothing runs until Start
// is called, so a test can first put a config.json in the data folder.
class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.empty());
    // A config.json beside the executable would be imported as the portable
    // configuration and change what the first start writes.
    ASSERT_FALSE(fs::exists(fs::path(MURVANE_BINARY).parent_path() / "config.json"));
  }

  void Start() { ASSERT_TRUE(m_.Start()); }

  // Waits for the process to end and returns its exit status (-1 on a signal).
  int WaitExit() {
    int status = m_.WaitExit();
    // -2 stands for a process that has not ended. The failure is recorded here and -2 still goes
    // back, so the caller's comparison with 0 or 1 fails too.
    if (status == -2) {
      ADD_FAILURE() << "murvane did not exit";
    }
    return status;
  }

  bool WaitForLogLine(const std::string& text) const { return m_.WaitForLogLine(text); }

  // Starts the program and waits until its LAN server listens: the port
  // from its log and the token from its config.json.
  void StartListening(std::string& port, std::string& token) {
    Start();
    // The port is read from the log, so this line has to be there before Port is called.
    ASSERT_TRUE(WaitForLogLine("LAN HTTPS receiver listening on port "));
    port = m_.Port();
    ASSERT_FALSE(port.empty());
    OrderedJson cfg = m_.Config();
    ASSERT_TRUE(cfg.is_object());
    token = cfg["token"].get<std::string>();
  }

  static mode_t ModeOf(const fs::path& p) {
    // Zeroed so that a path that can't be read yields mode 0, which no expectation here accepts.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // regular file of mode 0100600 compares equal to 0600.
    return st.st_mode & 07777;
  }

  // Must stay declared before home_ and data_, which are references obtained from it during
  // construction.
  e2e::MurvaneProcess m_;
  const fs::path& home_ = m_.home();
  const fs::path& data_ = m_.data();
};

TEST_F(FirstStart, WritesTheFirstRunConfigurationAndStopsCleanlyOnSigterm) {
  Start();
  ASSERT_TRUE(WaitForLogLine("Murvane starting: device=…"));
  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_EQ(ModeOf(data_ / "config.json"), 0600u);
  EXPECT_EQ(ModeOf(data_ / "murvane.log"), 0600u);

  auto text = ReadFile(data_ / "config.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  auto parsed = ParseJson(*text);
  ASSERT_TRUE(parsed);
  const OrderedJson& cfg = *parsed;
  EXPECT_EQ(cfg["send_lan_only"], true);
  // regex_match has to cover the whole string, so the length is checked as well: win-0a1b2c3d
  // passes, a ninth digit would fail.
  EXPECT_TRUE(std::regex_match(cfg["device_id"].get<std::string>(), std::regex("win-[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(cfg["token"].get<std::string>(), std::regex("[A-Za-z0-9_-]{32}")));
  EXPECT_EQ(cfg["lan_port"], 18443);
  EXPECT_EQ(cfg["taskbar_scope"], "all");
  EXPECT_EQ(cfg["taskbar_color"], "#FF8A1F");
  EXPECT_EQ(cfg["windows_drop_position"], OrderedJson::parse(R"({"edge":"top","percent":50})"));
  // The token never reaches the log.
  EXPECT_EQ(ReadFile(data_ / "murvane.log")->find(cfg["token"].get<std::string>()),
            std::string::npos);

  ASSERT_EQ(::kill(m_.pid(), SIGTERM), 0);
  // 0 shows that the program handled SIGTERM and returned by itself; a process killed by the
  // signal would give -1.
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitForLogLine("Murvane shutting down..."));
}

TEST_F(FirstStart, ABrokenConfigurationFailsTheStartAndIsLeftAlone) {
  ASSERT_TRUE(MkdirAll(data_, 0700));
  // Valid JSON with a string where a number belongs, so the start fails on the type of the value
  // and not on the syntax.
  const std::string broken = "{\"lan_port\": \"not a number\"}\n";
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.json", broken, 0600));
  Start();
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_EQ(*ReadFile(data_ / "config.json"), broken);
  auto log = ReadFile(data_ / "murvane.log");
  ASSERT_TRUE(log);
  // Only the prefix with the path is fixed; the parser's own detail after the last colon may vary.
  EXPECT_NE(log->find("load config: parse config " + (data_ / "config.json").string() + ": "),
            std::string::npos)
      << *log;
}

TEST_F(FirstStart, ReceivesAPushOverLanHttpsIntoTheReceiveFolder) {
  std::string port, token;
  // An ASSERT inside a helper returns from that helper alone. This wrapper ends the test as well,
  // before an empty port or token is used.
  ASSERT_NO_FATAL_FAILURE(StartListening(port, token));

  fs::path payload = home_ / "payload.bin";
  std::string body(300000, 'm');
  // Every seventh byte becomes its offset modulo 251, so offset 7 holds 7 and offset 252 holds 1.
  // The body thus contains NUL, newline and bytes above 127, and lost or shifted data shows in the
  // comparison.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(WriteFileAtomic(payload, body, 0600));
  // The program's certificate is self-signed and pinned by peers; curl skips
  // verification here because the test is its own peer.
  std::string curl = "curl -sk -o /dev/null -w '%{http_code}' --data-binary @" + payload.string() +
                     " -H 'Authorization: Bearer " + token + "'" +
                     " -H 'X-Murvane-Kind: file' -H 'X-Murvane-Filename: report%20v1.bin'" +
                     " -H 'X-Murvane-Size: " + std::to_string(body.size()) + "'" +
                     " -H 'X-Murvane-From-Id: win-0a1b2c3d' -H 'X-Murvane-Batch-Id: b_test1'" +
                     " https://127.0.0.1:" + port + "/api/v1/lan/push";
  EXPECT_EQ(Shell(curl), "200");
  std::string wrong =
      "curl -sk -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer nope'"
      " https://127.0.0.1:" +
      port + "/api/v1/lan/ping";
  EXPECT_EQ(Shell(wrong), "401");

  // The %20 of the filename header is expected as a space on disk.
  fs::path landed = data_ / "Received" / "report v1.bin";
  auto until = std::chrono::steady_clock::now() + 20s;
  // The 200 answer is not taken as proof that the file is already in place, so it is polled for;
  // on a timeout the read below reports the failure.
  while (!fs::exists(landed) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  auto got = ReadFile(landed);
  ASSERT_TRUE(got) << "nothing landed in the receive folder";
  EXPECT_EQ(*got, body);

  ASSERT_EQ(::kill(m_.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

// The peer's side of a LAN control request: the HTTP status curl saw.
std::string PostControl(const std::string& port, const std::string& token, const std::string& task,
                        const std::string& state) {
  // Sends no X-Murvane-Control-Version header, which makes this the legacy form. The values stand
  // inside single-quoted shell words and so must not contain a single quote.
  return Shell("curl -sk -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " +
               token + "' -H 'X-Murvane-Task: " + task + "' -H 'X-Murvane-State: " + state +
               "' -H 'X-Murvane-From-Id: win-0a1b2c3d' https://127.0.0.1:" + port +
               "/api/v1/lan/control");
}

TEST_F(FirstStart, ALegacyControlRequestCancelsALivePush) {
  std::string port, token;
  ASSERT_NO_FATAL_FAILURE(StartListening(port, token));

  // Establishes that an unknown task gets 404, the answer the loop below takes to mean that the
  // push is not registered yet.
  EXPECT_EQ(PostControl(port, token, "b_unknown:0", "cancelled"), "404");

  // A push slowed down by curl so that it is still running when the cancel
  // arrives.
  fs::path payload = home_ / "slow.bin";
  // 4 MiB at 200 KiB per second takes about 20 s, longer than the 15 s during which the cancel is
  // tried.
  std::string body(4 << 20, 's');
  ASSERT_TRUE(WriteFileAtomic(payload, body, 0600));
  std::string push_status;
  std::thread push([&] {
    push_status =
        Shell("curl -sk -o /dev/null -w '%{http_code}' --limit-rate 200k --data-binary @" +
              payload.string() + " -H 'Authorization: Bearer " + token + "'" +
              " -H 'X-Murvane-Kind: file' -H 'X-Murvane-Filename: slow.bin'" +
              " -H 'X-Murvane-Size: " + std::to_string(body.size()) + "'" +
              " -H 'X-Murvane-From-Id: win-0a1b2c3d' -H 'X-Murvane-Batch-Id: b_live'" +
              " https://127.0.0.1:" + port + "/api/v1/lan/push");
  });
  std::string cancel_status;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    // The push carries no batch index, and its task is addressed as index 0 of the batch.
    cancel_status = PostControl(port, token, "b_live:0", "cancelled");
    if (cancel_status != "404") {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // push_status is written by the thread and may be read only after this join. Keep ASSERT macros
  // out of the stretch above: an early return would destroy a joinable thread and terminate the
  // test program.
  push.join();
  EXPECT_EQ(cancel_status, "200");
  EXPECT_NE(push_status, "200");
  EXPECT_FALSE(fs::exists(data_ / "Received" / "slow.bin"));

  ASSERT_EQ(::kill(m_.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(FirstStart, AReceiveFolderInsideTheStagingAreaStopsTheStart) {
  ASSERT_TRUE(MkdirAll(data_, 0700));
  OrderedJson cfg = OrderedJson::object();
  // The folder lies below staging in the data folder, and the start is expected to end with status
  // 1 and a logged reason instead of listening.
  cfg["receive_dir"] = (data_ / "staging" / "inbox").string();
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.json", WriteJson(cfg), 0600));
  Start();
  EXPECT_EQ(WaitExit(), 1);
  auto log = ReadFile(data_ / "murvane.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("init cache manager: 收件目录不能设为临时目录"), std::string::npos) << *log;
}

}  // namespace
}  // namespace murvane
