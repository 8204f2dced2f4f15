#include "app/startup/launch_forwarding.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup/forward_messages.h"
#include "core/clock.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
namespace msg = forward_messages;
using namespace std::chrono_literals;

struct shownBox {
  std::string title, text;
  bool error = false;
};

// Message boxes a client showed.
struct boxRecorder {
  std::mutex mu;
  std::vector<shownBox> shown;
  alertFunc fn() {
    return [this](const std::string& t, const std::string& x, bool e) {
      std::lock_guard held(mu);
      shown.push_back({t, x, e});
    };
  }
  std::vector<shownBox> all() {
    std::lock_guard held(mu);
    return shown;
  }
};

// Lists a server handed over, with a wait for the n-th.
struct listRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lists;
  void add(const std::vector<std::string>& l) {
    std::lock_guard held(mu);
    lists.push_back(l);
    cv.notify_all();
  }
  std::vector<std::vector<std::string>> wait(size_t n) {
    std::unique_lock held(mu);
    cv.wait_for(held, 10s, [&] { return lists.size() >= n; });
    return lists;
  }
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "murvane-fwd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    endpoint_ = platform::pipeEndpoint(dir_);
    ASSERT_TRUE(endpoint_);
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the server with options o (handler: record) and waits for it.
  void Serve(serveOptions o = {}) {
    if (!o.handler) {
      o.handler = [this](const std::string& target, const std::vector<std::string>& l) {
        EXPECT_EQ(target, "");
        got_.add(l);
      };
    }
    if (!o.lockHeld) {
      o.lockHeld = [] { return true; };
    }
    auto ready = std::make_shared<Latch>();
    o.ready = ready;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    server_ = std::thread([this, ctx = ctx, o] { result_ = serveExplorer(ctx, endpoint_, o); });
    ASSERT_TRUE(ready->WaitFor(10s));
  }
  void Stop() {
    if (cancel_) {
      (*cancel_)();
    }
    if (server_.joinable()) {
      server_.join();
    }
  }

  // What a raw client hears back: the answer byte, or that the server
  // closed without one (kClosed), or nothing within 20 s (kSilent).
  static constexpr int kClosed = -1;
  static constexpr int kSilent = -2;
  static int Answer(platform::PipeConnection& conn) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) {
      return kSilent;
    }
    uint8_t b = 0;
    ssize_t n = ::recv(conn.fd(), &b, 1, 0);
    return n == 1 ? b : kClosed;
  }
  // A client that skips its own checks and writes raw bytes.
  int Raw(std::string_view bytes, bool closeWrite = false) {
    auto c = platform::PipeClient::Connect(endpoint_->path);
    EXPECT_EQ(c.state(), platform::PipeClient::State::connected);
    // A server that refuses may close before reading: the write may fail.
    (void)c.connection().WriteAll(bytes, std::chrono::steady_clock::now() + 20s);
    if (closeWrite) {
      ::shutdown(c.connection().fd(), SHUT_WR);
    }
    return Answer(c.connection());
  }

  fs::path dir_;
  std::optional<platform::PipeEndpoint> endpoint_;
  std::thread server_;
  std::optional<CancelFunc> cancel_;
  Status result_ = Ok();
  listRecorder got_;
  boxRecorder boxes_;
};

TEST_F(ForwardingTest, MessageOfExactlyTheLimitIsTakenOneMoreIsRefused) {
  Serve();
  // ["aaa…"]: two brackets and two quotes around the text.
  std::vector<std::string> fits = {std::string(kPipeMessageMax - 4, 'a')};
  ASSERT_EQ(encodePipeMessage(fits).size(), kPipeMessageMax + 1);
  EXPECT_TRUE(forwardToPipe(endpoint_, fits, boxes_.fn()));
  EXPECT_TRUE(boxes_.all().empty());
  ASSERT_EQ(got_.wait(1).size(), 1u);
  EXPECT_EQ(got_.wait(1)[0], fits);

  std::vector<std::string> over = {std::string(kPipeMessageMax - 3, 'b')};
  EXPECT_TRUE(forwardToPipe(endpoint_, over, boxes_.fn())) << "written counts as handed over";
  auto shown = boxes_.all();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, msg::kNoAckTitle);
  EXPECT_EQ(shown[0].text, msg::kNoAck);
  EXPECT_TRUE(shown[0].error);

  // The server goes on serving after a refusal; the refused list never
  // reached the handler.
  EXPECT_TRUE(forwardToPipe(endpoint_, {"/tmp/after"}, boxes_.fn()));
  auto lists = got_.wait(2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1], std::vector<std::string>{"/tmp/after"});
}

TEST_F(ForwardingTest, OnlyANonEmptyListOfStringsIsAnswered) {
  Serve();
  struct rawCase {
    std::string bytes;
    bool closeWrite;
    bool answered;
  };
  const rawCase cases[] = {
      {"[\"/a\",\"/b\"]\n", false, true},
      {"[\"/eof\"]", true, true},  // the end of the stream ends the message
      {"{\n", false, false},
      {"[]\n", false, false},
      {"[\"/a\",1]\n", false, false},
      {"\"/a\"\n", false, false},
      {"[\"/a\"] trailing\n", false, false},
      {"[\"\xff\"]\n", false, false},
      {"\n", false, false},
      {"", true, false},
      // Deep nesting within the limit is refused without exhausting the stack.
      {std::string(500'000, '[') + std::string(500'000, ']') + "\n", false, false},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    auto ack = Raw(c.bytes, c.closeWrite);
    if (c.answered) {
      ++answered;
      EXPECT_EQ(ack, kPipeAck) << c.bytes;
    } else {
      EXPECT_EQ(ack, kClosed) << c.bytes;
    }
  }
  auto lists = got_.wait(answered);
  ASSERT_EQ(lists.size(), answered);
  EXPECT_EQ(lists[0], (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(lists[1], std::vector<std::string>{"/eof"});
}

TEST_F(ForwardingTest, WritingEscapesMarkupCharacters) {
  EXPECT_EQ(encodePipeMessage({"<a>&b", "/x y"}), "[\"\\u003ca\\u003e\\u0026b\",\"/x y\"]\n");
  auto back = decodePipeList("[\"\\u003ca\\u003e\\u0026b\"]");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::string>{"<a>&b"});
}

TEST_F(ForwardingTest, PeersOfAnotherUserAreRefusedOnBothSides) {
  auto stranger = [](int fd) -> std::optional<platform::PeerCredentials> {
    auto real = platform::SocketPeer(fd);
    if (!real) return std::nullopt;
    return platform::PeerCredentials{real->pid, real->uid + 1};
  };
  serveOptions o;
  o.peer = stranger;
  Serve(o);
  EXPECT_EQ(Raw("[\"/a\"]\n"), kClosed);
  Stop();
  cancel_.reset();

  // The client's own check: it writes nothing to a server it cannot trust.
  Serve();
  forwardOptions fo;
  fo.peer = stranger;
  EXPECT_FALSE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn(), fo));
  EXPECT_TRUE(forwardToPipe(endpoint_, {"/b"}, boxes_.fn()));
  auto lists = got_.wait(1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], std::vector<std::string>{"/b"});
  EXPECT_TRUE(boxes_.all().empty());
}

TEST_F(ForwardingTest, AClientThatSendsNothingIsDroppedAfterTenSeconds) {
  FakeClock clock;
  serveOptions o;
  o.clock = &clock;
  Serve(o);
  auto c = platform::PipeClient::Connect(endpoint_->path);
  ASSERT_EQ(c.state(), platform::PipeClient::State::connected);
  ASSERT_TRUE(c.connection().WriteAll("[\"/partial", std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  // Closed unanswered: the read ends with the end of the stream.
  EXPECT_EQ(Answer(c.connection()), kClosed);
  EXPECT_TRUE(got_.wait(0).empty());

  // A silent client also ends with the server's context: the server
  // returns, its file is gone and the client is closed.
  auto quiet = platform::PipeClient::Connect(endpoint_->path);
  ASSERT_EQ(quiet.state(), platform::PipeClient::State::connected);
  ASSERT_TRUE(clock.WaitForTimers(1));
  Stop();
  EXPECT_EQ(Answer(quiet.connection()), kClosed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint_->path)));
}

TEST_F(ForwardingTest, AWedgedServerDoesNotHoldTheClientBeyondItsAnswerWait) {
  // A server that takes the list and never answers.
  auto server = platform::PipeServer::Listen(endpoint_->path, true);
  ASSERT_TRUE(server);
  Latch done;
  std::thread wedged([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto c = (*server)->Accept(ctx);
    ASSERT_TRUE(c && c->has_value());
    done.WaitFor(20s);
  });
  forwardOptions fo;
  fo.ackWait = 200ms;
  EXPECT_TRUE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn(), fo));
  done.Fire();
  wedged.join();
  auto shown = boxes_.all();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, msg::kNoAck);
}

TEST_F(ForwardingTest, SeventeenForwardersAtOnceAreAllServedSixteenAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  size_t inside = 0, most = 0;
  bool release = false;
  serveOptions o;
  o.handler = [&](const std::string&, const std::vector<std::string>& l) {
    std::unique_lock held(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(held, 20s, [&] { return release; });
    --inside;
    got_.add(l);
  };
  Serve(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 17; ++i) {
    clients.emplace_back([&, i] {
      if (forwardToPipe(endpoint_, {"/f" + std::to_string(i)}, boxes_.fn())) {
        ++ok;
      }
    });
  }
  {
    std::unique_lock held(mu);
    ASSERT_TRUE(cv.wait_for(held, 20s, [&] { return inside == kPipeConnectionsMax; }));
    release = true;
    cv.notify_all();
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 17);
  EXPECT_EQ(got_.wait(17).size(), 17u);
  EXPECT_EQ(most, kPipeConnectionsMax);
  EXPECT_TRUE(boxes_.all().empty());
}

TEST_F(ForwardingTest, ServerNeedsTheLockReplacesAStaleFileAndRemovesItsOwn) {
  // Without the lock nothing is bound.
  auto [ctx, cancel] = WithCancel(Context::Background());
  serveOptions o;
  o.lockHeld = [] { return false; };
  EXPECT_FALSE(serveExplorer(ctx, endpoint_, o));
  serveOptions held;
  held.lockHeld = [] { return true; };
  EXPECT_FALSE(serveExplorer(ctx, std::nullopt, held));
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint_->path)));
  EXPECT_FALSE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn()));

  // A file an ended instance left behind is replaced.
  { std::ofstream(endpoint_->path) << "stale"; }
  EXPECT_FALSE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn()));
  Serve();
  EXPECT_TRUE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn()));
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint_->path)));
  EXPECT_FALSE(forwardToPipe(endpoint_, {"/a"}, boxes_.fn()));
  EXPECT_FALSE(forwardToPipe(std::nullopt, {"/a"}, boxes_.fn()));
  EXPECT_FALSE(forwardToPipe(endpoint_, {}, boxes_.fn()));
}

TEST_F(ForwardingTest, InstanceHandlerTellsVerbsFilesAndNoticesApart) {
  std::vector<std::string> verbs;
  std::vector<std::vector<std::string>> sent;
  instanceHandlerDeps deps;
  deps.handleVerb = [&](const std::string& v) {
    verbs.push_back(v);
    return v == msg::kVerbHome || v == msg::kVerbWebConfig || v == msg::kVerbWebPair;
  };
  deps.sendFiles = [&](const std::string& target, const std::vector<std::string>& l,
                       const config::Config& c) {
    EXPECT_EQ(target, "");
    EXPECT_EQ(c.DeviceID, "pc-view");
    sent.push_back(l);
  };
  deps.network = [] {
    config::Config c;
    c.DeviceID = "pc-view";
    return c;
  };
  auto handler = instancePipeHandler(deps);
  handler("", {"::murvane-home::"});
  handler("", {"/x/::murvane-home::"});
  handler("", {"::murvane-home::", "::murvane-web-pair::"});
  handler("", {"--murvane-notice", "murvane-notice://open/" + std::string(32, 'a')});
  handler("", {"--send", " MURVANE-NOTICE:x"});
  EXPECT_EQ(verbs, (std::vector<std::string>{"::murvane-home::", "/x/::murvane-home::"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::vector<std::string>{"/x/::murvane-home::"});
  EXPECT_EQ(sent[1], (std::vector<std::string>{"::murvane-home::", "::murvane-web-pair::"}));

  // Over the socket the notice arguments are still acknowledged.
  serveOptions withHandler;
  withHandler.handler = handler;
  Serve(withHandler);
  EXPECT_EQ(Raw(encodePipeMessage({"--murvane-notice", "murvane-notice:x"})), kPipeAck);
  EXPECT_TRUE(forwardToPipe(endpoint_, {"::murvane-web-config::"}, boxes_.fn()));
  Stop();
  EXPECT_EQ(verbs.back(), "::murvane-web-config::");
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ForwardingTest, LaunchVerbsRetryForASecondAndAHalfExceptHome) {
  int calls = 0;
  forwardFunc failing = [&](const std::vector<std::string>& l) {
    EXPECT_EQ(l.size(), 1u);
    ++calls;
    return false;
  };
  forwardLaunch(std::string(msg::kVerbHome), failing, boxes_.fn());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(boxes_.all().empty());

  calls = 0;
  auto started = std::chrono::steady_clock::now();
  forwardLaunch(std::string(msg::kVerbWebConfig), failing, boxes_.fn());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLaunchRetryFor);
  EXPECT_GT(calls, 2);
  auto shown = boxes_.all();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, msg::kOpenPageTitle);
  EXPECT_EQ(shown[0].text, msg::kOpenPageFailed);
  EXPECT_TRUE(shown[0].error);

  calls = 0;
  forwardLaunch(
      std::string(msg::kVerbWebPair), [&](const std::vector<std::string>&) { return ++calls == 3; },
      boxes_.fn());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(boxes_.all().size(), 1u);
}

TEST_F(ForwardingTest, RelativeSendPathsBecomeAbsoluteAgainstTheLaunchFolder) {
  const fs::path cwd = "/home/u/docs";
  EXPECT_EQ(
      absoluteSendPaths({"notes.txt", "../up/a", "./b", "/abs/c", "", "sub/link/d"}, cwd),
      (std::vector<std::string>{"/home/u/docs/notes.txt", "/home/u/docs/../up/a",
                                "/home/u/docs/./b", "/abs/c", "", "/home/u/docs/sub/link/d"}));

  // forwardSendList hands over what this process's folder names.
  Serve();
  fs::path here = fs::current_path();
  EXPECT_TRUE(forwardSendList(dir_, {"rel.txt", "/abs.txt"}, boxes_.fn()));
  auto lists = got_.wait(1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (std::vector<std::string>{(here / "rel.txt").string(), "/abs.txt"}));
}

}  // namespace
}  // namespace murvane::app
