// Test-only: the paired world of the engine's tests: this PC "win-self", a
// scripted phone P over real TLS on 127.0.0.1, a scripted relay over plain
// HTTP, the configuration that pairs them and a real sender's probes.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/routes.h"
#include "phoneclip/network.h"
#include "phoneclip/pull.h"
#include "phoneclip/scripted_source.h"
#include "sender/sender.h"

namespace murvane::phoneclip::testing {

// Content-Length is added last from the body's size, so h must not carry one of its own.
// Reply(200, {}, "hi") gives a status line "HTTP/1.1 200 X", then "Content-Length: 2", a blank
// line and "hi".
inline std::string Reply(int status, const std::vector<std::pair<std::string, std::string>>& h,
                         const std::string& body, const std::string& reason = "X") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : h) {
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// A 200 text answer from id to win-self.
inline std::string TextReply(const std::string& text, const std::string& from = "P") {
  return Reply(200,
               {{"X-Murvane-From-Id", from},
                {"X-Murvane-To-Id", "win-self"},
                {"X-Murvane-Kind", "text"},
                {"X-Murvane-Mime", "text/plain; charset=utf-8"}},
               text);
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a bare pointer to this object, so the Lines must outlive every
  // trace that writes to it.
  Trace::WriteFunc sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) {
      out += l + "\n";
    }
    return out;
  }
};

class PairedWorld {
 public:
  // Both servers are already listening when the body runs, so their ports and the phone's
  // fingerprint can be copied into cfg and source. cfg is filled without the lock because the
  // sender that reads it does not exist yet.
  PairedWorld() : phone(true), relay(false) {
    phone.AnswerPing("P", R"(,"clipboard_pull_supported":true)");
    cfg.DeviceID = "win-self";
    cfg.Token = "tok-123";
    cfg.ServerURL = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/";
    cfg.GroupGeneration = 4;
    cfg.WindowsPeers["P"].Version = 3;
    cfg.WindowsPeers["P"].Added = true;
    config::Route r;
    r.Mask = 5;
    // The route and source.lan_cert_fp below take the same fingerprint, that of the certificate
    // the phone generated for this run.
    r.Fingerprint = phone.Fingerprint();
    cfg.Routes["P"] = r;
    source.device_id = "P";
    source.name = "Phone";
    source.platform = "android";
    source.online = true;
    source.lan_addrs = std::vector<std::string>{phone.Addr()};
    source.lan_cert_fp = phone.Fingerprint();
    sender = sender::New([this] { return Current(); }, nullptr, {});
    net = NetworkOf(sender);
  }

  // Returns a copy, so a caller keeps a consistent configuration while Change edits the original.
  config::Config Current() {
    std::lock_guard lock(mu);
    return cfg;
  }
  // fn runs with mu held; calling Current or Change from inside it would deadlock, as the mutex is
  // not recursive.
  void Change(const std::function<void(config::Config&)>& fn) {
    std::lock_guard lock(mu);
    fn(cfg);
  }
  std::function<config::Config()> CurrentFn() {
    return [this] { return Current(); };
  }

  ScriptedSource phone;
  ScriptedSource relay;
  std::mutex mu;
  config::Config cfg;
  protocol::DeviceInfo source;
  // Declared after mu and cfg, which its callback reads through this, so this reference to the
  // sender is dropped before they are destroyed.
  std::shared_ptr<sender::Sender> sender;
  Network net;
};

}  // namespace murvane::phoneclip::testing
