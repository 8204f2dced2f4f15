// The fault proxy's modes, each against an echo server on 127.0.0.1 that
// counts what reaches it, with plain sockets as clients.
#include "fault_proxy/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace murvane::faultproxy {
namespace {

using namespace std::chrono_literals;

// Echoes every byte back on each connection and counts what it received.
class EchoServer {
 public:
  // Binds to port 0 and reads back the system's choice. It listens before the thread starts, so
  // clients can connect as soon as the constructor returns.
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ at least every 50 ms when idle, which bounds the join. The listener is
  // closed afterwards because Run polls it.
  ~EchoServer() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] uint64_t received() const { return received_.load(); }
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  // Waits in real time until n bytes came in.
  bool WaitReceived(uint64_t n, std::chrono::milliseconds limit = 5s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (received_.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    // Read once more, so bytes that came during the last sleep still count.
    return received_.load() >= n;
  }

 private:
  // Rebuilds the poll set on each pass: entry 0 is the listener and entry i is conns[i - 1]. A
  // connection accepted in this pass lands past the end of fds and is first polled in the next
  // one.
  void Run() {
    std::vector<int> conns;
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : conns) {
        fds.push_back({c, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        conns.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        ++accepted_;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // Marked instead of erased, since erasing here would shift the later indices away from
          // fds.
          conns[i - 1] = -1;
          continue;
        }
        // Counted before the echo is written, so a client that has read its echo can rely on
        // received() including those bytes.
        received_ += static_cast<uint64_t>(n);
        (void)!::write(fds[i].fd, buf, static_cast<size_t>(n));
      }
      std::erase(conns, -1);
    }
    for (int c : conns) {
      ::close(c);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A blocking client socket with a receive time-out.
class Client {
 public:
  // wait: how long a read waits for bytes that may never come.
  Client(const std::string& host, int port, std::chrono::milliseconds wait = 2000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Splits milliseconds into seconds and microseconds: 2300 ms becomes 2 s and 300000 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Kept at once, before another call can overwrite errno.
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int connectErrno() const { return connectErrno_; }
  bool Send(const std::string& s) {
    // A partial send counts as failure.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Fewer bytes than asked for, with eof false and err 0, means that the read timed out.
  struct Got {
    std::string data;
    bool eof = false;
    int err = 0;  // errno of a failed read (ECONNRESET), 0 otherwise
  };
  // Reads until n bytes came, the stream ended or failed, or the time-out.
  Got Read(size_t n) {
    Got g;
    // A single recv may take up to 4096 bytes, so data can hold more than n.
    while (g.data.size() < n) {
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        g.data.append(buf, static_cast<size_t>(r));
        continue;
      }
      // EAGAIN is how an expired SO_RCVTIMEO shows itself, so it is not recorded as an error.
      if (r == 0) {
        g.eof = true;
      } else if (errno != EAGAIN) {
        g.err = errno;
      }
      break;
    }
    return g;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
};

// Gives each test its own server and proxy. echo is declared first, so it is running when SetUp
// needs its port and outlives the proxy, which is destroyed before it.
class FaultProxyTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto started = Proxy::Start({.upstreamPort = echo.port()});
    ASSERT_TRUE(started) << started.error().message();
    proxy = std::move(*started);
  }
  EchoServer echo;
  std::unique_ptr<Proxy> proxy;
};

TEST_F(FaultProxyTest, PassCountsBytesConnectionsAndAcceptTimes) {
  auto before = std::chrono::steady_clock::now();
  Client c("127.0.0.1", proxy->Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(c.Read(5).data, "hello");
  Client d("127.0.0.1", proxy->Port());
  ASSERT_TRUE(d.Send("abc"));
  EXPECT_EQ(d.Read(3).data, "abc");
  // Five bytes of hello and three of abc. The proxy counts bytes before passing them on, so once
  // both echoes are read the totals are final.
  EXPECT_EQ(proxy->BytesUp(), 8u);
  EXPECT_EQ(proxy->BytesDown(), 8u);
  ASSERT_TRUE(proxy->WaitForConnections(2));
  EXPECT_EQ(proxy->Connections(), 2u);
  auto times = proxy->AcceptTimes();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], before);
  EXPECT_LE(times[0], times[1]);
  EXPECT_EQ(proxy->Address(), "127.0.0.1:" + std::to_string(proxy->Port()));
}

TEST_F(FaultProxyTest, DropAfterBytesInEitherDirection) {
  // Up: five bytes reach the server, then both sides are closed before
  // its echo comes back.
  proxy->DropAfter(5, Direction::Up);
  Client up("127.0.0.1", proxy->Port());
  ASSERT_TRUE(up.Send("0123456789"));
  auto got = up.Read(100);
  EXPECT_EQ(got.data, "");
  // Either ending will do; what matters is that no answer came.
  EXPECT_TRUE(got.eof || got.err != 0);
  EXPECT_TRUE(echo.WaitReceived(5));
  EXPECT_EQ(echo.received(), 5u);

  // Down, after none: the whole request arrives, the answer never does.
  proxy->DropAfter(0, Direction::Down);
  Client down("127.0.0.1", proxy->Port());
  ASSERT_TRUE(down.Send("request"));
  // The server's count runs on over connections: 5 from the first client and 7 from this one.
  EXPECT_TRUE(echo.WaitReceived(12));
  // With a count of 0, the first bytes of the echo trigger the close and none of them is queued.
  auto cut = down.Read(100);
  EXPECT_EQ(cut.data, "");
  EXPECT_TRUE(cut.eof || cut.err != 0);
}

TEST_F(FaultProxyTest, ResetOpenConnectionsAndAtAccept) {
  Client open("127.0.0.1", proxy->Port());
  ASSERT_TRUE(open.Send("x"));
  ASSERT_EQ(open.Read(1).data, "x");
  proxy->Reset();
  auto got = open.Read(1);
  EXPECT_EQ(got.err, ECONNRESET);

  // Taken after the first client was served, so any rise would come from the connection made under
  // Reset.
  const int accepted = echo.accepted();
  Client fresh("127.0.0.1", proxy->Port());
  ASSERT_TRUE(fresh.connected());  // the handshake completes, then the reset
  // The reset reaches whichever call comes after it: the send, when it
  // arrived first (the read then sees the end), or else the read.
  int sendErr = fresh.Send("y") ? 0 : errno;
  auto r = fresh.Read(1);
  EXPECT_TRUE(r.err == ECONNRESET || sendErr == ECONNRESET || sendErr == EPIPE)
      << "send errno " << sendErr << ", read errno " << r.err;
  EXPECT_EQ(echo.accepted(), accepted) << "a reset connection reaches no server";

  proxy->Pass();
  Client again("127.0.0.1", proxy->Port());
  ASSERT_TRUE(again.Send("z"));
  EXPECT_EQ(again.Read(1).data, "z");
}

TEST_F(FaultProxyTest, StallHoldsBytesUntilPass) {
  Client c("127.0.0.1", proxy->Port());
  ASSERT_TRUE(c.Send("a"));
  ASSERT_EQ(c.Read(1).data, "a");
  proxy->Stall();
  ASSERT_TRUE(c.Send("held"));
  std::this_thread::sleep_for(100ms);  // room for a byte that should not move
  // The one byte is the a sent before the stall.
  EXPECT_EQ(echo.received(), 1u) << "nothing moves while stalled";
  proxy->Pass();
  // The bytes waited unread in the proxy's socket and flow once it polls its connections again.
  EXPECT_EQ(c.Read(4).data, "held");
  EXPECT_EQ(echo.received(), 5u);
}

TEST_F(FaultProxyTest, StallAfterCountsEveryClientThenHoldsTheRest) {
  proxy->StallAfter(6);
  Client c("127.0.0.1", proxy->Port());
  ASSERT_TRUE(c.Send("abc"));
  ASSERT_EQ(c.Read(3).data, "abc");
  Client d("127.0.0.1", proxy->Port());
  // Three bytes are already counted, so def goes through to reach 6 and gh is held.
  ASSERT_TRUE(d.Send("defgh"));
  // Held bytes have been read from the client, so the proxy's own count reaches 8 while the
  // server's stops at 6.
  ASSERT_TRUE(proxy->WaitForBytesUp(8));
  EXPECT_TRUE(echo.WaitReceived(6));
  std::this_thread::sleep_for(100ms);  // room for a byte that should not move
  EXPECT_EQ(echo.received(), 6u) << "the count is over both connections";
  proxy->Pass();
  // The echo of def may arrive before the switch; Read gathers until all five are there.
  EXPECT_EQ(d.Read(5).data, "defgh") << "the held bytes follow, in order";
  EXPECT_EQ(echo.received(), 8u);
}

// Counted downwards, the answers stop at the count, and from then on no
// connection is read in either direction.
TEST_F(FaultProxyTest, StallAfterDownHoldsTheAnswersPastTheCount) {
  proxy->StallAfter(4, Direction::Down);
  // A short wait, because some reads below are meant to run into the time-out.
  Client c("127.0.0.1", proxy->Port(), 300ms);
  ASSERT_TRUE(c.Send("abcdefg"));
  ASSERT_TRUE(echo.WaitReceived(7)) << "the request passes";
  // Asks for seven but gets the four the count allows, then waits out the 300 ms.
  EXPECT_EQ(c.Read(7).data, "abcd");
  Client d("127.0.0.1", proxy->Port(), 300ms);
  // The send succeeds since the proxy still accepts and the kernel buffers the bytes, though the
  // loop does not read them.
  ASSERT_TRUE(d.Send("xy"));
  EXPECT_EQ(d.Read(2).data, "") << "past the count nothing is read";
  EXPECT_EQ(echo.received(), 7u);
  proxy->Pass();
  EXPECT_EQ(c.Read(3).data, "efg") << "the held answer follows";
  // These two bytes were never held in the proxy's queues; they are read from the socket only
  // after Pass.
  EXPECT_EQ(d.Read(2).data, "xy");
}

TEST_F(FaultProxyTest, BlackHoleSwallowsBytes) {
  proxy->BlackHole(Direction::Both);
  Client c("127.0.0.1", proxy->Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("gone"));
  // Discarded bytes are counted as received all the same.
  ASSERT_TRUE(proxy->WaitForBytesUp(4));
  EXPECT_EQ(echo.accepted(), 0) << "a black-holed connection talks to no one";

  // Only the answers vanish: the request reaches the server.
  proxy->BlackHole(Direction::Down);
  Client d("127.0.0.1", proxy->Port(), 200ms);
  ASSERT_TRUE(d.Send("asked"));
  // The four bytes of gone never reached the server, so its count starts with this request.
  EXPECT_TRUE(echo.WaitReceived(5));
  auto got = d.Read(5);
  EXPECT_EQ(got.data, "");
  // No end of stream and no data: the read ran into its 200 ms limit.
  EXPECT_FALSE(got.eof) << "the connection stays open, silent";
}

TEST_F(FaultProxyTest, SilenceAfterARequest) {
  proxy->SilenceAfter(5);
  Client c("127.0.0.1", proxy->Port(), 200ms);
  ASSERT_TRUE(c.Send("abc"));
  // Three bytes up is below 5, so the echo is let through.
  EXPECT_EQ(c.Read(3).data, "abc") << "small exchanges before pass";
  // This takes the connection to 7 bytes up, past the count, so the request still arrives but its
  // echo is discarded.
  ASSERT_TRUE(c.Send("defg"));
  EXPECT_TRUE(echo.WaitReceived(7));
  auto got = c.Read(4);
  EXPECT_EQ(got.data, "");
  EXPECT_FALSE(got.eof) << "open and silent";
  // Three bytes delivered plus four discarded. The read above waited out its time-out, which gave
  // the second echo time to reach the proxy.
  EXPECT_EQ(proxy->BytesDown(), 7u) << "the answer came and vanished";
}

TEST_F(FaultProxyTest, RefuseThenListenAgainOnTheSamePort) {
  const int port = proxy->Port();
  proxy->Refuse();
  Client refused("127.0.0.1", port);
  EXPECT_FALSE(refused.connected());
  // With no socket listening on the port, the system itself turns the connect away.
  EXPECT_EQ(refused.connectErrno(), ECONNREFUSED);
  proxy->Pass();
  Client back("127.0.0.1", port);
  ASSERT_TRUE(back.connected());
  ASSERT_TRUE(back.Send("k"));
  EXPECT_EQ(back.Read(1).data, "k");
  // The system chose this port at the start, and listening again asks for that same number rather
  // than a new one.
  EXPECT_EQ(proxy->Port(), port);
}

// Builds its own server and proxy because the fixture starts the proxy on the default host.
TEST(FaultProxyHost, ListensOnAnotherLoopbackAddress) {
  EchoServer echo;
  auto proxy = Proxy::Start({.host = "127.0.0.2", .upstreamPort = echo.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  EXPECT_EQ((*proxy)->Address(), "127.0.0.2:" + std::to_string((*proxy)->Port()));
  Client c("127.0.0.2", (*proxy)->Port());
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_EQ(c.Read(2).data, "hi");
  Client wrong("127.0.0.1", (*proxy)->Port());
  EXPECT_FALSE(wrong.connected());
}

}  // namespace
}  // namespace murvane::faultproxy
