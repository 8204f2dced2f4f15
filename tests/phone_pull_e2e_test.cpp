// The phone pull as a user meets it before the desktop window exists: the
// real murvane A under Xvfb with a private session bus and a recording
// notification server (balloons arrive as notifications), in one group of
// the real murvane-relay with a scripted phone P ("android") and a scripted
// desktop D ("windows"), each with a LAN HTTPS server and a certificate of
// its own that A's routes pin. The pull key is pressed with xdotool; what
// it fetched is read back from A's X11 clipboard and its Received folder.
// All of it runs in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "phone_pull/pull_rig.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;
using namespace pull_rig;

// gtest runs a registered environment's SetUp before the first test, so the process has entered
// its own network before a rig starts any relay, device or browserless display. gtest owns the
// object from here on, so it must not be deleted. When the namespace cannot be made, the tests
// skip instead of failing.
const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkOrSkip);

// The header names of a request, in order.
std::vector<std::string> namesOf(const SeenRequest& r) {
  std::vector<std::string> out;
  for (const auto& f : r.headers.fields()) {
    out.push_back(f.name);
  }
  return out;
}

// An absent header and an empty one both come back as "". Where absence itself is the point, the
// tests ask headers.Get(name).has_value() instead.
std::string valueOf(const SeenRequest& r, const std::string& name) {
  return std::string(r.headers.Get(name).value_or(""));
}

// The entries of a folder by name.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The constructor reports a folder that is absent or cannot be opened through ec, and the result
  // is then the empty set, with no exception.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Narrows PullRig to one question: how did a pull end? The rig's own Pull returns the next pull
// balloon of whatever sort, which for a phone would be the prompt to confirm. The Pull here hides
// it and counts only outcomes. LaunchA likewise hides the rig's pointer form, so a test here
// cannot launch A without a default source.
class PhonePullE2E : public PullRig {
 protected:
  // A on the display with source as its default pull source.
  void LaunchA(const ScriptedDevice& source) { PullRig::LaunchA(&source); }

  // Reads the server's record afresh on each call and keeps its order. The match is a substring of
  // the recorded arguments, so callers put text in single quotes when the whole string must match,
  // not a part of it.
  [[nodiscard]] std::vector<std::string> balloons(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& c : notices_->Calls()) {
      if (c.method == "Notify" && c.args.find(text) != std::string::npos) out.push_back(c.args);
    }
    return out;
  }
  // The pull balloons that end a pull: those the pull key shows while the
  // phone asks its user are left out.
  [[nodiscard]] std::vector<std::string> outcomes() const {
    auto out = balloons(kPullTitle);
    // Both prompts carry the pull title too, so without this step they would pass for the end of
    // the pull.
    std::erase_if(out, [](const std::string& b) {
      return b.find("'请打开手机 Murvane 确认'") != std::string::npos ||
             b.find("'拉取请求已发出，请查看手机'") != std::string::npos;
    });
    return out;
  }

  // Presses the pull key and returns the pull's outcome (the first new one
  // of outcomes()), "" when none came within limit.
  std::string Pull(std::chrono::seconds limit = 60s) {
    // Counted before the key is pressed, so that this number is also the index of the first new
    // outcome: with two outcomes on record, the new one is element 2. That holds because the
    // record only grows during a test.
    const size_t before = outcomes().size();
    if (!PressUntil([&] { return outcomes().size() > before; }, limit)) return "";
    return outcomes()[before];
  }

  // The pull lines of A's log.
  [[nodiscard]] std::vector<std::string> PullLines() const {
    std::vector<std::string> out;
    // Looser than the rig's Trace(), which asks for " pull op=": a pull line that lost its op
    // field must still reach the form check below.
    for (const auto& line : LinesWith(a_.proc.Log(), " pull ")) out.push_back(line);
    return out;
  }
  // Whether a pull line of A's log has this stage and result and names
  // the source by digest.
  [[nodiscard]] bool Traced(const std::string& stage, const std::string& result,
                            const std::string& source) const {
    // The log names a source by the first 12 hex digits of its id's SHA-256. The space that ends
    // each pattern closes the field, so a result of "ok" does not match a longer word that begins
    // with it.
    const std::string target = "target=" + Sha256Hex(source).substr(0, 12) + " ";
    const std::string step = " stage=" + stage + " result=" + result + " ";
    for (const auto& line : PullLines()) {
      if (line.find(step) != std::string::npos && line.find(target) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Every line of A's log whose message begins "pull " has the trace's
  // form, and no device id or pull id shows anywhere in the log.
  void ExpectTheLogKeepsItsForm(const std::vector<std::string>& pullIDs) const {
    const std::regex form(
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} pull op=\\d+ "
        "request=(-|[0-9a-f]{12}) target=[0-9a-f]{12} via=(-|lan|relay) stage=[a-z_0-9]+ "
        "result=[a-z_0-9]+ elapsed_ms=\\d+ left_ms=-?\\d+ first=(-|[a-z_0-9]+/[a-z_0-9]+)");
    // Picks out the lines where "pull" comes straight after the timestamp. A line that merely has
    // the word further on in its message is not held to the form.
    const std::regex message("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} pull .*");
    size_t lines = 0;
    for (const auto& line : PullLines()) {
      if (!std::regex_match(line, message)) continue;
      ++lines;
      EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
    // Without this, a log with no pull lines at all would pass the loop above.
    EXPECT_GT(lines, 0U);
    const std::string log = a_.proc.Log();
    for (const std::string& id : {p_->id, d_->id}) {
      EXPECT_EQ(log.find(id), std::string::npos) << id << " is in A's log";
    }
    for (const auto& id : pullIDs) {
      // An id that was never captured is "", which find() reports at position 0 of any log. The
      // length check names that mistake before it can look like a leaked id.
      ASSERT_EQ(id.size(), 32U);
      EXPECT_EQ(log.find(id), std::string::npos) << "a pull id is in A's log";
    }
  }
};

TEST_F(PhonePullE2E, TheUserConfirmsOnThePhoneAndTheTextLandsOnTheClipboard) {
  LaunchA(*p_);
  ASSERT_FALSE(HasFatalFailure());
  // Gives the clipboard another owner and a known text first, so that finding the phone's text
  // there later proves A wrote it.
  Copy("before the pull");

  std::mutex mu;
  SeenRequest seen;
  std::vector<int> checks;
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest& r, SourceConn& c) {
    const std::string pullID = valueOf(r, "X-Murvane-Pull-Id");
    c.Write(Interim(p_->id, a_.id, "open"));
    std::vector<int> got;
    // The repeated "pending" is deliberate: it must be refused with 403, and that refusal must not
    // spoil the "confirm" that follows, hence 204, 403, 204 below.
    for (const char* call : {"pending", "pending", "confirm"}) {
      got.push_back(p_->Check(call, a_.port, relay_.Token(), a_.id, pullID));
    }
    {
      std::lock_guard lock(mu);
      seen = r;
      checks = got;
    }
    c.Write(RawAnswer(200,
                      p_->Identity(a_.id, {{"X-Murvane-Kind", "text"},
                                           {"X-Murvane-Mime", "text/plain; charset=utf-8"}}),
                      "text from the phone 你好"));
  });
  const std::string shown = Pull();
  EXPECT_NE(shown.find(kPullTitle), std::string::npos) << shown;
  EXPECT_NE(shown.find("已将文本写入本机剪贴板"), std::string::npos) << shown << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "text from the phone 你好");
  // The phone's own prompt showed before the outcome.
  EXPECT_EQ(balloons("'请打开手机 Murvane 确认'").size(), 1U);
  std::vector<std::string> pullIDs;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, kClipboardPath);
    std::vector<std::string> names = namesOf(seen);
    // These two are left out of the comparison. The rest is compared as an ordered list, so a
    // header that is added, dropped or moved fails the test.
    std::erase_if(names, [](const std::string& n) { return n == "Host" || n == "User-Agent"; });
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "Authorization", "X-Murvane-From-Id", "X-Murvane-To-Id", "Cache-Control",
                  "X-Murvane-Consent-Ms", "X-Murvane-Pull-Hints", "Accept-Encoding",
                  "X-Murvane-Pull-Timeout-Ms", "X-Murvane-Accept-File", "X-Murvane-Pull-Id"}));
    EXPECT_EQ(valueOf(seen, "Authorization"), "Bearer " + relay_.Token());
    EXPECT_EQ(valueOf(seen, "X-Murvane-From-Id"), a_.id);
    EXPECT_EQ(valueOf(seen, "X-Murvane-To-Id"), p_->id);
    EXPECT_EQ(valueOf(seen, "Cache-Control"), "no-store");
    EXPECT_EQ(valueOf(seen, "X-Murvane-Consent-Ms"), "30000");
    EXPECT_EQ(valueOf(seen, "X-Murvane-Pull-Hints"), "1");
    EXPECT_EQ(valueOf(seen, "Accept-Encoding"), "identity");
    // atoi turns a missing or non-numeric value into 0, which the lower bound of 1 then catches.
    const int timeout = std::atoi(valueOf(seen, "X-Murvane-Pull-Timeout-Ms").c_str());
    EXPECT_GE(timeout, 1);
    EXPECT_LE(timeout, 15000);
    EXPECT_EQ(valueOf(seen, "X-Murvane-Accept-File"), "1");
    EXPECT_TRUE(std::regex_match(valueOf(seen, "X-Murvane-Pull-Id"), std::regex("[0-9a-f]{32}")));
    pullIDs.push_back(valueOf(seen, "X-Murvane-Pull-Id"));
    // The ticket takes one pending call, then one confirm.
    EXPECT_EQ(checks, (std::vector<int>{204, 403, 204}));
  }
  for (const auto& [stage, result] :
       std::vector<std::pair<std::string, std::string>>{{"prompt", "open"},
                                                        {"reverse_check", "verified"},
                                                        {"headers", "200"},
                                                        {"body", "verified"},
                                                        {"write", "ok"}}) {
    EXPECT_TRUE(Traced(stage, result, p_->id)) << stage << "/" << result << "\n" << a_.proc.Log();
  }
  // The pull's lines name its ticket by digest only.
  ASSERT_EQ(pullIDs.size(), 1U);
  // One unbroken substring, so it ties this ticket, this source, the LAN route and the verified
  // body to a single line. The Traced() checks above show only that such stages appear somewhere
  // in the log.
  EXPECT_FALSE(LinesWith(a_.proc.Log(), " request=" + Sha256Hex(pullIDs[0]).substr(0, 12) +
                                            " target=" + Sha256Hex(p_->id).substr(0, 12) +
                                            " via=lan stage=body result=verified ")
                   .empty())
      << a_.proc.Log();

  // A copy made while the phone waits for its user wins.
  oneShot pending, release;
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest& r, SourceConn& c) {
    {
      std::lock_guard lock(mu);
      pullIDs.push_back(valueOf(r, "X-Murvane-Pull-Id"));
    }
    c.Write(Interim(p_->id, a_.id, "open"));
    (void)p_->Check("pending", a_.port, relay_.Token(), a_.id, valueOf(r, "X-Murvane-Pull-Id"));
    // Fired only after the interim answer is written and the ticket call has returned, so the copy
    // below falls while A is waiting for the phone's user.
    pending.fire();
    (void)release.wait(30s);
    c.Write(RawAnswer(200,
                      p_->Identity(a_.id, {{"X-Murvane-Kind", "text"},
                                           {"X-Murvane-Mime", "text/plain; charset=utf-8"}}),
                      "too late"));
    c.Close();
  });
  const size_t before = outcomes().size();
  // The key is pressed directly because Pull() would block until an outcome shows, and the test
  // has to make its copy before that.
  sh(std::string(kXdotool) + " key ctrl+alt+p");
  ASSERT_TRUE(pending.wait(30s)) << a_.proc.Log();
  Copy("copied meanwhile");
  // EXPECT and not ASSERT, so that a failure still reaches release.fire() and the phone's handler
  // does not sit out its 30 s wait.
  EXPECT_TRUE(Eventually([&] { return outcomes().size() > before; }, 30s)) << a_.proc.Log();
  release.fire();
  const auto after = outcomes();
  ASSERT_GT(after.size(), before);
  EXPECT_NE(after[before].find("本机剪贴板已有新内容，未覆盖"), std::string::npos) << after[before];
  // The pull ended at the waiting stage: the outcome came before the phone was released to send
  // its text.
  EXPECT_TRUE(Traced("waiting", "clipboard_changed", p_->id)) << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "copied meanwhile");

  // Held to the end of the test because the phone's handler also writes pullIDs.
  std::lock_guard lock(mu);
  ExpectTheLogKeepsItsForm(pullIDs);
}

TEST_F(PhonePullE2E, EveryRefusedAnswerOfThePhoneLeavesTheClipboardAlone) {
  LaunchA(*p_);
  ASSERT_FALSE(HasFatalFailure());
  // The target of the redirect case. The count of 0 at the end shows that A did not follow it.
  const std::string elsewhere = "/api/v1/lan/elsewhere";
  const HeaderList utf8 = {{"X-Murvane-Kind", "text"},
                           {"X-Murvane-Mime", "text/plain; charset=utf-8"}};
  const std::string spaced = "拉取通知不可用，请解锁手机并打开 Murvane 后重试";
  struct answerCase {
    std::string name;
    int status;
    HeaderList headers;
    std::string body;
    std::string balloon;
  };
  // Each row changes one thing in an otherwise well-formed answer. The lone byte 0xE9 is "é" in
  // Latin-1 but not valid UTF-8. The limit is 25 * 1024 * 1024 = 26214400 bytes, so 26214401 is
  // the smallest body over it. Of the two error messages, the short one is shown with "来源设备" put
  // before it, while the one with spaces must come through unchanged.
  const std::vector<answerCase> cases = {
      {"latin1 text", 200,
       p_->Identity(a_.id,
                    {{"X-Murvane-Kind", "text"}, {"X-Murvane-Mime", "text/plain; charset=latin1"}}),
       "caf\xe9", "来源设备返回的剪贴板格式无效"},
      {"pairing text", 200, p_->Identity(a_.id, utf8), "MURVANE://PAIR",
       "来源设备剪贴板包含配对信息或无效文本"},
      {"not sent", 200,
       p_->Identity(a_.id, {{"X-Murvane-Kind", "error"},
                            {"X-Murvane-Message", protocol::EncodeHeaderValue("本次未发送")}}),
       "", "来源设备本次未发送"},
      {"message with spaces", 200,
       p_->Identity(a_.id, {{"X-Murvane-Kind", "error"},
                            {"X-Murvane-Message", protocol::EncodeHeaderValue(spaced)}}),
       "", spaced},
      {"empty", 200, p_->Identity(a_.id, {{"X-Murvane-Kind", "empty"}}), "",
       "来源设备剪贴板为空，请复制文本或图片后再试"},
      {"25 MiB and a byte", 200, p_->Identity(a_.id, utf8), std::string(26214401, 'a'),
       "来源设备剪贴板超过 25 MiB 实时拉取上限"},
      {"busy", 409, p_->Identity(a_.id), "", "来源设备或内容暂不可用，请检查后再试"},
      {"redirect", 302, p_->Identity(a_.id, {{"Location", elsewhere}}), "",
       "拉取请求被拒绝，请检查配对和通道设置"},
      {"another source",
       200,
       {{"X-Murvane-From-Id", "phone-other9"}, {"X-Murvane-To-Id", a_.id}, utf8[0], utf8[1]},
       "from another phone",
       "配对、设备或通道已更改，请重新拉取"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const answerCase& c = cases[i];
    // The text differs from case to case, so a clipboard left over from an earlier case cannot
    // pass for an untouched one.
    const std::string before = "copied before case " + std::to_string(i);
    Copy(before);
    // The handler outlives this turn of the loop, so it shares ownership of the answer; copying
    // the handler then does not copy a body of 25 MiB.
    auto answer = std::make_shared<const std::string>(RawAnswer(c.status, c.headers, c.body));
    p_->lan.Handle(kClipboardPath,
                   [answer](const SeenRequest&, SourceConn& conn) { (void)conn.Write(*answer); });
    const std::string shown = Pull();
    EXPECT_NE(shown.find("'" + c.balloon + "'"), std::string::npos)
        << c.name << ": " << shown << "\n"
        << a_.proc.Log();
    EXPECT_EQ(x_.Clipboard(), before) << c.name;
  }
  EXPECT_EQ(p_->lan.Count(elsewhere), 0U);
  // One request for each case: a refused answer is not asked for again behind the user's back.
  EXPECT_EQ(p_->lan.Count(kClipboardPath), cases.size());
  ExpectTheLogKeepsItsForm({});
}

TEST_F(PhonePullE2E, TheDesktopsFilesAreSavedUnderFreeNamesAndCopiedAsOneList) {
  const fs::path received = a_.proc.data() / "Received";
  fs::create_directories(received);
  // Put there before A starts, so the pulled a.txt meets a name already taken.
  ASSERT_TRUE(WriteFileAtomic(received / "a.txt", "an older a.txt", 0644));
  LaunchA(*d_);
  ASSERT_FALSE(HasFatalFailure());
  Copy("copied before the files");

  std::mutex mu;
  SeenRequest seen;
  int confirmed = 0;
  const auto [headers, body] =
      FilesAnswer({{"a.txt", "a.txt from D"}, {"说明 b.txt", "说明 from D"}}, 2);
  d_->lan.Handle(kClipboardPath, [&](const SeenRequest& r, SourceConn& c) {
    // Unlike the phone, the desktop has no user to ask, so it confirms at once. The ticket must
    // accept a confirm with no pending call before it.
    const int status =
        d_->Check("confirm", a_.port, relay_.Token(), a_.id, valueOf(r, "X-Murvane-Pull-Id"));
    {
      std::lock_guard lock(mu);
      seen = r;
      confirmed = status;
    }
    (void)c.Write(RawAnswer(200, d_->Identity(a_.id, headers), body));
  });
  const std::string shown = Pull();
  EXPECT_NE(shown.find("'已保存 2 个文件，已复制到剪贴板'"), std::string::npos) << shown << "\n"
                                                                                << a_.proc.Log();
  std::vector<std::string> pullIDs;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(valueOf(seen, "X-Murvane-Accept-File"), "1");
    EXPECT_EQ(valueOf(seen, "X-Murvane-Accept-Files"), "1");
    // The consent headers belong to phones; a desktop source must not receive them.
    EXPECT_FALSE(seen.headers.Get("X-Murvane-Consent-Ms").has_value());
    EXPECT_FALSE(seen.headers.Get("X-Murvane-Pull-Hints").has_value());
    EXPECT_EQ(confirmed, 204);
    pullIDs.push_back(valueOf(seen, "X-Murvane-Pull-Id"));
  }

  // The older a.txt stays; the pulled ones took free names beside it.
  const std::set<std::string> saved = filesIn(received);
  EXPECT_EQ(ReadFile(received / "a.txt").value_or(""), "an older a.txt");
  std::set<std::string> added;
  for (const auto& name : saved) {
    EXPECT_FALSE(name.starts_with(".murvane-pull-")) << name;
    // Kept as full paths, so the set can be compared directly with the paths decoded from the
    // clipboard.
    if (name != "a.txt") added.insert((received / name).string());
  }
  ASSERT_EQ(added.size(), 2U) << ::testing::PrintToString(saved);
  EXPECT_EQ(saved.count("说明 b.txt"), 1U) << ::testing::PrintToString(saved);
  EXPECT_EQ(ReadFile(received / "说明 b.txt").value_or(""), "说明 from D");
  for (const auto& path : added) {
    // The new name chosen for the pulled a.txt is not fixed here; the file is known as the one
    // that is not "说明 b.txt" and checked by its bytes.
    if (fs::path(path).filename() != "说明 b.txt") {
      EXPECT_EQ(ReadFile(path).value_or(""), "a.txt from D") << path;
    }
  }
  // A's clipboard names exactly them.
  const std::string list = sh("timeout 5 " + std::string(testing::Xvfb::kXclip) +
                              " -selection clipboard -o -t text/uri-list");
  std::set<std::string> listed;
  for (const auto& line : LinesWith(list, "file://")) {
    std::string uri = line;
    // Lines of text/uri-list end in CRLF, and a carriage return left on would become part of the
    // path.
    if (!uri.empty() && uri.back() == '\r') uri.pop_back();
    auto path = protocol::PercentDecode(uri.substr(7), false);
    ASSERT_TRUE(path) << uri;
    listed.insert(*path);
  }
  EXPECT_EQ(listed, added) << list;
  const std::string gnome = sh("timeout 5 " + std::string(testing::Xvfb::kXclip) +
                               " -selection clipboard -o -t x-special/gnome-copied-files");
  EXPECT_TRUE(gnome.starts_with("copy\n")) << gnome;
  EXPECT_EQ(LinesWith(gnome, "file://").size(), 2U) << gnome;

  // Refused files: nothing new in Received, the clipboard as it was.
  struct filesCase {
    std::string name;
    std::vector<FilePart> parts;
    int count;
    std::string balloon;
  };
  // The fault is inside the multipart body each time; RawAnswer still gives the true length of the
  // whole. In the first row the part announces 10 bytes and carries 9.
  const std::vector<filesCase> cases = {
      {"a part a byte short",
       {{"c.txt", "123456789", 10}},
       1,
       "拉取文件未完整保存，请检查可用空间和连接"},
      {"3 announced, 2 sent",
       {{"d.txt", "d"}, {"e.txt", "e"}},
       3,
       "来源文件格式无效或传输不完整，未保存"},
      {"a name Windows refuses", {{"a<b.txt", "x"}}, 1, "文件名不可用，请在来源设备重命名后再试"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const filesCase& c = cases[i];
    const std::string before = "copied before files case " + std::to_string(i);
    Copy(before);
    const auto answer = FilesAnswer(c.parts, c.count);
    const std::string raw = RawAnswer(200, d_->Identity(a_.id, answer.first), answer.second);
    // raw is captured by value because it ends with this turn of the loop, while mu and pullIDs
    // live as long as the test.
    d_->lan.Handle(kClipboardPath, [&mu, &pullIDs, raw](const SeenRequest& r, SourceConn& conn) {
      {
        std::lock_guard lock(mu);
        pullIDs.push_back(valueOf(r, "X-Murvane-Pull-Id"));
      }
      (void)conn.Write(raw);
    });
    const std::string refused = Pull();
    EXPECT_NE(refused.find("'" + c.balloon + "'"), std::string::npos)
        << c.name << ": " << refused << "\n"
        << a_.proc.Log();
    // Compared as soon as the balloon shows, so whatever a refused pull put in the folder has to
    // be gone before A reports the outcome.
    EXPECT_EQ(filesIn(received), saved) << c.name;
    EXPECT_EQ(x_.Clipboard(), before) << c.name;
  }
  std::lock_guard lock(mu);
  ExpectTheLogKeepsItsForm(pullIDs);
}

}  // namespace
}  // namespace murvane::e2e
