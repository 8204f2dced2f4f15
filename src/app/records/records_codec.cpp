/*
 * Seals record bytes, puts them on disk and reads them back, and turns record times and clipboard
 * content into their stored form and back. A write starts with sealed bytes, which
 * writeTempDurably flushes to a temporary file before a rename or a link gives them their final
 * name. A read runs the other way: the whole file, then the sealer, then the JSON parser. The step
 * hook is the only state kept between calls.
 */
#include "app/records/records_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "app/errors.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "transfer/time_format.h"

namespace murvane::app {

Result<Bytes> draftCrypt(platform::Sealer& sealer, std::span<const uint8_t> data, bool seal) {
  auto out = sealer.draftCrypt(data, seal);
  if (!out) {
    // Only a failed seal is logged here; a failed unseal reaches the caller as errDraftSave with
    // no log line.
    if (seal) {
      Logf("seal record: {}", out.error().message());
    }
    return Fail(errDraftSave);
  }
  return out;
}

void zeroBytes(Bytes& b) { SecureZero(b); }

namespace {
std::function<void(std::string_view)>& StepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// The one flush of a record's folder once a file in it has its name. The
// record is written by then whatever the flush reports, so its outcome is
// only logged (FlushFolderAfterRename) and never fails the write.
FolderFlush syncFolderOf(const std::filesystem::path& path) {
  return FlushFolderAfterRename(path.parent_path());
}
}  // namespace

void setRecordStepHookForTesting(std::function<void(std::string_view)> hook) {
  StepHook() = std::move(hook);
}

void recordStep(std::string_view step) {
  if (StepHook()) {
    StepHook()(step);
  }
}

Status writeTempDurably(const std::filesystem::path& tmp, std::span<const uint8_t> data,
                        mode_t mode, bool exclusive) {
  recordStep("create");
  // O_NOFOLLOW makes the open fail when tmp is a symlink, so the data cannot land in the link's
  // target.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, mode);
  // Nothing is unlinked on this path: with exclusive set, open fails when tmp already exists, and
  // that file was not created by this call.
  if (fd < 0) {
    return Fail(PathError("create", tmp, errno));
  }
  // The caller builds the Error from errno before this runs, because close and unlink may
  // overwrite errno.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask filters the mode given to open, and a file that already existed keeps its old mode.
  // fchmod sets the exact bits in both cases.
  if (::fchmod(fd, mode) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  recordStep("write");
  if (auto st =
          WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      !st) {
    return fail(st.error());
  }
  recordStep("sync");
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) {
    return fail(PathError("sync", tmp, errno));
  }
  // The fail helper is not used here, since it would close the descriptor a second time, and that
  // number may by then belong to another thread's file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  return Ok();
}

Status renameDurably(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  recordStep("rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  // This step is reported after the rename, so a process stopped here already has the new file
  // under path.
  recordStep("syncdir");
  (void)syncFolderOf(path);
  return Ok();
}

Status replaceDurably(const std::filesystem::path& tmp, const std::filesystem::path& path,
                      std::span<const uint8_t> data, bool exclusive) {
  if (auto st = writeTempDurably(tmp, data, 0600, exclusive); !st) {
    return st;
  }
  return renameDurably(tmp, path);
}

Status linkDurably(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  int linked = ::link(tmp.c_str(), path.c_str());
  // errno is kept before unlink can change it. Dropping tmp is right in both outcomes: after a
  // successful link the same data stays reachable through path.
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    return Fail(PathError("link", path, err));
  }
  (void)syncFolderOf(path);
  return Ok();
}

Result<Bytes> sealJson(platform::Sealer& sealer, std::string json) {
  auto sealed = draftCrypt(sealer, AsBytes(json), true);
  // Wiped only after draftCrypt has read from this buffer. The parameter is a copy unless the
  // caller moves its string in, so a caller that passes a named string still holds its own
  // plaintext.
  SecureZero(json);
  return sealed;
}

Result<Bytes> readSealedFile(platform::Sealer& sealer, const std::filesystem::path& path,
                             size_t limit) {
  auto data = ReadFile(path, limit);
  if (!data) {
    return Fail(data.error());
  }
  return draftCrypt(sealer, AsBytes(*data), false);
}

Result<OrderedJson> readSealedJson(platform::Sealer& sealer, const std::filesystem::path& path,
                                   size_t limit) {
  auto plain = readSealedFile(sealer, path, limit);
  if (!plain) {
    return Fail(plain.error());
  }
  auto parsed =
      ParseJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The parser reads through a view of this buffer, so the wipe has to follow it. It also runs
  // when the parse failed.
  zeroBytes(*plain);
  return parsed;
}

folderScan scanRecordFolder(const std::filesystem::path& dir,
                            const std::function<void(const std::filesystem::path&)>& visit) {
  namespace fs = std::filesystem;
  folderScan scan;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    scan.openError = ec;
    return scan;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      scan.stopped = true;
      break;
    }
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a regular file is skipped. An entry
    // that cannot be examined is passed over without ending the scan.
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) {
      continue;
    }
    visit(it->path());
  }
  return scan;
}

std::string formatRecordTime(std::optional<WallTime> t) { return transfer::FormatRfc3339Local(t); }

namespace {

// Days from 1970-01-01 to a Gregorian date. The year is counted from March, which puts the leap
// day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
// 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits, with no sign or space allowed. The bounds check comes first, so a
// pos beyond the end simply fails.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<std::optional<WallTime>> parseRecordTime(std::string_view s) {
  auto bad = [&] { return Fail("bad time \"" + std::string(s.substr(0, 64)) + "\""); };
  if (s == transfer::kZeroTimeText) {
    return std::optional<WallTime>();
  }
  int64_t year, month, day, hour, minute, second;
  // The length test has to precede the indexed reads. Twenty is the 19 characters of date and time
  // plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. A second of 60 is refused, so leap seconds do
  // not decode.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Value of the next digit in nanoseconds: ".5" adds 500,000,000, the ninth digit counts single
    // nanoseconds, and a tenth is refused.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) {
        return bad();
      }
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return bad();
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Positive when local time is ahead of UTC, hence subtracted below: 06:13:20+08:00 has offset
    // 28800 and becomes 22:13:20 UTC on the day before.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Times outside what the clock can hold do not decode.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // The limit, 9,223,372,035 seconds, stops a full second short of the int64_t nanosecond range,
  // so adding up to 999,999,999 nanos cannot overflow.
  if (secs > kLimit || secs < -kLimit) {
    return bad();
  }
  return std::optional<WallTime>(WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + nanos))));
}

OrderedJson contentJson(const clipboard::Content& c) {
  OrderedJson o = OrderedJson::object();
  o["Kind"] = c.Kind;
  o["Text"] = c.Text;
  o["PNGBytes"] = c.PNGBytes.empty() ? OrderedJson(nullptr) : OrderedJson(Base64Encode(c.PNGBytes));
  o["Files"] = c.Files.empty() ? OrderedJson(nullptr) : OrderedJson(c.Files);
  o["Hash"] = c.Hash;
  return o;
}

// Fields are filled in order, so a failure can leave out partly changed. A null value that passes
// RequireObject leaves it untouched.
Status decodeContent(const OrderedJson& v, std::string_view where, clipboard::Content& out) {
  if (auto st = RequireObject(v, where); !st) {
    return st;
  }
  if (v.is_null()) {
    return Ok();
  }
  std::string rec(where);
  if (auto st = ReadField(v, "Kind", out.Kind, rec); !st) return st;
  if (auto st = ReadField(v, "Text", out.Text, rec); !st) return st;
  std::string png;
  if (auto st = ReadField(v, "PNGBytes", png, rec); !st) return st;
  // An empty string skips the decoding and leaves out.PNGBytes as the caller passed it.
  if (!png.empty()) {
    auto bytes = Base64Decode(png);
    if (!bytes) {
      return Fail(Error::Wrap(rec + ".PNGBytes", bytes.error()));
    }
    out.PNGBytes = std::move(*bytes);
  }
  if (auto st = ReadField(v, "Files", out.Files, rec); !st) return st;
  if (auto st = ReadField(v, "Hash", out.Hash, rec); !st) return st;
  return Ok();
}

}  // namespace murvane::app
