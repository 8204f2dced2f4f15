// Internals of RelayServer shared by its source files: server.cpp (start,
// dispatch, roster, settings, routes, control, the TransferHost side),
// sessions.cpp (the device WebSocket sessions) and signalling.cpp (offers
// and clipboard pulls, which wait for another device's session).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/signals.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "relayd/control.h"
#include "relayd/groups.h"
#include "relayd/offer_ids.h"
#include "relayd/server.h"
#include "relayd/shares.h"
#include "relayd/state_saver.h"
#include "relayd/transfers.h"

namespace murvane::relayd {

// A request waiting for another device: an offer's answer or a clipboard
// pull's content. Filled once under the signalling lock, then `done` fires.
struct PendingOffer {
  std::string from, to;
  Latch done;
  bool answered = false;
  std::vector<std::string> candidates;
};

struct PendingPull {
  std::string requester, source;
  Latch done;
  bool taken = false;  // the source's answer is being read or was delivered
  bool delivered = false;
  protocol::Headers headers;
  std::string body;
  // The answer whose body is being read: its reads are cut once the
  // requester stops waiting, since nobody would get what arrives.
  net::ServerRequest* answering = nullptr;
};

struct RelayServer::Impl {
  RelayServerOptions opt;
  Clock* clock = nullptr;
  RelayServer* host = nullptr;
  std::unique_ptr<GroupRegistry> registry;
  std::unique_ptr<net::HttpServer> http;
  // The transfers' side, bound at start-up (empty functions: none).
  struct TransferHooks {
    std::function<bool(const std::string&, net::ServerRequest&, net::ResponseWriter&)> handle;
    std::function<nlohmann::json(const std::string&, const std::string&)> pendingItems;
    std::function<void(const std::string&, const std::string&)> deviceOnline;
    std::function<int64_t(const std::string&)> roomLeft;
    std::function<void()> sweep;
    std::function<void()> close;
  } transfers;
  std::unique_ptr<Transfers> transferState;  // behind the hooks above
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> nextSerial{1};
  ControlBoard control;
  StateSaver saver;

  // The groups' shares (shares.h): requests in handlers, wait slots, and
  // bytes of clipboard answers being read or held in memory.
  std::unique_ptr<FairShares> handlerShares;
  std::unique_ptr<FairShares> waitShares;
  std::unique_ptr<FairShares> clipboardShares;

  // Signalling: the offers and pulls that wait, keyed by group and id.
  std::mutex sigMu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingOffer>> offers;
  OfferIdMemory usedOfferIDs;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingPull>> pulls;

  std::mutex sweepMu;
  std::mutex sweepRunMu;  // held while a sweep runs
  std::shared_ptr<Timer> sweepTimer;

  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  void Route(Group& g, net::ServerRequest& req, net::ResponseWriter& w);

  // server.cpp
  void HandleDevices(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleServerConfig(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleRoutes(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleControl(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  [[nodiscard]] std::optional<WaitTicket> TryWait(Group& g);
  [[nodiscard]] int64_t QuotaBytes(const Group& g) const;
  [[nodiscard]] int64_t RoomLeft(Group& g);
  [[nodiscard]] Status WireTransfers(RelayServer& hostSide);
  void MakeShares();
  void ArmSweep();
  void Sweep();

  // sessions.cpp
  void HandleWebSocket(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  // Queues text on the device's welcomed session; false when it has none.
  bool SendTo(Group& g, const std::string& device, std::string text);
  // devices_updated to every welcomed session of the group but `except`.
  void BroadcastDevices(Group& g, const std::string& except);
  void OnHello(Group& g, const std::shared_ptr<net::WebSocketSession>& ws,
               const OrderedJson& message, bool v2, uint64_t serial,
               const std::function<void(std::string)>& accepted);
  void OnUpdateLAN(Group& g, const std::string& device, const OrderedJson& message);
  void OnSessionClosed(Group& g, const std::string& device, uint64_t serial);

  // signalling.cpp
  void HandleOffer(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  void OnOfferAnswer(Group& g, const std::string& device, const OrderedJson& message);
  void HandleClipboardPull(Group& g, net::ServerRequest& req, net::ResponseWriter& w);
  void HandleClipboardPullID(Group& g, const std::string& id, net::ServerRequest& req,
                             net::ResponseWriter& w);
  static protocol::Headers AnswerHeaders(const PendingPull& p, const protocol::Headers& request,
                                         const std::string& kind);
  void SweepSignalling(MonoTime now);
  void EndWaits();
};

}  // namespace murvane::relayd
