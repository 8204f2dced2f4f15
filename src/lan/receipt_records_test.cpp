/*
 * Checks record names against key texts spelled out by hand, then the record files against a real
 * temporary folder. The identity tests share one config and one item and vary a field at a time.
 * The file tests look at content, mode, inode and leftover dot names, since a record may be right
 * while a temporary file remains. The last test kills a writing child process and inspects what it
 * left on disk.
 */
#include "lan/receipt_records.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "config/routes.h"
#include "core/files.h"
#include "lan/test_util.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::TempDir;

// These values reappear as literals in the expected texts, 3 as the epoch and 7 as the generation,
// so changing one here means changing the texts too.
config::Config groupConfig() {
  config::Config cfg;
  cfg.Token = "tok";
  cfg.DeviceID = "win-1";
  cfg.ReceiptEpoch = 3;
  cfg.GroupGeneration = 7;
  return cfg;
}

protocol::TransferMeta itemMeta() {
  protocol::TransferMeta m;
  m.batch_id = "b_0123456789abcdef0123456789abcdef";
  m.batch_index = 1;
  m.batch_total = 3;
  // A quote, a line end and non-ASCII bytes in one id show what Quote does: the first two are
  // escaped and the last are kept as they are.
  m.from_device_id = "and\"roid\n\xe4\xb8\xad";
  m.to_device_id = "win-1";
  m.size = 10;
  return m;
}

std::string readText(const fs::path& p) {
  auto d = ReadFile(p);
  // The marker lets a comparison fail with a readable message when the file cannot be read.
  return d ? *d : std::string("<unreadable>");
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file type, so the result compares directly with 0600.
  return st.st_mode & 07777;
}

// Names left in dir that start with a dot (temporary files).
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind('.', 0) == 0) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

TEST(ReceiptIdentity, KeyTextsQuoteTheirPartsExactly) {
  auto cfg = groupConfig();
  auto meta = itemMeta();
  const std::string group = Sha256Hex("tok");
  // The text is written out rather than built with Quote, so a change in the quoting would show up
  // here as well.
  EXPECT_EQ(ReceiptKeyText(cfg, meta), "lan1:" + group +
                                           ":3:\"and\\\"roid\\n\xe4\xb8\xad\":\"win-1\":"
                                           "\"b_0123456789abcdef0123456789abcdef\":1");
  EXPECT_EQ(ReceiptName(cfg, meta), Sha256Hex(ReceiptKeyText(cfg, meta)));
  EXPECT_EQ(CancelName(cfg, meta),
            "cancel-" + Sha256Hex("lan-cancel1:" + group +
                                  ":3:\"and\\\"roid\\n\xe4\xb8\xad\":\"win-1\":"
                                  "\"b_0123456789abcdef0123456789abcdef\""));
  const std::string name = ReceiptName(cfg, meta);
  // The name enters as its hex digits, followed by total 3, size 10 and the digest.
  EXPECT_EQ(ReceiptFingerprint(name, 3, 10, "ab"), Sha256Hex(name + ":3:10:ab"));
}

TEST(ReceiptIdentity, NameIgnoresSizeTotalAndDigestButFingerprintDoesNot) {
  auto cfg = groupConfig();
  auto a = itemMeta();
  auto b = a;
  b.size = 11;
  b.batch_total = 4;
  // Both items must meet in one receipt file, or a repeat with another size would pass as a new
  // item.
  EXPECT_EQ(ReceiptName(cfg, a), ReceiptName(cfg, b));
  const std::string name = ReceiptName(cfg, a);
  EXPECT_NE(ReceiptFingerprint(name, 3, 10, ""), ReceiptFingerprint(name, 3, 11, ""));
  EXPECT_NE(ReceiptFingerprint(name, 3, 10, ""), ReceiptFingerprint(name, 4, 10, ""));
  EXPECT_NE(ReceiptFingerprint(name, 3, 10, "00"), ReceiptFingerprint(name, 3, 10, "01"));
  // Another epoch, token or device id finds no older record.
  for (auto change : {+[](config::Config& c) { c.ReceiptEpoch++; },
                      +[](config::Config& c) { c.Token = "other"; }}) {
    // Each change starts from a fresh copy. The plus signs turn the lambdas into plain function
    // pointers, which gives the list a single type.
    auto other = cfg;
    change(other);
    EXPECT_NE(ReceiptName(other, a), name);
    EXPECT_NE(CancelName(other, a), CancelName(cfg, a));
  }
}

// The rows break one condition each: an empty sender, capital digits, 31 digits instead of 32,
// another first letter, and an id of a different form.
TEST(ReceiptIdentity, CancelPathOnlyForReceiptBatchesWithASender) {
  auto cfg = groupConfig();
  struct Case {
    std::string batch;
    std::string from;
    bool hasPath;
  } cases[] = {
      {"b_0123456789abcdef0123456789abcdef", "a", true},
      {"b_0123456789abcdef0123456789abcdef", "", false},
      {"b_0123456789ABCDEF0123456789abcdef", "a", false},
      {"b_0123456789abcdef0123456789abcde", "a", false},
      {"x_0123456789abcdef0123456789abcdef", "a", false},
      {"plain-batch", "a", false},
  };
  for (const auto& c : cases) {
    auto meta = itemMeta();
    meta.batch_id = c.batch;
    meta.from_device_id = c.from;
    EXPECT_EQ(!CancelName(cfg, meta).empty(), c.hasPath) << c.batch << " / " << c.from;
  }
  // These helpers work on the path text alone, so nothing has to exist under /r.
  EXPECT_EQ(batchRecord("/r/cancel-abc"), "/r/negotiated-abc");
  EXPECT_EQ(batchRecord(""), "");
  EXPECT_EQ(receiveBatchID("/r/cancel-abc"), "abc");
}

TEST(ReceiptIdentity, RestartIdBindsGroupPeerAndRoute) {
  auto cfg = groupConfig();
  auto meta = itemMeta();
  meta.from_device_id = "android-1";
  // One nonzero byte is enough here; the key row of the table below changes a different byte.
  Sha256Digest key{};
  key[0] = 1;
  const std::string fp(64, 'a');
  // After the fingerprint come batch total 3 and generation 7, then the peer version and the three
  // route numbers, which are 0 because the config has no entry for this peer.
  EXPECT_EQ(RestartText(fp, cfg, meta), "restart1:" + fp + ":3:7:0:0:0:0");
  const std::string id = restartID(key, fp, cfg, meta);
  EXPECT_TRUE(IsLowerHex(id, 32));

  // Each row alters one input of the id, and the name tells which one failed to matter.
  struct Change {
    const char* what;
    void (*apply)(config::Config&, Sha256Digest&);
  } changes[] = {
      {"generation", [](config::Config& c, Sha256Digest&) { c.GroupGeneration++; }},
      {"peer version",
       [](config::Config& c, Sha256Digest&) { c.WindowsPeers["android-1"].Version = 2; }},
      {"route A", [](config::Config& c, Sha256Digest&) { c.Routes["android-1"].A = 1; }},
      {"route B", [](config::Config& c, Sha256Digest&) { c.Routes["android-1"].B = 1; }},
      {"route revision",
       [](config::Config& c, Sha256Digest&) { c.Routes["android-1"].Revision = 9; }},
      {"key", [](config::Config&, Sha256Digest& k) { k[1] = 2; }},
  };
  for (const auto& ch : changes) {
    // Config and key are copied for each row, so changes do not add up and hide one that has no
    // effect.
    auto c2 = cfg;
    auto k2 = key;
    ch.apply(c2, k2);
    EXPECT_NE(restartID(k2, fp, c2, meta), id) << ch.what;
  }
  // The index of item k does not enter the id.
  auto next = meta;
  next.batch_index++;
  EXPECT_EQ(restartID(key, fp, cfg, next), id);
}

TEST(ReceiptIdentity, ViewKeysAndRevisions) {
  auto cfg = groupConfig();
  // The closing 0 is the version reported for a sender that has no peer entry.
  EXPECT_EQ(receivePeer("android-1", cfg),
            Sha256Hex("receive-view1:" + Sha256Hex("tok") + ":3:\"win-1\":\"android-1\":0"));
  const std::string batch(64, 'c');
  // Six bytes of the digest are twelve hex digits, so the key equals the start of the full hash.
  EXPECT_EQ(CardKey(batch), Sha256Hex("view1:" + batch).substr(0, 12));
  const std::string rev = CardRevision(batch, "p", 1, 2, 3, 2, 1, 0);
  EXPECT_EQ(rev, Sha256Hex("card1:" + batch + ":p:1:2:3:2:1:0").substr(0, 32));
  // Only stop differs, 0 against -1, which shows that the last field and its sign reach the hash.
  EXPECT_NE(CardRevision(batch, "p", 1, 2, 3, 2, 1, -1), rev);
}

// The row with 18446744073709551615 would fit in 64 bits but has twenty digits, so it is refused
// by length. Nineteen nines is the largest number accepted.
TEST(BatchRecord, ReaderAcceptsOnlyCanonicalRecords) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::optional<uint64_t> want;  // nullopt: unconfirmed
  } cases[] = {
      {"five", "cancelled:v1:5", 5},
      {"nineteen digits", "cancelled:v1:9999999999999999999", 9999999999999999999ull},
      {"twenty digits", "cancelled:v1:18446744073709551615", std::nullopt},
      {"leading zero", "cancelled:v1:05", std::nullopt},
      {"one", "cancelled:v1:1", std::nullopt},
      {"zero", "cancelled:v1:0", std::nullopt},
      {"line end", "cancelled:v1:5\n", std::nullopt},
      {"sign", "cancelled:v1:+5", std::nullopt},
      {"prefix only", "cancelled:v1:", std::nullopt},
      {"other prefix", "negotiated:v1:5", std::nullopt},
      {"overflow", "cancelled:v1:18446744073709551616", std::nullopt},
      {"forty bytes", std::string("cancelled:v1:") + std::string(27, '7'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / (std::string("cancel-") + c.name);
    // The files are written directly because writeBatchRecord cannot produce forms such as a
    // leading zero or a line end.
    ASSERT_TRUE(WriteFileAtomic(p, c.content, 0600));
    auto got = readBatchRecord(p, kCancelPrefix);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The error must be the sentinel itself, so that callers can recognise it with Is.
      EXPECT_TRUE(got.error().Is(errCancelUnconfirmed)) << c.name;
      EXPECT_EQ(got.error().message(), "无法确认 LAN 批次取消已保存，请检查本地存储后重试");
    }
  }
}

TEST(BatchRecord, MissingFilesFoldersAndOddTypes) {
  TempDir dir;
  auto none = readBatchRecord(dir.path() / "cancel-x", kCancelPrefix);
  ASSERT_TRUE(none);
  // An absent file in an existing folder is a plain 0, while the absent folder in the next check
  // is an error.
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(readBatchRecord(dir.path() / "gone" / "cancel-x", kCancelPrefix));

  fs::create_directory(dir.path() / "cancel-dir");
  EXPECT_FALSE(readBatchRecord(dir.path() / "cancel-dir", kCancelPrefix));
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "target", "cancelled:v1:5", 0600));
  fs::create_symlink(dir.path() / "target", dir.path() / "cancel-link");
  // The link leads to a valid record, so the refusal comes from the link itself and not from the
  // content.
  EXPECT_FALSE(readBatchRecord(dir.path() / "cancel-link", kCancelPrefix));
}

TEST(BatchRecord, WriterIsDurableAndNeverOverwrites) {
  TempDir dir;
  fs::path p = dir.path() / "cancel-a";
  ASSERT_TRUE(writeBatchRecord(p, kCancelPrefix, 5));
  EXPECT_EQ(readText(p), "cancelled:v1:5");
  EXPECT_EQ(modeOf(p), 0600u);
  // A different number is used the second time, so an overwrite would be visible in the content.
  auto again = writeBatchRecord(p, kCancelPrefix, 6);
  EXPECT_FALSE(again);
  EXPECT_EQ(readText(p), "cancelled:v1:5");
  EXPECT_TRUE(temporaries(dir.path()).empty());
  // Without the folder, the temporary file cannot be created and the write fails before any
  // rename.
  EXPECT_FALSE(writeBatchRecord(dir.path() / "gone" / "cancel-a", kCancelPrefix, 5));
}

// Follows one receipt from pending to delivered. A further admission is refused in both states,
// and no step may leave a dot file behind.
TEST(ReceiptFile, PendingIsExclusiveAndWholeAndConfirmReplaces) {
  TempDir dir;
  fs::path p = dir.path() / std::string(64, 'a');
  const std::string fp(64, 'f');
  auto made = CreatePendingReceipt(p, "pending:" + fp);
  ASSERT_EQ(made.result, PendingResult::kCreated) << (made.error ? made.error->message() : "");
  EXPECT_EQ(readText(p), "pending:" + fp);
  EXPECT_EQ(modeOf(p), 0600u);

  EXPECT_EQ(CreatePendingReceipt(p, "pending:" + fp).result, PendingResult::kExists);
  EXPECT_EQ(readText(p), "pending:" + fp);

  ASSERT_TRUE(ReplaceReceipt(p, "delivered:" + fp));
  EXPECT_EQ(readText(p), "delivered:" + fp);
  EXPECT_EQ(modeOf(p), 0600u);
  // The delivered text differs from the pending one, so the refusal depends on the file being
  // there and not on what it says.
  EXPECT_EQ(CreatePendingReceipt(p, "pending:" + fp).result, PendingResult::kExists);
  EXPECT_TRUE(temporaries(dir.path()).empty());

  auto failed = CreatePendingReceipt(dir.path() / "gone" / "x", "pending:" + fp);
  EXPECT_EQ(failed.result, PendingResult::kFailed);
  EXPECT_TRUE(failed.error.has_value());

  auto read = ReadReceipt(dir.path() / "missing");
  // Success with an empty text is how ReadReceipt reports a receipt that does not exist.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");
}

TEST(ReceiptFile, ViewReadsAndClaims) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "f", std::string(128, 'x'), 0600));
  EXPECT_EQ(readViewFile(dir.path() / "f", 128), std::string(128, 'x'));
  // The limit is inclusive: 128 bytes pass at 128 and are refused at 127.
  EXPECT_EQ(readViewFile(dir.path() / "f", 127), std::nullopt);
  fs::create_symlink(dir.path() / "f", dir.path() / "l");
  EXPECT_EQ(readViewFile(dir.path() / "l", 128), std::nullopt);
  EXPECT_EQ(readViewFile(dir.path(), 128), std::nullopt);
  EXPECT_FALSE(noClaim(dir.path() / "f"));
  // The link itself occupies the name, whatever it points to.
  EXPECT_FALSE(noClaim(dir.path() / "l"));
  EXPECT_TRUE(noClaim(dir.path() / "none"));
}

// The inode number identifies a file apart from its name, which is how the test below tells a
// reused file from a new one.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Stages text and moves it onto target (replacing it unless noReplace).
Status placeStaged(RecordSpares& spares, const fs::path& target, std::string_view text,
                   bool noReplace = false) {
  // On an early return the staged record goes out of scope and removes its own temporary file, so
  // callers can expect no dot name after a failure.
  auto staged = StagedRecord::Write(target.parent_path(), ".confirm-", text, &spares);
  if (!staged) {
    return Fail(staged.error());
  }
  if (auto st = staged->Flush(); !st) {
    return st;
  }
  // The folder is not synced here. That is enough for these tests, which stop a process but not
  // the machine.
  return staged->MoveTo(target, noReplace ? RENAME_NOREPLACE : 0, nullptr, &spares);
}

TEST(RecordSpares, AReplacedFileIsWrittenAgainOnlyOnceNoNameRefersToIt) {
  // Declared before the pool so that the folder outlives it, since the pool's destructor removes
  // files in it.
  TempDir dir;
  RecordSpares spares(dir.path(), 2);
  const fs::path a = dir.path() / "a";
  ASSERT_TRUE(placeStaged(spares, a, "first record, the longest of them"));
  const ino_t first = inodeOf(a);
  // Hold found no file to link on the first placement, so its reserved slot was given back.
  EXPECT_EQ(spares.sizeForTesting(), 0u);  // nothing was replaced

  ASSERT_TRUE(placeStaged(spares, a, "second"));
  EXPECT_EQ(readText(a), "second");
  // The second record was written into a new file while the first one's file was still in place;
  // that file became a spare only through the replacement.
  EXPECT_NE(inodeOf(a), first);
  EXPECT_EQ(spares.sizeForTesting(), 1u);

  // The next record goes into the first one's file, cut to its own length,
  // and the record in place is untouched by it.
  const fs::path b = dir.path() / "b";
  ASSERT_TRUE(placeStaged(spares, b, "third", true));
  // Equal inodes prove the reuse. The spare held 33 bytes, so reading back exactly five also
  // proves that the old tail was cut off.
  EXPECT_EQ(inodeOf(b), first);
  EXPECT_EQ(readText(b), "third");
  EXPECT_EQ(readText(a), "second");
  EXPECT_EQ(modeOf(b), 0600u);

  // A spare that gained another name is forgotten, never written.
  ASSERT_TRUE(placeStaged(spares, a, "fourth"));
  // Replacing the second record made its file the single spare, so the one dot name in the folder
  // must be that file.
  ASSERT_EQ(temporaries(dir.path()).size(), 1u);
  const fs::path spare = dir.path() / temporaries(dir.path())[0];
  ASSERT_EQ(::link(spare.c_str(), (dir.path() / "other").c_str()), 0);
  // The extra link raises the count to 2, so Take drops the spare name and, with the pool now
  // empty, returns nothing. The bytes under the other name stay as they were.
  EXPECT_EQ(spares.Take(10), std::nullopt);
  EXPECT_EQ(readText(dir.path() / "other"), "second");
  EXPECT_TRUE(temporaries(dir.path()).empty());

  // A replacement that fails keeps the record's file and leaves no spare
  // name behind.
  fs::create_directories(dir.path() / "full" / "x");
  EXPECT_FALSE(placeStaged(spares, dir.path() / "full", "fifth"));
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_EQ(spares.sizeForTesting(), 0u);

  // The pool keeps at most its capacity (records written into new files
  // here, so that every replacement adds one); start-up sweeps what is left.
  for (int i = 0; i < 5; i++) {
    // No pool is passed to Write, because otherwise each round would take back the spare that the
    // round before had added and the pool would not fill up.
    auto staged = StagedRecord::Write(dir.path(), ".confirm-", "round " + std::to_string(i));
    ASSERT_TRUE(staged && staged->Flush());
    ASSERT_TRUE(staged->MoveTo(a, 0, nullptr, &spares));
  }
  EXPECT_EQ(readText(a), "round 4");
  // Five replacements meet a capacity of 2. Once it is full, Hold gives out no name and the
  // replaced file disappears with the rename.
  EXPECT_EQ(spares.sizeForTesting(), 2u);
  EXPECT_EQ(temporaries(dir.path()).size(), 2u);
  SweepRecordTemporaries(dir.path());
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A child process creates and confirms receipts as fast as it can and is
// killed with SIGKILL at a random moment; whatever it was doing, every
// receipt on disk must hold one whole record. With spares the receipts and
// a growing and shrinking view file are written into the files of replaced
// records.
TEST(ReceiptFile, KillAtRandomPointsLeavesOnlyWholeRecords) {
  // The fixed seed repeats the same waits in each run, though the exact point where the child is
  // stopped still depends on the machine.
  std::mt19937 rng(12345);
  for (int round = 0; round < 8; round++) {
    // Odd rounds use spares, so the eight rounds test each way of writing four times.
    const bool withSpares = round % 2 == 1;
    SCOPED_TRACE(withSpares ? "into spare files" : "into new files");
    TempDir dir;
    const std::string fp(64, 'e');
    auto viewText = [](int i) {
      // Lengths run from 5 to 1805 bytes and start over after seven steps. Going back to the short
      // text checks that a reused file does not keep an old tail.
      return "view:" + std::string(static_cast<size_t>(i % 7) * 300, 'v');
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RecordSpares spares(dir.path());
      // The loop has no end of its own: the child leaves by the signal or by _exit, which skips
      // the exit handlers inherited from the parent.
      for (int i = 0;; i++) {
        fs::path p = dir.path() / std::to_string(i);
        // Both delivered forms appear on disk, even numbers giving the longer prefix.
        const std::string delivered = (i % 2 ? "delivered:" : "delivered-gap:") + fp;
        if (withSpares) {
          if (!placeStaged(spares, p, "pending:" + fp, true) ||
              !placeStaged(spares, p, delivered) ||
              !placeStaged(spares, dir.path() / "view", viewText(i))) {
            ::_exit(4);
          }
          continue;
        }
        if (CreatePendingReceipt(p, "pending:" + fp).result != PendingResult::kCreated) {
          ::_exit(2);
        }
        if (!ReplaceReceipt(p, delivered)) {
          ::_exit(3);
        }
      }
    }
    // The kill comes at a random point after the first receipt is on disk:
    // on a busy machine the child may need longer than the random wait to
    // start writing at all.
    EXPECT_TRUE(Eventually([&] {
      std::error_code ec;
      return fs::exists(dir.path() / "0", ec);
    }));
    // Gives a wait of 20 to 99 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by itself hit a failed write, and its exit code tells which: 2 for
    // creating, 3 for confirming, 4 for the staged route.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped early: " << WEXITSTATUS(status);
    int receipts = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind('.', 0) == 0) {
        continue;  // an unfinished temporary file is never a receipt
      }
      std::string content = readText(e.path());
      if (name == "view") {
        bool whole = false;
        for (int i = 0; i < 7; i++) {
          // Seven candidates cover the texts the child can write. A mixture of two lengths matches
          // none of them.
          whole = whole || content == viewText(i);
        }
        EXPECT_TRUE(whole) << content.size() << " bytes: " << content.substr(0, 40);
        continue;
      }
      // Pending is a valid find too, as the child may have been stopped between creating a receipt
      // and confirming it.
      EXPECT_TRUE(content == "pending:" + fp || content == "delivered:" + fp ||
                  content == "delivered-gap:" + fp)
          << e.path() << ": " << content;
      receipts++;
    }
    // Without this the round would also pass on a folder that holds no receipt at all.
    EXPECT_GT(receipts, 0);
  }
}

}  // namespace
}  // namespace murvane::lan
