// Rows are aggregated in the order their keys are first seen; finished
// transfers count towards the bytes but never keep a row alive on their own.
#include "shell/progress_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace murvane::shell {
namespace {

// Turns the flat list of transfers into display rows plus one overall percentage. A first pass
// sums bytes over all views; a second folds each view into an Aggregate found by batch, or by
// transfer id when one batch is shown in detail. Labels and subtitles are written last, once the
// sums are complete.
struct Aggregate {
  ProgressRow row;
  int64_t done = 0;
  int64_t total = 0;
  int64_t speed = 0;
  int64_t count = 0;
  int64_t complete = 0;
  std::string peer;
};

// Truncates, so 2 of 3 gives 66 and 100 appears only when done reaches total; a larger done is
// capped at 100. A zero total gives 0 instead of dividing by it.
int percentOf(int64_t done, int64_t total) {
  if (total == 0) return 0;
  double p = std::trunc(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  return static_cast<int>(std::min(p, 100.0));
}

// "%.1f MB/s" of a byte rate.
std::string megabytesPerSecond(int64_t speed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(speed) / 1048576.0);
  return buf;
}

}  // namespace

std::pair<std::vector<ProgressRow>, int> progressRows(const std::vector<transfer::View>& views,
                                                      const std::string& detailBatch) {
  int64_t allBytes = 0;
  int64_t allSize = 0;
  for (const auto& v : views) {
    // A negative size adds nothing to the total, though the bytes moved still count.
    if (v.Size >= 0) allSize += v.Size;
    allBytes += v.Bytes;
  }
  // Covers every batch, even when the rows are limited to one.
  const int overall = percentOf(allBytes, allSize);

  const bool detail = !detailBatch.empty();
  std::vector<Aggregate> aggs;
  std::map<std::string, size_t> byKey;
  for (const auto& v : views) {
    if (detail && v.Batch != detailBatch) continue;
    const std::string& key = detail ? v.ID : v.Batch;
    // aggs.size() is the index a new aggregate will get. Indices stay valid when the vector grows,
    // where pointers would not.
    auto [it, fresh] = byKey.try_emplace(key, aggs.size());
    if (fresh) {
      Aggregate a;
      a.row.key = key;
      a.row.label = v.Name;
      a.row.group = !detail && v.Total > 1;
      // Both flags start true and are and-ed below, so one unfinished file that is not paused
      // clears them for the row.
      a.row.paused = true;
      a.row.remote = true;
      a.count = v.Total;
      a.peer = (v.Sending ? "发往 " : "来自 ") + v.Peer;
      aggs.push_back(std::move(a));
    }
    Aggregate& a = aggs[it->second];
    a.total += std::max<int64_t>(v.Size, 0);
    a.done += v.Bytes;
    a.speed += v.Speed;
    if (v.State == "done") {
      ++a.complete;
    } else {
      a.row.ids.push_back(v.ID);
      a.row.paused = a.row.paused && v.State == "paused";
      a.row.remote = a.row.remote && v.RemotePaused;
    }
  }

  std::vector<ProgressRow> rows;
  for (auto& a : aggs) {
    if (a.row.ids.empty()) continue;
    if (a.row.group) {
      a.row.label =
          std::to_string(a.count) + " 个文件 · 已完成 " + std::to_string(a.complete) + " 项  ›";
    }
    a.row.percent = percentOf(a.done, a.total);
    std::string status;
    if (a.row.remote) {
      status = "对方已暂停";
    } else if (a.row.paused) {
      status = "已暂停";
    } else {
      status = megabytesPerSecond(a.speed);
    }
    a.row.subtitle = a.peer + " · " + std::to_string(a.row.percent) + "% · " + status;
    rows.push_back(std::move(a.row));
  }
  return {std::move(rows), overall};
}

}  // namespace murvane::shell
