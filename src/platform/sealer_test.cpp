/*
 * Exercises sealing with a key kept in a file, against real files in a temporary folder made for
 * each test. Opening a blob with a second sealer built on the same folder shows that the key comes
 * from disk and not from the first object's memory. Other tests damage blobs, put unusable things
 * where the key belongs, make the folder flush fail, or race two child processes. The fixture
 * names the data folder without creating it, so a first seal there has to make both folder and
 * key.
 */
#include "platform/sealer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"

namespace murvane::platform {
namespace {

namespace fs = std::filesystem;

class SealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // string; afterwards tmpl holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "murvane-sealer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "Murvane";
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static mode_t Mode(const fs::path& p) {
    // lstat looks at the entry itself, so a link would not pass with its target's mode. The mask
    // below drops the file type bits.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(SealerTest, SealsUnderANewKeyFileAndOpensAgain) {
  KeyFileSealer sealer(dir_);
  auto blob = sealer.draftCrypt(AsBytes("secret text"), true);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "MVS1");
  // 4 bytes of magic, 12 of nonce, 11 of ciphertext and 16 of tag make 43; GCM ciphertext is as
  // long as its plaintext.
  EXPECT_EQ(blob->size(), 4 + 12 + 11 + 16u);
  EXPECT_EQ(Text(*blob).find("secret"), std::string::npos);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / "seal.key"), 32u);
  // Only the key is left in the folder: the temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A second sealer (another start) reads the same key.
  KeyFileSealer again(dir_);
  auto back = again.draftCrypt(*blob, false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Text(*back), "secret text");
  // Two seals of the same bytes differ (fresh nonce).
  EXPECT_NE(*sealer.draftCrypt(AsBytes("secret text"), true), *blob);
}

// The key is published by its link: a folder flush that fails afterwards,
// or that the file system does not offer, still leaves a usable key.
TEST_F(SealerTest, AFolderFlushFailingAfterTheLinkStillGivesAKey) {
  for (int err : {EINVAL, EIO}) {
    SCOPED_TRACE(err);
    // Each error has to meet a first seal, so the key of the previous round must go.
    fs::remove_all(dir_);
    SetFolderSyncFaultForTesting([err](const fs::path&) { return err; });
    KeyFileSealer sealer(dir_);
    auto blob = sealer.draftCrypt(AsBytes("first seal"), true);
    // Cleared before the first ASSERT, which returns from the test on failure and would leave the
    // fault set for later tests.
    SetFolderSyncFaultForTesting({});
    ASSERT_TRUE(blob) << blob.error().message();
    auto back = KeyFileSealer(dir_).draftCrypt(*blob, false);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Text(*back), "first seal");
  }
}

TEST_F(SealerTest, RefusesForeignDamagedEmptyAndKeylessInput) {
  KeyFileSealer sealer(dir_);
  auto blob = sealer.draftCrypt(AsBytes("payload"), true);
  ASSERT_TRUE(blob);

  KeyFileSealer other(root_ / "Other");
  ASSERT_TRUE(other.draftCrypt(AsBytes("x"), true));  // other folder, own key
  EXPECT_FALSE(other.draftCrypt(*blob, false));

  // One flipped bit in each of the 4 + 12 + 7 + 16 = 39 bytes covers magic, nonce, ciphertext and
  // tag.
  for (size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(sealer.draftCrypt(bad, false)) << "byte " << i;
  }
  EXPECT_FALSE(sealer.draftCrypt({}, true));
  EXPECT_FALSE(sealer.draftCrypt({}, false));
  // 20 bytes are fewer than the 32 that magic, nonce and tag take even without ciphertext.
  EXPECT_FALSE(sealer.draftCrypt(Bytes(blob->begin(), blob->begin() + 20), false));

  // An unseal never creates a key: without one it fails like a wrong key.
  KeyFileSealer fresh(root_ / "Fresh");
  EXPECT_FALSE(fresh.draftCrypt(*blob, false));
  EXPECT_FALSE(fs::exists(root_ / "Fresh"));
}

TEST_F(SealerTest, AnUnusableKeyIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"31 bytes", [](const fs::path& key) { std::ofstream(key) << std::string(31, 'k'); }},
      {"33 bytes", [](const fs::path& key) { std::ofstream(key) << std::string(33, 'k'); }},
      {"symlink",
       [](const fs::path& key) {
         // The target has the right length of 32, so only the link itself can make this key
         // unusable.
         std::ofstream(key.parent_path() / "target") << std::string(32, 'k');
         fs::create_symlink(key.parent_path() / "target", key);
       }},
      {"folder", [](const fs::path& key) { fs::create_directory(key); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::path key = dir_ / "seal.key";
    c.make(key);
    // symlink_status does not follow links, so the link case is recorded as a link and not as the
    // regular file behind it.
    auto before = fs::symlink_status(key).type();
    std::string content;
    if (before == fs::file_type::regular) {
      content = *ReadFile(key);
    }
    KeyFileSealer sealer(dir_);
    EXPECT_FALSE(sealer.draftCrypt(AsBytes("data"), true));
    // The second seal runs on an object whose first load failed; it must not fall through to
    // creating a key either.
    EXPECT_FALSE(sealer.draftCrypt(AsBytes("data"), true));
    EXPECT_EQ(fs::symlink_status(key).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(*ReadFile(key), content);
    }
    if (before == fs::file_type::symlink) {
      EXPECT_EQ(*ReadFile(dir_ / "target"), std::string(32, 'k'));
    }
  }
}

// Two processes that seal for the first time at once end with one key, so
// each one's blob opens with the other's key.
TEST_F(SealerTest, TwoProcessesSealingFirstShareOneKey) {
  // The pipe is a starting gate: nobody writes to it, and a read returns only when every write end
  // is closed. Each child therefore closes its own copy first, or it would wait for itself
  // forever.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    kids[i] = ::fork();
    ASSERT_GE(kids[i], 0);
    if (kids[i] == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // released together
      KeyFileSealer sealer(dir_);
      std::string text = "from child " + std::to_string(i);
      auto blob = sealer.draftCrypt(AsBytes(text), true);
      // Children leave through _exit, so they never reach TearDown, which would delete the folder
      // under the parent. Code 2 means the seal failed, 3 that the blob could not be written.
      if (!blob) {
        ::_exit(2);
      }
      auto st = WriteFileAtomic(root_ / ("blob" + std::to_string(i)),
                                std::string(blob->begin(), blob->end()), 0600);
      ::_exit(st ? 0 : 3);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF wakes both children at once
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A single reader holds one key, so opening both blobs proves that both children sealed with it.
  KeyFileSealer reader(dir_);
  for (int i = 0; i < 2; ++i) {
    auto blob = ReadFile(root_ / ("blob" + std::to_string(i)));
    ASSERT_TRUE(blob);
    auto back = reader.draftCrypt(AsBytes(*blob), false);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(Text(*back), "from child " + std::to_string(i));
  }
}

}  // namespace
}  // namespace murvane::platform
