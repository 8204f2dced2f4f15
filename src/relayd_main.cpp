// murvane-relay: the relay server. It reads its flags and config file,
// prepares its data folder, log and TLS identity, serves until SIGINT or
// SIGTERM, then shuts down within a few seconds.
//
// Exit status: 2 for bad flags or a bad config file, 1 when the server
// cannot start, 0 after a stop signal.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "net/self_signed.h"
#include "relayd/config_file.h"
#include "relayd/server.h"
#include "relayd/tls_identity.h"

namespace murvane {
namespace {

constexpr const char* kUsage =
    "usage: murvane-relay --data DIR [--config FILE] [--listen ADDRESS:PORT]\n"
    "                     [--cert PEM --key PEM | --name HOST... | --plain]\n"
    "                     [--max-connections N] [--max-roster N]\n"
    "  --data DIR             state, staged items, log and TLS identity\n"
    "  --config FILE          groups and tokens (default DIR/relay.json; made when missing)\n"
    "  --listen ADDRESS:PORT  IP address to listen on (default 0.0.0.0:18600; port 0: any free)\n"
    "  --cert, --key          serve this certificate chain and key\n"
    "  --name HOST            an extra name of the self-signed certificate (repeatable)\n"
    "  --plain                http and ws without TLS, loopback addresses only\n"
    "  --max-connections N    open connections of all peers together (default 4096)\n"
    "  --max-roster N         devices one group's roster holds (default 64)\n";
// Sets the deadline of the context that Run passes to the server's Close, counted from the stop
// signal.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

struct Flags {
  std::string data;
  std::string config;
  std::string host = "0.0.0.0";
  int port = 18600;
  std::string cert;
  std::string key;
  std::vector<std::string> names;
  bool plain = false;
  size_t maxConnections = 4096;
  size_t maxRoster = relayd::kMaxRoster;
};

// A count given on the command line: 1 to max, decimal digits only.
bool ParseCount(const std::string& s, size_t max, size_t& out) {
  // Nine digits stay below 1000000000, so std::stoul cannot throw for an empty, malformed or
  // overflowing text. Leading zeros count as digits: "000000012" gives 12, while "0000000012" is
  // refused for its length.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  size_t v = std::stoul(s);
  if (v < 1 || v > max) {
    return false;
  }
  // Written only on success, so a refused count leaves the caller's default in place.
  out = v;
  return true;
}

// Prints the problem above the usage text and returns the exit status, so ParseFlags can refuse
// with a single return statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "murvane-relay: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:18600" gives host "::1" and
// port 18600. The outputs may already be changed when this returns false, which is harmless only
// because the caller then ends the program.
bool ParseListen(const std::string& s, std::string& host, int& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) {
    return false;
  }
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string p = s.substr(colon + 1);
  // At least one character follows the colon here, and five digits fit an int, so std::stoi cannot
  // throw. A port such as 99999 passes this test and is refused by the range check at the end.
  if (host.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(p);
  // A host name is never resolved here: only an address can be bound.
  return port <= 65535 && net::IsIPLiteral(host);
}

// Compares text only, so other spellings of the IPv6 loopback address do not match. The prefix
// test relies on ParseListen having refused host names; otherwise a name starting with "127."
// would pass.
bool LoopbackHost(const std::string& host) { return host == "::1" || host.starts_with("127."); }

// Fills flags, or returns the exit status of a refusal.
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  bool listenGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it as a flag. A missing or empty value gives false; a value that starts with dashes is taken
    // as it stands.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        return false;
      }
      out = argv[++i];
      return !out.empty();
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      // A status of 0 is still a filled optional, so Run stops here too; only nullopt lets it go
      // on. Arguments after the help flag are not looked at.
      return 0;
    } else if (a == "--data") {
      if (!value(f.data)) return Usage("--data needs a folder");
    } else if (a == "--config") {
      if (!value(f.config)) return Usage("--config needs a file");
    } else if (a == "--listen") {
      if (!value(v) || !ParseListen(v, f.host, f.port)) {
        return Usage("--listen needs ADDRESS:PORT with an IP address (such as 0.0.0.0:18600)");
      }
      listenGiven = true;
    } else if (a == "--cert") {
      if (!value(f.cert)) return Usage("--cert needs a PEM file");
    } else if (a == "--key") {
      if (!value(f.key)) return Usage("--key needs a PEM file");
    } else if (a == "--name") {
      if (!value(v) || !(net::IsIPLiteral(v) || net::ValidCertDNSName(v))) {
        return Usage("--name needs a host name or IP address");
      }
      f.names.push_back(v);
    } else if (a == "--plain") {
      f.plain = true;
    } else if (a == "--max-connections") {
      if (!value(v) || !ParseCount(v, 1'000'000, f.maxConnections)) {
        return Usage("--max-connections needs a count from 1 to 1000000");
      }
    } else if (a == "--max-roster") {
      if (!value(v) || !ParseCount(v, 4096, f.maxRoster)) {
        return Usage("--max-roster needs a count from 1 to 4096");
      }
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (f.data.empty()) {
    return Usage("--data is required");
  }
  // The two differ only when exactly one of the files was given.
  if (f.cert.empty() != f.key.empty()) {
    return Usage("--cert and --key go together");
  }
  // Each way of choosing the transport identity counts once, however many names were given. A sum
  // of 0 is allowed and leads to the self-signed identity without extra names.
  int modes = (f.cert.empty() ? 0 : 1) + (f.names.empty() ? 0 : 1) + (f.plain ? 1 : 0);
  if (modes > 1) {
    return Usage("--cert/--key, --name and --plain exclude each other");
  }
  if (f.plain && !LoopbackHost(f.host)) {
    return Usage(listenGiven ? "--plain listens on loopback addresses only"
                             : "--plain needs --listen on a loopback address (127.0.0.1:PORT)");
  }
  return std::nullopt;
}

// Closes the log by hand because std::_Exit runs no destructors or atexit handlers. Call it only
// once the logger is set up.
[[noreturn]] void Fatal(const std::string& message) {
  LogLine(message);
  std::fprintf(stderr, "murvane-relay: %s\n", message.c_str());
  CloseLogger();
  std::_Exit(1);
}

// Threads inherit the signal mask of the thread that creates them, so this must run before any
// other thread starts. A thread with these signals unblocked could take one and end the process by
// the default action, without the orderly shutdown.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Run(int argc, char** argv) {
  Flags f;
  if (auto status = ParseFlags(argc, argv, f)) {
    return *status;
  }
  // Comes before the setup calls and the server start, so threads they create inherit the mask.
  // SIGPIPE is ignored next, so that writing to a closed connection returns an error instead of
  // ending the process.
  sigset_t stopSignals = BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  InitCrypto();

  std::filesystem::path data = f.data;
  // Mode 0700 keeps a newly made folder to its owner, as the TLS identity is stored below it. A
  // failure goes to stderr alone, because the log file would live in this very folder.
  if (auto st = MkdirAll(data, 0700); !st) {
    std::fprintf(stderr, "murvane-relay: create data folder: %s\n", st.error().message().c_str());
    return 1;
  }
  InitLogger(data / "murvane-relay.log");

  std::filesystem::path configPath =
      f.config.empty() ? data / "relay.json" : std::filesystem::path(f.config);
  auto config = relayd::LoadOrCreateConfig(configPath);
  if (!config) {
    // A config that was read but is wrong exits with 2, like a bad flag; any other load failure
    // goes through Fatal and exits with 1.
    if (config.error().Is(relayd::ErrBadConfig)) {
      LogLine(config.error().message());
      std::fprintf(stderr, "murvane-relay: %s\n", config.error().message().c_str());
      CloseLogger();
      return 2;
    }
    Fatal("load config: " + config.error().message());
  }

  relayd::RelayServerOptions o;
  o.dataDir = data;
  o.config = std::move(*config);
  o.host = f.host;
  o.port = f.port;
  o.plain = f.plain;
  o.maxConnections = f.maxConnections;
  o.maxRoster = f.maxRoster;
  if (!f.plain) {
    // Given certificate files are loaded as they are. Otherwise the identity is kept below the
    // data folder, so a later start with the same folder can find it again.
    auto identity = f.cert.empty()
                        ? relayd::LoadOrCreateIdentity(data / "tls", f.names, SystemClock())
                        : relayd::LoadIdentityFiles(f.cert, f.key);
    if (!identity) {
      Fatal("load TLS identity: " + identity.error().message());
    }
    o.certPEM = std::move(identity->certPEM);
    o.keyPEM = std::move(identity->keyPEM);
  }
  auto server = relayd::RelayServer::Start(std::move(o));
  if (!server) {
    Fatal("start relay server: " + server.error().message());
  }
  Logf("murvane-relay listening on {}", (*server)->Address());
  std::printf("murvane-relay listening on %s\n", (*server)->Address().c_str());
  // Stdout is usually fully buffered when it is not a terminal, so without the flush a parent
  // process waiting for this line would not see it.
  std::fflush(stdout);

  int signalNumber = 0;
  // sigwait returns an error number on failure, hence the retry. A stop signal that came during
  // startup has stayed pending and is taken here at once.
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  Logf("murvane-relay shutting down");
  // The stop signals remain blocked, so a second Ctrl+C does not cut the shutdown short. The
  // result of Close is dropped: the exit status is 0 even if the deadline passes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownGrace);
  (void)(*server)->Close(ctx);
  cancel();
  // Destroys the server while the logger is still open, so CloseLogger must stay after it.
  server->reset();
  Logf("murvane-relay stopped");
  CloseLogger();
  return 0;
}

}  // namespace
}  // namespace murvane

int main(int argc, char** argv) { return murvane::Run(argc, argv); }
