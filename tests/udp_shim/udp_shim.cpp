#include "udp_shim/udp_shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace murvane::udpshim {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kHoldLimit = std::chrono::milliseconds(30);

int Index(Side s) { return s == Side::Initiator ? 0 : 1; }
int Other(int i) { return 1 - i; }

struct Pending {
  Steady::time_point at;
  uint64_t order;
  int to;  // side index the datagram goes to
  std::vector<uint8_t> bytes;
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct Held {
  std::vector<uint8_t> bytes;
  int countdown;
  Steady::time_point since;
};

}  // namespace

struct Shim::Impl {
  Options options;
  int fd[2] = {-1, -1};  // fd[i]: the port whose datagrams go to side i
  uint16_t port[2] = {0, 0};
  int wake = -1;
  std::thread thread;

  mutable std::mutex mu;
  std::optional<sockaddr_in> addr[2];
  Impairment impair[2];
  Stats stats[2];

  std::mt19937_64 rng;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> due;
  std::vector<Held> held[2];
  uint64_t order = 0;
  size_t count = 0;  // datagrams due or held

  ~Impl() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
    if (wake >= 0) ::close(wake);
  }

  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

  // Under mu.
  void Schedule(int to, std::vector<uint8_t> bytes, Steady::time_point now) {
    const Impairment& im = impair[to];
    auto delay = std::chrono::duration_cast<Steady::duration>(im.delay);
    if (im.jitter > Duration::zero()) {
      double j = (Uniform() * 2 - 1) * static_cast<double>(im.jitter.count());
      delay += std::chrono::duration_cast<Steady::duration>(Duration(static_cast<int64_t>(j)));
    }
    if (delay < Steady::duration::zero()) delay = Steady::duration::zero();
    due.push(Pending{now + delay, order++, to, std::move(bytes)});
  }

  // Under mu: one datagram that arrived for side `to`.
  void Admit(int to, const uint8_t* data, size_t n, Steady::time_point now) {
    Stats& st = stats[to];
    const Impairment& im = impair[to];
    ++st.received;
    if (!addr[to]) {
      ++st.unroutable;
      return;
    }
    if (im.drop > 0 && Uniform() < im.drop) {
      ++st.dropped;
      return;
    }
    int copies = 1;
    if (im.duplicate > 0 && Uniform() < im.duplicate) {
      copies = 2;
      ++st.duplicated;
    }
    // Those held back before this one let one more pass.
    auto& hold = held[to];
    for (auto it = hold.begin(); it != hold.end();) {
      if (--it->countdown <= 0) {
        Schedule(to, std::move(it->bytes), now);
        it = hold.erase(it);
      } else {
        ++it;
      }
    }
    for (int c = 0; c < copies; ++c) {
      if (count >= options.maxHeld) {
        ++st.overflow;
        continue;
      }
      ++count;
      std::vector<uint8_t> bytes(data, data + n);
      int k = im.reorder > 0
                  ? static_cast<int>(std::uniform_int_distribution<int>(0, im.reorder)(rng))
                  : 0;
      if (k > 0) {
        ++st.reordered;
        hold.push_back(Held{std::move(bytes), k, now});
      } else {
        Schedule(to, std::move(bytes), now);
      }
    }
  }

  // Under mu: sends what is due and flushes what was held too long; the
  // time of the next event.
  std::optional<Steady::time_point> Release(Steady::time_point now) {
    for (int to = 0; to < 2; ++to) {
      auto& hold = held[to];
      for (auto it = hold.begin(); it != hold.end();) {
        if (now - it->since >= kHoldLimit) {
          Schedule(to, std::move(it->bytes), now);
          it = hold.erase(it);
        } else {
          ++it;
        }
      }
    }
    while (!due.empty() && due.top().at <= now) {
      Pending p = due.top();
      due.pop();
      --count;
      if (addr[p.to]) {
        // Out of the other side's port: the receiver sees its peer at the
        // candidate it was given.
        const sockaddr_in& to = *addr[p.to];
        ssize_t n = ::sendto(fd[Other(p.to)], p.bytes.data(), p.bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) ++stats[p.to].forwarded;
      }
    }
    std::optional<Steady::time_point> next;
    if (!due.empty()) next = due.top().at;
    for (int to = 0; to < 2; ++to) {
      for (const Held& h : held[to]) {
        auto t = h.since + kHoldLimit;
        if (!next || t < *next) next = t;
      }
    }
    return next;
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::optional<Steady::time_point> next;
      {
        std::lock_guard lock(mu);
        next = Release(Steady::now());
      }
      int timeout = -1;
      if (next) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Steady::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(wait, 0));
      }
      pollfd fds[3] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd[i], buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          std::lock_guard lock(mu);
          // What arrives at side i's port comes from the other side.
          addr[Other(i)] = from;
          Admit(i, buf.data(), static_cast<size_t>(n), Steady::now());
        }
      }
    }
  }
};

Result<std::unique_ptr<Shim>> Shim::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->rng.seed(options.seed);
  impl->impair[0] = options.toInitiator.value_or(options.impair);
  impl->impair[1] = options.toResponder.value_or(options.impair);
  for (int i = 0; i < 2; ++i) {
    impl->fd[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->fd[i] < 0) {
      return Fail(std::string("udp shim: socket: ") + std::strerror(errno));
    }
    int size = 4 * 1024 * 1024;
    (void)::setsockopt(impl->fd[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(impl->fd[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->fd[i], reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      return Fail(std::string("udp shim: bind: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    (void)::getsockname(impl->fd[i], reinterpret_cast<sockaddr*>(&a), &len);
    impl->port[i] = ntohs(a.sin_port);
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) {
    return Fail(std::string("udp shim: eventfd: ") + std::strerror(errno));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Shim>(new Shim(std::move(impl)));
}

Shim::Shim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shim::~Shim() {
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t Shim::Port(Side side) const { return impl_->port[Index(side)]; }

std::string Shim::Candidate(Side side) const { return "127.0.0.1:" + std::to_string(Port(side)); }

Stats Shim::StatsTo(Side side) const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats[Index(side)];
}

void Shim::SetImpairment(Side side, Impairment impair) {
  std::lock_guard lock(impl_->mu);
  impl_->impair[Index(side)] = impair;
}

}  // namespace murvane::udpshim
