// Test-only: a scripted WebSocket endpoint on 127.0.0.1 that plays the relay
// server's session side, over TLS (the stand-in's test identity) or plain.
//
// Every upgrade request is logged (target, headers, arrival). An upgrade is
// accepted, or refused with a scripted HTTP status. Each accepted
// connection is a Peer the test drives: it sends text frames (of any size),
// pings with a payload, a close, cuts the TCP connection without a close,
// or stays silent; it records the client's text frames and pongs in order.
//
//   auto ws = standin::WsScript::Start({});
//   client_options.roots = RootStore::FromPem(ws->identity().caPEM);
//   auto peer = ws->WaitForPeer(0);
//   auto hello = peer->NextFrame();          // the client's first frame
//   peer->Send(R"({"type":"welcome","devices":[]})");
//   peer->Ping("p1");  peer->NextPong();     // "p1"
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "protocol/headers.h"
#include "standin/standin.h"

namespace murvane::standin {

class WsScript {
 public:
  struct Options {
    std::optional<Identity> identity{};  // nullopt: a fresh test identity
    bool plain = false;                  // ws:// instead of wss://
  };

  struct Upgrade {
    std::string target;
    protocol::Headers headers;
    MonoTime arrival{};
  };

  class Peer {
   public:
    virtual ~Peer() = default;
    virtual void Send(std::string text) = 0;
    virtual void Ping(std::string payload) = 0;
    virtual void Close(uint16_t code) = 0;
    // Drops the TCP connection without a close frame.
    virtual void Cut() = 0;
    // The client's next text frame / pong payload, waiting in real time.
    virtual std::optional<std::string> NextFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
    virtual std::optional<std::string> NextPong(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
    // True once the connection has ended (read failed or closed).
    virtual bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  };

  [[nodiscard]] static Result<std::unique_ptr<WsScript>> Start(Options options);
  ~WsScript();

  // Later upgrades are answered with this HTTP status (0: accept again).
  void Refuse(int status);
  // Requests that are no upgrade are answered with this status and the
  // body {"ok":true} (404 until set); they are logged as upgrades are.
  void AnswerPlain(int status);
  [[nodiscard]] int Port() const { return port_; }
  // The server address a client is configured with ("https://127.0.0.1:P").
  [[nodiscard]] std::string ServerURL() const;
  [[nodiscard]] const Identity& identity() const { return identity_; }

  [[nodiscard]] std::vector<Upgrade> Upgrades() const;
  bool WaitForUpgrades(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The index-th accepted connection, once it is open.
  std::shared_ptr<Peer> WaitForPeer(size_t index,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct State;

 private:
  WsScript() = default;
  Options options_;
  Identity identity_;
  int port_ = 0;
  std::shared_ptr<State> state_;
  std::thread io_thread_;
};

}  // namespace murvane::standin
