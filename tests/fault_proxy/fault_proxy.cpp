/*
 * Forwards TCP bytes between clients and one upstream from a single poll loop, Run, which owns the
 * listener and the connections once its thread starts. Callers on other threads change the mode
 * through Set, which stores it under mu_, wakes the loop and waits until the loop records that
 * generation as applied. The loop copies the mode once per pass, so a whole pass works under one
 * mode. Bytes read from one side go through arrived, which queues, holds or discards them, and
 * writeSide drains the queues. Waiting callers sleep on changed_, which the loop notifies after
 * accepts, reads and switches.
 */
#include "fault_proxy/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

namespace murvane::faultproxy {

namespace {

constexpr size_t kReadPiece = 64 * 1024;
// Reading from a side stops while this much waits for the other.
constexpr size_t kMaxPending = 1024 * 1024;

bool Applies(Direction mode, Direction dir) { return mode == Direction::Both || mode == dir; }

// Closes with a reset instead of a FIN.
void ResetClose(int fd) {
  if (fd < 0) {
    return;
  }
  // Linger on with a zero time makes close drop unsent data and send RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

sockaddr_in Loopback(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

// One client paired with its upstream socket, touched by the loop thread alone. upstream stays -1
// for a client accepted under BlackHole(Both).
struct Proxy::Conn {
  int client = -1;
  int upstream = -1;
  bool connecting = false;
  std::string toUp;    // from the client, waiting for the upstream
  std::string toDown;  // from the upstream, waiting for the client
  bool clientEOF = false;
  bool upstreamEOF = false;
  bool shutUp = false;
  bool shutDown = false;
  bool closing = false;  // DropAfter reached: flush, then close
  std::string heldUp;    // from the client past StallAfter's count
  std::string heldDown;  // from the upstream past StallAfter's count
  // Bytes that arrived since the current mode was taken. DropAfter adds only those it lets
  // through.
  uint64_t upSince = 0;
  uint64_t downSince = 0;
  // Set where a connection ends; reap does the erasing later, so pointers held during a pass stay
  // valid.
  bool dead = false;
  bool reset = false;  // close with RST

  void Close() {
    if (reset) {
      ResetClose(client);
      ResetClose(upstream);
    } else {
      if (client >= 0) {
        ::close(client);
      }
      if (upstream >= 0) {
        ::close(upstream);
      }
    }
    client = upstream = -1;
  }
};

Result<std::unique_ptr<Proxy>> Proxy::Start(Options options) {
  std::unique_ptr<Proxy> p(new Proxy());
  p->options_ = std::move(options);
  p->port_ = p->options_.port;
  if (auto st = p->Listen(); !st) {
    return Fail(st.error());
  }
  p->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wake_ < 0) {
    return Fail(std::string("fault proxy: eventfd: ") + std::strerror(errno));
  }
  // Started last: the loop reads listener_ and wake_ without a lock, and the raw pointer holds
  // because the destructor joins.
  p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  return p;
}

// The flag goes up before the wake so that the woken loop sees it. The loop uses both descriptors
// until it ends, so they are closed after the join.
Proxy::~Proxy() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

// Runs in Start and again in the loop when Refuse ends. port_ is overwritten with the bound port,
// so if port 0 first gave 40000, the second call asks for 40000 again.
Status Proxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail(std::string("fault proxy: socket: ") + std::strerror(errno));
  }
  // Lets the port be bound again while connections accepted on it earlier still exist.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Loopback(options_.host, port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // Taken before close, which may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return Fail("fault proxy: listen on " + options_.host + ": " + why);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listener_ = fd;
  return Ok();
}

std::string Proxy::Address() const { return options_.host + ":" + std::to_string(port_); }

// Makes the eventfd readable so that poll returns at once. Several wakes add up in one counter,
// which a single read clears.
void Proxy::Wake() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void Proxy::Set(Kind kind, uint64_t bytes, Direction dir) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    mode_.kind = kind;
    mode_.bytes = bytes;
    mode_.dir = dir;
    // Raised even when the same mode is set again, so a second DropAfter(5) starts its count
    // afresh.
    generation = ++mode_.generation;
  }
  Wake();
  // A switch is in force when it returns: the loop has taken it.
  std::unique_lock lock(mu_);
  // A newer switch by another thread also satisfies the wait. The limit keeps a caller from
  // hanging if the loop has ended.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return applied_ >= generation; });
}

void Proxy::Pass() { Set(Kind::Pass, 0, Direction::Both); }
void Proxy::DropAfter(uint64_t bytes, Direction dir) { Set(Kind::DropAfter, bytes, dir); }
void Proxy::Reset() { Set(Kind::Reset, 0, Direction::Both); }
void Proxy::Stall() { Set(Kind::Stall, 0, Direction::Both); }
void Proxy::StallAfter(uint64_t bytes, Direction dir) { Set(Kind::StallAfter, bytes, dir); }
void Proxy::BlackHole(Direction dir) { Set(Kind::BlackHole, 0, dir); }
// The count is of bytes going up though the silence is downwards; arrived tests for this itself
// and does not consult dir.
void Proxy::SilenceAfter(uint64_t upBytes) { Set(Kind::SilenceAfter, upBytes, Direction::Down); }
void Proxy::Refuse() { Set(Kind::Refuse, 0, Direction::Both); }

size_t Proxy::Connections() const {
  std::lock_guard lock(mu_);
  // Entries are never removed, so closed and reset connections still count.
  return accepts_.size();
}

std::vector<std::chrono::steady_clock::time_point> Proxy::AcceptTimes() const {
  std::lock_guard lock(mu_);
  return accepts_;
}

bool Proxy::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepts_.size() >= n; });
}

bool Proxy::WaitForBytesUp(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return bytesUp_.load() >= n; });
}

void Proxy::Run() {
  std::list<Conn> conns;
  // Equal to the initial generation, so the starting Pass mode needs no switch.
  uint64_t seen = 0;
  Mode m;
  uint64_t stallTotal = 0;  // in StallAfter's direction, every connection, since the mode was set
  // StallAfter(0) stalls at once, since 0 >= 0.
  auto stalled = [&] {
    return m.kind == Kind::Stall || (m.kind == Kind::StallAfter && stallTotal >= m.bytes);
  };

  std::vector<char> buf(kReadPiece);

  // Moves data that arrived in dir, as the mode says.
  auto arrived = [&](Conn& c, Direction dir, const char* data, size_t n) {
    uint64_t& since = dir == Direction::Up ? c.upSince : c.downSince;
    std::string& out = dir == Direction::Up ? c.toUp : c.toDown;
    if (m.kind == Kind::BlackHole && Applies(m.dir, dir)) {
      since += n;
      return;
    }
    if (m.kind == Kind::DropAfter && Applies(m.dir, dir)) {
      // With a count of 5 and nothing carried yet, a 10-byte piece has room 5: five bytes are
      // queued and the rest dropped. The comparison keeps the unsigned subtraction from wrapping.
      const uint64_t room = m.bytes > since ? m.bytes - since : 0;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
      out.append(data, take);
      since += take;
      // With a count of 0 the first bytes to arrive end the connection; an idle one stays open.
      if (since >= m.bytes) {
        c.closing = true;
      }
      return;
    }
    if (m.kind == Kind::StallAfter && Applies(m.dir, dir)) {
      // The total spans all connections. With a limit of 6 and 3 already counted, a 5-byte piece
      // sends 3 and holds 2.
      const uint64_t room = m.bytes > stallTotal ? m.bytes - stallTotal : 0;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
      out.append(data, take);
      (dir == Direction::Up ? c.heldUp : c.heldDown).append(data + take, n - take);
      stallTotal += take;
      since += n;
      return;
    }
    since += n;
    if (m.kind == Kind::SilenceAfter && dir == Direction::Down && c.upSince >= m.bytes) {
      return;
    }
    out.append(data, n);
  };
  // Reads what one side has; false when the side failed.
  auto readSide = [&](Conn& c, Direction dir) {
    const int fd = dir == Direction::Up ? c.client : c.upstream;
    bool& eof = dir == Direction::Up ? c.clientEOF : c.upstreamEOF;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // The byte count changes outside the mutex. The empty lock after it makes the change fall
    // either before a waiter's check or after it has gone to sleep, so the notify is not lost.
    if (n > 0) {
      (dir == Direction::Up ? bytesUp_ : bytesDown_).fetch_add(static_cast<uint64_t>(n));
      { std::lock_guard lock(mu_); }
      changed_.notify_all();
      arrived(c, dir, buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof = true;
      return true;
    }
    return errno == EAGAIN || errno == EINTR;
  };
  // Sends until the queue is empty or the socket takes no more; the rest stays queued for a later
  // POLLOUT. False means the connection failed.
  auto writeSide = [&](Conn& c, Direction to) {
    const int fd = to == Direction::Up ? c.upstream : c.client;
    std::string& pending = to == Direction::Up ? c.toUp : c.toDown;
    while (!pending.empty()) {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
      // process.
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
  };

  // Must not run while owners is in use, because that holds raw pointers into the list.
  auto reap = [&] {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->dead) {
        it->Close();
        it = conns.erase(it);
        open_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  };

  while (!stop_.load()) {
    {
      std::lock_guard lock(mu_);
      m = mode_;
    }
    if (m.generation != seen) {
      seen = m.generation;
      stallTotal = 0;
      for (auto& c : conns) {
        c.upSince = c.downSince = 0;
        // Held bytes arrived after the queued ones, so appending them keeps the stream in order.
        c.toUp += c.heldUp;
        c.heldUp.clear();
        c.toDown += c.heldDown;
        c.heldDown.clear();
        if (m.kind == Kind::Reset) {
          c.reset = true;
          c.dead = true;
        }
      }
      // Done before applied_ is set, so the listener has been dealt with by the time the caller's
      // switch is acknowledged.
      if (m.kind == Kind::Refuse && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
      } else if (m.kind != Kind::Refuse && listener_ < 0) {
        (void)Listen();
      }
      {
        std::lock_guard lock(mu_);
        applied_ = seen;
      }
      changed_.notify_all();
    }
    reap();

    std::vector<pollfd> fds;
    std::vector<std::pair<Conn*, Direction>> owners;  // per fds entry from index 2
    fds.push_back({wake_, POLLIN, 0});
    // poll ignores a negative descriptor; the entry stays so that the listener is always index 1.
    fds.push_back({listener_, static_cast<short>(listener_ >= 0 ? POLLIN : 0), 0});
    owners.emplace_back(nullptr, Direction::Both);
    owners.emplace_back(nullptr, Direction::Both);
    // Past StallAfter's count nothing more is read; what was taken before
    // still goes out.
    const bool reading = !stalled();
    // Under Stall the connections are left out of poll altogether, while the listener is still
    // watched.
    if (m.kind != Kind::Stall) {
      for (auto& c : conns) {
        short ce = 0;
        // The limit is checked before reading, so a queue can pass it by up to one 64 KiB piece.
        if (reading && !c.clientEOF && !c.closing && c.toUp.size() < kMaxPending) {
          ce |= POLLIN;
        }
        if (!c.toDown.empty()) {
          ce |= POLLOUT;
        }
        fds.push_back({c.client, ce, 0});
        owners.emplace_back(&c, Direction::Up);
        if (c.upstream >= 0) {
          short ue = 0;
          if (c.connecting) {
            // A non-blocking connect reports its end, good or bad, as writable.
            ue = POLLOUT;
          } else {
            if (reading && !c.upstreamEOF && !c.closing && c.toDown.size() < kMaxPending) {
              ue |= POLLIN;
            }
            if (!c.toUp.empty()) {
              ue |= POLLOUT;
            }
          }
          fds.push_back({c.upstream, ue, 0});
          owners.emplace_back(&c, Direction::Down);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t v = 0;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (listener_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          break;
        }
        {
          std::lock_guard lock(mu_);
          // Recorded before the mode is looked at, so a connection reset at accept counts too.
          accepts_.push_back(std::chrono::steady_clock::now());
        }
        changed_.notify_all();
        if (m.kind == Kind::Reset) {
          ResetClose(fd);
          continue;
        }
        Conn c;
        c.client = fd;
        // Connecting happens only here, so a client accepted under BlackHole(Both) never gains an
        // upstream, even after a switch.
        if (!(m.kind == Kind::BlackHole && m.dir == Direction::Both)) {
          int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          // Set before connect, because the window scale is settled in the handshake.
          if (options_.upstreamReceiveBuffer > 0) {
            ::setsockopt(up, SOL_SOCKET, SO_RCVBUF, &options_.upstreamReceiveBuffer,
                         sizeof options_.upstreamReceiveBuffer);
          }
          sockaddr_in sa = Loopback(options_.upstreamHost, options_.upstreamPort);
          int r = ::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
          if (r != 0 && errno != EINPROGRESS) {
            ::close(up);
            ResetClose(fd);
            continue;
          }
          int one = 1;
          ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          c.upstream = up;
          c.connecting = r != 0;
        }
        // A list never moves its elements, so the pointers in owners survive this.
        conns.push_back(std::move(c));
        open_.fetch_add(1);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      Conn& c = *owners[i].first;
      // The client's entry comes just before its upstream's and may have marked the connection
      // dead in this pass.
      if (c.dead || fds[i].revents == 0) {
        continue;
      }
      const bool clientSide = owners[i].second == Direction::Up;
      const short ev = fds[i].revents;
      if (!clientSide && c.connecting) {
        // Writable only says the attempt is over; SO_ERROR says how it ended. Bytes queued
        // meanwhile go out in the loop below.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          c.reset = true;
          c.dead = true;
          continue;
        }
        c.connecting = false;
        continue;
      }
      // Hang-ups and errors also go through read, which yields any remaining data first and then
      // the end or the error.
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0 && !(clientSide ? c.clientEOF : c.upstreamEOF)) {
        if (!readSide(c, clientSide ? Direction::Up : Direction::Down)) {
          // One side was reset: so is the other.
          c.reset = true;
          c.dead = true;
          continue;
        }
      }
      if ((ev & POLLOUT) != 0 && !writeSide(c, clientSide ? Direction::Down : Direction::Up)) {
        c.reset = true;
        c.dead = true;
        continue;
      }
    }
    // Sends what this pass queued without waiting for another poll, then settles which connections
    // are finished.
    for (auto& c : conns) {
      if (c.dead || m.kind == Kind::Stall) {
        continue;
      }
      if (c.upstream >= 0 && !c.connecting && !c.toUp.empty() && !writeSide(c, Direction::Up)) {
        c.dead = c.reset = true;
        continue;
      }
      if (!c.toDown.empty() && !writeSide(c, Direction::Down)) {
        c.dead = c.reset = true;
        continue;
      }
      // Waits for both queues, so bytes admitted before the cut still go out.
      if (c.closing && c.toUp.empty() && c.toDown.empty()) {
        c.dead = true;
        continue;
      }
      // A side that ended its stream has it ended on the other side too.
      if (c.clientEOF && c.toUp.empty() && !c.shutUp && c.upstream >= 0 && !c.connecting) {
        ::shutdown(c.upstream, SHUT_WR);
        c.shutUp = true;
      }
      if (c.upstreamEOF && c.toDown.empty() && !c.shutDown) {
        ::shutdown(c.client, SHUT_WR);
        c.shutDown = true;
      }
      // Nothing more can reach a client without an upstream, or one whose upstream has ended with
      // its bytes delivered. If only the upstream ended, the connection stays until the client
      // ends too.
      if (c.clientEOF && (c.upstream < 0 || (c.upstreamEOF && c.toDown.empty()))) {
        c.dead = true;
      }
    }
    reap();
  }
  for (auto& c : conns) {
    c.Close();
  }
  open_.store(0);
}

}  // namespace murvane::faultproxy
