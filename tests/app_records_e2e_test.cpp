// The history journal of two real murvane processes paired over the LAN on
// 127.0.0.1: A's first launch "murvane --send" of three files to its default
// target B. Both journals must tell the same batch, each from its side, and
// keep it across restarts; a text pushed to B lands in the journal sealed,
// and an entry past the retention is gone at the next start.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/test_pattern.h"
#include "paired_murvane.h"

namespace murvane::e2e {
namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

using ::murvane::testing::Pattern;

std::vector<OrderedJson> Entries(const OrderedJson& history, bool sending) {
  std::vector<OrderedJson> out;
  if (history.is_array()) {
    for (const auto& e : history) {
      if (e.value("Sending", false) == sending) {
        out.push_back(e);
      }
    }
  }
  return out;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

class RecordsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.RouteTo(b_, 1, "Bee");
    b_.RouteTo(a_, 1, "Aye");
    a_.settings["default_target_id"] = b_.id;
    out_ = a_.proc.home() / "outgoing";
    fs::create_directories(out_);
  }

  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
  fs::path out_;
};

TEST_F(RecordsE2E, BothJournalsKeepTheBatchAcrossRestarts) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.txt", "first file\n"},
      {"two.bin", Pattern(200000, 2)},
      {"三.dat", Pattern(3 * 1024 * 1024, 3)},
  };
  std::vector<std::string> args = {"--send"};
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(WriteFileAtomic(out_ / name, data, 0600));
    args.push_back((out_ / name).string());
  }
  ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
  ASSERT_TRUE(a_.Launch({}, args)) << a_.proc.Log();

  ASSERT_TRUE(Eventually([&] { return Entries(a_.History(), true).size() == 3; }, 60s))
      << a_.proc.Log() << "\n---\n"
      << b_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return Entries(b_.History(), false).size() == 3; }, 20s))
      << b_.proc.Log();
  for (const auto& [name, data] : files) {
    EXPECT_TRUE(ReadFile(b_.received(name)).value_or("") == data) << name;
  }

  // Each item is journalled as its own task finishes: in any order, so
  // they are compared by their ordinal (A) and their name (B).
  auto sent = Entries(a_.History(), true);
  std::sort(sent.begin(), sent.end(), [](const OrderedJson& x, const OrderedJson& y) {
    return x.value("Ordinal", 0) < y.value("Ordinal", 0);
  });
  const std::string batch = sent[0].value("Batch", "");
  EXPECT_FALSE(batch.empty());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].value("Batch", ""), batch);
    EXPECT_EQ(sent[i].value("Ordinal", 0), static_cast<int>(i) + 1);
    EXPECT_EQ(sent[i].value("Route", ""), "lan");
    EXPECT_EQ(sent[i].value("Name", ""), files[i].first);
    EXPECT_EQ(sent[i].value("Size", int64_t{-1}), static_cast<int64_t>(files[i].second.size()));
  }
  const auto got = Entries(b_.History(), false);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const OrderedJson& e) { return e.value("Name", "") == name; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->value("Batch", ""), batch);
    EXPECT_EQ(it->value("Path", ""), b_.received(name).string());
    EXPECT_EQ(it->value("Size", int64_t{-1}), static_cast<int64_t>(data.size()));
    EXPECT_FALSE(it->contains("Ordinal"));
  }

  const OrderedJson aBefore = a_.History(), bBefore = b_.History();
  EXPECT_EQ(a_.proc.Stop(), 0);
  EXPECT_EQ(b_.proc.Stop(), 0);
  ASSERT_TRUE(a_.Launch()) << a_.proc.Log();
  ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
  EXPECT_EQ(a_.History(), aBefore);
  EXPECT_EQ(b_.History(), bBefore);
  // The second start sent nothing again.
  EXPECT_EQ(Entries(a_.History(), true).size(), 3u);
}

TEST_F(RecordsE2E, APushedTextIsJournalledSealed) {
  ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
  const std::string text = "一段只在这里的文字 unique-7d1f";
  ASSERT_TRUE(WriteFileAtomic(out_ / "text.txt", text, 0600));
  const std::string curl =
      "curl -sk -o /dev/null -w '%{http_code}' --data-binary @" + (out_ / "text.txt").string() +
      " -H 'Authorization: Bearer " + std::string(kPairToken) + "'" +
      " -H 'X-Murvane-Kind: text' -H 'X-Murvane-Size: " + std::to_string(text.size()) + "'" +
      " -H 'X-Murvane-From-Id: " + a_.id + "' -H 'X-Murvane-Batch-Id: b_text0001'" +
      " https://127.0.0.1:" + std::to_string(b_.port) + "/api/v1/lan/push";
  ASSERT_EQ(Shell(curl), "200");

  ASSERT_TRUE(Eventually([&] { return Entries(b_.History(), false).size() == 1; }, 30s))
      << b_.proc.Log();
  const OrderedJson entry = Entries(b_.History(), false)[0];
  EXPECT_EQ(entry.value("Name", ""), "剪贴板文本");
  EXPECT_EQ(entry.value("Batch", ""), "b_text0001");
  EXPECT_EQ(entry.value("Size", int64_t{0}), static_cast<int64_t>(text.size()));
  const std::string id = entry.value("TextID", "");
  ASSERT_FALSE(id.empty()) << entry.dump();
  EXPECT_TRUE(entry.contains("SealedPreview"));

  // The text is on disk only sealed: neither the journal nor its text file
  // holds it, and the key is the owner's alone.
  const fs::path textFile = b_.proc.data() / "history.json.texts" / id;
  auto sealed = ReadFile(textFile);
  ASSERT_TRUE(sealed) << textFile;
  EXPECT_EQ(sealed->find("unique-7d1f"), std::string::npos);
  EXPECT_EQ(ReadFile(b_.proc.data() / "history.json").value_or("").find("unique-7d1f"),
            std::string::npos);
  EXPECT_EQ(Mode(b_.proc.data() / "seal.key"), 0600u);
}

TEST_F(RecordsE2E, AnEntryPastTheRetentionIsGoneAtTheNextStart) {
  ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
  ASSERT_TRUE(WriteFileAtomic(out_ / "kept.txt", "kept\n", 0600));
  ASSERT_EQ(b_.proc.Stop(), 0);

  // One entry ten days old, one from an hour ago, in a journal that keeps
  // seven days.
  auto at = [](std::chrono::hours age) {
    const auto t = std::chrono::system_clock::now() - age;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  OrderedJson journal = OrderedJson::array();
  for (auto [batch, age] :
       {std::pair{"b_old", std::chrono::hours(240)}, std::pair{"b_new", std::chrono::hours(1)}}) {
    OrderedJson e = OrderedJson::object();
    e["Batch"] = batch;
    e["Name"] = std::string(batch) + ".txt";
    e["Peer"] = "Aye";
    e["Route"] = "lan";
    e["Path"] = (out_ / "kept.txt").string();
    e["Size"] = 5;
    e["Sending"] = false;
    e["At"] = at(age);
    journal.push_back(e);
  }
  ASSERT_TRUE(WriteFileAtomic(b_.proc.data() / "history.json", WriteJson(journal), 0600));
  b_.settings["cache_retention_days"] = 7;
  ASSERT_TRUE(b_.Launch()) << b_.proc.Log();

  ASSERT_TRUE(Eventually([&] { return b_.History().size() == 1; }, 20s))
      << b_.History().dump() << "\n"
      << b_.proc.Log();
  EXPECT_EQ(b_.History()[0].value("Batch", ""), "b_new");
}

}  // namespace
}  // namespace murvane::e2e
