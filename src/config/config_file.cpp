// Loading and saving config.json.
//
// A save writes "config.json.tmp" (0600), flushes it to disk, closes it,
// renames it over config.json and flushes the folder, so a crash at any point
// leaves either the old or the new file and never loses the pairing token.
// When the rename fails, the file is written in place instead, and the
// temporary file is kept until that write is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "config/config_file_internal.h"
#include "config/config_json.h"
#include "config/store.h"
#include "core/files.h"
#include "core/log.h"

namespace murvane::config {
namespace fs = std::filesystem;

namespace internal {
namespace {

using RenameFn = std::function<int(const fs::path&, const fs::path&)>;

std::mutex& RenameMutex() {
  static std::mutex mu;
  return mu;
}
RenameFn& RenameOverride() {
  static RenameFn fn;
  return fn;
}

}  // namespace

void SetRenameForTesting(RenameFn rename) {
  std::lock_guard lk(RenameMutex());
  RenameOverride() = std::move(rename);
}

// 0 or the errno of the failed rename.
int RenameFile(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard lk(RenameMutex());
    if (RenameOverride()) {
      return RenameOverride()(from, to);
    }
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace internal

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Takes group and other permissions away from an existing folder that an
// older version or the user left open; the token must not be readable by
// anyone else.
void TightenDirectory(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) {
    return;
  }
  if (::chmod(dir.c_str(), st.st_mode & kDirMode) != 0) {
    Logf("config: cannot restrict permissions of {}: {}", dir.string(), ErrnoText(errno));
  }
}

// Opens path for writing with mode 0600, also when it existed with a looser
// mode.
Result<int> OpenForWrite(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kFileMode);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  if (::fchmod(fd, kFileMode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("chmod", path, err));
  }
  return fd;
}

// Writes text at offset 0 of fd, cuts the file to its length and flushes it;
// closes fd in every case.
Status WriteWholeAndClose(int fd, const fs::path& path, std::string_view text) {
  auto fail = [&](Error e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return fail(PathError("seek", path, errno));
  }
  if (auto st = WriteAll(fd, text); !st) {
    return fail(Error::Wrap("write " + path.string(), st.error()));
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return fail(PathError("truncate", path, errno));
  }
  if (::fsync(fd) != 0) {
    return fail(PathError("sync", path, errno));
  }
  if (::close(fd) != 0) {
    return Fail(PathError("close", path, errno));
  }
  return Ok();
}

Status WriteTemp(const fs::path& tmp, std::string_view text) {
  auto fd = OpenForWrite(tmp, O_TRUNC);
  if (!fd) {
    return Fail(fd.error());
  }
  if (auto st = WriteWholeAndClose(*fd, tmp, text); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return Ok();
}

// The fallback when the rename fails: the file is overwritten from offset 0
// and only then cut to length, so that until the new text is complete the
// file is never shorter than before.
Status WriteInPlace(const fs::path& path, std::string_view text) {
  auto fd = OpenForWrite(path, 0);
  if (!fd) {
    return Fail(fd.error());
  }
  return WriteWholeAndClose(*fd, path, text);
}

Result<DecodedConfig> Decode(std::string_view text, std::string_view what, const fs::path& path) {
  auto decoded = unmarshalConfigWithDefaults(text);
  if (!decoded) {
    return Fail(Error::Wrap(std::string(what) + " " + path.string(), decoded.error()));
  }
  return decoded;
}

OpenedStore MakeOpened(const fs::path& path, Config cfg, bool created) {
  return OpenedStore{std::make_unique<Store>(path, std::move(cfg)), created};
}

}  // namespace

Status SaveToPath(const fs::path& path, const Config& cfg) {
  Config c = cfg.clone();
  if (auto st = c.Normalize(); !st) {
    return st;
  }
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir, kDirMode); !st) {
      return Fail(Error::Wrap("mkdir config dir", st.error()));
    }
    TightenDirectory(dir);
  }
  std::string text;
  try {
    text = EncodeConfig(c);
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("marshal config", Error(e.what())));
  }

  fs::path tmp = path;
  tmp += ".tmp";
  if (auto st = WriteTemp(tmp, text); !st) {
    return Fail(Error::Wrap("write temp config", st.error()));
  }
  int err = internal::RenameFile(tmp, path);
  if (err == 0) {
    // The new file is in place; a failed folder flush only weakens
    // durability, and the store must follow what the file now holds.
    if (auto st = SyncDirectory(dir.empty() ? fs::path(".") : dir); !st) {
      Logf("config: {}", st.error().message());
    }
    return Ok();
  }
  if (auto st = WriteInPlace(path, text); !st) {
    // The temporary file still holds the complete new text.
    return Fail(Error::Wrap("write config " + path.string(), st.error()));
  }
  Logf("config: rename {} to {} failed ({}); wrote the file in place", tmp.string(), path.string(),
       ErrnoText(err));
  ::unlink(tmp.c_str());
  return Ok();
}

Result<OpenedStore> OpenStore(const fs::path& path, const fs::path& portable_path) {
  auto data = ReadFile(path);
  if (data) {
    auto decoded = Decode(*data, "parse config", path);
    if (!decoded) {
      return Fail(decoded.error());
    }
    if (decoded->changed) {
      // Best effort: older files gain their missing keys on the next save.
      if (auto st = SaveToPath(path, decoded->config); !st) {
        Logf("config: write back normalised config: {}", st.error().message());
      }
    }
    return MakeOpened(path, std::move(decoded->config), false);
  }
  if (!data.error().Is(ErrNotExist)) {
    return Fail(Error::Wrap("read config " + path.string(), data.error()));
  }

  if (!portable_path.empty() && portable_path.native() != path.native()) {
    auto portable = ReadFile(portable_path);
    if (portable) {
      auto decoded = Decode(*portable, "parse portable config", portable_path);
      if (!decoded) {
        return Fail(decoded.error());
      }
      if (auto st = SaveToPath(path, decoded->config); !st) {
        return Fail(Error::Wrap("persist imported config to " + path.string(), st.error()));
      }
      return MakeOpened(path, std::move(decoded->config), false);
    }
    if (!portable.error().Is(ErrNotExist)) {
      return Fail(Error::Wrap("read portable config " + portable_path.string(), portable.error()));
    }
  }

  auto cfg = DefaultConfig();
  if (!cfg) {
    return Fail(cfg.error());
  }
  if (auto st = cfg->Normalize(); !st) {
    return Fail(st.error());
  }
  if (auto st = SaveToPath(path, *cfg); !st) {
    return Fail(Error::Wrap("save default config to " + path.string(), st.error()));
  }
  return MakeOpened(path, std::move(*cfg), true);
}

}  // namespace murvane::config
