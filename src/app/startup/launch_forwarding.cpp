#include "app/startup/launch_forwarding.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/startup/forward_messages.h"
#include "app/startup/notice_activation.h"
#include "core/event_fd.h"
#include "core/json.h"
#include "core/log.h"

namespace murvane::app {

namespace fs = std::filesystem;
namespace msg = forward_messages;

// ---- the message ----

std::string encodePipeMessage(const std::vector<std::string>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : list) {
    arr.push_back(s);
  }
  return WriteJson(arr, {.indent = false, .final_newline = true});
}

pipeMessageReader::State pipeMessageReader::feed(std::string_view bytes) {
  if (state_ == State::complete || state_ == State::refused) {
    return state_;
  }
  size_t lf = bytes.find('\n');
  if (state_ == State::discarding) {
    if (lf != std::string_view::npos) {
      state_ = State::refused;
    }
    return state_;
  }
  std::string_view part = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
  if (buf_.size() + part.size() > kPipeMessageMax) {
    buf_.clear();
    buf_.shrink_to_fit();
    state_ = lf == std::string_view::npos ? State::discarding : State::refused;
    return state_;
  }
  buf_.append(part);
  if (lf != std::string_view::npos) {
    state_ = State::complete;
  }
  return state_;
}

pipeMessageReader::State pipeMessageReader::finish() {
  if (state_ == State::reading) {
    state_ = State::complete;
  } else if (state_ == State::discarding) {
    state_ = State::refused;
  }
  return state_;
}

Result<std::vector<std::string>> decodePipeList(std::string_view message) {
  auto v = ParseJson(message);
  if (!v) {
    return Fail(v.error());
  }
  if (!v->is_array()) {
    return Fail("pipe message: not an array");
  }
  if (v->empty()) {
    return Fail("pipe message: empty list");
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) {
      return Fail("pipe message: not a list of strings");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// ---- the client ----

bool forwardToPipe(const std::optional<platform::PipeEndpoint>& name,
                   const std::vector<std::string>& list, const alertFunc& alert,
                   const forwardOptions& options) {
  if (!name || list.empty()) {
    return false;
  }
  auto client = platform::PipeClient::Open(name->path, options.busyWait);
  if (client.state() != platform::PipeClient::State::connected) {
    return false;
  }
  auto& conn = client.connection();
  if (!platform::sameApplication(conn.fd(), options.peer)) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + options.ackWait;
  if (!conn.WriteAll(encodePipeMessage(list), deadline)) {
    return false;
  }
  auto ack = conn.ReadByte(deadline);
  conn.Close();
  if ((!ack || *ack != kPipeAck) && alert) {
    alert(std::string(msg::kNoAckTitle), std::string(msg::kNoAck), true);
  }
  return true;
}

bool forwardExplorer(const fs::path& runtimeDir, const std::vector<std::string>& list,
                     const alertFunc& alert) {
  return forwardToPipe(platform::pipeEndpoint(runtimeDir), list, alert);
}

std::vector<std::string> absoluteSendPaths(const std::vector<std::string>& paths,
                                           const fs::path& cwd) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (p.empty() || p.front() == '/') {
      out.push_back(p);
    } else {
      out.push_back((cwd / p).string());
    }
  }
  return out;
}

bool forwardSendList(const fs::path& runtimeDir, const std::vector<std::string>& paths,
                     const alertFunc& alert) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    // Without a working directory a relative path means nothing here, and
    // the resident instance's would name another file: absolute paths only.
    for (const auto& p : paths) {
      if (!p.empty() && p.front() != '/') {
        return false;
      }
    }
  }
  return forwardExplorer(runtimeDir, absoluteSendPaths(paths, cwd), alert);
}

void forwardLaunch(const std::string& verb, const forwardFunc& forward, const alertFunc& alert) {
  auto deadline = std::chrono::steady_clock::now() + kLaunchRetryFor;
  while (true) {
    if (forward && forward({verb})) {
      return;
    }
    if (verb == msg::kVerbHome) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kLaunchRetryStep);
  }
  if (alert) {
    alert(std::string(msg::kOpenPageTitle), std::string(msg::kOpenPageFailed), true);
  }
}

// ---- the server ----

namespace {

// The connections a server is serving, shared with their threads so that a
// thread may finish after the server's loop has returned.
struct connectionSlots {
  std::mutex mu;
  std::condition_variable changed;
  size_t active = 0;
};

// Reads one message within the delivery limit and the server's life.
std::optional<std::string> readMessage(platform::PipeConnection& conn, const Context& ctx,
                                       const serveOptions& options) {
  auto wake = EventFd::Make();
  if (!wake) {
    return std::nullopt;
  }
  std::shared_ptr<EventFd> w = *wake;
  auto id = ctx.OnDone([w] { w->Signal(); });
  auto timer = options.clock->AfterFunc(options.deliveryLimit, [w] { w->Signal(); });
  pipeMessageReader reader;
  std::array<char, 65536> buf{};
  while (reader.state() == pipeMessageReader::State::reading ||
         reader.state() == pipeMessageReader::State::discarding) {
    auto n = conn.ReadSome(buf, w->fd());
    if (!n) {
      break;
    }
    if (*n == 0) {
      reader.finish();
    } else {
      reader.feed(std::string_view(buf.data(), *n));
    }
  }
  timer->Stop();
  ctx.RemoveOnDone(id);
  if (reader.state() != pipeMessageReader::State::complete) {
    return std::nullopt;
  }
  return reader.message();
}

void serveConnection(platform::PipeConnection conn, const Context& ctx,
                     const serveOptions& options) {
  if (!platform::sameApplication(conn.fd(), options.peer)) {
    return;
  }
  auto message = readMessage(conn, ctx, options);
  if (!message) {
    return;
  }
  auto list = decodePipeList(*message);
  message->clear();
  if (!list) {
    return;
  }
  const char ack = static_cast<char>(kPipeAck);
  if (!conn.WriteAll(std::string_view(&ack, 1), std::chrono::steady_clock::now() + kPipeAckWait)) {
    return;
  }
  if (options.handler) {
    try {
      options.handler("", *list);
    } catch (const std::exception& e) {
      Logf("pipe handler failed: {}", e.what());
    } catch (...) {
      Logf("pipe handler failed");
    }
  }
}

}  // namespace

Status serveExplorer(const Context& ctx, const std::optional<platform::PipeEndpoint>& name,
                     const serveOptions& options) {
  if (!name) {
    Logf(msg::kPipeUnavailable, "no pipe name");
    return Fail("no pipe name");
  }
  if (!options.lockHeld || !options.lockHeld()) {
    Logf(msg::kPipeUnavailable, "single-instance lock not held");
    return Fail("single-instance lock not held");
  }
  auto server = platform::PipeServer::Listen(name->path, true);
  if (!server) {
    Logf(msg::kPipeUnavailable, server.error().message());
    return Fail(server.error());
  }
  if (options.ready) {
    options.ready->Fire();
  }
  auto slots = std::make_shared<connectionSlots>();
  auto shared = std::make_shared<serveOptions>(options);
  auto wakeId = ctx.OnDone([slots] {
    std::lock_guard held(slots->mu);
    slots->changed.notify_all();
  });
  Status result = Ok();
  const size_t limit = std::max<size_t>(1, options.maxConnections);
  while (ctx.Alive()) {
    {
      std::unique_lock held(slots->mu);
      slots->changed.wait(held, [&] { return slots->active < limit || !ctx.Alive(); });
      if (!ctx.Alive()) {
        break;
      }
    }
    auto conn = (*server)->Accept(ctx);
    if (!conn) {
      Logf(msg::kPipeStopped, conn.error().message());
      result = Fail(conn.error());
      break;
    }
    if (!conn->has_value()) {
      break;
    }
    {
      std::lock_guard held(slots->mu);
      ++slots->active;
    }
    try {
      std::thread([c = std::move(**conn), ctx, slots, shared]() mutable {
        serveConnection(std::move(c), ctx, *shared);
        std::lock_guard held(slots->mu);
        --slots->active;
        slots->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is closed unanswered.
      std::lock_guard held(slots->mu);
      --slots->active;
    }
  }
  ctx.RemoveOnDone(wakeId);
  (*server)->Close();
  std::unique_lock held(slots->mu);
  slots->changed.wait(held, [&] { return slots->active == 0; });
  return result;
}

// ---- the instance handler ----

pipeHandler instancePipeHandler(instanceHandlerDeps deps) {
  return [deps = std::move(deps)](const std::string& target, const std::vector<std::string>& list) {
    if (parseNoticeArgs(list).notice) {
      return;
    }
    if (list.size() == 1 && deps.handleVerb && deps.handleVerb(list.front())) {
      return;
    }
    if (deps.sendFiles) {
      deps.sendFiles(target, list, deps.network ? deps.network() : config::Config{});
    }
  };
}

}  // namespace murvane::app
