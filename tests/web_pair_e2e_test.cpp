// The web pairing verb of the real murvane: a recording xdg-open first on
// its PATH gets a private forwarding file in the runtime folder, never the
// page's address (whose key no process's arguments may show); the address
// in that file serves the page; a second verb opens the same address, and
// the file is gone after the program ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "core/files.h"
#include "murvane_process.h"
#include "platform/instance_socket.h"
#include "support/ports.h"

namespace murvane {
namespace {

using namespace std::chrono_literals;
using e2e::MurvaneProcess;

// The whole answer to one GET over a fresh connection.
std::string Fetch(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

TEST(WebPairE2E, TheVerbOpensAPrivateFileThatForwardsToThePage) {
  MurvaneProcess m;
  fs::create_directories(m.data());
  ASSERT_TRUE(WriteFileAtomic(
      m.data() / "config.json",
      "{\"lan_port\": " + std::to_string(testing::FreeLowPort(INADDR_ANY)) + "}\n", 0600));
  // The recording opener: its arguments, the file's mode and a copy of it.
  const fs::path bin = m.home() / "bin";
  const fs::path record = m.home() / "opened";
  fs::create_directories(bin);
  ASSERT_TRUE(WriteFileAtomic(bin / "xdg-open",
                              "#!/bin/sh\n"
                              "n=$(ls '" +
                                  record.string() +
                                  "' 2>/dev/null | wc -l)\n"
                                  "mkdir -p '" +
                                  record.string() +
                                  "/'$n.part\n"
                                  "printf '%s\\n' \"$@\" > '" +
                                  record.string() +
                                  "/'$n.part/args\n"
                                  "stat -c %a \"$1\" > '" +
                                  record.string() +
                                  "/'$n.part/mode\n"
                                  "cp \"$1\" '" +
                                  record.string() +
                                  "/'$n.part/copy\n"
                                  "mv '" +
                                  record.string() + "/'$n.part '" + record.string() + "/'$n\n",
                              0755));
  ASSERT_TRUE(m.Start({"PATH=" + bin.string() + ":/usr/bin:/bin"}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  const fs::path run = m.data() / "run";
  // Its instance socket is served a little after the LAN server listens.
  auto socket = platform::pipeEndpoint(run);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(fs::symlink_status(socket->path)); }));

  std::string link;
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(m.Launch({"--web-pair"}, 5s), 0);
    const fs::path got = record / std::to_string(n);
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(got / "copy"); }, 20s)) << m.Log();
    const std::string args = ReadFile(got / "args").value_or("");
    EXPECT_EQ(args, (run / "pair-page.html").string() + "\n");
    EXPECT_EQ(ReadFile(got / "mode").value_or(""), "600\n");
    std::smatch found;
    const std::string copy = ReadFile(got / "copy").value_or("");
    ASSERT_TRUE(std::regex_search(
        copy, found, std::regex(R"(http://127\.0\.0\.1:(\d+)/pair\?k=([A-Z2-7]{26}))")))
        << copy;
    EXPECT_EQ(args.find(found[2].str()), std::string::npos);
    if (n == 0) {
      link = found[0].str();
      const std::string page = Fetch(std::stoi(found[1].str()), "/pair?k=" + found[2].str());
      EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300);
      EXPECT_NE(page.find("Murvane 手机扫码配对"), std::string::npos);
    } else {
      EXPECT_EQ(found[0].str(), link);
    }
  }
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(fs::exists(run / "pair-page.html"));
}

}  // namespace
}  // namespace murvane
