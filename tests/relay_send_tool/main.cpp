// relay_send_tool: sends files as one batch through the relay server, the
// way the send flow's public and storage routes do, and prints the outcome.
//
//   relay_send_tool send --server URL --token T --from ID [--from-name N] --to ID
//                   [--online] [--storage allow|online] [--threads N] FILE...
//
// The sender runs over an in-memory configuration (no store, no LAN
// address, no explicit route: every channel allowed): a plain sender (route
// choice, the tunnel's stand-in, the relay) or, with --storage, a storage
// sender ("online": an online sender). The server is trusted through
// SSL_CERT_FILE. Prints
//   result {"error":...,"mode":...,"count":...,"bytes":...,"batch_id":...}
// and exits 0, 1 on a send error, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "p2p/send.h"
#include "sender/api.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "sender/storage_grant.h"

namespace {

using namespace murvane;

int Usage(const std::string& why) {
  std::cerr << "relay_send_tool: " << why << "\n"
            << "usage: relay_send_tool send --server URL --token T --from ID [--from-name N] "
               "--to ID [--online] [--storage allow|online] [--threads N] FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "send") {
    return Usage("the only command is send");
  }
  std::string server, token, from, fromName, to, storage;
  bool online = false;
  int64_t threads = 0;
  std::vector<std::string> files;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        return false;
      }
      out = args[++i];
      return true;
    };
    if (a == "--server") {
      if (!value(server)) return Usage("--server needs a value");
    } else if (a == "--token") {
      if (!value(token)) return Usage("--token needs a value");
    } else if (a == "--from") {
      if (!value(from)) return Usage("--from needs a value");
    } else if (a == "--from-name") {
      if (!value(fromName)) return Usage("--from-name needs a value");
    } else if (a == "--to") {
      if (!value(to)) return Usage("--to needs a value");
    } else if (a == "--online") {
      online = true;
    } else if (a == "--storage") {
      if (!value(storage) || (storage != "allow" && storage != "online")) {
        return Usage("--storage takes allow or online");
      }
    } else if (a == "--threads") {
      std::string n;
      if (!value(n)) return Usage("--threads needs a value");
      char* end = nullptr;
      threads = std::strtoll(n.c_str(), &end, 10);
      if (end == n.c_str() || *end != '\0') return Usage("--threads takes a number");
    } else if (a.starts_with("--")) {
      return Usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (server.empty() || token.empty() || from.empty() || to.empty() || files.empty()) {
    return Usage("--server, --token, --from, --to and at least one file are needed");
  }

  config::Config cfg;
  cfg.DeviceID = from;
  cfg.DeviceName = fromName.empty() ? from : fromName;
  cfg.Token = token;
  cfg.ServerURL = server;
  cfg.SendLANOnly = false;
  cfg.RelayMaxThreads = threads;
  auto source = [cfg] { return cfg; };

  protocol::DeviceInfo target;
  target.device_id = to;
  target.name = to;
  target.online = online;

  std::shared_ptr<sender::Sender> s;
  if (storage == "allow") {
    s = sender::NewStorageSender(source, to, cfg);
  } else if (storage == "online") {
    s = sender::NewOnlineSender(source, to, cfg);
  } else {
    s = sender::New(source, nullptr, {.SendBatch = p2p::StandInSendBatch});
  }

  std::vector<std::optional<clipboard::FileStatus>> identities;
  for (const auto& f : files) {
    auto info = sender::relaySourceInfo(f);
    if (!info) {
      return Usage("cannot read " + f + ": " + info.error().message());
    }
    identities.emplace_back(*info);
  }
  auto sent = s->SendSelectedFiles(Context::Background(), target, files, "share", identities);
  OrderedJson out;
  out["error"] = sender::FriendlyError(sent.err);
  out["mode"] = sent.result.Mode;
  out["count"] = sent.result.Count;
  out["bytes"] = sent.result.Bytes;
  out["batch_id"] = sent.result.BatchID;
  std::cout << "result " << WriteJson(out) << std::endl;
  return sent.ok() ? 0 : 1;
}
