/*
 * Builds, checks and converts the references and links behind send notices. makeNoticeRef records
 * the settings a send was made under, and the valid methods later compare that record with the
 * settings of the moment, so a link stops working as soon as its context changes. The JSON writers
 * and decodeNoticeLinks are counterparts and must agree on field names. Decoding checks types and
 * the scene's range; keys, expiry and context are left to valid.
 */
#include "app/notices/notice_links.h"

#include <algorithm>

#include "config/peer_groups.h"
#include "core/encoding.h"

namespace murvane::app {

bool wellFormedNoticeKey(std::string_view key) { return IsLowerHex(key, 32); }

noticeRef makeNoticeRef(const std::string& peer, const std::string& key, const config::Config& s) {
  noticeRef r;
  r.Key = key;
  r.Group = config::WindowsGroupKey(s);
  r.Peer = peer;
  r.Server = s.ServerURL;
  r.Epoch = s.ReceiptEpoch;
  r.Version = config::WindowsPeerVersion(s, peer);
  return r;
}

// Epoch and version must be equal, not merely recent enough: a reference made at version 3 fails
// at 4 and also at 2.
bool noticeRef::valid(const config::Config& s) const {
  if (!wellFormedNoticeKey(Key) || s.Token.empty() || Group != config::WindowsGroupKey(s) ||
      Epoch != s.ReceiptEpoch || Server != s.ServerURL || Peer.empty() || Peer == s.DeviceID ||
      s.Hidden(Peer)) {
    return false;
  }
  return !config::WindowsRemoved(s, Peer) && config::WindowsPeerVersion(s, Peer) == Version;
}

bool noticeLink::valid(int64_t now, const config::Config& s) const {
  // The empty check is needed because all_of is true for an empty range, which would make a link
  // without references valid.
  if (!wellFormedNoticeKey(Token) || Refs.empty() || Refs.size() > kNoticeLinksMax ||
      now >= Expires || Expires > now + kNoticeLinkLifetime) {
    return false;
  }
  // One outdated reference invalidates the whole link, even if it covers many batches.
  return std::all_of(Refs.begin(), Refs.end(), [&](const noticeRef& r) { return r.valid(s); });
}

OrderedJson noticeRefJson(const noticeRef& r) {
  OrderedJson o = OrderedJson::object();
  o["Key"] = r.Key;
  o["Group"] = r.Group;
  o["Peer"] = r.Peer;
  o["Server"] = r.Server;
  o["Batch"] = r.Batch;
  o["Epoch"] = r.Epoch;
  o["Version"] = r.Version;
  o["Tracked"] = r.Tracked;
  return o;
}

OrderedJson noticeLinksJson(const std::vector<noticeLink>& links) {
  OrderedJson list = OrderedJson::array();
  for (const auto& l : links) {
    OrderedJson o = OrderedJson::object();
    o["Token"] = l.Token;
    OrderedJson refs = OrderedJson::array();
    for (const auto& r : l.Refs) {
      refs.push_back(noticeRefJson(r));
    }
    o["Refs"] = std::move(refs);
    o["Expires"] = l.Expires;
    o["Scene"] = static_cast<uint64_t>(l.Scene);
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

Status decodeRef(const OrderedJson& v, noticeRef& r) {
  constexpr std::string_view rec = "noticeRef";
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, rec, "object"));
  }
  if (auto st = ReadField(v, "Key", r.Key, rec); !st) return st;
  if (auto st = ReadField(v, "Group", r.Group, rec); !st) return st;
  if (auto st = ReadField(v, "Peer", r.Peer, rec); !st) return st;
  if (auto st = ReadField(v, "Server", r.Server, rec); !st) return st;
  if (auto st = ReadField(v, "Batch", r.Batch, rec); !st) return st;
  if (auto st = ReadField(v, "Epoch", r.Epoch, rec); !st) return st;
  if (auto st = ReadField(v, "Version", r.Version, rec); !st) return st;
  return ReadField(v, "Tracked", r.Tracked, rec);
}

Status decodeLink(const OrderedJson& v, noticeLink& l) {
  constexpr std::string_view rec = "noticeLink";
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, rec, "object"));
  }
  if (auto st = ReadField(v, "Token", l.Token, rec); !st) return st;
  // Missing or null Refs decode to an empty list, which noticeLink::valid then refuses.
  if (v.contains("Refs") && !v["Refs"].is_null()) {
    const auto& refs = v["Refs"];
    if (!refs.is_array()) {
      return Fail(JsonTypeError(refs, "noticeLink.Refs", "array"));
    }
    for (const auto& item : refs) {
      noticeRef r;
      if (auto st = decodeRef(item, r); !st) return st;
      l.Refs.push_back(std::move(r));
    }
  }
  if (auto st = ReadField(v, "Expires", l.Expires, rec); !st) return st;
  // Read at 64 bits and checked before narrowing; a stored 256 would otherwise become 0, which is
  // sceneUpdate.
  uint64_t scene = l.Scene;
  if (auto st = ReadField(v, "Scene", scene, rec); !st) return st;
  if (scene > 255) {
    return Fail("noticeLink.Scene: out of range");
  }
  l.Scene = static_cast<noticeScene>(scene);
  return Ok();
}

}  // namespace

Result<std::vector<noticeLink>> decodeNoticeLinks(const OrderedJson& parsed) {
  std::vector<noticeLink> links;
  if (parsed.is_null()) {
    return links;
  }
  if (!parsed.is_array()) {
    return Fail(JsonTypeError(parsed, "send notices", "array"));
  }
  for (const auto& item : parsed) {
    noticeLink l;
    // One malformed link fails the whole list, and the links decoded before it are discarded.
    if (auto st = decodeLink(item, l); !st) {
      return tl::unexpected(st.error());
    }
    links.push_back(std::move(l));
  }
  return links;
}

}  // namespace murvane::app
