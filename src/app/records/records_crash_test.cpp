// A child process killed (SIGKILL) at each step of a durable write leaves
// the old or the new state on disk, never an empty or partial file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/records/records_codec.h"
#include "app/records/records_test_util.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

constexpr int kSteps = 5;  // create, write, sync, rename, syncdir

// Runs work in a child that kills itself at durable-write step `at` (never
// when at >= kSteps); true when it died there, or finished when not told to.
bool RunKilledAt(int at, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    int seen = 0;
    setRecordStepHookForTesting([&](std::string_view) {
      if (seen++ == at) {
        ::kill(::getpid(), SIGKILL);
      }
    });
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    return false;
  }
  if (at < kSteps) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CrashTest : public RecordsTest {};

TEST_F(CrashTest, DraftSaveKilledAtEachStep) {
  for (int at = 0; at <= kSteps; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    fs::path dir = app_ / ("unsent-" + std::to_string(at));
    ASSERT_TRUE(RunKilledAt(at, [&] {
      auto shelf = openDraftShelf(dir, Paired(), *sealer_, clock_);
      draftSource s;
      s.auth = Paired();
      s.peer = kPeer;
      s.content.Kind = "text";
      s.content.Text = "unsent words";
      return shelf
          ->saveAs(
              s, [] { return Paired(); }, nullptr)
          .has_value();
    }));
    size_t drafts = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".draft")) {
        ++drafts;
        EXPECT_GT(fs::file_size(e.path()), 0u) << name;
      }
    }
    auto shelf = openDraftShelf(dir, Paired(), *sealer_, clock_);
    auto cards = shelf->cards(Paired());
    // Before the rename nothing is saved; from the rename on, the draft is
    // whole and readable.
    EXPECT_EQ(cards.size(), at >= 4 ? 1u : 0u);
    EXPECT_EQ(drafts, cards.size());
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "left after the reopen";
    }
  }
}

TEST_F(CrashTest, JournalRewriteKilledAtEachStep) {
  for (int at = 0; at <= kSteps; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    fs::path dir = app_ / ("j-" + std::to_string(at));
    fs::create_directories(dir);
    journalDeps deps{*sealer_, *registry_, clock_};
    entry first;
    first.Batch = "b_first";
    first.Name = "one";
    openHistoryWithDays(dir, 7, deps)->add({first});
    ASSERT_TRUE(RunKilledAt(at, [&] {
      entry second;
      second.Batch = "b_second";
      second.Name = "two";
      openHistoryWithDays(dir, 7, deps)->add({second});
      return true;
    }));
    EXPECT_GT(fs::file_size(dir / "history.json"), 0u);
    auto j = openHistoryWithDays(dir, 7, deps);
    EXPECT_EQ(j->status().second, "");
    auto entries = j->snapshot().entries;
    EXPECT_EQ(entries.size(), at >= 4 ? 2u : 1u);
    EXPECT_EQ(entries[0].Batch, "b_first");
  }
}

}  // namespace
}  // namespace murvane::app
