/*
 * Decides whether a folder may receive files by comparing it with the staging root twice, first as
 * written and then with links resolved by a walk over its components. Every route ends in
 * CheckReceiveDir: preparing a folder, the hook run before pruning and the start-up. The hooks are
 * installed before the start-up runs the prune test, and that test asks get_config for the folder
 * on each call, so a changed setting counts from the next prune on.
 */
#include "receiver/receive_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/files.h"
#include "receiver/messages.h"

namespace murvane::receiver {

namespace {

namespace fs = std::filesystem;

// True when path is base or lies below it (both lexically normal).
bool Within(const fs::path& path, const fs::path& base) {
  // Compares whole components, not characters: "/a/bc" does not lie within "/a/b", while "/a/b/c"
  // and "/a/b" itself do.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) {
      continue;  // the trailing "" of "a/b/"
    }
    if (p == path.end() || *p != *b) {
      return false;
    }
    ++p;
  }
  return true;
}

// "/a/b/" normalizes with its trailing separator and becomes "/a/b" here; "/" has no file name
// either and must stay as it is.
fs::path Normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_filename() || n == n.root_path()) {
    return n;
  }
  return n.parent_path();  // drop the trailing separator
}

// The path with every link resolved, also a link whose target does not
// exist yet (a folder created later through it would land there). The part
// from the first missing component on is taken as written.
Result<fs::path> Resolve(const fs::path& p) {
  // Links that point at each other would refill the list for ever; the 41st link ends the walk
  // with ELOOP.
  constexpr int kMaxLinks = 40;
  std::deque<std::string> todo;  // components still to walk, next first
  for (const auto& part : fs::absolute(p).relative_path()) {
    todo.push_back(part.string());
  }
  fs::path done = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    // Applied to the resolved path, so after a link it climbs from the link's target. At "/" it
    // stays at "/".
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      // Only absence is taken as a folder still to be created; a denied lookup, for one, says
      // nothing about where the path leads and fails.
      if (!missing && errno != ENOENT) {
        return Fail(PathError("resolve", next, errno));
      }
      missing = true;
      done = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > kMaxLinks) {
      return Fail(PathError("resolve", p, ELOOP));
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      return Fail(Error("resolve " + next.string() + ": " + ec.message()));
    }
    // done still names the folder that holds the link, which is where a relative target starts.
    // With "/data/in" linking to "../mnt", "/data/in/new" goes on from "/data" with "..", "mnt",
    // "new" and gives "/mnt/new".
    if (target.is_absolute()) {
      done = "/";
    }
    std::vector<std::string> inner;
    for (const auto& t : target.relative_path()) {
      inner.push_back(t.string());
    }
    // Goes in front of the remaining components, because the rest of the path continues below the
    // link's target.
    todo.insert(todo.begin(), inner.begin(), inner.end());
  }
  return Normal(done);
}

}  // namespace

fs::path DefaultReceiveDir(const fs::path& app_data) { return app_data / kDefaultReceiveDirName; }

std::function<config::Config()> MakeGetConfig(const config::Store& store, fs::path app_data) {
  // Holds store by reference, so the store must outlive the returned function; app_data is its own
  // copy. The default is filled into cfg alone, on each call.
  return [&store, app_data = std::move(app_data)] {
    config::Config cfg = store.Get();
    if (cfg.ReceiveDir.empty()) {
      cfg.ReceiveDir = DefaultReceiveDir(app_data).string();
    }
    return cfg;
  };
}

Result<fs::path> CheckReceiveDir(std::string_view dir, const fs::path& staging_root) {
  fs::path folder(dir);
  if (dir.empty() || !folder.is_absolute()) {
    return Fail(messages::kReceiveDirNotAbsolute);
  }
  // Needed beside the resolved test: a link inside the staging root that points outside would pass
  // that one, yet pruning could remove the link.
  if (Within(Normal(folder), Normal(fs::absolute(staging_root)))) {
    return Fail(messages::kReceiveDirInStaging);
  }
  auto resolved = Resolve(folder);
  if (!resolved) {
    return Fail(resolved.error());
  }
  // The root is resolved too; otherwise a root reached through a link would not match the resolved
  // folder inside it.
  auto root = Resolve(fs::absolute(staging_root));
  if (!root) {
    return Fail(root.error());
  }
  if (Within(*resolved, *root)) {
    return Fail(messages::kReceiveDirInStaging);
  }
  return *resolved;
}

Result<std::string> PrepareReceiveDirIn(std::string_view dir, const fs::path& staging_root) {
  // Tested before anything is created, so a refused folder leaves no new directories behind.
  auto checked = CheckReceiveDir(dir, staging_root);
  if (!checked) {
    return Fail(checked.error());
  }
  if (auto st = MkdirAll(dir, 0700); !st) {
    return Fail(st.error());
  }
  // Once it exists every link on the way is resolved; test that path again.
  auto again = CheckReceiveDir(dir, staging_root);
  if (!again) {
    return Fail(again.error());
  }
  return again->string();
}

void InstallReceiveDirHooks(Staging& staging, std::function<config::Config()> get_config) {
  // Copied into both hooks, so neither needs to reach back into the staging area for it.
  const fs::path root = staging.StagingRoot();
  staging.SetPrepareReceiveDir(
      [root](const std::string& setting) { return PrepareReceiveDirIn(setting, root); });
  staging.SetBeforePrune([root, get_config = std::move(get_config)]() -> Status {
    auto checked = CheckReceiveDir(get_config().ReceiveDir, root);
    if (!checked) {
      return Fail(checked.error());
    }
    return Ok();
  });
}

Result<std::unique_ptr<Staging>> OpenStaging(const fs::path& app_data,
                                             std::function<config::Config()> get_config) {
  auto staging = NewStaging(app_data / kStagingDirName);
  if (!staging) {
    return Fail(staging.error());
  }
  InstallReceiveDirHooks(**staging, std::move(get_config));
  // The first call fetches the installed hook and the second runs it. A receive folder that does
  // not exist yet passes, and is not created here.
  if (auto st = (*staging)->BeforePrune()(); !st) {
    (void)(*staging)->Close();
    return Fail(st.error());
  }
  return std::move(*staging);
}

}  // namespace murvane::receiver
