// Clipboard answers and the groups' budget for them: an answer holds its
// declared length of its group's share while it is read, a group cannot
// take the whole budget, and an answer still arriving when its requester
// stops waiting is cut and gives its share back.
#include <sys/socket.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "relayd/test_util.h"

namespace murvane::relayd {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::kTokenA;
using testing::kTokenB;
using testing::tcp;

constexpr int64_t kMiB = 1 << 20;

// A POST that declares a body of `declared` bytes, sends `first` of them
// and then nothing more, until its answer comes or it is destroyed.
class StalledPost {
 public:
  StalledPost(int port, const std::string& token, const std::string& path,
              const std::map<std::string, std::string>& headers, int64_t declared,
              const std::string& first)
      : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       token + "\r\nContent-Length: " + std::to_string(declared) + "\r\n";
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n" + first;
    if (!ec) {
      boost::asio::write(sock_, boost::asio::buffer(head), ec);
    }
  }

  // The answer's status once it arrives within limit of real time; 0 when
  // none came.
  int Status(std::chrono::milliseconds limit) {
    timeval tv{.tv_sec = 0, .tv_usec = 50 * 1000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find("\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      char buf[512];
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      }
    }
    if (!received_.starts_with("HTTP/1.1 ") || received_.size() < 12) {
      return 0;
    }
    return std::stoi(received_.substr(9, 3));
  }

 private:
  boost::asio::io_context io_;
  tcp::socket sock_;
  std::string received_;
};

class ClipboardBudgetTest : public testing::RelayFixture {
 protected:
  // A pull of the group's pc by its phone, waiting 40 s on the clock; the
  // request id the pc was asked with.
  std::string Pull(const std::string& token, testing::Device& pc,
                   std::vector<std::future<testing::HttpAnswer>>& pulls) {
    pulls.push_back(std::async(std::launch::async, [this, token] {
      return Call(port_, "POST", "/api/v1/clipboard/pull", token,
                  R"({"from_device_id":"phone","to_device_id":"pc"})",
                  {{"X-Murvane-Consent-Ms", "30000"}});
    }));
    auto ask = pc.Next("clipboard_pull_request");
    EXPECT_TRUE(ask);
    return ask ? (*ask)["request_id"].get<std::string>() : "";
  }
  static std::map<std::string, std::string> AnswerHeaders() {
    return {{"X-Murvane-From-Id", "pc"},
            {"X-Murvane-To-Id", "phone"},
            {"X-Murvane-Kind", "text"},
            {"X-Murvane-Mime", "text/plain"}};
  }
};

TEST_F(ClipboardBudgetTest, AGroupsStalledAnswersTakeOnlyItsShareAndAreCutWhenThePullEnds) {
  Start(/*fake=*/true);
  auto pcA = Welcomed("pc");
  auto phoneA = Welcomed("phone", kTokenA, "android");
  auto pcB = Welcomed("pc", kTokenB);
  auto phoneB = Welcomed("phone", kTokenB, "android");

  // Ten answers of 25 MiB from home that stall after a byte: half of the
  // 256 MiB budget is home's at most, so five are read and five refused.
  std::vector<std::future<testing::HttpAnswer>> pulls;
  std::vector<std::unique_ptr<StalledPost>> stalled;
  std::vector<int> refusals;
  for (int i = 0; i < 10; ++i) {
    std::string id = Pull(kTokenA, *pcA, pulls);
    stalled.push_back(std::make_unique<StalledPost>(port_, kTokenA, "/api/v1/clipboard/pull/" + id,
                                                    AnswerHeaders(), 25 * kMiB, "x"));
    refusals.push_back(stalled.back()->Status(i < 5 ? 200ms : 5s));
  }
  EXPECT_EQ(refusals, std::vector<int>({0, 0, 0, 0, 0, 429, 429, 429, 429, 429}));

  // An answer declaring a few bytes holds only those.
  auto askedSmall = Pull(kTokenA, *pcA, pulls);
  auto small =
      Call(port_, "POST", "/api/v1/clipboard/pull/" + askedSmall, kTokenA, "hi", AnswerHeaders());
  EXPECT_EQ(small.status, 200) << small.body;

  // The other group's phone still gets a full-size answer.
  std::vector<std::future<testing::HttpAnswer>> pullsB;
  std::string idB = Pull(kTokenB, *pcB, pullsB);
  std::string big(25 * kMiB, 'c');
  auto answered =
      Call(port_, "POST", "/api/v1/clipboard/pull/" + idB, kTokenB, big, AnswerHeaders());
  EXPECT_EQ(answered.status, 200) << answered.body;
  auto gotB = pullsB[0].get();
  EXPECT_EQ(gotB.status, 200);
  EXPECT_EQ(gotB.body.size(), big.size());

  // Home's phone stops waiting after 40 s: the stalled answers are cut at
  // once (not after the server's 30 s of silence) and give their share back.
  clock_.Advance(41s);
  for (int i = 0; i < 10; ++i) {
    auto& pull = pulls[static_cast<size_t>(i)];
    for (int step = 0; step < 100 && pull.wait_for(20ms) != std::future_status::ready; ++step) {
      clock_.Advance(100ms);
    }
    auto r = pull.get();
    EXPECT_EQ(r.status, 504) << i;
  }
  EXPECT_EQ(pulls[10].get().status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stalled[static_cast<size_t>(i)]->Status(5s), 410) << i;
  }
  pulls.clear();
  std::string again = Pull(kTokenA, *pcA, pulls);
  auto full = Call(port_, "POST", "/api/v1/clipboard/pull/" + again, kTokenA, big, AnswerHeaders());
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(pulls[0].get().status, 200);
}

}  // namespace
}  // namespace murvane::relayd
