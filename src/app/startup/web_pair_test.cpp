/*
 * Tests the pairing page over real loopback sockets, with requests written out as text so that the
 * host, method and key can be wrong in exact ways. The fixture builds a webPair over a store in a
 * temporary folder; a test takes the port and key from PairURL, builds a request with Get and
 * sends it with Exchange. Further tests cover closing, the forwarding file with a recording
 * opener, and query parsing.
 */
#include "app/startup/web_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;

// Status 0 with empty texts means that no complete header block arrived.
struct httpAnswer {
  int status = 0;
  std::string head;  // status line and header fields, lower-cased names kept as sent
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    // The name must follow a line break, so it cannot match inside another field's value. It is
    // used as a pattern, so characters special to a regex would need escaping.
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
  }
};

// One request over a fresh TCP connection, read until the server closes it.
httpAnswer Exchange(int port, const std::string& request) {
  httpAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // A server that stays silent ends the read loop after ten seconds instead of hanging the test.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect";
    return out;
  }
  // MSG_NOSIGNAL turns a connection closed early into a failed expectation; without it SIGPIPE
  // could end the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server closing the connection, a negative value a timeout or an error; what has
    // arrived so far is still parsed.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  // Keeps the line break after the last field, which header() needs in order to match that field.
  out.head = data.substr(0, end + 2);
  out.body = data.substr(end + 4);
  // In "HTTP/1.1 200 OK" the three digits start at offset 9.
  out.status = std::stoi(data.substr(9, 3));
  return out;
}

// "Connection: close" is needed because Exchange reads until the server closes; on a connection
// kept open it would wait for its receive timeout.
std::string Get(const std::string& target, const std::string& host,
                const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

class WebPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.DeviceID = "win-0000abcd";
    // The markup characters let the page test see whether the name is escaped.
    c.DeviceName = "Desk <PC> & co";
    c.Token = "tok-123";
    // The page test expects the pairing URI to carry this address without its final slash.
    c.ServerURL = "https://relay.example/";
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", c);
    pair_ = std::make_unique<webPair>(
        store_.get(), [] { return std::vector<std::string>{"192.168.1.5:18443"}; }, "ab12");
  }

  // Members are destroyed in reverse order: pair_ stops its server before the store it points to
  // goes, and the folder goes last.
  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<webPair> pair_;
};

TEST_F(WebPairTest, ThePageIsServedOnlyForItsExactAddress) {
  auto link = pair_->PairURL();
  ASSERT_TRUE(link) << link.error().message();
  std::smatch m;
  // Checks the whole link and captures the port and the key, from which the requests below are put
  // together.
  ASSERT_TRUE(
      std::regex_match(*link, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/pair\?k=([A-Z2-7]{26}))")))
      << *link;
  const int port = std::stoi(m[1].str());
  const std::string key = m[2].str();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto again = pair_->PairURL();
  ASSERT_TRUE(again);
  // A second call must not start another server or draw another key.
  EXPECT_EQ(*again, *link);

  auto page = Exchange(port, Get("/pair?k=" + key, host));
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  std::smatch csp;
  const std::string policy = page.header("Content-Security-Policy");
  ASSERT_TRUE(std::regex_match(
      policy, csp,
      std::regex("default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                 "script-src 'nonce-([A-Z2-7]{26})'; frame-ancestors 'none'; base-uri 'none'")))
      << policy;
  // The nonce in the script tag must equal the one captured from the header, or a browser would
  // block the script.
  EXPECT_NE(page.body.find("<script nonce=\"" + csp[1].str() + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("data:image/png;base64,iVBOR"), std::string::npos);
  // The URI sits in the field's value, escaped; the name never as markup.
  EXPECT_NE(page.body.find("value=\"murvane://pair?url=https%3A%2F%2Frelay.example&amp;token="),
            std::string::npos);
  EXPECT_EQ(page.body.find("<PC>"), std::string::npos);
  // Each answer has a fresh nonce.
  auto second = Exchange(port, Get("/pair?k=" + key, host));
  // The policies can differ only in the nonce, since the first one matched the fixed pattern
  // around it.
  EXPECT_NE(second.header("Content-Security-Policy"), policy);

  std::string lower = key;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct row {
    const char* name;
    std::string request;
  };
  // Each row departs from the accepted request in one respect, so a 403 can be traced to a single
  // check. In the last row the right key is present, but only the first k counts.
  const row rows[] = {
      {"localhost as host", Get("/pair?k=" + key, "localhost:" + std::to_string(port))},
      {"the key in lower case", Get("/pair?k=" + lower, host)},
      {"one character short", Get("/pair?k=" + key.substr(0, 25), host)},
      {"no key", Get("/pair", host)},
      {"a POST", Get("/pair?k=" + key, host, "POST")},
      {"another path", Get("/pair/?k=" + key, host)},
      {"a second key first", Get("/pair?k=x&k=" + key, host)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Exchange(port, r.request);
    EXPECT_EQ(got.status, 403);
    // The body is the same in each row, so an answer does not tell which check refused it.
    EXPECT_EQ(got.body, "Forbidden\n");
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
    EXPECT_EQ(got.header("Referrer-Policy"), "no-referrer");
  }

  // A changed address shows on reload, under the same link.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.ServerURL = "http://10.0.0.9:8080"; }));
  // The server was not restarted; the new address appears because servePage builds the URI for
  // each request.
  auto reloaded = Exchange(port, Get("/pair?k=" + key, host));
  EXPECT_NE(reloaded.body.find("url=http%3A%2F%2F10.0.0.9%3A8080&amp;"), std::string::npos);
  EXPECT_EQ(*pair_->PairURL(), *link);
}

TEST_F(WebPairTest, AfterCloseNoServerStarts) {
  ASSERT_TRUE(pair_->PairURL());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  EXPECT_TRUE(pair_->Close(ctx));
  cancel();
  auto after = pair_->PairURL();
  // A server had been running here, so this also shows that the old link is not handed out again.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "http: Server closed");
  EXPECT_TRUE(after.error().Is(errPairServerClosed));

  // Closed before it ever started: it never does.
  webPair never(store_.get(), nullptr, "");
  // There is no server to stop, yet the call must still mark the object closed, as the next line
  // checks.
  EXPECT_TRUE(never.Close(Context::Background()));
  EXPECT_FALSE(never.PairURL());
  // Without LAN address or server the URI still has its url and token.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.ServerURL = ""; }));
  // rfind with position 0 tests for a prefix. The URI comes from the store and not from the
  // server, so it is still built after Close.
  EXPECT_EQ(never.uri().rfind("murvane://pair?url=&token=tok-123", 0), 0u) << never.uri();
}

TEST_F(WebPairTest, TheVerbOpensAPrivateForwardingFileNotTheLink) {
  const fs::path run = dir_.path() / "run";
  fs::create_directories(run);
  std::vector<std::string> opened;
  auto open = [&](std::string_view target) {
    opened.emplace_back(target);
    return Ok();
  };
  ASSERT_TRUE(openPairPage(*pair_, run, open));
  // The second call replaces the file under the same name, so the opener gets the same path twice.
  ASSERT_TRUE(openPairPage(*pair_, run, open));
  auto link = pair_->PairURL();
  ASSERT_TRUE(link);
  const std::string key = link->substr(link->find("k=") + 2);
  const fs::path file = run / kPairPageFileName;
  ASSERT_EQ(opened, (std::vector<std::string>{file.string(), file.string()}));
  // The opener's argument ends up on a command line, so the key must not be in it.
  for (const auto& arg : opened) EXPECT_EQ(arg.find(key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  // The link can be searched for as it is: with its single parameter it has no "&" that escaping
  // would change.
  EXPECT_NE(text->find("content=\"0;url=" + *link + "\""), std::string::npos) << *text;

  // A failing opener is the verb's answer.
  auto refused = openPairPage(
      *pair_, run, [](std::string_view) -> Status { return Fail("xdg-open not found"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "xdg-open not found");
  removePairPage(run);
  EXPECT_FALSE(fs::exists(file));
  // Removing a file that is already gone must pass quietly.
  removePairPage(run);
}

TEST(PairQuery, FirstValue) {
  // "%2B" becomes a plus sign and a bare "+" a space; the later k=z is not looked at.
  EXPECT_EQ(firstQueryValue("k=A%2Bb+c&k=z", "k"), "A+b c");
  // "%zz" is a bad escape, so that pair is passed over and the search goes on to the next k.
  EXPECT_EQ(firstQueryValue("x=1&k=%zz&k=ok", "k"), "ok");
  EXPECT_EQ(firstQueryValue("k;=1&k=2", "k"), "2");
  EXPECT_EQ(firstQueryValue("k", "k"), "");
  // The name must match as a whole; a name that merely begins with the key is not enough.
  EXPECT_EQ(firstQueryValue("kk=1", "k"), std::nullopt);
  // The only k has a cut-off escape, so nothing is left to return.
  EXPECT_EQ(firstQueryValue("k=%4", "k"), std::nullopt);
  auto key = randomPairKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::regex_match(*key, std::regex("[A-Z2-7]{26}")));
}

}  // namespace
}  // namespace murvane::app
