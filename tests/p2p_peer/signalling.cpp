/*
 * Moves offers and answers between the Offer and Answer structs, JSON messages and HTTP replies.
 * The pieces chain through OfferHandler: OfferRoute can call a ControlHandler, which sends the
 * offer with OfferOverControl to a ControlServer, whose Run calls the handler on its side.
 * Throughout, nullopt means that no answer came, which is kept apart from transport errors until
 * ControlHandler merges the two.
 */
#include "p2p_peer/signalling.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/records.h"

namespace murvane::p2ppeer {

namespace {

// Reads a byte at a time so that nothing after the newline is consumed. The newline is not
// returned, a connection that closes mid-line is an error, and the line is capped at 1 << 20 =
// 1048576 bytes.
Result<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 1 << 20) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("control: connection closed");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return Fail("control: line too long");
}

// One write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un a{};
  // The terminating NUL has to fit too. sun_path holds 108 bytes on Linux, so a path of 107 passes
  // and one of 108 is refused.
  if (path.size() >= sizeof a.sun_path) return Fail("control: socket path too long");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace

// The handler keeps a reference, so peer must outlive every copy of it.
OfferHandler HandlerOf(Peer& peer) {
  return [&peer](const Offer& o) { return peer.HandleOffer(o); };
}

OrderedJson OfferMessage(const Offer& offer) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "p2p_offer";
  j["session_id"] = offer.sessionID;
  j["from_device_id"] = offer.fromDeviceID;
  j["to_device_id"] = offer.toDeviceID;
  j["candidates"] = offer.candidates;
  return j;
}

Result<Offer> OfferFromMessage(const OrderedJson& j) {
  protocol::WSServerMessage m;
  if (auto st = protocol::DecodeMessage(j, m); !st) return Fail(st.error());
  if (m.type != "p2p_offer") return Fail("not an offer: " + m.type);
  return Offer{m.session_id, m.from_device_id, m.to_device_id, m.candidates};
}

OrderedJson AnswerMessage(const std::string& sessionID, const Answer& answer) {
  return protocol::ToJson(protocol::WSP2PAnswer{
      .type = "p2p_answer", .session_id = sessionID, .candidates = answer.candidates});
}

standin::Responder OfferRoute(OfferHandler handler, Duration unanswered) {
  return [handler = std::move(handler), unanswered](const standin::Recorded& r) {
    auto offer = protocol::DecodeRecord<protocol::P2POfferRequest>(r.body);
    if (!offer) {
      return standin::Answer{.status = 400,
                             .body = R"({"ok":false,"code":"BAD_REQUEST","error":"bad offer"})"};
    }
    // Absent candidates are passed on as an empty list. The handler runs inside the route, so the
    // reply waits for it.
    auto answer = handler(Offer{offer->session_id, offer->from_device_id, offer->to_device_id,
                                offer->candidates.value_or(std::vector<std::string>{})});
    if (!answer) {
      return standin::Answer{
          .status = 504,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"ok":false,"code":"P2P_TIMEOUT","error":"target did not answer"})",
          .delay = unanswered};
    }
    protocol::P2POfferResponse ok{.ok = true,
                                  .session_id = offer->session_id,
                                  .candidates = answer->candidates,
                                  .code = "",
                                  .error = ""};
    return standin::Answer{.status = 200,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = protocol::EncodeRecord(ok)};
  };
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path,
                                                            OfferHandler handler) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  std::unique_ptr<ControlServer> s(new ControlServer());
  s->path_ = path;
  s->handler_ = std::move(handler);
  s->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  // bind fails if the path already exists, so a socket file left by a killed process has to be
  // unlinked first.
  if (s->fd_ < 0 || ::bind(s->fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(s->fd_, 8) != 0) {
    return Fail(std::string("control: listen: ") + std::strerror(errno));
  }
  // Created before the thread starts, because Run polls it from its first pass.
  s->wake_ = ::eventfd(0, EFD_CLOEXEC);
  ControlServer* raw = s.get();
  s->thread_ = std::thread([raw] { raw->Run(); });
  return s;
}

// Writing to the eventfd wakes the poll in Run. The descriptors are closed only after the join, so
// the thread cannot use a closed or reused number; a connection being served is finished first.
ControlServer::~ControlServer() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
  ::unlink(path_.c_str());
}

void ControlServer::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop request wins over connections still waiting.
    if (fds[1].revents != 0) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // This reply stands when the line, the JSON or the offer cannot be read; OfferOverControl
    // reports it as a failure, not as silence. Connections are served one at a time, so others
    // queue while the handler runs.
    std::string reply = R"({"type":"error"})";
    if (auto line = ReadLine(conn)) {
      if (auto parsed = ParseJson(*line)) {
        if (auto offer = OfferFromMessage(*parsed)) {
          auto answer = handler_(*offer);
          reply = answer ? WriteJson(AnswerMessage(offer->sessionID, *answer))
                         : std::string(R"({"type":"silence"})");
        }
      }
    }
    (void)WriteAll(conn, reply + "\n");
    ::close(conn);
  }
}

Result<std::optional<Answer>> OfferOverControl(const std::string& path, const Offer& offer) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(std::string("control: connect: ") + std::strerror(err));
  }
  bool sent = WriteAll(fd, WriteJson(OfferMessage(offer)) + "\n");
  // There is no time limit here: the read lasts until the server replies or the connection closes,
  // as it does when the server process is killed.
  auto line = sent ? ReadLine(fd) : Result<std::string>(Fail("control: write failed"));
  ::close(fd);
  if (!line) return Fail(line.error());
  auto parsed = ParseJson(*line);
  if (!parsed) return Fail(parsed.error());
  protocol::WSP2PAnswer a;
  if (auto st = protocol::DecodeMessage(*parsed, a); !st) return Fail(st.error());
  // Silence is a successful result holding nullopt, while a failed Result means the exchange
  // itself broke.
  if (a.type == "silence") return std::optional<Answer>();
  if (a.type != "p2p_answer") return Fail("control: unexpected reply " + a.type);
  return std::optional<Answer>(Answer{a.candidates.value_or(std::vector<std::string>{})});
}

OfferHandler ControlHandler(const std::string& path) {
  return [path](const Offer& o) -> std::optional<Answer> {
    // Both cases become nullopt, so behind OfferRoute a dead peer process looks like a silent one
    // and gets the same 504. Each offer opens a new connection, so a server restarted at the same
    // path is reached again.
    auto got = OfferOverControl(path, o);
    return got ? *got : std::nullopt;
  };
}

}  // namespace murvane::p2ppeer
