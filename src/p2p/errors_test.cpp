// The reason a tunnel failure shows, for each error and their mixtures.
#include "p2p/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"

namespace murvane::p2p {
namespace {

// Checks the choice of text and, above all, the priority between joined errors. Three of the joins
// put the expected winner second, so a FailureReason that went by join order instead of its own
// fixed order would fail here.
TEST(FailureReasonTest, Table) {
  struct Case {
    std::string name;
    // Being optional, this selects the std::optional overload for each row; that one returns the
    // empty text for nullopt and forwards the rest, so both overloads are exercised.
    std::optional<Error> err;
    std::string want;
  };
  // The last row has the text of ErrPunchTimeout but is a separate Error, so it must fall through
  // to the general reason: matching goes by identity, not by wording.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, ""},
      {"unrelated", Error("socket: broken"), "P2P 直连失败"},
      {"context canceled", ErrContextCanceled, "P2P 直连失败"},
      {"delivery unconfirmed", ErrDeliveryUnconfirmed, "P2P 最终回执未确认，请先核对收件"},
      {"delivery unconfirmed wins over a later reason",
       Error::Join(ErrPeerCannotReceive, ErrDeliveryUnconfirmed),
       "P2P 最终回执未确认，请先核对收件"},
      {"specific punch failure before the punch timeout",
       Error::Join(ErrPunchTimeout, ErrNoPairablePublic), "UDP 打洞超时，双方缺少可配对的公网地址"},
      {"punch timeout alone", ErrPunchTimeout, "UDP 打洞超时"},
      {"probe unconfirmed with the punch timeout",
       Error::Join(ErrProbeUnconfirmed, ErrPunchTimeout), "已收到 UDP 探测，等待双向确认超时"},
      {"wrapped deep", Error::Wrap("send", Error::Wrap("offer", ErrSignalTimeout)),
       "P2P 信令应答超时"},
      {"route disabled first", Error::Join(ErrTransferInterrupted, ErrRouteDisabled),
       "对方当前未开启公网直连"},
      {"offline", ErrTargetOffline, "目标设备离线"},
      {"no local candidates", ErrNoLocalCandidates, "未获取到本机 UDP 候选地址"},
      {"no peer candidates", ErrNoPeerCandidates, "对端未返回可用的 UDP 候选地址"},
      {"signal failed", ErrSignalFailed, "P2P 信令协商失败"},
      {"answer not sent", ErrAnswerSendFailed, "P2P 信令应答发送失败"},
      {"socket", ErrSocketUnavailable, "P2P UDP 套接字不可用"},
      {"start ack", ErrFileStartAckTimeout, "P2P 文件开始确认超时"},
      {"first data ack", ErrFirstDataAckTimeout, "P2P 首个数据确认超时"},
      {"peer cannot receive", ErrPeerCannotReceive, "对方未能接收 P2P 文件，未转中转"},
      {"interrupted", ErrTransferInterrupted, "P2P 直连后传输中断"},
      {"same text, other identity", Error("UDP 打洞超时"), "P2P 直连失败"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the expectation below is the same line for all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureReason(c.err), c.want);
  }
}

}  // namespace
}  // namespace murvane::p2p
