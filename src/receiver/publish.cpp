/*
 * Gives a finished file its final name by trying candidate names in order and letting the kernel
 * refuse the taken ones, so there is no gap between testing a name and claiming it. PublishFile
 * first tries a rename; only ErrCrossDevice sends it on to the checked copy, which fills a
 * temporary in the target folder and names it last. ErrExist and ErrCrossDevice steer this flow,
 * so an errno mapped wrongly in MoveError would change which names are tried or whether a copy is
 * made.
 */
#include "receiver/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/files.h"
#include "receiver/cache_manager.h"
#include "receiver/io_internal.h"
#include "receiver/messages.h"

namespace murvane::receiver {

const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrCrossDevice = Error::Sentinel("invalid cross-device link");

namespace {

namespace fs = std::filesystem;

// Process-wide, so it stays set for later copies until it is cleared again.
std::atomic<bool> force_named_temporary{false};

// Takes err as a value because building the message can itself change errno.
Error MoveError(const std::string& source, const std::string& target, int err) {
  std::string message = "move " + source + " " + target + ": " + ErrnoText(err);
  if (err == EEXIST) {
    return Error::WithCause(std::move(message), ErrExist);
  }
  if (err == EXDEV) {
    return Error::WithCause(std::move(message), ErrCrossDevice);
  }
  return PathError("move " + source, target, err);
}

// A reader that asks check before every read of the underlying reader.
class checkedReader final : public Reader {
 public:
  // Keeps references only: inner and check must outlive the reader, as they do in
  // checkedCopyAcrossVolumes.
  checkedReader(Reader& inner, const CheckFunc& check) : inner_(inner), check_(check) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (check_) {
      if (auto st = check_(); !st) {
        // A refusal comes out as a read error, which is what stops the copy midway.
        return Fail(st.error());
      }
    }
    return inner_.Read(buf);
  }

 private:
  Reader& inner_;
  const CheckFunc& check_;
};

// Runs try_name for every candidate name in order until it reports
// something other than "exists"; "同名文件太多" when every name exists.
template <typename Fn>
Result<std::string> FirstFreeName(const fs::path& dir, const std::string& name, Fn try_name) {
  NameParts parts = SplitName(name);
  // n = 0 stands for the name itself: with "plan.txt" taken, the next round tries "plan (1).txt".
  for (int n = 0; n < kUniqueNameTries; ++n) {
    std::string target = (dir / NumberedName(parts, n)).string();
    Status st = try_name(target);
    if (st) {
      return target;
    }
    // Any other failure, such as a denied permission, has nothing to do with the name, so it ends
    // the search at once.
    if (!st.error().Is(ErrExist)) {
      return Fail(st.error());
    }
  }
  return Fail(fmt::format(fmt::runtime(messages::kTooManySameNames), name));
}

struct Temporary {
  int fd = -1;
  std::string named;  // the path of a named temporary; empty for an anonymous one
};

Result<Temporary> CreateTemporary(const fs::path& dir) {
  if (!force_named_temporary.load()) {
    // O_EXCL must stay out of these flags: together with O_TMPFILE it would forbid giving the file
    // a name later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return Temporary{fd, ""};
    }
    // Only "not supported here" falls back to a named temporary.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(PathError("create temporary in", dir, errno));
    }
  }
  // O_EXCL makes a name in use fail with EEXIST, which draws new digits; the caller owns the
  // returned descriptor and, here, the path too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = dir / (".murvane-" + internal::RandomNameDigits() + ".part");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return Temporary{fd, path.string()};
    }
    if (errno != EEXIST) {
      return Fail(PathError("create", path, errno));
    }
  }
  return Fail("create temporary in " + dir.string() + ": no free name");
}

}  // namespace

Status moveNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int err = errno;
  // EEXIST and EXDEV leave here as their sentinels; only a missing call or an unsupported flag
  // goes on to the link.
  if (err != EINVAL && err != ENOSYS) {
    return Fail(MoveError(source, target, err));
  }
  // The file system cannot refuse an existing target on rename; a hard
  // link can (EEXIST), and never replaces.
  if (::link(source.c_str(), target.c_str()) != 0) {
    return Fail(MoveError(source, target, errno));
  }
  // Between link and unlink the file has both names. If the old one cannot be removed, the new one
  // is taken back so that the source stays the only name; errno is saved first because the second
  // unlink may overwrite it.
  if (::unlink(source.c_str()) != 0) {
    int unlink_err = errno;
    ::unlink(target.c_str());
    return Fail(MoveError(source, target, unlink_err));
  }
  return Ok();
}

Result<std::string> moveUnique(const std::string& source, const fs::path& dir,
                               const std::string& name) {
  return FirstFreeName(dir, name,
                       [&](const std::string& target) { return moveNoReplace(source, target); });
}

// Failures after the temporary exists are gathered in err instead of returned, so that each of
// them reaches the clean-up at the end.
Result<std::string> checkedCopyAcrossVolumes(const std::string& source, const fs::path& dir,
                                             const std::string& name, const CheckFunc& check) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return Fail(PathError("open", source, errno));
  }
  auto temp = CreateTemporary(dir);
  if (!temp) {
    ::close(in);
    return Fail(temp.error());
  }
  FdReader raw(in);
  checkedReader reader(raw, check);
  internal::CopyOutcome copied = internal::CopyBuffered(reader, temp->fd, nullptr);
  ::close(in);
  std::optional<Error> err = copied.copy_error ? copied.copy_error : copied.flush_error;
  // Make the bytes durable before the file gets a name, so that a crash
  // never leaves a short file under the published name.
  if (!err && ::fsync(temp->fd) != 0) {
    err = PathError("sync", dir, errno);
  }
  // A named temporary is closed before it is published, so that a write error reported only by
  // close still counts. An anonymous one must stay open, since its descriptor is the only way to
  // reach it. Setting fd to -1 prevents a second close below.
  if (!temp->named.empty()) {
    if (::close(temp->fd) != 0 && !err && errno != EINTR) {
      err = PathError("close", temp->named, errno);
    }
    temp->fd = -1;
  }
  // Catches a refusal that came after the last read, while no published name exists yet.
  if (!err && check) {
    if (auto st = check(); !st) {
      err = st.error();
    }
  }
  Result<std::string> published = Fail(Error("not published"));
  if (!err) {
    if (temp->named.empty()) {
      // For descriptor 7 this is "/proc/self/fd/7", a symbolic link; AT_SYMLINK_FOLLOW makes
      // linkat name the open file and not that link.
      std::string proc = "/proc/self/fd/" + std::to_string(temp->fd);
      published = FirstFreeName(dir, name, [&](const std::string& target) -> Status {
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          return Ok();
        }
        return Fail(MoveError(source, target, errno));
      });
    } else {
      published = moveUnique(temp->named, dir, name);
    }
    if (!published) {
      err = published.error();
    }
  }
  if (temp->fd >= 0) {
    ::close(temp->fd);  // an anonymous temporary vanishes here unless linked
  }
  if (err) {
    // Reached only on failure; after a success moveUnique has already taken this name away.
    if (!temp->named.empty()) {
      ::unlink(temp->named.c_str());
    }
    return Fail(*err);
  }
  ::unlink(source.c_str());
  return *published;
}

Result<std::string> PublishFile(const std::string& source, const fs::path& dir,
                                std::string_view filename, const CheckFunc& check) {
  if (auto st = MkdirAll(dir, 0700); !st) {
    return Fail(st.error());
  }
  // Cleaned before it is joined to dir, so "../../x/plan.txt" becomes "plan.txt" inside dir.
  std::string name = SanitizeFilename(filename);
  auto moved = moveUnique(source, dir, name);
  // The copy searches for a free name again from the plain one.
  if (!moved && moved.error().Is(ErrCrossDevice)) {
    return checkedCopyAcrossVolumes(source, dir, name, check);
  }
  return moved;
}

Result<std::string> PublishPullFile(const std::string& path, std::string_view filename) {
  // A bare "x.part" has an empty parent, and "." then stands for the current folder. Source and
  // target share a folder, so no copy path is needed.
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  return moveUnique(path, dir, SanitizeFilename(filename));
}

namespace internal {
void ForceNamedTemporaryForTesting(bool on) { force_named_temporary.store(on); }
}  // namespace internal

}  // namespace murvane::receiver
