// Pause and exit over requests the test registers itself: the busy test,
// the drafts saved for waiting requests, the tracked batches held with the
// bytes already sent, and the clean-up of an exit that fails.
#include "app/errors.h"
#include "app/send/draft_selection.h"
#include "app/send/flow_state_test_util.h"

namespace murvane::app {
namespace {

using testing::FlowStateTest;
using testing::SwitchSealer;
using namespace std::chrono_literals;

// The tests put requests and batch records in place by hand and then call prepareExit directly, so
// each test decides exactly what the exit finds in active, in pending and on the shelves.
class SendExitTest : public FlowStateTest {
 protected:
  // Batch('a') gives "b_" followed by 32 times 'a'. The fill has to be a hex digit, as record IDs
  // are hex.
  static std::string Batch(char fill) { return "b_" + std::string(32, fill); }
  // A claimed record of a tracked batch, its items in these states, each of
  // size bytes.
  void Tracked(deliveryShelf& shelf, const std::string& id, std::vector<std::string> states,
               int64_t size = 100, bool cancelled = false, bool claim = true) {
    // The record's scope is taken from the current settings, so the mask, group and server in it
    // agree with what the flow itself works under.
    config::Config c = Settings();
    delivery d;
    d.ID = id;
    d.Target = "Phone · 456789";
    d.Certificate = "AB:CD";
    d.Scope.Group = config::WindowsGroupKey(c);
    d.Scope.Peer = kPeer;
    d.Scope.Server = c.ServerURL;
    d.Scope.Pin = "AB:CD";
    d.Scope.PeerVersion = 3;
    d.Scope.Mask = config::Allowed(c, kPeer);
    d.BatchCancelled = cancelled;
    for (size_t i = 0; i < states.size(); ++i) {
      deliveryFile f;
      f.Path = (root_ / ("f" + std::to_string(i))).string();
      f.Identity.Size = size;
      f.Identity.Digest = std::string(64, 'a');
      f.State = states[i];
      f.AllowPartial = true;
      d.Items.push_back(f);
    }
    {
      auto lock = shelf.lock();
      // A failing ASSERT here returns from this helper only; the calling test carries on and fails
      // later at its own checks.
      ASSERT_TRUE(shelf.write(d, lock));
    }
    if (claim) {
      // The inner block has given the shelf's lock back by now; claim is called without one. An
      // unclaimed record is merely stored: the exit neither counts it as busy nor marks it.
      ASSERT_TRUE(shelf.claim(id));
    }
  }
  std::string Source(const std::string& name, const std::string& data) {
    fs::create_directories(root_ / "src");
    Write(root_ / "src" / name, data);
    return (root_ / "src" / name).string();
  }
  // The paths must name existing files at this moment, since the result of the approval is used at
  // once. A test that wants a changed source alters the file after this call.
  void MakeFiles(sendSelection& r, const std::vector<std::string>& paths) {
    r.content.Kind = "files";
    r.content.Text.clear();
    r.content.Files = paths;
    r.approved = *clipboard::ApproveFiles(paths);
  }
  // Both the error and its cause must be the plain cancellation. A context cancelled with
  // errSendChanged as its cause, as changed() does it, would not pass.
  static bool Cancelled(const Context& c) {
    return c.Err() && c.Err()->SameAs(ErrContextCanceled) && c.Cause() &&
           c.Cause()->SameAs(ErrContextCanceled);
  }
};

// Each kind of work in progress makes the exit ask first, and the refusal
// changes nothing; failed tasks are no work.
TEST_F(SendExitTest, BusyWorkRefusesAPlainExit) {
  auto ledger = openDeliveryShelf(app_ / "lan-outbox", drafts_.get(), Settings(), *sealer_);
  flow_.ledger = ledger.get();
  // This failed task stays in the registry through the whole test, so every check for an idle flow
  // below also shows that only running and paused tasks count.
  auto failed = Sending(Batch('0'), 0, 100, 10);
  failed.Fail("broken", {});
  EXPECT_FALSE(flow_.exitStatus());

  // Each case adds one kind of work through make and takes it away again through undo, so that the
  // busy answer can come from that kind alone.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  // The lambdas below capture these by reference, and active and pending hold plain pointers to
  // the request, so they are declared ahead of the cases and outlive them.
  sendSelection waiting;
  std::optional<Registered> reg;
  transfer::Task task;
  std::vector<Case> cases = {
      {"a request waits",
       [&] {
         reg = Register(waiting, kPeer, Display('a'), "正在探测局域网");
         waiting.draftable = true;
         flow_.pending = &waiting;
       },
       [&] {
         // Both have to go: a pending request or an entry in active is enough on its own to keep
         // the flow busy.
         flow_.pending = nullptr;
         flow_.active.clear();
       }},
      {"a request runs", [&] { reg = Register(waiting, kPeer, Display('a'), ""); },
       [&] { flow_.active.clear(); }},
      {"a draft is restored", [&] { flow_.restoring = std::string(32, 'e'); },
       [&] { flow_.restoring.clear(); }},
      {"a tracked batch is claimed", [&] { Tracked(*ledger, Batch('1'), {"unsent"}); },
       [&] { ledger->release(Batch('1')); }},
      {"a task runs", [&] { task = Sending(Batch('2'), 0, 100, 10); }, [&] { task.Finish(true); }},
      {"a task is paused",
       [&] {
         task = Sending(Batch('3'), 0, 100, 10);
         ASSERT_TRUE(registry_->Apply({task.View().ID}, "paused", false));
       },
       [&] { task.Finish(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_TRUE(flow_.exitStatus());
    auto err = flow_.prepareExit(false);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().SameAs(errExitBusy));
    EXPECT_EQ(err.error().message(), "有新的传输任务，请重新选择「暂停并退出」");
    EXPECT_FALSE(flow_.exiting);
    EXPECT_TRUE(drafts_->cards(Settings()).empty()) << "nothing saved";
    EXPECT_TRUE(waiting.exitDraft.empty());
    EXPECT_FALSE(ledger->closing());
    // Cases that register nothing still check the context of the last registration, which no
    // refused exit may have cancelled either.
    if (reg) {
      EXPECT_TRUE(reg->run.Alive());
    }
    c.undo();
    EXPECT_FALSE(flow_.exitStatus());
  }
  // Once idle, the plain exit goes through.
  ASSERT_TRUE(flow_.prepareExit(false));
  EXPECT_TRUE(flow_.exiting);
  EXPECT_TRUE(ledger->closing());
}

// A forced exit saves the waiting request as a draft that names it and
// cancels it; a request in its push and a restored draft are cancelled
// without a new draft. Nothing starts afterwards, and a second exit is
// refused.
TEST_F(SendExitTest, AForcedExitSavesWhatWaitsAndStopsEverything) {
  // The three requests cover the conditions for saving: r[0] is draftable and has no draft yet,
  // r[1] is not marked draftable, and r[2] already has a draft it was restored from. Only the
  // first gets an exitDraft.
  std::array<sendSelection, 3> r;
  auto waiting = Register(r[0], kPeer, Display('a'), "正在探测局域网");
  MakeFiles(r[0], {Source("a.txt", "alpha")});
  r[0].offer.Target = "Phone · …456789";
  r[0].draftable = true;
  flow_.pending = &r[0];
  auto pushing = Register(r[1], kPeer, Display('b'), "");
  auto restored = Register(r[2], kPeer, Display('c'), "正在建立传输");
  r[2].draftID = std::string(32, 'f');
  r[2].draftable = true;

  ASSERT_TRUE(flow_.prepareExit(true));
  auto cards = drafts_->cards(Settings());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(r[0].exitDraft, cards[0].ID);
  EXPECT_EQ(cards[0].DisplayID, Display('a'));
  EXPECT_EQ(cards[0].Target, "Phone · …456789");
  EXPECT_EQ(cards[0].Summary, "1 个文件 · a.txt");
  EXPECT_TRUE(r[1].exitDraft.empty());
  EXPECT_TRUE(r[2].exitDraft.empty());
  // Cancelling does not depend on saving: once the exit succeeds, every entry in active is
  // cancelled, with or without a draft.
  for (const auto* c : {&waiting, &pushing, &restored}) {
    EXPECT_TRUE(Cancelled(c->run));
  }
  EXPECT_FALSE(waiting.wait.Alive()) << "the route wait was stopped";
  EXPECT_EQ(flow_.pending, nullptr);
  EXPECT_TRUE(flow_.exiting);

  // Force does not help here, because the exiting flag is tested before anything else.
  auto again = flow_.prepareExit(true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(errExiting));
  // The request is only partly filled in. That is enough, as begin tests the exiting flag before
  // it looks at the request.
  sendSelection late;
  late.clock = &clock_;
  late.auth = store_->Network();
  late.peer = kPeer;
  late.content.Kind = "text";
  auto begun = flow_.begin(late);
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().SameAs(errExiting));

  // After a restart the draft sends the same files.
  auto reopened = openDraftShelf(app_ / "unsent", Settings(), *sealer_, clock_);
  // A second shelf over the same directory has to read the draft back from disk, so this does not
  // lean on anything the first shelf holds in memory.
  auto back = reopened->restore(r[0].exitDraft, store_->Network());
  ASSERT_TRUE(back) << back.error().message();
  sendSelection resent;
  resent.clock = &clock_;
  restoreSelection(resent, *back);
  EXPECT_EQ(resent.content.Files, r[0].content.Files);
  EXPECT_EQ(resent.displayID, Display('a'));
}

// The tracked batch in flight is marked paused for exit, and an item gets
// the bytes its sending task reports only when that count is believable.
TEST_F(SendExitTest, TrackedBatchesAreHeldWithTheBytesSent) {
  auto ledger = openDeliveryShelf(app_ / "lan-outbox", drafts_.get(), Settings(), *sealer_);
  flow_.ledger = ledger.get();
  // The task fields describe what the registry reports, itemSize and states what the record says.
  // wantBytes is the ExitBytes expected on item 0, the first of the batch.
  struct Case {
    const char* name;
    std::vector<std::string> states;
    int64_t itemSize;
    int64_t taskIndex, taskSize, taskBytes;
    bool sending;
    int64_t wantBytes;
  };
  // In the first case item 0 is pending with 100 bytes and a sending task for index 0, also of 100
  // bytes, reports 40, so 40 is kept. With a task size of 120 the two disagree and the item stays
  // at 0.
  std::vector<Case> cases = {
      {"half sent", {"pending", "unsent"}, 100, 0, 100, 40, true, 40},
      {"all of it sent", {"pending"}, 100, 0, 100, 100, true, 100},
      {"nothing sent yet", {"pending"}, 100, 0, 100, 0, true, 0},
      {"another size", {"pending"}, 100, 0, 120, 40, true, 0},
      {"size unknown", {"pending"}, 0, 0, 0, 40, true, 0},
      {"item not started", {"unsent"}, 100, 0, 100, 40, true, 0},
      {"a receive of the batch", {"pending"}, 100, 0, 100, 40, false, 0},
      {"index outside the batch", {"pending"}, 100, 3, 100, 40, true, 0},
  };
  std::vector<transfer::Task> tasks;
  const std::string fills = "abcdef45";  // record IDs are hex
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Case i uses the letter fills[i], so there must be at least as many letters as cases, and
    // none of them may be 1, 2 or 3, which name the untouched records below.
    std::string id = Batch(fills[i]);
    Tracked(*ledger, id, c.states, c.itemSize);
    auto t = registry_->BeginForPeer(id, c.taskIndex, 2, "f", "Phone", c.taskSize, c.sending, kPeer,
                                     "pc-1");
    t.Add(c.taskBytes);
    tasks.push_back(t);
  }
  // Records the exit leaves alone: cancelled, finished, or not being sent.
  Tracked(*ledger, Batch('1'), {"pending"}, 100, /*cancelled=*/true);
  Tracked(*ledger, Batch('2'), {"delivered", "cancelled"});
  Tracked(*ledger, Batch('3'), {"pending"}, 100, false, /*claim=*/false);

  ASSERT_TRUE(flow_.prepareExit(true));
  EXPECT_TRUE(ledger->closing());
  // Read from disk through a fresh shelf, which shows that the marks were written and not just set
  // in memory.
  auto reopened = openDeliveryShelf(app_ / "lan-outbox", nullptr, Settings(), *sealer_);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto d = reopened->get(Batch(fills[i]));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->ExitPaused);
    EXPECT_EQ(d->Items[0].ExitBytes, c.wantBytes);
    // No task reports on the later items, so bytes must not spill over to them from item 0.
    for (size_t k = 1; k < d->Items.size(); ++k) EXPECT_EQ(d->Items[k].ExitBytes, 0);
  }
  for (char untouched : {'1', '2', '3'}) {
    auto d = reopened->get(Batch(untouched));
    ASSERT_TRUE(d) << untouched;
    EXPECT_FALSE(d->ExitPaused) << untouched;
  }
}

// An exit that cannot save a draft or hold a batch fails: the requests
// already saved stop (their drafts stand for them), the others go on, and
// the program is not exiting.
TEST_F(SendExitTest, AFailedExitStopsOnlyWhatWasSaved) {
  {
    SCOPED_TRACE("no draft shelf");
    flow_.drafts = nullptr;
    std::array<sendSelection, 2> r;
    auto saved = Register(r[0], kPeer, Display('a'), "正在探测局域网");
    // With exitDraft already set, the saving loop skips this request and fails at the next one,
    // which needs the absent shelf. The clean-up then stops this one because its draft stands for
    // it.
    r[0].exitDraft = std::string(32, '5');  // saved by an earlier try
    flow_.pending = &r[0];
    auto unsaved = Register(r[1], kPeer, Display('b'), "正在建立传输");
    r[1].draftable = true;
    auto err = flow_.prepareExit(true);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().SameAs(errExitDraftFailed));
    EXPECT_EQ(err.error().message(), "未发送，无法保存本机待发副本，请重新选择");
    EXPECT_TRUE(Cancelled(saved.run));
    EXPECT_FALSE(saved.wait.Alive());
    EXPECT_EQ(flow_.pending, nullptr);
    EXPECT_TRUE(unsaved.run.Alive());
    EXPECT_FALSE(flow_.exiting);
    // active points into this block's array, so it is emptied before the array is destroyed. This
    // also lets the next block start from an idle flow.
    flow_.active.clear();
    flow_.drafts = drafts_.get();
  }
  {
    SCOPED_TRACE("a source changed");
    // The requests stand in the order the exit is expected to reach them: one that is saved, one
    // whose saving fails, and one that is never tried.
    std::array<sendSelection, 3> r;
    auto saved = Register(r[0], kPeer, Display('a'), "正在探测局域网");
    r[0].draftable = true;
    auto changed = Register(r[1], kPeer, Display('b'), "正在建立传输");
    std::string gone = Source("gone.txt", "data");
    MakeFiles(r[1], {gone});
    r[1].draftable = true;
    // Removed after its approval, so the failure appears only when the exit tries to save the
    // draft. Its error is passed on as it is.
    fs::remove(gone);
    auto later = Register(r[2], kPeer, Display('c'), "正在建立传输");
    r[2].draftable = true;
    auto err = flow_.prepareExit(true);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().SameAs(errSourceChanged));
    ASSERT_FALSE(r[0].exitDraft.empty());
    EXPECT_TRUE(Cancelled(saved.run));
    EXPECT_TRUE(changed.run.Alive());
    EXPECT_TRUE(later.run.Alive());
    EXPECT_TRUE(r[2].exitDraft.empty()) << "saving stopped at the failure";
    EXPECT_FALSE(flow_.exiting);
    auto cards = drafts_->cards(Settings());
    ASSERT_EQ(cards.size(), 1u) << "the saved request is kept as a draft";
    EXPECT_EQ(cards[0].ID, r[0].exitDraft);
    flow_.active.clear();
  }
  {
    SCOPED_TRACE("a record cannot be written");
    SwitchSealer failing(app_);
    auto ledger = openDeliveryShelf(app_ / "lan-outbox", drafts_.get(), Settings(), failing);
    flow_.ledger = ledger.get();
    // Written while sealing still works. failSeal is switched on afterwards, so the record exists
    // and only the exit's own write fails.
    Tracked(*ledger, Batch('a'), {"pending"});
    failing.failSeal = true;
    sendSelection r;
    auto run = Register(r, kPeer, Display('d'), "正在探测局域网");
    r.draftable = true;
    auto err = flow_.prepareExit(true);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().SameAs(errLedgerWrite));
    // Drafts are saved before the batches are held, and the draft shelf has its own working
    // sealer. The request is therefore saved, and then stopped, although it is the batch that
    // failed.
    EXPECT_FALSE(r.exitDraft.empty());
    EXPECT_TRUE(Cancelled(run.run));
    EXPECT_FALSE(flow_.exiting);
    EXPECT_FALSE(ledger->closing());
    flow_.active.clear();
    // The ledger is local to this block, so the flow must let go of it before the block ends.
    flow_.ledger = nullptr;
  }
}

}  // namespace
}  // namespace murvane::app
