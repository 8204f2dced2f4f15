// The rows of the progress panel's list, built from the task registry's
// views on every panel tick: one row per batch, or one row per file while
// a batch's detail view is open, plus the overall percent for the title.
//
//   auto [rows, percent] = shell::progressRows(registry.Views(), detailBatch);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transfer/task.h"

namespace murvane::shell {

struct ProgressRow {
  std::string key;               // batch id, or transfer id in a detail view
  std::string label;             // first line
  std::string subtitle;          // second line: peer, percent, status
  std::vector<std::string> ids;  // unfinished transfers: what pause/resume/delete act on
  int percent = 0;
  bool paused = false;  // every unfinished transfer paused here
  bool remote = false;  // every unfinished transfer paused by the other side
  bool group = false;   // a batch row of more than one file (opens the detail view)
  friend bool operator==(const ProgressRow&, const ProgressRow&) = default;
};

// detailBatch empty: one row per batch. Otherwise only that batch's views,
// each its own row. The percent counts every view, whatever the detail.
[[nodiscard]] std::pair<std::vector<ProgressRow>, int> progressRows(
    const std::vector<transfer::View>& views, const std::string& detailBatch);

}  // namespace murvane::shell
