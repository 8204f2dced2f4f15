// A child process that changes a tracked batch record item by item is
// killed (SIGKILL) at random steps of its writes: journal appends, journal
// starts, rewrites of the record at the journal's bound and at the end of
// the claim. After each kill the record read back is the state of the last
// change the child acknowledged, or of the one it was making, never older
// and never torn; the next child goes on from there until the batch is
// done.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "app/records/batch_journal.h"
#include "app/records/delivery_shelf.h"
#include "app/records/delivery_test_util.h"
#include "app/records/records_codec.h"
#include "app/records/records_test_util.h"
#include "core/deferred.h"

namespace murvane::app {
namespace {

using testing::RecordID;
using testing::RecordOf;
using testing::RecordsTest;

struct step {
  size_t index = 0;
  std::string state;  // empty: requireGap, a change of the whole record
};

// Every item moves forward: most are sent and confirmed, some cancelled
// before they start, some left check-only after they started.
std::vector<step> Steps(size_t items) {
  std::vector<step> out;
  for (size_t i = 0; i < items; ++i) {
    if (i == 2) {
      out.push_back({0, ""});
    }
    if (i % 6 == 4) {
      out.push_back({i, "cancelled"});
      continue;
    }
    out.push_back({i, "pending"});
    out.push_back({i, i % 6 == 1 ? "cancelled" : "delivered"});
  }
  return out;
}

// The record after the first n steps, as mark and requireGap make it.
delivery After(delivery d, const std::vector<step>& steps, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const step& s = steps[k];
    if (s.state.empty()) {
      d.RequireGap = true;
    } else if (s.state == "cancelled") {
      d.Items[s.index].stop();
    } else {
      d.Items[s.index].State = s.state;
    }
  }
  return d;
}

bool SameStored(const delivery& a, const delivery& b) {
  if (a.RequireGap != b.RequireGap || a.Items.size() != b.Items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Items.size(); ++i) {
    if (a.Items[i].State != b.Items[i].State ||
        a.Items[i].AllowPartial != b.Items[i].AllowPartial) {
      return false;
    }
  }
  return true;
}

class BatchJournalCrashTest : public RecordsTest {
 protected:
  void TearDown() override {
    setJournalBoundForTesting(0);
    RecordsTest::TearDown();
  }
  fs::path Dir() { return app_ / "lan-outbox"; }
  // How many steps the record on disk holds; -1 when it matches none.
  int StepsOnDisk(const std::vector<delivery>& states) {
    auto d = openDeliveryShelf(Dir(), nullptr, Paired(), *sealer_)->get(id_);
    if (!d) {
      return -1;
    }
    for (size_t n = 0; n < states.size(); ++n) {
      if (SameStored(*d, states[n])) {
        return static_cast<int>(n);
      }
    }
    return -1;
  }
  // In a child killed at its write step killAt: opens the shelf, finds how
  // far the record is, makes the remaining steps and acknowledges each on
  // ack; exits 0 when all are made and the claim is released.
  pid_t Child(int ack, int killAt, const std::vector<step>& steps,
              const std::vector<delivery>& states) {
    pid_t pid = ::fork();
    if (pid != 0) {
      return pid;
    }
    int seen = 0;
    setRecordStepHookForTesting([&](std::string_view) {
      if (seen++ == killAt) {
        ::kill(::getpid(), SIGKILL);
      }
    });
    auto shelf = openDeliveryShelf(Dir(), nullptr, Paired(), *sealer_);
    auto d = shelf->get(id_);
    int from = -1;
    for (size_t n = 0; d && n < states.size(); ++n) {
      if (SameStored(*d, states[n])) {
        from = static_cast<int>(n);
      }
    }
    if (from < 0 || !shelf->claim(id_)) {
      ::_exit(2);
    }
    for (size_t k = static_cast<size_t>(from); k < steps.size(); ++k) {
      const step& s = steps[k];
      Status st = s.state.empty() ? shelf->requireGap(id_)
                  : Held(s)       ? shelf->markDeliveredWithNext(id_, s.index)
                                  : shelf->mark(id_, s.index, s.state);
      const int done = static_cast<int>(k + 1);
      if (!st || ::write(ack, &done, sizeof done) != sizeof done) {
        ::_exit(3);
      }
    }
    shelf->release(id_);
    ::_exit(0);
  }
  // Whether step s is a confirmation kept back for the record's next write.
  [[nodiscard]] bool Held(const step& s) const { return holdDelivered_ && s.state == "delivered"; }

  // Runs children killed at random write steps until one finishes the
  // batch. Acknowledged changes written at once are never lost; a kept back
  // confirmation may be, until the next written change carries it.
  void RunUntilFinished() {
    constexpr size_t kItems = 36;
    const std::vector<step> steps = Steps(kItems);
    std::vector<testing::itemSpec> items;
    for (size_t i = 0; i < kItems; ++i) {
      items.push_back({"/data/f" + std::to_string(i), "unsent"});
    }
    const delivery first = RecordOf(id_, items);
    std::vector<delivery> states;
    for (size_t n = 0; n <= steps.size(); ++n) {
      states.push_back(After(first, steps, n));
    }
    {
      auto shelf = openDeliveryShelf(Dir(), nullptr, Paired(), *sealer_);
      auto lock = shelf->lock();
      ASSERT_TRUE(shelf->write(first, lock));  // also makes the sealing key
    }
    // A bound of a few changes, so that the record is rewritten often.
    setJournalBoundForTesting(600);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int acknowledged = 0;
    int durable = 0;  // the last acknowledged change that was written at once
    bool finished = false;
    for (int round = 0; round < 400 && !finished; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + " from step " + std::to_string(acknowledged));
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const int killAt = std::uniform_int_distribution<int>(0, 20)(random);
      pid_t pid = Child(fds[1], killAt, steps, states);
      ::close(fds[1]);
      ASSERT_GT(pid, 0);
      int done = 0;
      while (::read(fds[0], &done, sizeof done) == sizeof done) {
        EXPECT_EQ(done, acknowledged + 1);
        acknowledged = done;
        if (!Held(steps[static_cast<size_t>(done - 1)])) {
          durable = done;
        }
      }
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
          << "the child failed with " << status;

      const int onDisk = StepsOnDisk(states);
      ASSERT_GE(onDisk, 0) << "a state no step makes";
      if (finished) {
        EXPECT_EQ(onDisk, static_cast<int>(steps.size()));
      } else if (holdDelivered_) {
        EXPECT_TRUE(onDisk >= durable && onDisk <= acknowledged + 1)
            << onDisk << " steps on disk, " << acknowledged << " acknowledged, " << durable
            << " of them written at once";
      } else {
        EXPECT_TRUE(onDisk == acknowledged || onDisk == acknowledged + 1)
            << onDisk << " steps on disk, " << acknowledged << " acknowledged";
      }
      acknowledged = onDisk;
      durable = onDisk;
    }
    ASSERT_TRUE(finished) << "the batch never finished";
    EXPECT_FALSE(fs::exists(Dir() / (id_ + ".journal"))) << "folded at the claim's end";
  }

  const std::string id_ = RecordID('c');
  bool holdDelivered_ = false;
};

TEST_F(BatchJournalCrashTest, KilledWhileAppendingOrFoldingKeepsTheLastAcknowledgedState) {
  RunUntilFinished();
}

// The tracked send's way: each confirmation is kept back and written in one
// flush with the next item's start (or at the claim's end).
TEST_F(BatchJournalCrashTest, KilledWithConfirmationsKeptBackLosesOnlyThoseNotYetWritten) {
  holdDelivered_ = true;
  RunUntilFinished();
}

}  // namespace
}  // namespace murvane::app
