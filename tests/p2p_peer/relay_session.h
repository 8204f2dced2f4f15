// Test-only: a p2p_peer's session at the relay server, the way a device
// holds it: a WebSocket to <server>/api/v1/ws (ws or wss) with the bearer
// token and "X-Murvane-Relay: 2", a hello, then every "p2p_offer" handed to
// the handler and answered with "p2p_answer" (an unanswered offer gets no
// message, as a silent device). One thread reads and writes; closing the
// session shuts the connection down and joins it.
//
//   auto s = p2ppeer::RelaySession::Start({.serverURL = url, .token = tok,
//                                          .deviceID = "phone", .handler = HandlerOf(*peer)});
//   (*s)->WaitWelcomed();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "p2p_peer/signalling.h"

namespace murvane::p2ppeer {

class RelaySession {
 public:
  struct Options {
    std::string serverURL;  // http(s):// or ws(s)://
    std::string token;
    std::string deviceID;
    std::string name = "p2p_peer";
    std::string platform = "linux";
    std::string caPEM{};  // wss: the server's CA (empty: the system's)
    OfferHandler handler{};
  };

  // Connects, sends the hello and starts reading.
  [[nodiscard]] static Result<std::unique_ptr<RelaySession>> Start(Options options);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Offers seen and answers sent so far.
  [[nodiscard]] int Offers() const { return offers_.load(); }
  [[nodiscard]] int Answers() const { return answers_.load(); }
  // Waits in real time for the server's "welcome".
  bool WaitWelcomed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the connection is still up.
  [[nodiscard]] bool Open() const { return open_.load(); }

  struct Impl;

 private:
  RelaySession() = default;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<int> offers_{0};
  std::atomic<int> answers_{0};
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::condition_variable welcomed_cv_;
  bool welcomed_ = false;
};

// The session URL of a server address: scheme ws or wss, path + /api/v1/ws.
[[nodiscard]] Result<std::string> SessionURL(std::string_view serverURL);

}  // namespace murvane::p2ppeer
