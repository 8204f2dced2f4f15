/*
 * Loads the relay's JSON config, or writes a default one when the path does not exist.
 * LoadOrCreateConfig checks the file's type, mode and size before it reads any text, then hands
 * the text to ParseConfig, which checks shape, ranges and uniqueness and builds the RelayConfig.
 * Refusals of the content or the file's mode go through Bad and carry ErrBadConfig, while failed
 * disk calls return their own errors. Nothing is kept between calls, so each load judges the file
 * afresh.
 */
#include "relayd/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "relayd/ids.h"

namespace murvane::relayd {

const Error ErrBadConfig = Error::Sentinel("bad relay config");

namespace {

// The largest value in MiB whose byte count still fits in int64.
constexpr int64_t kMaxMB = INT64_MAX >> 20;
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxGroups = 1024;

// Keeps the specific message for the reader and ErrBadConfig as the cause, so that
// Is(ErrBadConfig) holds whatever the text says.
Error Bad(std::string message) { return Error::WithCause(std::move(message), ErrBadConfig); }

// Accepts bytes 0x21 to 0x7e, so space, tab, DEL and the bytes of non-ASCII UTF-8 characters fail.
// An empty token passes here; the length check in ParseConfig refuses it.
bool TokenCharsOK(std::string_view token) {
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) {
      return false;
    }
  }
  return true;
}

Result<RelayConfig> CreateDefault(const std::filesystem::path& path) {
  auto token = RandomHex(24);
  if (!token) {
    return Fail(Error::Wrap("make token", token.error()));
  }
  RelayConfig cfg;
  // The struct and the JSON are filled from the same token and limits, so the caller gets what the
  // next load will read back.
  cfg.groups.push_back({"default", *token});
  OrderedJson j = OrderedJson::object();
  OrderedJson groups = OrderedJson::array();
  groups.push_back(OrderedJson{{"id", "default"}, {"token", *token}});
  j["groups"] = std::move(groups);
  j["max_offline_total_mb"] = cfg.max_offline_total_mb;
  j["max_item_mb"] = cfg.max_item_mb;
  // A bare file name such as "relay.json" has an empty parent path, so the current folder stands
  // in for it.
  if (auto st = MkdirAll(path.parent_path().empty() ? "." : path.parent_path(), 0700); !st) {
    return Fail(Error::Wrap("create config folder", st.error()));
  }
  // Mode 0600 is required, not just tidy: LoadOrCreateConfig would refuse a wider one on the next
  // start.
  if (auto st = WriteFileAtomic(path, WriteJson(j, {.indent = true, .final_newline = true}), 0600);
      !st) {
    return Fail(Error::Wrap("write config", st.error()));
  }
  return cfg;
}

// Where a syntax error stands, as line and column. The parser's own message
// quotes the text it read last, which may be a token: it is never shown.
std::string SyntaxErrorPlace(std::string_view text) {
  // Counts the bytes before the error. It stays at the end of the text if this second parse
  // reports no position.
  size_t good = text.size();
  try {
    auto ignored = OrderedJson::parse(text.begin(), text.end());
    static_cast<void>(ignored);
  } catch (const nlohmann::json::parse_error& e) {
    good = e.byte > 0 ? std::min<size_t>(e.byte - 1, text.size()) : 0;
  } catch (const nlohmann::json::exception&) {
  }
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < good; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<RelayConfig> ParseConfig(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) {
    return Fail(Bad("config is not valid JSON (syntax error at " + SyntaxErrorPlace(text) + ")"));
  }
  const OrderedJson& j = *parsed;
  if (!j.is_object()) {
    return Fail(Bad("config must be a JSON object"));
  }
  // The limits start at 2048 and 4096, so a config that leaves them out still passes the range
  // checks below.
  RelayConfig cfg;
  if (auto st = ReadField(j, "max_offline_total_mb", cfg.max_offline_total_mb, "config"); !st) {
    // Only the message is taken over from ReadField's error, so that the new error has
    // ErrBadConfig as its cause.
    return Fail(Bad(st.error().message()));
  }
  if (auto st = ReadField(j, "max_item_mb", cfg.max_item_mb, "config"); !st) {
    return Fail(Bad(st.error().message()));
  }
  // Zero is allowed here but not for max_item_mb. kMaxMB is 8796093022207; one MiB more would be
  // 2^63 bytes, which int64 cannot hold.
  if (cfg.max_offline_total_mb < 0 || cfg.max_offline_total_mb > kMaxMB) {
    return Fail(Bad("max_offline_total_mb out of range"));
  }
  if (cfg.max_item_mb < 1 || cfg.max_item_mb > kMaxMB) {
    return Fail(Bad("max_item_mb out of range"));
  }
  auto groups = j.find("groups");
  if (groups == j.end() || !groups->is_array() || groups->empty()) {
    return Fail(Bad("config needs a non-empty list \"groups\""));
  }
  if (groups->size() > kMaxGroups) {
    return Fail(Bad("too many groups"));
  }
  std::set<std::string> ids;
  std::set<std::string> tokens;
  for (size_t i = 0; i < groups->size(); ++i) {
    const auto& g = (*groups)[i];
    std::string where = "groups[" + std::to_string(i) + "]";
    if (!g.is_object()) {
      return Fail(Bad(where + " must be an object"));
    }
    GroupEntry e;
    if (auto st = ReadField(g, "id", e.id, where); !st) {
      return Fail(Bad(st.error().message()));
    }
    if (auto st = ReadField(g, "token", e.token, where); !st) {
      return Fail(Bad(st.error().message()));
    }
    // Texts name the group by id and position only: never by its token.
    if (!ValidGroupID(e.id)) {
      return Fail(Bad(where + ": id must match ^[A-Za-z0-9_-]{1,64}$"));
    }
    if (e.token.size() < kMinTokenLength || !TokenCharsOK(e.token)) {
      return Fail(Bad(where + ": token must be at least 16 printable characters without spaces"));
    }
    // The id can be quoted because it has passed its pattern by now.
    if (!ids.insert(e.id).second) {
      return Fail(Bad(where + ": group id \"" + e.id + "\" appears twice"));
    }
    // Tokens must be unique because the token alone picks the group when a request is
    // authenticated.
    if (!tokens.insert(e.token).second) {
      return Fail(Bad(where + ": token is already used by another group"));
    }
    cfg.groups.push_back(std::move(e));
  }
  return cfg;
}

Result<RelayConfig> LoadOrCreateConfig(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new one. Another failure, such as a denied folder, is
    // returned, so an existing config is not replaced. errno is read before a further call can
    // change it.
    if (errno == ENOENT) {
      return CreateDefault(path);
    }
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Bad("config " + path.string() + " is not a regular file"));
  }
  // Others who can write the file could give themselves a group: refused
  // as a file others can read is.
  if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Bad("config " + path.string() +
                    " can be read or written by other users; make it private (chmod 600)"));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return Fail(Bad("config " + path.string() + " is larger than 1 MiB"));
  }
  // The limit is passed again because the file can grow between stat and this read.
  auto text = ReadFile(path, kMaxConfigBytes);
  if (!text) {
    return Fail(Error::Wrap("read config", text.error()));
  }
  auto cfg = ParseConfig(*text);
  if (!cfg) {
    return Fail(Error::Wrap("config " + path.string(), cfg.error()));
  }
  return cfg;
}

}  // namespace murvane::relayd
