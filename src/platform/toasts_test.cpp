/*
 * Runs the notification port against a real but private message bus and a notification server made
 * for tests, then compares the calls that server received. Most tests start the server, create the
 * port, show notices and wait for the expected number of calls before they look at the arguments.
 * A call seen by the server does not mean that its reply has reached the port, so tests that click
 * a toast pause first to let the id arrive. The last test has no bus and checks that callers are
 * not held up.
 */
#include "platform/toasts.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "notify_server/notify_server.h"

namespace murvane::platform {
namespace {

using namespace std::chrono_literals;

// Exactly 32 lower-case hex digits, the form that earns a toast its action.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Each test has a bus of its own, so the notification name has no owner until Serve is called. The
// port is a local of the test body, so its thread, which reads registered_ through this, is joined
// before the fixture's members go.
class ToastsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = notify::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }
  // A failed start is reported but does not stop the test; the result is then null.
  std::unique_ptr<notify::Server> Serve(notify::Server::Options o = {}) {
    auto s = notify::Server::Start(bus_->address(), std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<DBusToasts> Toasts(std::chrono::milliseconds limit = 5000ms) {
    return std::make_unique<DBusToasts>(
        ToastOptions{.activate =
                         [this](const std::string& token) {
                           std::lock_guard l(mu_);
                           activated_.push_back(token);
                           // The list is never cleared, so its size is 1 just once and the latch
                           // fires only for the first activation. The lock is needed because
                           // activations run on tasks of their own.
                           if (activated_.size() == 1) first_.Fire();
                         },
                     .address = bus_->address(),
                     .callLimit = limit,
                     .registered = [this] { return registered_.load(); }});
  }
  // Arguments of the calls to one method, in the order the server lists them, so index 0 is the
  // first notification.
  static std::vector<std::string> Args(const notify::Server& s, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : s.Calls()) {
      if (c.method == method) out.push_back(c.args);
    }
    return out;
  }

  std::unique_ptr<notify::PrivateBus> bus_;
  std::mutex mu_;
  std::vector<std::string> activated_;
  Latch first_;
  std::atomic<bool> registered_{true};
};

TEST_F(ToastsTest, NotifyCarriesTheToastAsTheServerCanShowIt) {
  auto server = Serve();
  auto toasts = Toasts();
  toasts->ShowSendNotification("已送达", "Bee · 文件 3 项", true, kToken);
  toasts->ShowSendNotification("发送失败", "a & <b>", false, "");
  toasts->ShowSendNotification("发送失败", "x", true, "0123456789ABCDEF0123456789abcdef");
  // Nothing for an empty text or a NUL.
  toasts->ShowSendNotification("t", "", true, kToken);
  toasts->ShowSendNotification(std::string("t\0u", 3), "x", true, kToken);
  toasts->ShowSendNotification("t", std::string("x\0y", 3), true, kToken);
  // Notices keep their order, so once this one arrives the three refused before it were dropped
  // and are not merely late: seven shown, four sent.
  toasts->ShowSendNotification("last", "z", true, "");
  ASSERT_TRUE(server->WaitForCalls("Notify", 4));
  std::this_thread::sleep_for(100ms);  // nothing further is on its way
  auto notes = Args(*server, "Notify");
  ASSERT_EQ(notes.size(), 4u);
  // Arguments are compared as GVariant text, where "@as []" and "@a{sv} {}" are an empty action
  // list and empty hints with their types.
  EXPECT_EQ(notes[0],
            "('Murvane', uint32 0, '', '已送达', 'Bee · 文件 3 项', ['default', '查看'], "
            "@a{sv} {}, -1)");
  EXPECT_EQ(notes[1],
            "('Murvane', uint32 0, '', '发送失败', 'a & <b>', @as [], "
            "{'suppress-sound': <true>}, -1)");
  EXPECT_EQ(notes[2], "('Murvane', uint32 0, '', '发送失败', 'x', @as [], @a{sv} {}, -1)")
      << "an upper-case token gets no action";
  EXPECT_EQ(Args(*server, "GetCapabilities").size(), 1u) << "once per connection";
}

TEST_F(ToastsTest, MarkupIsEscapedOnlyForServersThatReadItAndActionsOnlyWhenOffered) {
  // "actions" is not offered, so even a well-formed token gives an empty action list.
  // "body-markup" is, so the body is escaped while the title stays "a & b".
  auto server = Serve({.capabilities = {"body", "body-markup"}});
  auto toasts = Toasts();
  toasts->ShowSendNotification("a & b", "a & <b>", true, kToken);
  ASSERT_TRUE(server->WaitForCalls("Notify", 1));
  EXPECT_EQ(Args(*server, "Notify")[0],
            "('Murvane', uint32 0, '', 'a & b', 'a &amp; &lt;b&gt;', @as [], @a{sv} {}, -1)");
}

TEST_F(ToastsTest, ClicksFromTheOwnerActivateTheirToastOnly) {
  auto server = Serve();
  auto toasts = Toasts();
  const std::string other = "ffffffffffffffffffffffffffffffff";
  toasts->ShowSendNotification("已送达", "Bee · 文件 3 项", true, kToken);  // id 1
  toasts->ShowSendNotification("已送达", "Bee · 文件 1 项", true, other);   // id 2
  ASSERT_TRUE(server->WaitForCalls("Notify", 2));
  // The port's own unique bus name, taken from its last call, lets the impostor address a signal
  // straight to it.
  const std::string us = server->Calls().back().sender;
  std::this_thread::sleep_for(200ms);  // the replies (and ids) are in

  server->ImpostorActionInvoked(us, 1);     // another sender
  server->EmitActionInvoked(7, "default");  // an unknown id
  server->EmitActionInvoked(1, "other");    // not the default action
  server->EmitNotificationClosed(1);        // id 1 is forgotten
  server->EmitActionInvoked(1, "default");
  // The one signal that should count comes last, so a wrongly accepted earlier one would also show
  // up in activated_.
  server->EmitActionInvoked(2, "default");
  ASSERT_TRUE(first_.WaitFor(10s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard l(mu_);
  EXPECT_EQ(activated_, (std::vector<std::string>{other}));
}

TEST_F(ToastsTest, NoOwnerOrASilentServerDropsTheToastAndTheNextOneReconnects) {
  auto toasts = Toasts();
  // No owner of the name yet: dropped.
  toasts->ShowSendNotification("one", "x", true, "");
  // Time for the capabilities call to fail for want of an owner; otherwise "one" could still be
  // waiting when the silent server appears.
  std::this_thread::sleep_for(300ms);

  auto silent = Serve({.answer = false});
  auto t0 = std::chrono::steady_clock::now();
  toasts->ShowSendNotification("two", "x", true, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "returns at once";
  ASSERT_TRUE(silent->WaitForCalls("GetCapabilities", 1));
  const std::string firstConnection = silent->Calls()[0].sender;
  // After the 5 s limit the silent connection is given up.
  std::this_thread::sleep_for(5500ms);
  silent.reset();

  auto server = Serve();
  toasts->ShowSendNotification("three", "x", true, "");
  ASSERT_TRUE(server->WaitForCalls("Notify", 1));
  auto calls = server->Calls();
  // One GetCapabilities and one Notify: "two" was dropped with the silent connection and is not
  // sent again.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GetCapabilities");
  EXPECT_NE(calls[0].sender, firstConnection) << "a new connection";
  EXPECT_NE(calls[1].args.find("'three'"), std::string::npos);
}

TEST_F(ToastsTest, AnUnregisteredHandlerGivesTheBalloonFormAndAClickFollowsTheBinding) {
  auto server = Serve();
  auto toasts = Toasts();
  registered_ = false;
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The balloon form shortens both parts: the title keeps its 62 letters and loses the emoji
  // whole, not cut inside its four bytes, and the body goes from 300 to 255 characters. The token
  // is well formed but gives no action.
  toasts->ShowSendNotification(std::string(62, 'T') + emoji, std::string(300, 'x'), false, kToken);
  ASSERT_TRUE(server->WaitForCalls("Notify", 1));
  EXPECT_EQ(Args(*server, "Notify")[0], "('Murvane', uint32 0, '', '" + std::string(62, 'T') +
                                            "', '" + std::string(255, 'x') +
                                            "', @as [], {'suppress-sound': <true>}, -1)");

  // Registered again, the toast form; a click runs the newly bound activation.
  registered_ = true;
  Latch clicked;
  std::string got;
  // The token is stored before the latch fires, so the test may read it without a lock after the
  // wait.
  toasts->BindActivation([&](const std::string& token) {
    got = token;
    clicked.Fire();
  });
  // The literal is split because "b" is a hex digit and would otherwise belong to the escape. The
  // control character is valid UTF-8, so it is the decided form, not the UTF-8 repair, that turns
  // it into U+FFFD.
  toasts->ShowSendNotification("已送达",
                               "a\x01"
                               "b",
                               true, kToken);
  ASSERT_TRUE(server->WaitForCalls("Notify", 2));
  EXPECT_EQ(Args(*server, "Notify")[1],
            "('Murvane', uint32 0, '', '已送达', 'a\xEF\xBF\xBD"
            "b', ['default', '查看'], @a{sv} {}, -1)")
      << Args(*server, "Notify")[1];
  std::this_thread::sleep_for(200ms);  // the reply (and its id) is in
  server->EmitActionInvoked(2, "default");
  ASSERT_TRUE(clicked.WaitFor(10s));
  EXPECT_EQ(got, kToken);
  std::lock_guard l(mu_);
  EXPECT_TRUE(activated_.empty()) << "the activation of the options was replaced";
}

TEST(ToastsWithoutBus, ReturnAtOnceAndDropEverything) {
  DBusToasts toasts(ToastOptions{.address = "unix:path=/nonexistent/murvane-bus"});
  // Far more notices than the queue holds. The loop waits for no connection, and leaving the test
  // joins the port's thread with nothing shown.
  for (int i = 0; i < 1000; ++i) {
    toasts.ShowSendNotification("t", "x", true, kToken);
  }
  EXPECT_EQ(EscapeToastMarkup("a&b<c>d"), "a&amp;b&lt;c&gt;d");
}

}  // namespace
}  // namespace murvane::platform
