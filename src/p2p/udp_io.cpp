#include "p2p/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "p2p/sockaddr.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace murvane::p2p {

UDPBatching DefaultUDPBatching() {
  static const UDPBatching chosen = [] {
    const char* v = std::getenv("MURVANE_UDP_IO");
    std::string_view want = v != nullptr ? v : "";
    if (want == "single") {
      return UDPBatching::Single;
    }
    if (want == "batch") {
      return UDPBatching::Batch;
    }
    return UDPBatching::Offload;
  }();
  return chosen;
}

std::span<uint8_t> datagramBatch::Reserve(size_t n) {
  if (!buf_) {
    // Left uninitialised: only what is written is ever sent.
    buf_.reset(new uint8_t[kBytes]);
  }
  if (entries_.size() >= kMaxDatagrams || n > kBytes - used_) {
    return {};
  }
  return {buf_.get() + used_, n};
}

void datagramBatch::Commit(size_t n, const udpEndpoint& to) {
  entries_.push_back({static_cast<uint32_t>(used_), static_cast<uint32_t>(n), to});
  used_ += n;
}

void datagramBatch::Clear() {
  entries_.clear();
  used_ = 0;
}

namespace internal {

namespace {

// The kernel's limit on segments per message.
constexpr size_t kKernelMaxSegments = 64;
// What one IP datagram leaves for UDP payload, with room for the headers.
constexpr size_t kMaxOffloadBytes = 65000;

constexpr size_t kMaxMessages = datagramBatch::kMaxDatagrams;

bool OffloadRefused(int err) {
  return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT || err == EMSGSIZE;
}

void Count(const socketIO& io, uint64_t calls, uint64_t datagrams, uint64_t offloaded) {
  if (io.counters) {
    io.counters->sendCalls += calls;
    io.counters->sentDatagrams += datagrams;
    io.counters->offloadedSends += offloaded;
  }
}

// One datagram per call.
size_t SendSingly(int fd, bool ipv4Socket, const socketIO& io, const datagramBatch& batch,
                  size_t from) {
  size_t sent = 0;
  uint64_t calls = 0;
  for (size_t i = from; i < batch.size(); ++i) {
    const auto& e = batch.entries()[i];
    auto addr = ToSockaddr(e.to, ipv4Socket);
    if (!addr) {
      continue;
    }
    auto bytes = batch.bytes(e);
    ssize_t n;
    do {
      n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
    } while (n < 0 && errno == EINTR);
    ++calls;
    if (n >= 0 && static_cast<size_t>(n) == bytes.size()) {
      ++sent;
    }
  }
  Count(io, calls, sent, 0);
  return sent;
}

// The messages of one sendmmsg call over the batch from entry `from`.
struct messageSet {
  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  std::array<sockaddr_storage, kMaxMessages> names{};
  std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kMaxMessages> controls{};
  std::array<size_t, kMaxMessages> firstEntry{};  // of each message
  std::array<size_t, kMaxMessages> datagrams{};   // in each message
  size_t count = 0;
  size_t skipped = 0;  // entries with no reachable destination

  void Build(bool ipv4Socket, bool offload, const datagramBatch& batch, size_t from) {
    const auto& entries = batch.entries();
    count = 0;
    skipped = 0;
    for (size_t i = from; i < entries.size() && count < kMaxMessages;) {
      auto addr = ToSockaddr(entries[i].to, ipv4Socket);
      if (!addr) {
        ++skipped;
        ++i;
        continue;
      }
      // A run: one destination, datagrams of one size end to end, only the
      // last one shorter.
      size_t run = 1;
      size_t bytes = entries[i].length;
      if (offload) {
        const size_t segment = entries[i].length;
        const size_t limit = MaxSegments(segment);
        while (i + run < entries.size() && run < limit) {
          const auto& prev = entries[i + run - 1];
          const auto& next = entries[i + run];
          if (prev.length != segment || next.length > segment || next.length == 0 ||
              next.offset != prev.offset + prev.length || next.to != entries[i].to) {
            break;
          }
          bytes += next.length;
          ++run;
        }
      }
      mmsghdr& m = msgs[count];
      m = mmsghdr{};
      names[count] = addr->first;
      iovs[count] = {const_cast<uint8_t*>(batch.bytes(entries[i]).data()), bytes};
      m.msg_hdr.msg_name = &names[count];
      m.msg_hdr.msg_namelen = addr->second;
      m.msg_hdr.msg_iov = &iovs[count];
      m.msg_hdr.msg_iovlen = 1;
      if (run > 1) {
        m.msg_hdr.msg_control = controls[count].data();
        m.msg_hdr.msg_controllen = controls[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(entries[i].length);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      firstEntry[count] = i;
      datagrams[count] = run;
      ++count;
      i += run;
    }
  }
};

}  // namespace

size_t MaxSegments(size_t segment) {
  if (segment == 0) {
    return 1;
  }
  return std::clamp<size_t>(kMaxOffloadBytes / segment, 1, kKernelMaxSegments);
}

size_t SendDatagrams(int fd, bool ipv4Socket, socketIO& io, const datagramBatch& batch) {
  if (batch.empty()) {
    return 0;
  }
  if (io.mode == UDPBatching::Single) {
    return SendSingly(fd, ipv4Socket, io, batch, 0);
  }
  size_t sent = 0;
  size_t from = 0;
  messageSet set;
  while (from < batch.size()) {
    const bool offload = io.mode == UDPBatching::Offload && io.segmentOffload.load();
    set.Build(ipv4Socket, offload, batch, from);
    if (set.count == 0) {
      break;
    }
    size_t done = 0;
    while (done < set.count) {
      int n =
          ::sendmmsg(fd, &set.msgs[done], static_cast<unsigned>(set.count - done), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        const int err = errno;
        Count(io, 1, 0, 0);
        if (set.datagrams[done] > 1 && OffloadRefused(err)) {
          // This kernel or path takes no segmented sends: the rest of the
          // session goes without.
          io.segmentOffload = false;
          break;
        }
        ++done;  // that datagram is lost, as a refused sendto would be
        continue;
      }
      uint64_t datagrams = 0;
      uint64_t offloaded = 0;
      for (int k = 0; k < n; ++k) {
        datagrams += set.datagrams[done + static_cast<size_t>(k)];
        offloaded += set.datagrams[done + static_cast<size_t>(k)] > 1 ? 1 : 0;
      }
      Count(io, 1, datagrams, offloaded);
      sent += datagrams;
      done += static_cast<size_t>(n);
    }
    // Where the next round starts: after the last message sent or skipped,
    // or at the message whose offload was refused.
    from = done < set.count ? set.firstEntry[done]
                            : set.firstEntry[set.count - 1] + set.datagrams[set.count - 1];
  }
  return sent;
}

}  // namespace internal

}  // namespace murvane::p2p
