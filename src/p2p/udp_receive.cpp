// The reader's reads: as many datagrams as the socket holds, in the
// socket's way, into the session's pool buffers.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "p2p/sockaddr.h"
#include "p2p/udp_socket.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace murvane::p2p {

namespace {

// Longer datagrams are cut here: no frame comes near it.
constexpr size_t kMaxDatagram = 2048;
// A slab is used as this many fixed regions: region k starts at k * kMaxDatagram, so region 3
// starts at byte 6144. It bounds the datagrams one ReceiveSingly or ReceiveMany call can take.
constexpr size_t kRegions = slabPool::kSlabBytes / kMaxDatagram;
// Buffers one coalescing read fills at most.
constexpr size_t kCoalescedReads = 8;

// Errors that end one read but not the socket: nothing there, a signal, and
// the ICMP errors of earlier sends that Linux reports on a later read.
bool Transient(int err) {
  // These errors end as success with no batch appended, so the reader simply polls again. Passing
  // ECONNREFUSED on as a failure would let one peer's closed port end the reading for the whole
  // session.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

Error ReadError(int err) { return Error(std::string("read udp: ") + std::strerror(err)); }

// The recvmmsg paths call this twice: first for the call itself, so that a failed or empty read is
// still counted, then for the datagrams kept after filtering.
void Count(const internal::socketIO& io, uint64_t calls, uint64_t datagrams, uint64_t coalesced) {
  if (io.counters) {
    io.counters->receiveCalls += calls;
    io.counters->receivedDatagrams += datagrams;
    io.counters->coalescedReceives += coalesced;
  }
}

// One recvfrom per datagram, into the slab's 2048-byte regions.
Status ReceiveSingly(int fd, const internal::socketIO& io, const std::shared_ptr<recvSlab>& slab,
                     std::vector<udpBatch>& out) {
  std::vector<datagramSpot> spots;
  uint64_t calls = 0;
  // k advances on dropped datagrams and interrupted calls too, which leaves their regions unused
  // but bounds the loop at kRegions system calls.
  for (size_t k = 0; k < kRegions; ++k) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    uint8_t* region = slab->data() + k * kMaxDatagram;
    // The poll promised at most one datagram, and this loop reads until the socket is empty.
    // Without MSG_DONTWAIT the last call would block where the stop eventfd cannot wake it. A
    // 3000-byte datagram gives n = 2048, the rest being discarded by the kernel.
    ssize_t n =
        ::recvfrom(fd, region, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    ++calls;
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        break;
      }
      if (Transient(err)) {
        continue;
      }
      if (spots.empty()) {
        Count(io, calls, 0, 0);
        return Fail(ReadError(err));
      }
      break;  // what was read goes first; the error comes again
    }
    auto from = internal::FromSockaddr(ss, len);
    // On UDP zero bytes is an empty datagram, not the end of a stream, so the loop goes on.
    if (n == 0 || !from) {
      continue;
    }
    spots.push_back({static_cast<uint32_t>(k * kMaxDatagram), static_cast<uint32_t>(n), *from});
  }
  Count(io, calls, spots.size(), 0);
  if (!spots.empty()) {
    out.emplace_back(slab, std::move(spots));
  }
  return Ok();
}

// One recvmmsg for up to kRegions datagrams.
Status ReceiveMany(int fd, const internal::socketIO& io, const std::shared_ptr<recvSlab>& slab,
                   std::vector<udpBatch>& out) {
  // The three arrays run in parallel: index k ties a header to its slab region and source address.
  // The headers hold pointers into the other two.
  std::array<mmsghdr, kRegions> msgs{};
  std::array<iovec, kRegions> iovs{};
  std::array<sockaddr_storage, kRegions> names{};
  for (size_t k = 0; k < kRegions; ++k) {
    iovs[k] = {slab->data() + k * kMaxDatagram, kMaxDatagram};
    msgs[k].msg_hdr.msg_name = &names[k];
    msgs[k].msg_hdr.msg_namelen = sizeof names[k];
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  int n = ::recvmmsg(fd, msgs.data(), kRegions, MSG_DONTWAIT, nullptr);
  // Counted before the result is looked at; Count touches only atomics, so errno is still intact
  // below.
  Count(io, 1, 0, 0);
  if (n < 0) {
    const int err = errno;
    return Transient(err) ? Status(Ok()) : Status(Fail(ReadError(err)));
  }
  std::vector<datagramSpot> spots;
  spots.reserve(static_cast<size_t>(n));
  for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
    auto from = internal::FromSockaddr(names[k], msgs[k].msg_hdr.msg_namelen);
    if (msgs[k].msg_len == 0 || !from) {
      continue;
    }
    // The offset follows the message index, not the number of spots kept: when message 1 is empty,
    // the spots start at 0, 4096 and so on.
    spots.push_back({static_cast<uint32_t>(k * kMaxDatagram), msgs[k].msg_len, *from});
  }
  Count(io, 0, spots.size(), 0);
  if (!spots.empty()) {
    out.emplace_back(slab, std::move(spots));
  }
  return Ok();
}

// The segment size the kernel reports for a coalesced buffer, or 0.
size_t SegmentOf(msghdr& h) {
  // Walks the control messages recvmmsg filled in. The size is copied with memcpy because the
  // control data need not be aligned for an int.
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// One recvmmsg with a whole slab per message: the kernel may coalesce a
// run of one flow's datagrams into one, which is split again here.
Status ReceiveCoalesced(int fd, const internal::socketIO& io,
                        std::span<std::shared_ptr<recvSlab>> slabs, std::vector<udpBatch>& out) {
  // With three slabs at hand three messages are offered to the kernel, and the remaining headers
  // stay zeroed and unused.
  const size_t m = std::min(slabs.size(), kCoalescedReads);
  std::array<mmsghdr, kCoalescedReads> msgs{};
  std::array<iovec, kCoalescedReads> iovs{};
  std::array<sockaddr_storage, kCoalescedReads> names{};
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kCoalescedReads> controls{};
  for (size_t k = 0; k < m; ++k) {
    iovs[k] = {slabs[k]->data(), slabs[k]->size()};
    msgs[k].msg_hdr.msg_name = &names[k];
    msgs[k].msg_hdr.msg_namelen = sizeof names[k];
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    // The kernel reports the segment size through this buffer. Without it a coalesced run would
    // pass for one long datagram and be cut at 2048 bytes.
    msgs[k].msg_hdr.msg_control = controls[k].data();
    msgs[k].msg_hdr.msg_controllen = controls[k].size();
  }
  int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT, nullptr);
  Count(io, 1, 0, 0);
  if (n < 0) {
    const int err = errno;
    return Transient(err) ? Status(Ok()) : Status(Fail(ReadError(err)));
  }
  uint64_t datagrams = 0;
  uint64_t coalesced = 0;
  for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
    const size_t total = msgs[k].msg_len;
    auto from = internal::FromSockaddr(names[k], msgs[k].msg_hdr.msg_namelen);
    if (total == 0 || !from) {
      continue;
    }
    size_t segment = SegmentOf(msgs[k].msg_hdr);
    // No reported size, or one that covers the whole buffer, means a single datagram; it then goes
    // through the same split loop as one segment.
    if (segment == 0 || segment >= total) {
      segment = total;
    } else {
      ++coalesced;
    }
    std::vector<datagramSpot> spots;
    // Rounded up, as the last segment may be short: 3000 bytes in segments of 1232 give 3 spots,
    // of 1232, 1232 and 536 bytes.
    spots.reserve((total + segment - 1) / segment);
    for (size_t at = 0; at < total; at += segment) {
      // The cut shortens the spot but not the step. Segments of 3000 bytes in a 6000-byte buffer
      // give spots at 0 and 3000, each 2048 long, so the next datagram still starts at its own
      // first byte.
      const size_t len = std::min({segment, total - at, kMaxDatagram});
      spots.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(len), *from});
    }
    datagrams += spots.size();
    out.emplace_back(slabs[k], std::move(spots));
  }
  Count(io, 0, datagrams, coalesced);
  return Ok();
}

}  // namespace

void UDPSocket::EnableReceiveOffload() {
  if (io_.mode != UDPBatching::Offload) {
    return;
  }
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return;
  }
  int one = 1;
  // A refusal leaves receiveOffload false, and with it one slab per read and ReceiveMany in
  // ReceiveBatches.
  if (::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) {
    io_.receiveOffload = true;
  }
}

size_t UDPSocket::slabsPerRead() const { return io_.receiveOffload ? kCoalescedReads : 1; }

Status UDPSocket::ReceiveBatches(std::span<std::shared_ptr<recvSlab>> slabs,
                                 std::vector<udpBatch>& out) {
  // Held shared across the whole read, so that Close cannot release the descriptor under it. The
  // three ways read with MSG_DONTWAIT, which keeps Close from waiting long.
  std::shared_lock lock(mu_);
  if (fd_ < 0) {
    return Fail("read udp: use of closed network connection");
  }
  if (slabs.empty()) {
    return Ok();
  }
  // Tested before the mode because it is set in Offload mode alone; Offload without it falls
  // through to ReceiveMany.
  if (io_.receiveOffload) {
    return ReceiveCoalesced(fd_, io_, slabs, out);
  }
  if (io_.mode == UDPBatching::Single) {
    return ReceiveSingly(fd_, io_, slabs[0], out);
  }
  return ReceiveMany(fd_, io_, slabs[0], out);
}

}  // namespace murvane::p2p
