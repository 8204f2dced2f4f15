// PullTicket: lets the device this PC pulls from verify the pull by calling
// back this PC's LAN server (HEAD /api/v1/lan/clipboard/pending and
// .../confirm) with the ticket id the pull named in X-Murvane-Pull-Id.
//
// Promises: only the ticket's source, calling from the address the puller
// connected to, with the pairing token and the ticket's device ids, is
// accepted; a ticket accepts at most one pending call and then at most one
// confirm call, after which every call is refused; a failed check, a
// cancelled call or a failed waiting test finishes the ticket for good. The
// state changes and the puller's check and waiting tests run under the
// ticket's lock, so a confirmation and a cancellation never interleave.
//
//   auto t = lan::NewPullTicket(sourceID, cfg.DeviceID, "192.168.1.20:18443", check);
//   request.headers.Set("X-Murvane-Pull-Id", t->ID);   // ... send the pull ...
//   t->Close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace murvane::lan {

class PullTicket {
 public:
  using CheckFunc = std::function<Status(const config::Config&)>;

  const std::string ID;  // 32 lower-case hex digits from 16 secure random bytes

  // Marks the ticket done and removes it from the registry.
  void Close();
  // Only while the ticket is waiting (a pending call was accepted) and not
  // done: calls waiting; an error finishes the ticket and goes to onError.
  void CancelWaiting(const std::function<Status()>& waiting,
                     const std::function<void(const Error&)>& onError);

  // The call kinds a source makes.
  enum class Call { kPending, kConfirm };
  // The state step of an authenticated call from the right source and
  // address, under the ticket's lock: true when it is accepted.
  // requestEnded is asked after check ran.
  [[nodiscard]] bool accept(Call call, const config::Config& c,
                            const std::function<bool()>& requestEnded);

  [[nodiscard]] const std::string& from() const { return from_; }
  [[nodiscard]] const std::string& to() const { return to_; }
  // The source's address without its port, or "" when it was no literal.
  [[nodiscard]] const std::string& ip() const { return ip_; }
  [[nodiscard]] bool done() const;
  [[nodiscard]] bool pending() const;

  PullTicket(std::string id, std::string from, std::string to, std::string ip, CheckFunc check);

 private:
  std::string from_;
  std::string to_;
  std::string ip_;
  CheckFunc check_;
  mutable std::mutex mu_;  // pending_, done_
  bool pending_ = false;
  bool done_ = false;
};

// Makes a ticket and registers it under its id (replacing an entry with the
// same id). sourceAddr is the address the puller connects to, with its port;
// one that is not a literal address and port can never be confirmed. Fails
// only when the random source fails.
[[nodiscard]] Result<std::shared_ptr<PullTicket>> NewPullTicket(std::string from, std::string to,
                                                                std::string_view sourceAddr,
                                                                PullTicket::CheckFunc check);

// The registered ticket under id, or null.
[[nodiscard]] std::shared_ptr<PullTicket> findPullTicket(const std::string& id);

// The address part of "address:port" or "[v6]:port" in its canonical form,
// an IPv6-mapped IPv4 address written as IPv4; "" when it does not parse.
[[nodiscard]] std::string addressWithoutPort(std::string_view hostPort);

}  // namespace murvane::lan
