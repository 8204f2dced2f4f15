// Test-only: a private session bus (a real dbus-daemon on a socket in a
// temporary folder) and a stand-in notification server on it: a GDBus
// server that owns org.freedesktop.Notifications and records every call.
//
//   auto bus = notify::PrivateBus::Start();
//   auto server = notify::Server::Start((*bus)->address(), {.capabilities = {"actions"}});
//   ... (*server)->WaitForCalls("Notify", 1);
//   (*server)->EmitActionInvoked(id, "default");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace murvane::notify {

class PrivateBus {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

struct Call {
  std::string method;
  std::string args;    // the arguments in GVariant text form
  std::string sender;  // the caller's unique name
};

class Server {
 public:
  struct Options {
    std::vector<std::string> capabilities{"actions", "body"};
    // false: calls are taken and never answered.
    bool answer = true;
  };
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(const std::string& address,
                                                             Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::vector<Call> Calls() const;
  // Waits (real time, bounded) until method has been called n times.
  bool WaitForCalls(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Signals from the name's owner.
  void EmitActionInvoked(uint32_t id, const std::string& action);
  void EmitNotificationClosed(uint32_t id);
  // The same signal from another connection that does not own the name,
  // sent straight to destination (a unique name).
  void ImpostorActionInvoked(const std::string& destination, uint32_t id);

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murvane::notify
