// The JSON forms of Config and its nested records, exactly as config.json
// holds them: keys in table order, map keys in ascending byte order, empty
// omitempty keys left out, the drop position left out when both its fields
// are zero.
//
// Decoding is strict about types (an integer key refuses 1.5 or a string),
// keeps the default for a JSON null or an absent key, and drops unknown keys.
//
//   auto loaded = config::unmarshalConfigWithDefaults(text);
//   if (!loaded) return Fail(Error::Wrap("parse", loaded.error()));
//   std::string file = config::EncodeConfig(loaded->config);
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::config {

[[nodiscard]] OrderedJson ToJson(const Policy& p);
[[nodiscard]] OrderedJson ToJson(const Route& r);
[[nodiscard]] OrderedJson ToJson(const PeerState& s);
[[nodiscard]] OrderedJson ToJson(const peerGroup& g);
[[nodiscard]] OrderedJson ToJson(const DropPosition& d);
[[nodiscard]] OrderedJson ToJson(const SendNoticePreferences& n);
[[nodiscard]] OrderedJson ToJson(const Config& c);

// Strict decoders, found by argument-dependent lookup from core's decoders
// of maps, lists and optionals. A null leaves the value as it is.
Status DecodeJson(const OrderedJson& v, std::string_view where, Policy& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, Route& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, PeerState& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, peerGroup& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, DropPosition& out);
// Absent keys take the defaults of SendNoticePreferences.
Status DecodeJson(const OrderedJson& v, std::string_view where, SendNoticePreferences& out);
// Into whatever out holds: keys present overwrite it.
Status DecodeJson(const OrderedJson& v, std::string_view where, Config& out);

// The file text: two-space indent, HTML-safe escaping, a final line feed.
[[nodiscard]] std::string EncodeConfig(const Config& c);

struct DecodedConfig {
  Config config;
  // True when normalisation changed something or one of the keys
  // hotkey_enabled, quick_send_hotkey, relay_max_threads, hotkeys_global is
  // missing; the caller then writes the record back.
  bool changed = false;
};

// Decodes a file over the defaults of an absent key, normalises it and
// settles hotkeys_global for older files.
[[nodiscard]] Result<DecodedConfig> unmarshalConfigWithDefaults(std::string_view text);

}  // namespace murvane::config
