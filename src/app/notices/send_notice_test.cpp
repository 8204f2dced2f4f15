// The notice of a send that failed before it had a notice attempt: with a
// notice hub it reaches the user through the hub, without a link; with none
// the balloon hook tells it.
#include <gtest/gtest.h>

#include <thread>

#include "app/errors.h"
#include "app/notices/notice_test_util.h"
#include "app/send/send_flow.h"

namespace murvane::app {
namespace {

class NoticeErrorTest : public testing::NoticeTest {};

TEST_F(NoticeErrorTest, AFailureWithoutAnAttemptGoesThroughTheHub) {
  auto hub = OpenHub();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread events([&, c = ctx] { hub->run(c); });

  windowsSends flow;
  flow.notices = hub.get();
  int balloons = 0;
  flow.notify = [&](const std::string&, const std::string&) { ++balloons; };
  int noOnline = 0;
  flow.noOnline = [&] { ++noOnline; };
  flow.noticeError(errNoOnline);  // the tray's own notice, nothing posted
  flow.noticeError(errPromptFailed);

  const auto shown = toasts_.wait(1);
  cancel();
  events.join();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "发送失败");
  EXPECT_EQ(shown[0].text, "无法打开通道确认窗口，本次未发送");
  EXPECT_EQ(shown[0].token, "");
  EXPECT_EQ(noOnline, 1);
  EXPECT_EQ(balloons, 0);
  EXPECT_TRUE(hub->links().empty());
}

TEST_F(NoticeErrorTest, WithoutAHubTheBalloonTellsIt) {
  windowsSends flow;
  std::vector<std::pair<std::string, std::string>> balloons;
  flow.notify = [&](const std::string& title, const std::string& text) {
    balloons.emplace_back(title, text);
  };
  flow.noticeError(errPromptFailed);
  flow.noticeError(ErrContextCanceled);  // a silent end
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].first, "Murvane 发送失败");
  EXPECT_EQ(balloons[0].second, "无法打开通道确认窗口，本次未发送");
}

}  // namespace
}  // namespace murvane::app
