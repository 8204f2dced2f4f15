// Transfer rows: grouping, dropping finished batches, pause and remote
// pause, the speed text, the detail view and negative sizes.
#include "shell/progress_rows.h"

#include <gtest/gtest.h>

namespace murvane::shell {
namespace {

transfer::View view(std::string id, std::string batch, std::string state, int64_t size,
                    int64_t bytes, int64_t total = 1) {
  transfer::View v;
  v.ID = std::move(id);
  v.Batch = std::move(batch);
  v.Name = "name-" + v.ID;
  v.Peer = "Phone";
  v.State = std::move(state);
  v.Size = size;
  v.Bytes = bytes;
  v.Total = total;
  v.Sending = true;
  return v;
}

TEST(ProgressRows, Cases) {
  struct Case {
    const char* name;
    std::vector<transfer::View> views;
    std::string detail;
    std::vector<ProgressRow> rows;
    int overall;
  };
  auto threeFiles = [] {
    std::vector<transfer::View> v = {view("t1", "b1", "done", 100, 100, 3),
                                     view("t2", "b1", "running", 100, 50, 3),
                                     view("t3", "b1", "running", 100, 0, 3)};
    v[1].Speed = 1048576;
    return v;
  };
  auto pausedAndRunning = [] {
    std::vector<transfer::View> v = {view("p", "b", "paused", 100, 10, 2),
                                     view("r", "b", "running", 100, 10, 2)};
    v[1].Speed = 2 * 1048576;
    return v;
  };
  auto speedOneAndHalf = [] {
    std::vector<transfer::View> v = {view("s", "b", "running", 1000, 333)};
    v[0].Speed = 1572864;
    v[0].Sending = false;
    return v;
  };
  auto remotePaused = [] {
    std::vector<transfer::View> v = {view("a", "b", "paused", 10, 5)};
    v[0].RemotePaused = true;
    return v;
  };
  auto twoBatches = [] {
    std::vector<transfer::View> v = {view("x1", "bx", "running", 100, 20, 2),
                                     view("y1", "by", "running", 100, 90),
                                     view("x2", "bx", "paused", 300, 30, 2)};
    return v;
  };
  const std::vector<Case> cases = {
      {"three files, one done",
       threeFiles(),
       "",
       {{"b1",
         "3 个文件 · 已完成 1 项  ›",
         "发往 Phone · 50% · 1.0 MB/s",
         {"t2", "t3"},
         50,
         false,
         false,
         true}},
       50},
      {"all done: dropped, still counted",
       {view("d1", "bd", "done", 100, 100, 2), view("d2", "bd", "done", 100, 100, 2),
        view("r", "br", "running", 200, 0)},
       "",
       {{"br", "name-r", "发往 Phone · 0% · 0.0 MB/s", {"r"}, 0, false, false, false}},
       50},
      {"paused plus running is not paused",
       pausedAndRunning(),
       "",
       {{"b",
         "2 个文件 · 已完成 0 项  ›",
         "发往 Phone · 10% · 2.0 MB/s",
         {"p", "r"},
         10,
         false,
         false,
         true}},
       10},
      {"one and a half MiB/s",
       speedOneAndHalf(),
       "",
       {{"b", "name-s", "来自 Phone · 33% · 1.5 MB/s", {"s"}, 33, false, false, false}},
       33},
      {"paused by the other side",
       remotePaused(),
       "",
       {{"b", "name-a", "发往 Phone · 50% · 对方已暂停", {"a"}, 50, true, true, false}},
       50},
      {"detail view: other batches left out, no arrow",
       twoBatches(),
       "bx",
       {{"x1", "name-x1", "发往 Phone · 20% · 0.0 MB/s", {"x1"}, 20, false, false, false},
        {"x2", "name-x2", "发往 Phone · 10% · 已暂停", {"x2"}, 10, true, false, false}},
       28},
      {"negative size: bytes still counted",
       {view("n", "bn", "running", -1, 50), view("m", "bn", "running", 100, 0, 1)},
       "",
       {{"bn", "name-n", "发往 Phone · 50% · 0.0 MB/s", {"n", "m"}, 50, false, false, false}},
       50},
      {"no sizes at all",
       {view("z", "bz", "running", 0, 0)},
       "",
       {{"bz", "name-z", "发往 Phone · 0% · 0.0 MB/s", {"z"}, 0, false, false, false}},
       0},
      {"bytes past the size stop at 100",
       {view("o", "bo", "running", 10, 50)},
       "",
       {{"bo", "name-o", "发往 Phone · 100% · 0.0 MB/s", {"o"}, 100, false, false, false}},
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rows, overall] = progressRows(c.views, c.detail);
    EXPECT_EQ(overall, c.overall);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].key, c.rows[i].key);
      EXPECT_EQ(rows[i].label, c.rows[i].label);
      EXPECT_EQ(rows[i].subtitle, c.rows[i].subtitle);
      EXPECT_EQ(rows[i].ids, c.rows[i].ids);
      EXPECT_EQ(rows[i].percent, c.rows[i].percent);
      EXPECT_EQ(rows[i].paused, c.rows[i].paused);
      EXPECT_EQ(rows[i].remote, c.rows[i].remote);
      EXPECT_EQ(rows[i].group, c.rows[i].group);
    }
  }
}

}  // namespace
}  // namespace murvane::shell
