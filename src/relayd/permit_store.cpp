/*
 * Issues single-use permits, each for one item, and keeps them as small files mirrored in records_
 * under mu_. Only the SHA-256 digest of a permit is stored, as map key and file name; the permit
 * itself leaves through Issue's return value and is not kept. Load has to run before permits from
 * an earlier run are recognised. Issue and Claim write the file before they change the map, and
 * Sweep removes what has run out.
 */
#include "relayd/permit_store.h"

#include <system_error>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

namespace murvane::relayd {

const Error ErrTooManyPermits = Error::Sentinel("too many permits");

namespace {

constexpr size_t kMaxPermitFile = 4096;
constexpr int64_t kUsedKeptSeconds = 3600;

OrderedJson Encode(const PermitTerms& t, int64_t expires_at, bool used) {
  OrderedJson o = OrderedJson::object();
  o["from_device_id"] = t.from;
  o["to_device_id"] = t.to;
  o["batch_id"] = t.batch_id;
  o["batch_index"] = t.batch_index;
  o["size"] = t.size;
  o["online_only"] = t.online_only;
  o["expires_at"] = expires_at;
  o["used"] = used;
  return o;
}

}  // namespace

// Rebuilds records_ from the folder, replacing what it held. A name that is not 64 lower-case hex
// digits cannot be a digest and is deleted, folders included. Expired records are loaded too and
// go later.
Status PermitStore::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
  std::error_code ec;
  if (!std::filesystem::exists(dir_, ec)) {
    return Ok();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (!IsLowerHex(name, 64) || !entry.is_regular_file(ec)) {
      std::filesystem::remove_all(entry.path(), ec);
      continue;
    }
    auto text = ReadFile(entry.path(), kMaxPermitFile);
    auto json = text ? ParseJson(*text) : Result<OrderedJson>(Fail(text.error()));
    Record r;
    Status st = json ? RequireObject(*json, "permit") : Status(Fail(json.error()));
    // Each read runs only while st is still good, so the message logged below is the first
    // failure.
    if (st) st = ReadField(*json, "from_device_id", r.terms.from, "permit");
    if (st) st = ReadField(*json, "to_device_id", r.terms.to, "permit");
    if (st) st = ReadField(*json, "batch_id", r.terms.batch_id, "permit");
    if (st) st = ReadField(*json, "batch_index", r.terms.batch_index, "permit");
    if (st) st = ReadField(*json, "size", r.terms.size, "permit");
    if (st) st = ReadField(*json, "online_only", r.terms.online_only, "permit");
    if (st) st = ReadField(*json, "expires_at", r.expires_at, "permit");
    if (st) st = ReadField(*json, "used", r.used, "permit");
    if (!st) {
      Logf("relay permits: drop unreadable {}: {}", name.substr(0, 8), st.error().message());
      std::filesystem::remove(entry.path(), ec);
      continue;
    }
    records_[name] = r;
  }
  if (ec) {
    return Fail(PathError("read permits", dir_, ec.value()));
  }
  return Ok();
}

Status PermitStore::Save(const std::string& digest, const Record& r) {
  if (auto st = MkdirAll(dir_, 0700); !st) {
    return st;
  }
  return WriteFileAtomic(dir_ / digest, WriteJson(Encode(r.terms, r.expires_at, r.used)), 0600);
}

// Lock held. Used permits go here at expiry, without the extra hour Sweep grants them; after that
// Claim answers kInvalid instead of kUsed.
void PermitStore::DropExpiredLocked(int64_t now) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (now < it->second.expires_at) {
      ++it;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(dir_ / it->first, ec);
    it = records_.erase(it);
  }
}

Result<std::string> PermitStore::Issue(const PermitTerms& terms, WallTime now, Duration life,
                                       size_t maxPermits) {
  auto permit = RandomHex(32);
  if (!permit) {
    return Fail(permit.error());
  }
  // The digest is taken over the 64 hex characters, not the 32 bytes, as in Inspect and Claim.
  std::string digest = Sha256Hex(*permit);
  // The cast drops fractions of a second: a life of 90.9 s counts as 90.
  Record r{.terms = terms,
           .expires_at =
               UnixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(life).count(),
           .used = false};
  std::lock_guard<std::mutex> lock(mu_);
  // Used permits count towards the limit as well. Expired ones are cleared here only when it is
  // reached.
  if (records_.size() >= maxPermits) {
    DropExpiredLocked(UnixSeconds(now));
    if (records_.size() >= maxPermits) {
      return Fail(ErrTooManyPermits);
    }
  }
  if (auto st = Save(digest, r); !st) {
    return Fail(st.error());
  }
  records_[digest] = r;
  return *permit;
}

// Looks without claiming, so a kOk can be out of date by the time Claim runs. Unknown, expired and
// mismatched permits all get the same default answer.
PermitStore::Inspection PermitStore::Inspect(std::string_view permit, const PermitTerms& item,
                                             WallTime now) {
  if (!IsLowerHex(permit, 64)) {
    return {};
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(Sha256Hex(permit));
  if (it == records_.end()) {
    return {};
  }
  const Record& r = it->second;
  // Tested before expiry and item, so a spent permit reports kUsed as long as its record is held.
  if (r.used) {
    return {.check = PermitCheck::kUsed};
  }
  if (UnixSeconds(now) >= r.expires_at || !r.terms.SameItem(item)) {
    return {};
  }
  return {.check = PermitCheck::kOk, .online_only = r.terms.online_only};
}

// mu_ is held from the lookup through the file write, so of two concurrent claims only one gets
// kOk.
Result<PermitCheck> PermitStore::Claim(std::string_view permit, const PermitTerms& item,
                                       WallTime now) {
  if (!IsLowerHex(permit, 64)) {
    return PermitCheck::kInvalid;
  }
  std::string digest = Sha256Hex(permit);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(digest);
  if (it == records_.end()) {
    return PermitCheck::kInvalid;
  }
  Record& r = it->second;
  if (r.used) {
    return PermitCheck::kUsed;
  }
  if (UnixSeconds(now) >= r.expires_at || !r.terms.SameItem(item)) {
    return PermitCheck::kInvalid;
  }
  // The copy is saved first: if that fails, r is still unused and the claim can be tried again; if
  // the process stops right after it, Load reads the permit back as used.
  Record marked = r;
  marked.used = true;
  if (auto st = Save(digest, marked); !st) {
    return Fail(st.error());
  }
  r.used = true;
  return PermitCheck::kOk;
}

void PermitStore::Sweep(WallTime now) {
  const int64_t t = UnixSeconds(now);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    const Record& r = it->second;
    // With expires_at 1000, an unused permit goes at 1000 and a used one at 4600, so a late retry
    // still hears kUsed.
    bool gone = r.used ? t >= r.expires_at + kUsedKeptSeconds : t >= r.expires_at;
    if (!gone) {
      ++it;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(dir_ / it->first, ec);
    it = records_.erase(it);
  }
}

size_t PermitStore::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

}  // namespace murvane::relayd
