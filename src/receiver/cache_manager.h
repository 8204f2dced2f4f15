// CacheManager and Staging: the private working folder of received bodies.
//
// A CacheManager makes unique files in its root (never replacing one), turns
// any sender-supplied name into one safe file or folder name, and cleans its
// root up by age and size. A Staging is the cache manager of one running
// instance: it works in a "run-<26 base32>" folder of its own under a shared
// staging root, marks it alive with the locked lease ".murvane-staging-v1"
// (an open-file-description lock, so two stores in one process conflict too)
// and prunes only run folders left behind by ended instances. Every pruning
// access goes through a handle on the staging root and never follows a link,
// so nothing outside the root is ever measured or removed.
//
//   auto staging = receiver::NewStaging(app_data / "staging");
//   if (!staging) return Fail(Error::Wrap("init cache manager", staging.error()));
//   auto stats = (*staging)->PruneStaging(7, 2048, SystemClock().Now());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "receiver/ingestor.h"

namespace murvane::receiver {

inline constexpr const char* kStagingDirName = "staging";
inline constexpr const char* kLeaseFileName = ".murvane-staging-v1";
inline constexpr const char* kRunPrefix = "run-";
inline constexpr int kMaxRetentionDays = 365;
inline constexpr int64_t kMaxCacheMB = 102'400;

// The "invalid argument" error of PruneStaging.
extern const Error ErrInvalidArgument;

struct CleanupStats {
  int RemovedDirs = 0;
  int64_t FreedBytes = 0;
};

// What a cleanup removed, and every error it met (the stats stay valid when
// there were errors: they count what was removed before them).
struct [[nodiscard]] CleanupResult {
  CleanupStats stats;
  Status status;
  explicit operator bool() const { return status.has_value(); }
};

// Any name to one safe file name (never empty, never a path, never a
// reserved device name, at most 180 characters and 248 bytes).
[[nodiscard]] std::string SanitizeFilename(std::string_view name);
// Any batch id to one safe folder name; an id with nothing usable becomes
// "b_" and the Unix nanoseconds of now.
[[nodiscard]] std::string SanitizeBatchID(std::string_view id, WallTime now = SystemClock().Now());

// The name split at its last dot: {"archive.tar", ".gz"}, {"README", ""}.
struct NameParts {
  std::string stem;
  std::string ext;
};
[[nodiscard]] NameParts SplitName(std::string_view name);
// "stem (n)ext" for n >= 1, the name itself for n == 0.
[[nodiscard]] std::string NumberedName(const NameParts& parts, int n);
// Names tried for one file: the name and "stem (1)ext" .. "stem (9999)ext".
inline constexpr int kUniqueNameTries = 10'000;

class CacheManager {
 public:
  // Plain cache mode: files are made in root, pruning is not confined.
  explicit CacheManager(std::filesystem::path root);
  virtual ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  using PrepareReceiveDirHook = std::function<Result<std::string>(const std::string& setting)>;
  using BeforePruneHook = std::function<Status()>;
  // Set once at start-up, before the aggregator uses the cache.
  void SetPrepareReceiveDir(PrepareReceiveDirHook hook);
  void SetBeforePrune(BeforePruneHook hook);
  [[nodiscard]] PrepareReceiveDirHook PrepareReceiveDir() const;
  [[nodiscard]] BeforePruneHook BeforePrune() const;

  // The cache root (for a staging area, its run folder).
  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  // True for a staging area (pruning through the confined handle).
  [[nodiscard]] bool IsStaging() const { return staging_; }

  // A new unique file for name in the batch folder, open for writing.
  [[nodiscard]] Result<File> CreateFile(std::string_view batch_id, std::string_view filename);
  // The bytes as a new unique file in the batch folder; its absolute path.
  [[nodiscard]] Result<std::string> SaveBytes(std::string_view batch_id, std::string_view filename,
                                              std::string_view bytes);
  struct Saved {
    std::string path;
    int64_t bytes = 0;
  };
  // The stream as a new unique file in the batch folder (512 KiB writes);
  // on failure the file is removed again.
  [[nodiscard]] Result<Saved> SaveStream(std::string_view batch_id, std::string_view filename,
                                         Reader& stream);
  // A new file named prefix + random + ".part" directly in the root.
  [[nodiscard]] Result<File> CreateTempFile(std::string_view prefix);

  // Removes left-behind run folders (staging mode only); see cache_manager.cpp.
  CleanupResult PruneStaging(int64_t retention_days, int64_t max_mb, WallTime now);
  // Plain cache mode: removes old files and folders of the root, then the
  // oldest folders while the root holds more than max_mb.
  CleanupResult Cleanup(int64_t retention_days, int64_t max_mb, WallTime now);
  // Removes every entry of the root (the live lease excepted).
  CleanupResult ClearAll();

 protected:
  CacheManager(std::filesystem::path root, int sessions, std::string own_run);
  void CloseSessions(Status& status);

 private:
  [[nodiscard]] Result<File> CreateUniqueFile(const std::filesystem::path& dir,
                                              const std::string& name);
  [[nodiscard]] Result<std::filesystem::path> BatchDir(std::string_view batch_id);

  std::filesystem::path root_;
  std::mutex fileMu_;
  bool staging_ = false;
  int sessions_ = -1;    // handle on the staging root; -1 in plain mode or once closed
  std::string own_run_;  // this instance's run folder name (staging mode)
  std::mutex pruneMu_;
  mutable std::mutex hooksMu_;
  PrepareReceiveDirHook prepareReceiveDir_;
  BeforePruneHook beforePrune_;
};

class Staging final : public CacheManager {
 public:
  ~Staging() override;
  // Releases the lease and the root handle; the run folder stays on disk.
  // A second call does nothing.
  [[nodiscard]] Status Close();
  // The shared staging root (the parent of Root()).
  [[nodiscard]] const std::filesystem::path& StagingRoot() const { return staging_root_; }

 private:
  friend Result<std::unique_ptr<Staging>> NewStaging(const std::filesystem::path& root);
  Staging(std::filesystem::path staging_root, int sessions, std::string run, int lease);

  std::filesystem::path staging_root_;
  int lease_ = -1;
  std::mutex closeMu_;
};

// Creates (if need be) and opens the staging root, and makes and locks this
// instance's run folder in it.
[[nodiscard]] Result<std::unique_ptr<Staging>> NewStaging(const std::filesystem::path& root);

}  // namespace murvane::receiver
