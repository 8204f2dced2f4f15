#include "platform/sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"

namespace murvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = kAesGcmKeySize;

// Absent: the key file does not exist. Anything else that keeps it from
// being used is an error: the file is never replaced in that case, since it
// may still be the key that opens the records on disk.
struct KeyRead {
  bool absent = false;
};

Result<KeyRead> ReadKeyFile(const fs::path& path, uint8_t (&out)[kKeySize]) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      return KeyRead{true};
    }
    return Fail(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize) ||
      st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail("key " + path.string() + " is not a 32-byte file of this user");
  }
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, out + got, kKeySize - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      SecureZero(out);
      return Fail(PathError("read", path, err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return KeyRead{false};
}

}  // namespace

KeyFileSealer::KeyFileSealer(fs::path dir)
    : dir_(std::move(dir)), key_path_(dir_ / kSealKeyFileName) {}

KeyFileSealer::~KeyFileSealer() { SecureZero(key_); }

Result<bool> KeyFileSealer::loadLocked() {
  auto read = ReadKeyFile(key_path_, key_);
  if (!read) {
    return Fail(read.error());
  }
  if (read->absent) {
    return false;
  }
  loaded_ = true;
  return true;
}

// Publishes a new key with link(): a second process that creates its own key
// at the same moment loses the link and takes the winner's, so every process
// seals under one key.
Status KeyFileSealer::createLocked() {
  if (auto st = MkdirAll(dir_, 0700); !st) {
    return st;
  }
  uint8_t fresh[kKeySize];
  if (auto st = SecureRandom(fresh); !st) {
    return st;
  }
  auto tmp_name = RandomHex(8);
  if (!tmp_name) {
    SecureZero(fresh);
    return Fail(tmp_name.error());
  }
  fs::path tmp = dir_ / (".seal.key-" + *tmp_name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SecureZero(fresh);
    return Fail(PathError("create", tmp, errno));
  }
  auto write = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(fresh), kKeySize));
  SecureZero(fresh);
  bool synced = write && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && synced) {
    synced = false;
    err = errno;
  }
  if (!synced) {
    ::unlink(tmp.c_str());
    return write ? Fail(PathError("sync", tmp, err)) : Fail(write.error());
  }
  int linked = ::link(tmp.c_str(), key_path_.c_str());
  int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_err != EEXIST) {
    return Fail(PathError("link", key_path_, link_err));
  }
  // The key has its name now: a folder flush failing after the link (or one
  // the file system does not offer) is only logged.
  (void)FlushFolderAfterRename(dir_);
  auto loaded = loadLocked();
  if (!loaded) {
    return Fail(loaded.error());
  }
  if (!*loaded) {
    return Fail("key " + key_path_.string() + " vanished after creation");
  }
  return Ok();
}

Result<std::span<const uint8_t>> KeyFileSealer::key(bool create) {
  std::lock_guard lock(mu_);
  if (loaded_) {
    return std::span<const uint8_t>(key_, kKeySize);
  }
  auto loaded = loadLocked();
  if (!loaded) {
    if (!unusable_logged_) {
      unusable_logged_ = true;
      Logf("seal key unusable: {}", loaded.error().message());
    }
    return Fail(loaded.error());
  }
  if (!*loaded) {
    // Only a seal makes the key: an unseal without one fails like a wrong key.
    if (!create) {
      return Fail("no seal key");
    }
    if (auto st = createLocked(); !st) {
      return Fail(st.error());
    }
  }
  return std::span<const uint8_t>(key_, kKeySize);
}

Result<Bytes> KeyFileSealer::draftCrypt(std::span<const uint8_t> data, bool seal) {
  if (data.empty() || data.size() >= kSealMaxInput) {
    return Fail("seal: input empty or too large");
  }
  auto magic = AsBytes(kSealMagic);
  if (!seal) {
    if (data.size() < magic.size() + kAesGcmNonceSize + kAesGcmTagSize ||
        !std::equal(magic.begin(), magic.end(), data.begin())) {
      return Fail("unseal: not a sealed blob");
    }
  }
  auto k = key(seal);
  if (!k) {
    return Fail(k.error());
  }
  if (seal) {
    Bytes nonce(kAesGcmNonceSize);
    if (auto st = SecureRandom(nonce); !st) {
      return Fail(st.error());
    }
    auto body = AesGcmSeal(*k, nonce, magic, data);
    if (!body) {
      return Fail(body.error());
    }
    Bytes out;
    out.reserve(magic.size() + nonce.size() + body->size());
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), body->begin(), body->end());
    return out;
  }
  auto nonce = data.subspan(magic.size(), kAesGcmNonceSize);
  auto body = data.subspan(magic.size() + kAesGcmNonceSize);
  return AesGcmOpen(*k, nonce, magic, body);
}

}  // namespace murvane::platform
