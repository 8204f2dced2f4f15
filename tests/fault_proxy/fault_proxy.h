// Test-only: a TCP fault proxy in front of a port, on 127.0.0.1 or another
// loopback address (127.0.0.2 stands for another host), switched at run
// time between these modes:
//
// - Pass: bytes flow both ways (a half-close is passed on).
// - DropAfter(n, dir): each connection carries n more bytes in dir (from
//   the moment the mode is set), then both sides are closed (FIN).
// - Reset: every connection is reset (RST), the open ones at once and new
//   ones right at accept.
// - Stall: no byte moves in either direction; connections stay open and new
//   ones are accepted and held.
// - BlackHole(dir): bytes in dir are read and thrown away, nothing reaches
//   the other side; BlackHole(Both) makes new connections talk to no one.
// - SilenceAfter(n): once a connection has carried n bytes from the client
//   (counted from the moment the mode is set), nothing more comes back on
//   it: a peer that took a whole request and went quiet. The TLS handshake
//   and small requests before that pass.
// - StallAfter(n, dir): bytes flow until n bytes in all have come in dir
//   (Up, the default: from clients; Down: from the upstream; counted over
//   every connection from the moment the mode is set), then nothing more is
//   read on any connection (what was read before still goes out); what came
//   past n is kept and passed on once another mode is set. It stops a long
//   upload (Up) or download (Down) part-way however fast the two ends are.
// - Refuse: no listener: a connect is refused (the port is taken again when
//   another mode is set). Open connections keep passing bytes.
//
// A switch is in force once the call returns. It counts the bytes it received from clients (up) and
// from the upstream (down), the connections it accepted and when. One thread serves every
// connection; the proxy stops and closes everything when destroyed.
//
//   auto proxy = faultproxy::Proxy::Start({.upstreamPort = server.Port()});
//   (*proxy)->BlackHole(faultproxy::Direction::Down);   // the answers vanish
//   client.Do(ctx, {.url = "https://" + (*proxy)->Address() + "/x"});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace murvane::faultproxy {

enum class Direction { Up, Down, Both };

class Proxy {
 public:
  struct Options {
    // The address the proxy listens on, and the port (0: the system's choice).
    std::string host = "127.0.0.1";
    int port = 0;
    // What it forwards to.
    std::string upstreamHost = "127.0.0.1";
    int upstreamPort = 0;
    // SO_RCVBUF of the connections to the upstream (0: the system's, which
    // grows with the traffic). A small one keeps what a stalled connection
    // lets the upstream write ahead small, so that the upstream is still in
    // the middle of a long answer while the proxy holds it.
    int upstreamReceiveBuffer = 0;
  };

  [[nodiscard]] static Result<std::unique_ptr<Proxy>> Start(Options options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "host:port".
  [[nodiscard]] std::string Address() const;

  void Pass();
  void DropAfter(uint64_t bytes, Direction dir = Direction::Up);
  void Reset();
  void Stall();
  void StallAfter(uint64_t bytes, Direction dir = Direction::Up);
  void BlackHole(Direction dir = Direction::Both);
  void SilenceAfter(uint64_t upBytes);
  void Refuse();

  [[nodiscard]] uint64_t BytesUp() const { return bytesUp_.load(); }
  [[nodiscard]] uint64_t BytesDown() const { return bytesDown_.load(); }
  [[nodiscard]] size_t Connections() const;
  [[nodiscard]] size_t OpenConnections() const { return open_.load(); }
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;

  // Wait in real time (for another thread's sockets) until the counts reach
  // n; false when timeout passed first.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForBytesUp(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  enum class Kind { Pass, DropAfter, Reset, Stall, StallAfter, BlackHole, SilenceAfter, Refuse };
  struct Mode {
    Kind kind = Kind::Pass;
    uint64_t bytes = 0;
    Direction dir = Direction::Up;
    uint64_t generation = 0;
  };
  struct Conn;

  Proxy() = default;
  void Set(Kind kind, uint64_t bytes, Direction dir);
  [[nodiscard]] Status Listen();
  void Run();
  void Wake();

  Options options_;
  int port_ = 0;
  int listener_ = -1;  // owned by the loop once it runs
  int wake_ = -1;      // eventfd

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Mode mode_;
  uint64_t applied_ = 0;  // the mode generation the loop has taken
  std::vector<std::chrono::steady_clock::time_point> accepts_;

  std::atomic<uint64_t> bytesUp_{0};
  std::atomic<uint64_t> bytesDown_{0};
  std::atomic<size_t> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace murvane::faultproxy
