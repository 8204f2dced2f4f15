// Notice references and links: which send a toast was about, and the token
// that brings a click on it back to that send.
//
// A link is found again only while its context holds: the same device group,
// relay server, receipt epoch and peer version, the peer neither hidden nor
// removed, and less than seven days old.
//
//   noticeRef r = makeNoticeRef(peer, key, network);
//   if (r.valid(network)) ...
//   noticeLink l{token, {r}, expires, sceneDelivered};
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::app {

inline constexpr std::string_view kNoticeFile = "send-notices.dat";
inline constexpr std::string_view kNoticeTempPrefix = ".notice-";
inline constexpr size_t kNoticeFileMax = 2'097'152;
inline constexpr size_t kNoticeLinksMax = 256;
inline constexpr int64_t kNoticeLinkLifetime = 604'800;  // seconds

// What happened to a send; the values are stored in links.
using noticeScene = uint8_t;
inline constexpr noticeScene sceneUpdate = 0;
inline constexpr noticeScene sceneStart = 1;
inline constexpr noticeScene sceneFailure = 2;
inline constexpr noticeScene sceneStored = 3;
inline constexpr noticeScene sceneDelivered = 4;

// 32 characters of "0123456789abcdef" exactly (upper case is ill-formed).
[[nodiscard]] bool wellFormedNoticeKey(std::string_view key);

struct noticeRef {
  std::string Key;
  std::string Group;
  std::string Peer;
  std::string Server;
  std::string Batch;
  uint64_t Epoch = 0;
  uint64_t Version = 0;
  bool Tracked = false;

  [[nodiscard]] bool valid(const config::Config& s) const;
  friend bool operator==(const noticeRef&, const noticeRef&) = default;
};

// Key and context from the settings; no batch, not tracked.
[[nodiscard]] noticeRef makeNoticeRef(const std::string& peer, const std::string& key,
                                      const config::Config& s);

struct noticeLink {
  std::string Token;
  std::vector<noticeRef> Refs;
  int64_t Expires = 0;  // Unix seconds
  noticeScene Scene = sceneUpdate;

  // now is in whole Unix seconds.
  [[nodiscard]] bool valid(int64_t now, const config::Config& s) const;
  friend bool operator==(const noticeLink&, const noticeLink&) = default;
};

[[nodiscard]] OrderedJson noticeRefJson(const noticeRef& r);
[[nodiscard]] OrderedJson noticeLinksJson(const std::vector<noticeLink>& links);
// The file's content, parsed: a JSON array of links (null reads as none).
[[nodiscard]] Result<std::vector<noticeLink>> decodeNoticeLinks(const OrderedJson& parsed);

}  // namespace murvane::app
