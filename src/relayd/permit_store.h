// PermitStore: the one-use upload permits of one group.
//
// A permit is 64 random lower-case hex digits handed to a sender by
// "authorize"; it allows exactly one upload of the item it names (sender,
// receiver, batch, index and size) within its lifetime. The store keeps
// only the SHA-256 of each permit, one small file per permit under its
// folder (named by that digest), so the folder never holds a usable secret.
// Claim marks a permit used on disk before it returns, so an upload that
// is cut, or a relay that is killed, never lets the permit work twice.
// A group holds a bounded number of permits: once full, expired ones make
// room, and past that Issue refuses (ErrTooManyPermits) until some expire.
//
//   auto permit = store.Issue(terms, now, std::chrono::minutes(10));
//   auto claim = store.Claim(given, terms, now);   // before the body is read
//   if (*claim == PermitCheck::kUsed) refuse 409 PERMIT_USED;
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace murvane::relayd {

// Permits of one group at most, issued within their lifetime.
inline constexpr size_t kMaxPermitsPerGroup = 4096;
// Issue found the group's permits at their bound.
extern const Error ErrTooManyPermits;

// The item a permit was issued for.
struct PermitTerms {
  std::string from;
  std::string to;
  std::string batch_id;
  int64_t batch_index = 0;
  int64_t size = 0;
  bool online_only = false;  // the item may only be passed on live

  // Same sender, receiver, batch, index and size (online_only aside).
  [[nodiscard]] bool SameItem(const PermitTerms& o) const {
    return from == o.from && to == o.to && batch_id == o.batch_id && batch_index == o.batch_index &&
           size == o.size;
  }
};

enum class PermitCheck {
  kOk,       // unused, unexpired and issued for exactly these terms
  kInvalid,  // unknown, malformed, expired or issued for another item
  kUsed,     // already used once
};

class PermitStore {
 public:
  explicit PermitStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Reads the permits kept in the folder; unreadable files and leftovers of
  // interrupted writes are removed.
  [[nodiscard]] Status Load();

  // A new permit for terms, valid for life from now; kept on disk before it
  // is returned. ErrTooManyPermits when maxPermits unexpired ones are held.
  [[nodiscard]] Result<std::string> Issue(const PermitTerms& terms, WallTime now, Duration life,
                                          size_t maxPermits = kMaxPermitsPerGroup);

  struct Inspection {
    PermitCheck check = PermitCheck::kInvalid;
    bool online_only = false;  // of a kOk permit
  };
  // What permit allows for the item, without using it.
  [[nodiscard]] Inspection Inspect(std::string_view permit, const PermitTerms& item, WallTime now);

  // Uses the permit for the item: kOk only once, after the permit was
  // marked used on disk; an error when that write failed (the permit then
  // stays unused).
  [[nodiscard]] Result<PermitCheck> Claim(std::string_view permit, const PermitTerms& terms,
                                          WallTime now);

  // Drops permits that expired unused, and used ones an hour after their
  // expiry (so a reuse says "used" for as long as a client may retry).
  void Sweep(WallTime now);

  [[nodiscard]] size_t size() const;

 private:
  struct Record {
    PermitTerms terms;
    int64_t expires_at = 0;  // Unix seconds
    bool used = false;
  };
  [[nodiscard]] Status Save(const std::string& digest, const Record& r);
  // Drops the records that expired (used or not): none of them lets an
  // upload through any more. Lock held.
  void DropExpiredLocked(int64_t now);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;  // by SHA-256 hex of the permit
};

}  // namespace murvane::relayd
