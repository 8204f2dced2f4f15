// The web pairing link: the pairing URI of this PC and a small page on the
// loopback interface that shows it as a QR code for a phone to scan.
//
// The page server starts with the first PairURL and keeps one address for
// the life of the process: "http://127.0.0.1:<port>/pair?k=<key>", the key
// 26 base32 characters of 128 random bits. Only a GET of exactly that path
// with exactly that Host and key gets the page (the key compared in
// constant time); every other request gets 403 "Forbidden". Every answer
// says no-store and no-referrer; the page carries a fresh script nonce in
// its Content-Security-Policy and is rebuilt from the current network
// configuration on each request. After Close, PairURL fails with
// "http: Server closed" and no server starts again.
//
// The launch verb does not hand the address (the key in it) to the browser
// on a command line, where every local user could read it: it writes a
// private forwarding file into the runtime folder and opens that.
//
//   app::webPair pair(&store, [&] { return lan::LocalLANAddrs(port); }, fp);
//   if (auto st = app::openPairPage(pair, runtimeDir, platform::OpenShell); !st) notify(st);
//   (void)pair.Close(threeSeconds);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "core/context.h"
#include "core/result.h"
#include "net/http_server.h"

namespace murvane::app {

// "http: Server closed": PairURL after Close.
extern const Error errPairServerClosed;

inline constexpr std::string_view kPairPagePath = "/pair";
// The forwarding file in the runtime folder that the launch verb opens.
inline constexpr std::string_view kPairPageFileName = "pair-page.html";

class webPair {
 public:
  // addrs: this PC's LAN addresses with the LAN server's port, the first
  // one is used; fp: the LAN certificate's fingerprint.
  webPair(const config::Store* store, std::function<std::vector<std::string>()> addrs,
          std::string fp);
  ~webPair();
  webPair(const webPair&) = delete;
  webPair& operator=(const webPair&) = delete;

  // The pairing URI of the current network configuration.
  [[nodiscard]] std::string uri() const;
  // The page address, starting the server on first use.
  [[nodiscard]] Result<std::string> PairURL();
  // Shuts the server down gracefully within ctx; no server starts after.
  Status Close(const Context& ctx);

 private:
  void servePage(net::ServerRequest& req, net::ResponseWriter& w) const;

  const config::Store* store_;
  std::function<std::vector<std::string>()> addrs_;
  std::string fp_;
  std::mutex mu_;  // guards server_, link_, host_, key_ and closed_
  std::unique_ptr<net::HttpServer> server_;
  std::string link_;
  // Fixed once the server runs; read by its handlers.
  std::string host_;
  std::string key_;
  bool closed_ = false;
};

// Standard base32 without padding of 16 random bytes: 26 characters.
[[nodiscard]] Result<std::string> randomPairKey();

// The first value of key in a query ("a=1&k=x"), unescaped; pairs that
// do not unescape are skipped. nullopt when there is none.
[[nodiscard]] std::optional<std::string> firstQueryValue(std::string_view query,
                                                         std::string_view key);

// The launch verb: PairURL, then a private (0600) file in runtimeDir,
// replaced at each call, that forwards the browser to the address, opened
// with open (the shell's xdg-open). The address itself never appears in a
// process's arguments.
[[nodiscard]] Status openPairPage(webPair& pair, const std::filesystem::path& runtimeDir,
                                  const std::function<Status(std::string_view)>& open);
// Removes the forwarding file (at exit); a missing file is no error.
void removePairPage(const std::filesystem::path& runtimeDir);

}  // namespace murvane::app
