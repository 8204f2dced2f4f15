#include "p2p_peer/p2p_peer.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"
#include "p2p/session_internal.h"
#include "p2p/stun_codec.h"

namespace murvane::p2ppeer {

namespace p2p = murvane::p2p;
using std::chrono::milliseconds;

namespace {

constexpr Duration kTick = milliseconds(15);
constexpr Duration kProbeEvery = milliseconds(80);
constexpr Duration kAfterClose = milliseconds(200);
constexpr uint32_t kReorderSpan = 256;

Result<ItemScript> ItemFromJson(const OrderedJson& j) {
  ItemScript item;
  if (auto st = RequireObject(j, "item"); !st) return Fail(st.error());
  std::string receipt = "delivered";
  Status st = ReadField(j, "silent_start", item.silentStart);
  if (st) st = ReadField(j, "ack_payload", item.ackPayload);
  if (st) st = ReadField(j, "silent_data", item.silentData);
  if (st) st = ReadField(j, "receipt", receipt);
  if (!st) return Fail(st.error());
  if (receipt == "failed") {
    item.receipt = Receipt::Failed;
  } else if (receipt == "none") {
    item.receipt = Receipt::None;
  } else if (receipt != "delivered") {
    return Fail("unknown receipt " + receipt);
  }
  return item;
}

}  // namespace

Result<Script> ScriptFromJson(const OrderedJson& j) {
  Script s;
  if (auto st = RequireObject(j, "script"); !st) return Fail(st.error());
  if (j.is_null()) return s;
  std::string punch = "answer";
  int64_t inactivity = 0;
  Status st = ReadField(j, "answer", s.answer);
  if (st) st = ReadField(j, "answer_candidates", s.answerCandidates);
  if (st) st = ReadField(j, "punch", punch);
  if (st) st = ReadField(j, "inactivity_ms", inactivity);
  if (!st) return Fail(st.error());
  if (punch == "silent") {
    s.punch = PunchMode::Silent;
  } else if (punch == "probe_only") {
    s.punch = PunchMode::ProbeOnly;
  } else if (punch != "answer") {
    return Fail("unknown punch mode " + punch);
  }
  if (inactivity > 0) s.inactivity = milliseconds(inactivity);
  if (auto it = j.find("items"); it != j.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      auto item = ItemFromJson(value);
      if (!item) return Fail(item.error());
      s.items[std::stoi(key)] = *item;
    }
  }
  if (auto it = j.find("other_items"); it != j.end()) {
    auto item = ItemFromJson(*it);
    if (!item) return Fail(item.error());
    s.otherItems = *item;
  }
  return s;
}

struct Peer::Session {
  size_t index = 0;
  Offer offer;
  Script script;
  std::string token;
  std::shared_ptr<p2p::UDPSocket> sock;
  std::vector<std::shared_ptr<p2p::UDPSocket>> extra;
};

std::unique_ptr<Peer> Peer::Start(Options options) {
  return std::unique_ptr<Peer>(new Peer(std::move(options)));
}

Peer::~Peer() {
  stop_.Fire();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Peer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  options_.script = std::move(script);
}

void Peer::SetExtraCandidates(std::vector<std::string> candidates) {
  std::lock_guard lock(mu_);
  options_.extraCandidates = std::move(candidates);
}

std::vector<SessionRecord> Peer::Sessions() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool Peer::WaitFor(const std::function<bool(const std::vector<SessionRecord>&)>& pred,
                   milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(records_); });
}

std::optional<Answer> Peer::HandleOffer(const Offer& offer) {
  auto s = std::make_shared<Session>();
  Options o;
  {
    std::lock_guard lock(mu_);
    o = options_;
  }
  s->offer = offer;
  s->script = o.script;
  s->token = o.token;
  SessionRecord rec;
  rec.sessionID = offer.sessionID;
  rec.offer = offer;
  if (!s->script.answer) {
    rec.ended = true;
    rec.end = "unanswered";
    std::lock_guard lock(mu_);
    records_.push_back(std::move(rec));
    changed_.notify_all();
    return std::nullopt;
  }
  auto sock = p2p::bindTunedUDP();
  if (!sock) {
    return std::nullopt;
  }
  s->sock = *sock;
  for (int i = 0; i < s->script.extraProbeSockets; ++i) {
    auto extra = p2p::bindTunedUDP();
    if (!extra) return std::nullopt;
    s->extra.push_back(*extra);
    rec.extra.push_back({(*extra)->localPort(), 0, 0});
  }
  std::vector<std::string> candidates = s->script.answerCandidates;
  if (candidates.empty()) {
    if (o.loopbackCandidate) {
      candidates.push_back("127.0.0.1:" + std::to_string(s->sock->localPort()));
      if (!s->sock->boundIPv4()) {
        candidates.push_back("[::1]:" + std::to_string(s->sock->localPort()));
      }
    }
    for (const auto& c : o.extraCandidates) candidates.push_back(c);
  }
  rec.answered = candidates;
  rec.port = s->sock->localPort();
  {
    std::lock_guard lock(mu_);
    s->index = records_.size();
    records_.push_back(std::move(rec));
    threads_.emplace_back([this, s] { Run(s); });
    changed_.notify_all();
  }
  return Answer{candidates};
}

namespace {

// The receiving side of one item, as a responder keeps it.
struct RecvItem {
  uint16_t idx = 0;
  ItemScript script;
  uint32_t expected = 0;
  std::map<uint32_t, Bytes> held;
  Sha256Hasher hasher;
  uint64_t written = 0;
  int dataSinceAck = 0;
  MonoTime lastAck{};
  bool endReceived = false;
  uint64_t endTotal = 0;
  Sha256Digest endSHA{};
};

}  // namespace

void Peer::Run(const std::shared_ptr<Session>& s) {
  Clock& clock = SystemClock();
  auto reader = p2p::startUDPReader(s->sock);
  std::vector<p2p::UDPReader> extraReaders;
  for (auto& e : s->extra) extraReaders.push_back(p2p::startUDPReader(e));

  const std::string& sid = s->offer.sessionID;
  const p2p::SessionKey key = p2p::DeriveSessionKey(s->token, sid);
  auto aead = p2p::NewSessionAEAD(key);
  const auto probe = p2p::BuildPunchPacket(key, sid, p2p::PUNCH_PROBE, p2p::RoleResponder);
  const auto ack = p2p::BuildPunchPacket(key, sid, p2p::PUNCH_ACK, p2p::RoleResponder);
  const auto echo = p2p::BuildPunchPacket(key, sid, p2p::PUNCH_ACK, p2p::RoleInitiator);
  const auto extraProbe = probe;
  const std::vector<p2p::udpEndpoint> targets = p2p::resolveCandidateAddrs(s->offer.candidates);
  const Script& sc = s->script;

  std::optional<p2p::udpEndpoint> peer;
  bool framesSeen = false;
  p2p::FrameNonceCounter counter;
  std::optional<RecvItem> current;
  std::map<uint16_t, uint8_t> finished;
  const MonoTime t0 = clock.Monotonic();
  MonoTime lastProbe = t0;
  MonoTime lastActivity = t0;
  std::optional<MonoTime> closedAt;
  bool unsolicitedSent = false;
  bool echoSent = false;
  int extraSent = 0;
  std::string end = "stopped";

  auto update = [&](const std::function<void(SessionRecord&)>& fn) {
    std::lock_guard lock(mu_);
    fn(records_[s->index]);
    changed_.notify_all();
  };
  auto sendFrame = [&](uint8_t type, uint16_t idx, uint32_t seq, std::span<const uint8_t> payload) {
    if (!peer || !aead) return;
    auto frame = p2p::SealFrame(*aead, type, p2p::RoleResponder, idx, seq, counter, payload);
    if (frame) (void)s->sock->SendTo(*frame, *peer);
  };
  auto itemScript = [&](uint16_t idx) {
    auto it = sc.items.find(idx);
    return it != sc.items.end() ? it->second : sc.otherItems;
  };
  auto sendReceipt = [&](uint16_t idx, uint8_t status) {
    uint8_t b[1] = {status};
    for (int i = 0; i < 3; ++i) sendFrame(p2p::FILE_END_ACK, idx, 0, b);
  };
  auto sendSACK = [&](RecvItem& item) {
    p2p::SACKBitmap bitmap{};
    for (const auto& [seq, data] : item.held) {
      uint64_t d = uint64_t{seq} - item.expected - 1;
      if (d < 256) bitmap[d / 8] |= static_cast<uint8_t>(1u << (d % 8));
    }
    uint32_t window = item.held.size() >= 256 ? 1 : static_cast<uint32_t>(256 - item.held.size());
    auto payload = p2p::EncodeSACK(item.expected, bitmap, window);
    sendFrame(p2p::SACK, item.idx, item.expected, payload);
    item.dataSinceAck = 0;
    item.lastAck = clock.Monotonic();
  };
  auto write = [&](RecvItem& item, const Bytes& b) {
    item.hasher.Update(b);
    item.written += b.size();
    update([&](SessionRecord& r) {
      ItemRecord& ir = r.items.back();
      ir.bytes = item.written;
      if (ir.content.size() < sc.keepContent) {
        size_t keep = std::min(b.size(), sc.keepContent - ir.content.size());
        ir.content.append(reinterpret_cast<const char*>(b.data()), keep);
      }
    });
  };
  auto complete = [&] {
    if (!current || !current->endReceived) return;
    RecvItem& item = *current;
    if (item.written < item.endTotal) {
      sendSACK(item);
      return;
    }
    Sha256Digest digest = item.hasher.Finish();
    bool ok = item.written == item.endTotal && digest == item.endSHA;
    int status = -1;
    if (item.script.receipt == Receipt::Delivered) {
      status = ok ? 0 : 1;
    } else if (item.script.receipt == Receipt::Failed) {
      status = 1;
    }
    update([&](SessionRecord& r) {
      ItemRecord& ir = r.items.back();
      ir.digestHex = HexEncode(digest);
      ir.verified = ok;
      ir.receipt = status;
    });
    uint16_t idx = item.idx;
    current.reset();
    if (status >= 0) {
      finished[idx] = static_cast<uint8_t>(status);
      sendReceipt(idx, static_cast<uint8_t>(status));
    }
  };
  auto handleFrame = [&](const p2p::Frame& f) {
    switch (f.Type) {
      case p2p::FILE_START: {
        if (auto it = finished.find(f.FileIdx); it != finished.end()) {
          sendReceipt(f.FileIdx, it->second);
          return;
        }
        if (current && current->idx == f.FileIdx) {
          if (!current->script.silentStart && current->script.ack) {
            sendFrame(p2p::FILE_START_ACK, f.FileIdx, 0, AsBytes(current->script.ackPayload));
          }
          return;
        }
        current.emplace();
        current->idx = f.FileIdx;
        current->script = itemScript(f.FileIdx);
        current->lastAck = clock.Monotonic();
        update([&](SessionRecord& r) {
          ItemRecord ir;
          ir.fileIdx = f.FileIdx;
          ir.startPayload.assign(f.Payload.begin(), f.Payload.end());
          r.items.push_back(std::move(ir));
        });
        if (current->script.silentStart) return;
        for (const ReplyFrame& rf : current->script.startReplies) {
          uint16_t idx = rf.fileIdx < 0 ? f.FileIdx : static_cast<uint16_t>(rf.fileIdx);
          sendFrame(rf.type, idx, 0, AsBytes(rf.payload));
        }
        if (current->script.ack) {
          sendFrame(p2p::FILE_START_ACK, f.FileIdx, 0, AsBytes(current->script.ackPayload));
        }
        return;
      }
      case p2p::DATA: {
        if (!current || current->idx != f.FileIdx) return;
        RecvItem& item = *current;
        bool duplicate = f.Seq < item.expected || item.held.count(f.Seq) != 0;
        update([&](SessionRecord& r) {
          ++r.items.back().dataFrames;
          if (duplicate) ++r.items.back().duplicates;
        });
        if (item.script.silentData) return;
        if (f.Seq < item.expected) {
          if (++item.dataSinceAck >= 8) sendSACK(item);
          return;
        }
        if (f.Seq > item.expected) {
          if (f.Seq - item.expected <= kReorderSpan && item.held.count(f.Seq) == 0) {
            item.held[f.Seq] = f.Payload;
          }
          sendSACK(item);
          return;
        }
        write(item, f.Payload);
        for (;;) {
          ++item.expected;
          auto it = item.held.find(item.expected);
          if (it == item.held.end()) break;
          Bytes next = std::move(it->second);
          item.held.erase(it);
          write(item, next);
        }
        ++item.dataSinceAck;
        if (item.endReceived && item.written >= item.endTotal) {
          complete();
        } else if (item.dataSinceAck >= 8 || !item.held.empty()) {
          sendSACK(item);
        }
        return;
      }
      case p2p::FILE_END: {
        if (auto it = finished.find(f.FileIdx); it != finished.end()) {
          sendReceipt(f.FileIdx, it->second);
          return;
        }
        if (!current || current->idx != f.FileIdx || current->script.silentData) return;
        auto endPayload = p2p::DecodeFileEnd(f.Payload);
        if (!endPayload) return;
        current->endReceived = true;
        current->endTotal = endPayload->Length;
        current->endSHA = endPayload->SHA256;
        complete();
        return;
      }
      case p2p::CLOSE:
        if (!closedAt) closedAt = clock.Monotonic();
        return;
      default:
        return;
    }
  };
  auto volley = [&] {
    for (const auto& t : targets) (void)s->sock->SendTo(probe, t);
    lastProbe = clock.Monotonic();
  };

  if (sc.punch != PunchMode::Silent) volley();
  p2p::internal::Ticker ticker(clock, kTick);
  std::vector<Waitable*> waits = {&stop_, reader.queue.get(), &ticker.C()};
  for (auto& r : extraReaders) waits.push_back(r.queue.get());

  for (;;) {
    auto ready = WaitAny(waits);
    if (ready && *ready == 0) break;
    MonoTime now = clock.Monotonic();
    while (auto p = reader.queue->TryPop()) {
      lastActivity = now;
      p2p::PunchCheck c = p2p::VerifyPunchPacket(key, sid, p->data);
      if (c.ok) {
        if (c.role != p2p::RoleInitiator) continue;
        if (c.kind == p2p::PUNCH_PROBE) {
          update([](SessionRecord& r) { ++r.initiatorProbes; });
          if (sc.punch == PunchMode::Answer) {
            for (int i = 0; i < 3; ++i) (void)s->sock->SendTo(ack, p->addr);
            peer = p->addr;
          }
        } else if (sc.punch == PunchMode::Answer) {
          peer = p->addr;
        }
        continue;
      }
      if (!aead) continue;
      auto f = p2p::OpenFrame(*aead, p->data);
      if (!f || f->Role != p2p::RoleInitiator) continue;
      peer = p->addr;
      framesSeen = true;
      update([&](SessionRecord& r) {
        FrameRecord fr{now, f->Type, f->FileIdx, f->Seq, f->NonceCounter, {}};
        if (f->Type != p2p::DATA) fr.payload.assign(f->Payload.begin(), f->Payload.end());
        r.frames.push_back(std::move(fr));
      });
      handleFrame(*f);
    }
    for (size_t i = 0; i < extraReaders.size(); ++i) {
      while (auto p = extraReaders[i].queue->TryPop()) {
        p2p::PunchCheck c = p2p::VerifyPunchPacket(key, sid, p->data);
        if (!c.ok || c.role != p2p::RoleInitiator) continue;
        update([&](SessionRecord& r) {
          if (c.kind == p2p::PUNCH_ACK) {
            ++r.extra[i].acks;
          } else {
            ++r.extra[i].probes;
          }
        });
      }
    }
    if (reader.queue->Finished()) {
      end = "socket closed";
      break;
    }
    // Timed actions, checked on every wake-up.
    Duration since = now - t0;
    if (!framesSeen && sc.punch != PunchMode::Silent && now - lastProbe >= kProbeEvery) volley();
    if (sc.unsolicitedAckAfter && !unsolicitedSent && since >= *sc.unsolicitedAckAfter) {
      for (const auto& t : targets) (void)s->sock->SendTo(ack, t);
      unsolicitedSent = true;
    }
    if (sc.echoAckAfter && !echoSent && since >= *sc.echoAckAfter) {
      for (const auto& t : targets) (void)s->sock->SendTo(echo, t);
      echoSent = true;
    }
    while (extraSent < static_cast<int>(s->extra.size()) && since >= milliseconds(5) * extraSent) {
      if (!targets.empty()) {
        (void)s->extra[static_cast<size_t>(extraSent)]->SendTo(extraProbe, targets[0]);
      }
      ++extraSent;
    }
    if (current && (current->dataSinceAck > 0 || !current->held.empty()) &&
        now - current->lastAck >= kTick && !current->script.silentData) {
      sendSACK(*current);
    }
    if (closedAt && now - *closedAt >= kAfterClose) {
      end = "close";
      break;
    }
    if (now - lastActivity > sc.inactivity) {
      end = "inactivity";
      break;
    }
  }
  ticker.Stop();
  reader.stop();
  for (auto& r : extraReaders) r.stop();
  update([&](SessionRecord& r) {
    r.ended = true;
    r.end = end;
  });
}

}  // namespace murvane::p2ppeer
