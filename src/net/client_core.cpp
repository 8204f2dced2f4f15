// The direct client's core: its io_context (its own or the caller's), the
// system resolver, the cache of TLS contexts, the set of running exchanges
// and the shutdown that ends them.
#include "net/direct_client_internal.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "net/tls_setup.h"

namespace murvane::net::internal {

namespace {

// Exchanges run on one io_context, either the caller's or one the core creates and drives on its
// own thread. The mutex mu guards both the TLS context map and the map of running exchanges, which
// holds weak pointers so that tracking keeps no exchange alive. Shutdown sets closed before it
// collects the running exchanges, while Begin tracks an exchange before it tests closed, so one
// that starts during the shutdown is ended by one side or the other.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(asio::io_context& io) : io_(io) {}

  void Resolve(const std::string& host, Done done) override {
    auto resolver = std::make_shared<tcp::resolver>(io_);
    // The handler holds the resolver, because destroying it would cancel the lookup. The empty
    // service name leaves port 0 in the results; OnResolved adds the real port.
    resolver->async_resolve(
        host, "",
        [resolver, host, done = std::move(done)](const error_code& ec,
                                                 const tcp::resolver::results_type& results) {
          if (ec) {
            bool not_found = ec == asio::error::host_not_found ||
                             ec == asio::error::host_not_found_try_again ||
                             ec == asio::error::no_data;
            done(Fail(DnsError(host, not_found ? "no such host" : ec.message())));
            return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : results) {
            std::string a = entry.endpoint().address().to_string();
            // The system may list an address several times, for instance once per socket type.
            // Dropping repeats while keeping the order stops Dial from trying the same address
            // twice.
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
              addresses.push_back(std::move(a));
            }
          }
          if (addresses.empty()) {
            done(Fail(DnsError(host, "no such host")));
            return;
          }
          done(std::move(addresses));
        });
  }

 private:
  asio::io_context& io_;
};

}  // namespace

ClientCore::ClientCore(ClientOptions options)
    : opts(std::move(options)),
      clock(opts.clock != nullptr ? *opts.clock : SystemClock()),
      pool(clock, opts) {
  if (opts.io == nullptr) {
    own_io = std::make_unique<asio::io_context>(1);
    io = own_io.get();
    // Without this work guard run() would return as soon as no operation was pending, and later
    // exchanges would never execute.
    guard.emplace(asio::make_work_guard(*io));
    thread = std::thread([this] { RunOwnLoop(); });
  } else {
    io = opts.io;
  }
  resolver = opts.resolver ? opts.resolver : std::make_shared<SystemResolver>(*io);
}

void ClientCore::RunOwnLoop() {
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      // An exception that escapes a handler leaves run() without stopping the io_context, so the
      // loop can call run() again with no restart.
      Logf("http client: unexpected exception: {}", e.what());
    }
  }
}

Result<std::shared_ptr<ssl::context>> ClientCore::TlsContextFor(const TlsConfig& cfg) {
  std::string id = TlsIdentity(cfg);
  std::lock_guard lock(mu);
  if (auto it = tls.find(id); it != tls.end()) {
    return it->second.ctx;
  }
  // Building under the lock keeps two callers with the same identity from making two contexts. A
  // failure is not stored, so the next call tries again.
  auto made = NewClientTls(cfg);
  if (!made) {
    return Fail(made.error());
  }
  TlsEntry entry{made->ctx, made->pin};
  auto ctx = entry.ctx;
  tls.emplace(std::move(id), std::move(entry));
  return ctx;
}

void ClientCore::Track(const std::shared_ptr<Exchange>& ex) {
  std::lock_guard lock(mu);
  active.emplace(ex.get(), ex);
}

void ClientCore::Untrack(const Exchange* ex) {
  std::lock_guard lock(mu);
  active.erase(ex);
}

void ClientCore::Shutdown() {
  if (closed.exchange(true)) {
    return;
  }
  std::vector<std::shared_ptr<Exchange>> running;
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, weak] : active) {
      if (auto ex = weak.lock()) {
        running.push_back(std::move(ex));
      }
    }
  }
  for (auto& ex : running) {
    ex->Abort(ErrClientClosed);
  }
  running.clear();
  pool.CloseAll(true);
  if (own_io) {
    // The aborts above are only posted. Releasing the guard lets run() finish them and then
    // return, which the join waits for; with a caller's io_context nothing is waited for.
    guard.reset();
    if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace murvane::net::internal
