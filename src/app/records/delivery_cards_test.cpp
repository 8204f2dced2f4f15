/*
 * Checks the lines, flags and actions of cards, the order of the rules behind a feedback text, and
 * what the end of an action leaves on a shelf. The card and feedback tests work on records built
 * in memory and passed straight to the functions. The CompleteActionTest cases open a shelf in a
 * folder, because claims, breakpoint hints and reopening are part of what they check. Most
 * expected texts are written out in full, so a change of wording shows up here.
 */
#include "app/records/delivery_cards.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/messages.h"
#include "app/records/delivery_test_util.h"
#include "app/send/send_flow.h"

namespace murvane::app {
namespace {

using testing::itemSpec;
using testing::RecordID;
using testing::RecordOf;
using testing::RecordsTest;

constexpr std::string_view kU = kItemUnsent;
constexpr std::string_view kP = kItemPending;
constexpr std::string_view kD = kItemDelivered;
constexpr std::string_view kC = kItemCancelled;

// One delivered, one pending and one unsent item, with a breakpoint at half of the pending file:
// 524288 of 1048576 bytes. Tests take this copy and change single traits of it.
delivery ThreeFiles() {
  auto d = RecordOf(RecordID('a'), {{"/data/a.txt", std::string(kD)},
                                    {"/data/b.bin", std::string(kP), 1048576},
                                    {"/data/c.txt", std::string(kU)}});
  d.Items[1].Partial = 524288;
  return d;
}

// The batch could go on for two reasons, the unsent file and the breakpoint. The breakpoint
// decides that the action is resumeLAN and not continueLAN.
TEST(DeliveryCards, ABreakpointMakesTheBatchResumable) {
  deliveryCard card = deliveryCardOf(ThreeFiles());
  EXPECT_EQ(card.Hold, "传输中断，等待手动处理");
  EXPECT_EQ(card.Items, (std::vector<std::string>{
                            "1. 已送达 · a.txt", "2. 已接收 524288 / 1048576 字节 · 可续传 · b.bin",
                            "3. 未发送 · c.txt"}));
  EXPECT_TRUE(card.CanCheck);
  EXPECT_TRUE(card.CanResume);
  EXPECT_TRUE(card.HasPartial);
  EXPECT_EQ(cardActions(card), (std::vector<std::string>{"removeLAN", "checkLAN", "resumeLAN"}));
}

// The unsent c.txt would normally allow continueLAN. In gap mode the pending b.bin blocks it once
// its breakpoint is gone, and the hold text gains the sentence that says so.
TEST(DeliveryCards, GapModeWithoutABreakpointWaitsForTheEarlierItem) {
  delivery d = ThreeFiles();
  d.RequireGap = true;
  d.Items[1].Partial.reset();
  deliveryCard card = deliveryCardOf(d);
  EXPECT_FALSE(card.CanResume);
  EXPECT_TRUE(card.CanCheck);
  EXPECT_EQ(card.Hold, "传输中断，等待手动处理。请先核对前项，未确认前不能继续后续文件");
  EXPECT_EQ(card.Items[1], "2. 待确认 · b.bin");
  EXPECT_EQ(cardActions(card), (std::vector<std::string>{"removeLAN", "checkLAN"}));
}

// The 4096 bytes are what was sent, not a breakpoint, so HasPartial stays false. The action
// offered is continueLAN, on account of the unsent second file.
TEST(DeliveryCards, PausedAtExitShowsTheBytesSent) {
  delivery d = RecordOf(RecordID('b'),
                        {{"/x/big.iso", std::string(kP), 10000}, {"/x/next.iso", std::string(kU)}});
  d.ExitPaused = true;
  d.Items[0].ExitBytes = 4096;
  deliveryCard card = deliveryCardOf(d);
  EXPECT_EQ(card.Hold, "已暂停并退出，等待手动继续");
  EXPECT_EQ(card.Items[0], "1. 待确认 · 退出时发送进度 4096 / 10000 字节 · big.iso");
  EXPECT_EQ(cardActions(card), (std::vector<std::string>{"removeLAN", "checkLAN", "continueLAN"}));
}

TEST(DeliveryCards, StoppedBatchesAndFinishedOnes) {
  delivery stopped =
      RecordOf(RecordID('c'),
               {{"/x/a", std::string(kD)}, {"/x/b", std::string(kP)}, {"/x/c", std::string(kC)}});
  stopped.BatchCancelled = true;
  // deliveryFile::stop leaves a pending item in this condition: still pending, but no longer
  // resumable.
  stopped.Items[1].AllowPartial = false;
  deliveryCard card = deliveryCardOf(stopped);
  // A stopped batch can still be checked, because the fate of its pending item is open.
  EXPECT_TRUE(card.CanCheck);
  EXPECT_FALSE(card.CanResume);
  EXPECT_EQ(card.Hold, "本批已停止发送，已送达项保留");
  EXPECT_EQ(card.Items, (std::vector<std::string>{"1. 已送达 · a", "2. 待确认 · 仅可核对 · b",
                                                  "3. 已取消 · c"}));

  // With nothing pending or unsent there is no reason to wait, so the hold text is empty and only
  // removal is offered.
  deliveryCard done = deliveryCardOf(
      RecordOf(RecordID('d'), {{"/x/a", std::string(kD)}, {"/x/b", std::string(kD)}}));
  EXPECT_EQ(done.Hold, "");
  EXPECT_FALSE(done.CanCheck || done.CanResume || done.HasPartial);
  EXPECT_EQ(cardActions(done), (std::vector<std::string>{"removeLAN"}));
}

TEST(DeliveryCards, ListedByIDWithoutClaimedOrInvalidRecords) {
  config::Config c = testing::paired::Paired();
  delivery later = RecordOf(RecordID('f'), {{"/x/a", std::string(kP)}});
  delivery earlier = RecordOf(RecordID('1'), {{"/x/a", std::string(kP)}});
  delivery claimed = RecordOf(RecordID('5'), {{"/x/a", std::string(kP)}});
  delivery foreign = RecordOf(RecordID('7'), {{"/x/a", std::string(kP)}});
  // An epoch other than the one in the settings makes valid() false.
  foreign.Epoch = c.ReceiptEpoch + 1;
  // The records go in as f, 5, 7, 1. The claimed 5 and the invalid 7 drop out, and the other two
  // come back sorted as 1, f.
  auto cards = deliveryCards({later, claimed, foreign, earlier}, c, {claimed.ID});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].ID, earlier.ID);
  EXPECT_EQ(cards[1].ID, later.ID);

  OrderedJson j = deliveryCardJson(cards[0]);
  std::vector<std::string> keys;
  // Walking the object yields the keys in stored order, so the comparison covers their order as
  // well as their names.
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Target", "Hold", "Feedback", "Items", "CanCheck",
                                            "CanResume", "HasPartial"}));
  EXPECT_EQ(j["Items"][0], "1. 待确认 · a");
}

// The text has to survive wrapping and joining, since recoveryFeedback gets its outcome with
// context added.
TEST(RecoveryIssue, CarriesItsTextAndMatchesTheUnreachableError) {
  Error issue = recoveryIssue(messages::kIssueCertificate);
  EXPECT_EQ(issue.message(), messages::kIssueCertificate);
  EXPECT_TRUE(issue.Is(errDeliveryPeerUnreachable));
  Error wrapped = Error::Wrap("check", issue);
  EXPECT_EQ(recoveryIssueText(wrapped), std::string(messages::kIssueCertificate));
  // The match goes one way only: an issue matches the unreachable error, but the plain error
  // carries no issue text.
  EXPECT_EQ(recoveryIssueText(errDeliveryPeerUnreachable), std::nullopt);
  EXPECT_EQ(recoveryIssueText(Error::Join(errCheckHome, issue)),
            std::string(messages::kIssueCertificate));
}

// Rows often satisfy several rules at once, so that the winner shows the order. In the first, the
// ledger error meets a stopped batch with a pending item, and the ledger text must win.
TEST(RecoveryFeedback, TheFirstRuleThatAppliesWins) {
  delivery open = RecordOf(RecordID('a'), {{"/x/a", std::string(kD)}, {"/x/b", std::string(kP)}});
  delivery resumable = open;
  resumable.Items[1].Partial = 100;
  delivery cancelledPending = open;
  cancelledPending.BatchCancelled = true;
  delivery cancelledDone =
      RecordOf(RecordID('a'), {{"/x/a", std::string(kD)}, {"/x/b", std::string(kC)}});
  cancelledDone.BatchCancelled = true;
  delivery done = RecordOf(RecordID('a'), {{"/x/a", std::string(kD)}});
  delivery unsentLeft =
      RecordOf(RecordID('a'), {{"/x/a", std::string(kD)}, {"/x/b", std::string(kU)}});
  // Wrapping makes the rules find an error through Is; a comparison of messages would fail.
  auto w = [](const Error& e) { return std::optional<Error>(Error::Wrap("action", e)); };
  struct row {
    const char* name;
    bool continued;
    std::optional<Error> outcome;
    delivery record;
    std::string want;
  };
  const std::vector<row> rows = {
      {"ledger write", true, w(errLedgerWrite), cancelledPending,
       std::string(errLedgerWrite.message())},
      {"cancel unknown", false, w(errCancelUnknown), cancelledPending,
       "无法确认对方是否已保存取消记录。请在接收设备检查存储空间，再核对结果"},
      {"stopped, pending", false, w(errDeliveryPeerUnreachable), cancelledPending,
       "本批已停止发送，仍有待确认项，仅可核对收件结果"},
      {"stopped", true, std::nullopt, cancelledDone, "本批已停止发送，已送达项保留"},
      {"issue", true, w(recoveryIssue(messages::kIssueNoRecovery)), open,
       "对方未提供原任务需要的恢复能力。请检查版本后再试"},
      {"unreachable", false, w(errDeliveryPeerUnreachable), open,
       "暂时无法核对原设备。请在两端打开 Murvane，确认已连接同一局域网后再试"},
      {"source altered", true, w(errSourceAltered), open,
       "源文件已改变或无法读取。请核对原文件与访问权限，已送达项不受影响"},
      {"no resume proof", true, w(errNoResumeProof), open, std::string(errNoResumeProof.message())},
      {"scope", true, w(errScopeChanged), open,
       "设备身份或通道权限发生变化。请检查配对和局域网设置"},
      {"disconnected", true, w(errServerDisconnected), open,
       "设备身份或通道权限发生变化。请检查配对和局域网设置"},
      {"breakpoint", false, w(errBreakpointFound), resumable,
       "已找到局域网断点，点「继续传输」只补缺块和未发项"},
      {"check home, breakpoint", false, w(errCheckHome), resumable,
       "已找到局域网断点，点「继续传输」只补缺块和未发项"},
      {"check home, none", false, w(errCheckHome), open,
       "仍有待确认项，暂未找到可用断点。请先在接收设备查看文件，勿整批重发"},
      {"check home, nothing pending", true, w(errCheckHome), unsentLeft,
       "传输未完成。请检查原设备与局域网连接，核对逐项结果后再操作"},
      {"other error", true, std::optional<Error>(Error("boom")), open,
       "传输未完成。请检查原设备与局域网连接，核对逐项结果后再操作"},
      {"all delivered", false, std::nullopt, done, "本批已全部确认送达"},
      {"continued", true, std::nullopt, unsentLeft, "已处理可继续的文件，请查看逐项结果"},
      {"checked", false, std::nullopt, open, "已核对收件结果，未重发任何文件"},
  };
  // The row's name is printed with a failure, as the loop reports every row from the same line.
  for (const auto& r : rows) {
    EXPECT_EQ(recoveryFeedback(r.continued, r.outcome, r.record), r.want) << r.name;
  }
}

class CompleteActionTest : public RecordsTest {};

// Three rounds on one record: an error that keeps the breakpoint, one that clears it, and an
// action that ends while the shelf is closing.
TEST_F(CompleteActionTest, LeavesFeedbackDropsTheClaimAndClearsHintsAfterErrors) {
  auto shelf = openDeliveryShelf(app_ / "lan-outbox", nullptr, Paired(), *sealer_);
  delivery d = RecordOf(RecordID('a'), {{"/x/a", std::string(kP)}, {"/x/b", std::string(kP)}});
  {
    auto held = shelf->lock();
    ASSERT_TRUE(shelf->write(d, held));
  }
  // Without a claim the call returns an empty text and stores no feedback.
  EXPECT_EQ(shelf->completeAction(d.ID, false, std::nullopt), "") << "not claimed";

  ASSERT_TRUE(shelf->claim(d.ID));
  // Both items are pending, so a hint for index 1 is accepted. errCheckHome then keeps it, and
  // hasPartial leads to the text about a found breakpoint.
  shelf->partialHint(d.ID, 1, 2048);
  EXPECT_EQ(shelf->completeAction(d.ID, false, errCheckHome),
            "已找到局域网断点，点「继续传输」只补缺块和未发项");
  EXPECT_FALSE(shelf->busy());
  EXPECT_EQ(shelf->get(d.ID)->Items[1].Partial, std::optional<int64_t>(2048));
  EXPECT_EQ(shelf->get(d.ID)->Feedback, "已找到局域网断点，点「继续传输」只补缺块和未发项");

  ASSERT_TRUE(shelf->claim(d.ID));
  // The 2048 bytes from the first round are still there when this starts. An unreachable peer is
  // not among the two errors that keep hints, so they are cleared.
  EXPECT_EQ(shelf->completeAction(d.ID, true, errDeliveryPeerUnreachable),
            "暂时无法核对原设备。请在两端打开 Murvane，确认已连接同一局域网后再试");
  EXPECT_EQ(shelf->get(d.ID)->Items[1].Partial, std::nullopt);

  // The feedback lives in memory only.
  auto reopened = openDeliveryShelf(app_ / "lan-outbox", nullptr, Paired(), *sealer_);
  // deliveryJson does not write Feedback, although the record file was read back from the same
  // folder.
  EXPECT_EQ(reopened->get(d.ID)->Feedback, "");

  // The claim must come before holdForExit, since a closing shelf grants none.
  ASSERT_TRUE(shelf->claim(d.ID));
  ASSERT_TRUE(shelf->holdForExit({}));
  EXPECT_EQ(shelf->completeAction(d.ID, false, std::nullopt), "") << "closing";
  // The claim ends in the closing case too, even though no feedback is left.
  EXPECT_FALSE(shelf->busy());
}

TEST_F(CompleteActionTest, TheFlowListsCardsOfUnclaimedRecords) {
  config::Config c = Paired();
  config::Store store(app_ / "config.json", c);
  auto shelf = openDeliveryShelf(app_ / "lan-outbox", nullptr, store.Network(), *sealer_);
  windowsSends flow;
  // Without a shelf the flow gives an empty list.
  EXPECT_TRUE(flow.deliveries().empty()) << "no shelf";
  flow.store = &store;
  flow.ledger = shelf.get();
  delivery a = RecordOf(RecordID('a'), {{"/x/a", std::string(kP)}}, store.Network());
  delivery b = RecordOf(RecordID('b'), {{"/x/b", std::string(kU)}}, store.Network());
  {
    auto held = shelf->lock();
    ASSERT_TRUE(shelf->write(a, held));
    ASSERT_TRUE(shelf->write(b, held));
  }
  ASSERT_EQ(flow.deliveries().size(), 2u);
  // Claimed straight on the shelf, with no action running: the claim alone hides the card.
  ASSERT_TRUE(shelf->claim(a.ID));
  auto cards = flow.deliveries();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].ID, b.ID);
}

}  // namespace
}  // namespace murvane::app
