// The tray's answers to the desktop window with two real murvane programs
// on a LAN of their own: network namespaces A and B joined by a veth pair.
// A runs headless with its window in the loopback page host
// (MURVANE_DESKTOP_SERVE) and the real murvane-relay on its loopback as
// server, sending over the LAN only; it lists B (the default target, its
// route pinned to B's certificate, the address left to discovery), a hidden
// C and a removed D. B is a real murvane in the other namespace. Every
// command is made by the page's own `call` in headless Chromium
// (desktop/actions_page_calls.mjs, inside A's namespace, which the test
// asks over loopback); only the files of a drop come in through the host as
// the window's native drop target hands them over. Results are read back
// from A's config.json, B's Received and A's log.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "paired_murvane.h"
#include "relay/relay_process.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/shell.h"

namespace murvane::e2e {
namespace {

using murvane::testing::EnterNetns;
using murvane::testing::InNetns;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChangedList = "设备组、服务器或通道已更改，请重新发送";
constexpr const char* kPrefix = "mvdesk-";

std::string ToLowerCopy(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class DesktopActionsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Sh("command -v ip") || !Sh("command -v curl")) GTEST_SKIP() << "needs ip and curl";
    murvane::testing::RemoveStaleNamespaces(kPrefix);
    const std::string tag = kPrefix + std::to_string(::getpid());
    nsA_ = tag + "-a";
    nsB_ = tag + "-b";
    if (!Sh("ip netns add " + nsA_)) GTEST_SKIP() << "creating a network namespace is refused";
    created_ = true;
    ASSERT_TRUE(Sh("ip netns add " + nsB_));
    for (const auto& cmd : std::vector<std::string>{
             "ip -n " + nsA_ + " link add mvd0 type veth peer name mvd1 netns " + nsB_,
             "ip -n " + nsA_ + " link set lo up", "ip -n " + nsB_ + " link set lo up",
             "ip -n " + nsA_ + " link set mvd0 up", "ip -n " + nsB_ + " link set mvd1 up",
             "ip -n " + nsA_ + " addr add 10.232.47.1/24 dev mvd0",
             "ip -n " + nsB_ + " addr add 10.232.47.2/24 dev mvd1"}) {
      ASSERT_TRUE(Sh(cmd)) << cmd;
    }
    // The test itself lives in A from here on: the relay, A, curl.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(EnterNetns(nsA_));

    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    server_ = "https://127.0.0.1:" + std::to_string(relay_.port());

    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.UseRelay(relay_.Token(), server_);
    a_.settings["send_lan_only"] = true;
    a_.RouteTo(b_, 1, "B");
    a_.settings["routes"][b_.id].erase("address");  // left to discovery
    a_.settings["default_target_id"] = b_.id;
    a_.settings["hidden_device_ids"] = OrderedJson::array({kC});
    OrderedJson peers = OrderedJson::object();
    peers[b_.id] = {{"version", 1}, {"added", true}, {"name", "B"}};
    peers[kC] = {{"version", 1}, {"added", true}, {"name", "C"}};
    peers[kD] = {{"version", 2}, {"removed", true}, {"name", "D"}};
    a_.settings["windows_peers"] = peers;

    b_.settings["token"] = relay_.Token();
    b_.RouteTo(a_, 1, "A");
    b_.settings["routes"][a_.id]["address"] = "10.232.47.1:" + std::to_string(a_.port);
    bool launchedB = false;
    ASSERT_TRUE(InNetns(nsB_, [&] { launchedB = b_.Launch(); }));
    ASSERT_TRUE(launchedB) << b_.proc.Log();

    ASSERT_TRUE(a_.Launch({"MURVANE_DESKTOP_SERVE=" + UrlFile().string(),
                           "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string()}))
        << a_.proc.Log();
    ASSERT_EQ(a_.proc.Launch({}, 60s), 0);
    Eventually(
        [&] {
          url_ = ReadFile(UrlFile()).value_or("");
          return !url_.empty();
        },
        60s);
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
    ASSERT_FALSE(url_.empty()) << a_.proc.Log();
    StartPage();
  }

  // The page in headless Chromium, and the port at which it takes the
  // test's commands. Without node or chromium the test is skipped.
  void StartPage() {
    const fs::path portFile = a_.proc.home() / "page-calls-port";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MURVANE_PAGE_URL=" + url_);
    env.push_back("MURVANE_CALLS_PORT_FILE=" + portFile.string());
    env.push_back("MURVANE_CALLS_OWNER=" + std::to_string(::getpid()));
    pagePid_ = murvane::testing::SpawnChild(
        {"/bin/sh", MURVANE_PAGE_RUNNER, MURVANE_BUILD_DIR, MURVANE_BINARY, MURVANE_PAGE_CALLS},
        {.env = env, .out = PageLog().string(), .errToOut = true, .truncate = true});
    ASSERT_GT(pagePid_, 0);
    int exited = -2;
    const bool up = Eventually(
        [&] {
          int status = 0;
          if (::waitpid(pagePid_, &status, WNOHANG) == pagePid_) {
            pagePid_ = -1;
            exited = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          pagePort_ = ReadFile(portFile).value_or("");
          return !pagePort_.empty();
        },
        120s);
    if (exited == 77) GTEST_SKIP() << ReadFile(PageLog()).value_or("");
    ASSERT_TRUE(up && exited == -2 && !pagePort_.empty())
        << "the page in Chromium: " << ReadFile(PageLog()).value_or("");
  }

  // The page's test ended with the page clean of uncaught errors.
  void StopPage() {
    if (pagePid_ <= 0) return;
    if (!pagePort_.empty()) (void)PageRequest("-X POST", "done");
    const int code = murvane::testing::WaitChildExit(pagePid_, 60s);
    if (code == -2) {
      (void)murvane::testing::StopChild(pagePid_, 20s);
      murvane::testing::KillChild(pagePid_);
    }
    EXPECT_EQ(code, 0) << "the page in Chromium: " << ReadFile(PageLog()).value_or("");
  }
  fs::path PageLog() const { return a_.proc.home() / "page-calls.txt"; }
  std::string PageRequest(const std::string& args, const std::string& path) const {
    return Shell("curl -s --max-time 90 " + args + " 'http://127.0.0.1:" + pagePort_ + "/" + path +
                 "' 2>/dev/null");
  }
  // The page the window shows (-2 when the page cannot be asked).
  int64_t ShownPage() const {
    auto answer = ParseJson(PageRequest("", "page"));
    if (!answer || !(*answer)["page"].is_number_integer()) return -2;
    return (*answer)["page"].get<int64_t>();
  }

  void TearDown() override {
    StopPage();
    a_.proc.Kill();
    b_.proc.Kill();
    relay_.Kill();
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (created_) {
      Sh("ip netns del " + nsA_);
      Sh("ip netns del " + nsB_);
    }
  }

  fs::path UrlFile() const { return a_.proc.home() / "desktop-url"; }
  static std::string Curl(const std::string& args) {
    return Shell("curl -s --max-time 20 " + args + " 2>/dev/null");
  }
  // The answer to one command made by the page's own `call`:
  // {"data": ...} or {"error": text}.
  OrderedJson Call(const OrderedJson& command) {
    const fs::path file = a_.proc.home() / "call.json";
    EXPECT_TRUE(WriteFileAtomic(file, WriteJson(command), 0600));
    auto answer = ParseJson(PageRequest("-X POST --data-binary @'" + file.string() + "'", "call"));
    return answer ? *answer : OrderedJson(nullptr);
  }
  // The snapshot once discovery found B over the veth, with the time B took
  // to answer the discovery pass in whole milliseconds; a LAN rescan
  // ("refresh") is asked for while B is not shown so yet.
  OrderedJson AwaitB() {
    OrderedJson snap;
    const bool found = Eventually(
        [&] {
          snap = Snapshot();
          const OrderedJson* b = Row(snap, b_.id);
          if (b != nullptr && (*b)["lan"] == true && (*b)["lanMs"].is_number_integer() &&
              (*b)["lanMs"] >= 0) {
            return true;
          }
          (void)Call({{"action", "refresh"}});
          return false;
        },
        60s);
    EXPECT_TRUE(found) << snap.dump() << a_.proc.Log();
    return snap;
  }
  // A device command for id from what snap shows of it.
  OrderedJson Edit(const OrderedJson& snap, const std::string& action, const std::string& id) {
    const OrderedJson* row = Row(snap, id);
    return {{"action", action},
            {"id", id},
            {"version", snap["sendGroup"]},
            {"peerVersion", row != nullptr ? (*row)["peerVersion"] : OrderedJson(0)},
            {"value", row != nullptr ? (*row)["routeRevision"] : OrderedJson("")},
            {"listVersion", snap["listVersion"]}};
  }
  OrderedJson Disk() const { return a_.proc.Config(); }
  // The pid of A's window process ("murvane --desktop-ui", a child of A),
  // or -1.
  pid_t WindowPid() const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string status = ReadFile(e.path() / "status").value_or("");
      if (status.find("\nPPid:\t" + std::to_string(a_.proc.pid()) + "\n") == std::string::npos) {
        continue;
      }
      std::string cmdline = ReadFile(e.path() / "cmdline").value_or("");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("--desktop-ui") != std::string::npos) return std::stoi(name);
    }
    return -1;
  }
  // Whether pid is gone (a zombie left to be reaped counts as gone).
  static bool Gone(pid_t pid) {
    const std::string status =
        ReadFile(fs::path("/proc") / std::to_string(pid) / "status").value_or("");
    return status.empty() || status.find("\nState:\tZ") != std::string::npos;
  }

  // A drop as the page's window takes it: "rect" places the drop target
  // with the send selection of cmd, then the files fall on it.
  OrderedJson Drop(OrderedJson cmd, const std::vector<std::string>& files) {
    cmd["action"] = "rect";
    cmd["rect"] = OrderedJson::array({10, 10, 200, 100});
    EXPECT_EQ(Call(cmd), OrderedJson({{"data", nullptr}})) << cmd.dump();
    OrderedJson body = {{"files", files}};
    const fs::path file = a_.proc.home() / "drop.json";
    EXPECT_TRUE(WriteFileAtomic(file, WriteJson(body), 0600));
    auto answer = ParseJson(Curl("-X POST --data @'" + file.string() + "' '" + url_ + "drop'"));
    return answer ? *answer : OrderedJson(nullptr);
  }
  OrderedJson Snapshot() { return Call({{"action", "snapshot"}})["data"]; }
  static const OrderedJson* Row(const OrderedJson& snap, const std::string& id) {
    if (!snap.is_object() || !snap["devices"].is_array()) return nullptr;
    for (const auto& r : snap["devices"]) {
      if (r.value("id", "") == id) return &r;
    }
    return nullptr;
  }
  // A send command for B from what the snapshot shows.
  OrderedJson SendTo(const OrderedJson& snap, const std::string& action) {
    const OrderedJson* row = Row(snap, b_.id);
    return {{"action", action},
            {"id", b_.id},
            {"version", snap["sendGroup"]},
            {"peerVersion", row != nullptr ? (*row)["peerVersion"] : OrderedJson(-1)},
            {"value", snap["server"]},
            {"listVersion", snap["listVersion"]}};
  }

  static constexpr const char* kC = "win-c0000003";
  static constexpr const char* kD = "win-d0000004";
  std::string nsA_, nsB_;
  bool created_ = false;
  int home_ = -1;
  RelayProcess relay_;
  std::string server_;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
  std::string url_;
  pid_t pagePid_ = -1;
  std::string pagePort_;
};

TEST_F(DesktopActionsNetnsTest, SnapshotSendGateRefreshAndTheLostServer) {
  // Once discovery found B over the veth, its row says LAN with whole ms.
  OrderedJson snap = AwaitB();
  ASSERT_NE(Row(snap, b_.id), nullptr);
  EXPECT_EQ(snap.size(), 51u);
  const OrderedJson& b = *Row(snap, b_.id);
  EXPECT_EQ(b.size(), 23u) << "22 keys and the roster's number: " << b.dump();
  EXPECT_GE(b["number"].get<int64_t>(), 1);
  EXPECT_TRUE(b["lanMs"].is_number_integer() && b["lanMs"] >= 0) << b.dump();
  EXPECT_EQ(snap["target"], b_.id);
  EXPECT_TRUE(std::regex_match(b.value("routeRevision", ""), std::regex("[0-9a-f]{64}")))
      << b.dump();
  const OrderedJson* c = Row(snap, kC);
  ASSERT_NE(c, nullptr) << snap["devices"].dump();
  EXPECT_EQ((*c)["hidden"], true);
  EXPECT_EQ((*c)["available"], false);
  EXPECT_EQ((*c)["name"], "C");
  EXPECT_EQ(Row(snap, kD), nullptr);
  EXPECT_EQ(snap["canRepair"], true);
  EXPECT_EQ(snap["sendNotices"]["start"], false);
  for (const char* on : {"enabled", "failure", "success", "sound"}) {
    EXPECT_EQ(snap["sendNotices"][on], true) << on;
  }

  // A second launch asking for the settings (the verb
  // "::murvane-web-config::") shows them in the window; no
  // snapshot of the test's own may take the request before the page does.
  ASSERT_EQ(a_.proc.Launch({"--web-config"}, 60s), 0);
  EXPECT_TRUE(Eventually([&] { return ShownPage() == 3; }, 60s)) << ShownPage();

  // The send gate: a current drop lands byte for byte in B's Received.
  const std::string content = "payload over the veth\n" + std::string(70000, 'x');
  const fs::path file = a_.proc.home() / "dropped.txt";
  ASSERT_TRUE(WriteFileAtomic(file, content, 0600));
  EXPECT_EQ(Drop(SendTo(snap, "rect"), {file.string()}), OrderedJson({{"sent", true}}));
  EXPECT_TRUE(Eventually([&] { return ReadFile(b_.received("dropped.txt")) == content; }, 30s))
      << a_.proc.Log() << b_.proc.Log();

  EXPECT_TRUE(Eventually(
      [&] {
        return Call({{"action", "history"}})["data"].dump().find("dropped.txt") !=
               std::string::npos;
      },
      20s))
      << "a sent record in history: " << Call({{"action", "history"}}).dump();

  // Clearing the history takes the token its review handed out.
  auto review = Call({{"action", "review"}});
  ASSERT_TRUE(review["data"]["token"].is_string()) << review.dump();
  EXPECT_EQ(Call({{"action", "clear"}, {"token", review["data"]["token"]}}),
            OrderedJson({{"data", nullptr}}));
  auto cleared = Call({{"action", "history"}});
  EXPECT_TRUE(cleared["data"]["list"].empty()) << cleared.dump();

  // "push" without a target while B is the default, or with an old server.
  auto anyTarget = SendTo(snap, "push");
  anyTarget["id"] = "";
  anyTarget["peerVersion"] = 0;
  EXPECT_EQ(Call(anyTarget), OrderedJson({{"error", kChangedList}}));
  auto oldServer = SendTo(snap, "push");
  oldServer["value"] = "https://127.0.0.1:1";
  EXPECT_EQ(Call(oldServer), OrderedJson({{"error", kChangedList}}));

  // A stale group: refused, and nothing reaches B.
  const fs::path stale = a_.proc.home() / "stale.txt";
  ASSERT_TRUE(WriteFileAtomic(stale, "stale", 0600));
  auto old = SendTo(snap, "rect");
  old["version"] = snap["sendGroup"].get<int64_t>() + 1;
  EXPECT_EQ(Drop(old, {stale.string()}), OrderedJson({{"error", kChangedList}}));
  EXPECT_TRUE(Eventually(
      [&] { return a_.proc.Output().find(std::string(": ") + kChangedList) != std::string::npos; },
      10s))
      << "the window's message box says it: " << a_.proc.Output();
  // A relative path refuses the whole batch.
  EXPECT_EQ(Drop(SendTo(snap, "rect"), {stale.string(), "stale.txt"}),
            OrderedJson({{"error", "文件路径无效，整批未发送"}}));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(b_.received("stale.txt")));

  // The pairing image decodes to the link, which names the relay, A's LAN
  // address and A's fingerprint.
  if (Sh("command -v zbarimg")) {
    auto pair = Call({{"action", "pairInfo"}, {"version", snap["sendGroup"]}});
    ASSERT_TRUE(pair.contains("data")) << pair.dump();
    const std::string uri = pair["data"]["uri"];
    const fs::path png = a_.proc.home() / "pair.png";
    auto bytes = Base64Decode(pair["data"]["png"].get<std::string>());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(WriteFileAtomic(png, std::string(bytes->begin(), bytes->end()), 0600));
    std::string decoded = Shell("zbarimg -q --raw '" + png.string() + "' 2>/dev/null");
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) {
      decoded.pop_back();
    }
    EXPECT_EQ(decoded, uri);
    EXPECT_NE(uri.find("10.232.47.1"), std::string::npos) << uri;
    EXPECT_NE(uri.find(a_.fingerprint), std::string::npos) << uri;
    EXPECT_NE(uri.find(std::to_string(relay_.port())), std::string::npos) << uri;
    EXPECT_EQ(Call({{"action", "pairURI"}}), OrderedJson({{"data", uri}}));
  }

  // Refresh counts B online.
  auto refreshed = Call({{"action", "refresh"}});
  ASSERT_TRUE(refreshed.contains("data")) << refreshed.dump();
  EXPECT_GE(refreshed["data"]["online"].get<int64_t>(), 1);
  EXPECT_LE(refreshed["data"]["online"].get<int64_t>(),
            refreshed["data"]["visible"].get<int64_t>());

  // After the first route sync the server answers; killed, it is lost
  // within a few sync periods.
  EXPECT_TRUE(Eventually(
      [&] {
        snap = Snapshot();
        return snap["online"] == true && snap["serverMs"].get<int64_t>() >= 0;
      },
      40s))
      << snap.dump();
  relay_.Kill();
  EXPECT_TRUE(Eventually(
      [&] {
        snap = Snapshot();
        return snap["serverUnreachable"] == true && snap["serverMs"] == -1;
      },
      60s))
      << snap.dump();

  // And a plain second launch ("::murvane-home::") shows home.
  ASSERT_EQ(a_.proc.Launch({}, 60s), 0);
  EXPECT_TRUE(Eventually([&] { return ShownPage() == 0; }, 60s)) << ShownPage();
}

TEST_F(DesktopActionsNetnsTest, DeviceEditsRemovalAndRepair) {
  OrderedJson snap = AwaitB();
  ASSERT_NE(Row(snap, b_.id), nullptr);
  const OrderedJson error = {{"error", kChangedList}};
  const OrderedJson done = {{"data", nullptr}};

  // A local edit stores the alias trimmed and moves B's revision.
  auto local = Edit(snap, "device", b_.id);
  local["state"] = "local";
  local["alias"] = "  客厅 PC  ";
  local["mask"] = 0;
  ASSERT_EQ(Call(local), done);
  EXPECT_EQ(Disk()["device_aliases"][b_.id], "客厅 PC");
  const OrderedJson after = Snapshot();
  ASSERT_NE(Row(after, b_.id), nullptr);
  EXPECT_NE((*Row(after, b_.id))["routeRevision"], local["value"]);

  struct row {
    std::string name;
    OrderedJson command;
    OrderedJson want;
  };
  auto edited = [&](std::function<void(OrderedJson&)> f) {
    auto c = Edit(after, "device", b_.id);
    c["state"] = "local";
    c["alias"] = "另一个";
    c["mask"] = 0;
    f(c);
    return c;
  };
  const row edits[] = {
      {"the old revision",
       edited([&](auto& c) { c["value"] = local["value"]; }),
       {{"error", "设备、服务器或通道设置已变化，请重新打开设备详情"}}},
      {"a negative group", edited([](auto& c) { c["version"] = -1; }), error},
      {"an address without port",
       edited([](auto& c) { c["address"] = "10.0.0.2"; }),
       {{"error", "请填写 IP 和端口，例如 10.0.0.2:18443"}}},
      {"sync without channels",
       edited([](auto& c) { c["state"] = "sync"; }),
       {{"error", "请至少保留一个有效通道"}}},
  };
  for (const auto& r : edits) {
    EXPECT_EQ(Call(r.command), r.want) << r.name;
    EXPECT_EQ(Disk()["device_aliases"][b_.id], "客厅 PC") << r.name;
  }

  // The default target: cleared only from the seen one, then back to B.
  auto clear = Edit(after, "default", "");
  clear["state"] = "check";
  clear["value"] = "win-zzzz9999";
  EXPECT_EQ(Call(clear), error);
  EXPECT_EQ(Disk()["default_target_id"], b_.id);
  clear["value"] = b_.id;
  EXPECT_EQ(Call(clear), done);
  EXPECT_EQ(Disk().value("default_target_id", ""), "");
  EXPECT_EQ(Call(Edit(Snapshot(), "default", b_.id)), done);
  EXPECT_EQ(Disk()["default_target_id"], b_.id);
  EXPECT_NE(Call(Edit(Snapshot(), "default", kC)), done) << "hidden C is no target";
  EXPECT_EQ(Disk()["default_target_id"], b_.id);

  // Hiding: B cannot be shown again, C hidden stays so, C shown is added.
  auto hide = [&](const std::string& id, bool flag) {
    auto c = Edit(Snapshot(), "hide", id);
    c["flag"] = flag;
    return Call(c);
  };
  EXPECT_EQ(hide(b_.id, false), error);
  EXPECT_EQ(hide(kC, true), done);
  EXPECT_EQ(Disk()["hidden_device_ids"], OrderedJson::array({kC}));
  EXPECT_EQ(hide(kC, false), done);
  auto disk = Disk();
  EXPECT_FALSE(disk.contains("hidden_device_ids") && !disk["hidden_device_ids"].empty())
      << disk.dump();
  EXPECT_EQ(disk["windows_peers"][kC].value("added", false), true);

  // Removal: B's entry keeps its platform, loses its name (it had a note),
  // its alias and the default target.
  snap = Snapshot();
  const int64_t group = snap["sendGroup"];
  ASSERT_EQ(Call(Edit(snap, "removeDevice", b_.id)), done);
  disk = Disk();
  const OrderedJson entry = disk["windows_peers"][b_.id];
  EXPECT_EQ(entry.value("removed", false), true) << entry.dump();
  EXPECT_EQ(entry.value("name", ""), "");
  EXPECT_FALSE(entry.value("platform", "").empty()) << entry.dump();
  EXPECT_FALSE(disk.contains("device_aliases") && disk["device_aliases"].contains(b_.id));
  EXPECT_EQ(disk.value("default_target_id", ""), "");

  // Repair: the LAN lists B (not D, which is not on this LAN).
  auto found = Call({{"action", "findRemoved"}, {"version", group}});
  ASSERT_TRUE(found.contains("data") && found["data"].is_array()) << found.dump();
  ASSERT_EQ(found["data"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"][0]["id"], b_.id);
  EXPECT_EQ(found["data"][0]["fingerprint"], b_.fingerprint);
  const int64_t removedVersion = found["data"][0]["peerVersion"];
  std::string upper = b_.fingerprint;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  OrderedJson repair = {{"action", "repairDevice"},
                        {"id", b_.id},
                        {"version", group},
                        {"peerVersion", removedVersion - 1},
                        {"value", upper}};
  EXPECT_EQ(Call(repair), error);
  repair["peerVersion"] = removedVersion;
  EXPECT_EQ(Call(repair), done);
  disk = Disk();
  EXPECT_EQ(disk["windows_peers"][b_.id].value("removed", false), false);
  EXPECT_EQ(disk["windows_peers"][b_.id].value("added", false), true);
  EXPECT_EQ(ToLowerCopy(disk["routes"][b_.id].value("fingerprint", "")), b_.fingerprint);

  OrderedJson repairD = {{"action", "repairDevice"},
                         {"id", kD},
                         {"version", group},
                         {"peerVersion", 2},
                         {"value", std::string(64, 'a')}};
  EXPECT_EQ(Call(repairD),
            OrderedJson({{"error", "未核实设备身份，请在同一局域网打开对方的 Murvane 后重试"}}));

  // "quit" ends A and its window process. The answer may not come back
  // when A exits before the bridge's reply reaches the page.
  const pid_t window = WindowPid();
  ASSERT_GT(window, 0) << "A's window process";
  const OrderedJson quit = Call({{"action", "quit"}});
  EXPECT_TRUE(quit == done || quit.value("error", "").find("fetch") != std::string::npos)
      << quit.dump();
  EXPECT_EQ(a_.proc.WaitExit(60s), 0) << a_.proc.Log();
  EXPECT_NE(a_.proc.Log().find("Murvane shutting down..."), std::string::npos) << a_.proc.Log();
  EXPECT_TRUE(Eventually([&] { return Gone(window); }, 30s)) << "window process " << window;
}

}  // namespace
}  // namespace murvane::e2e
