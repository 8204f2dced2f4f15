// p2p_peer: the scripted responder as a process, reached over a control
// socket, so that a test can kill it in the middle of a session.
//   p2p_peer --token T --control PATH [--device-id ID] [--script FILE]
//            [--extra-candidate HOST:PORT]... [--no-loopback]
// Prints "ready" once the control socket listens, then serves offers until
// its standard input closes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "p2p_peer/p2p_peer.h"
#include "p2p_peer/signalling.h"

int main(int argc, char** argv) {
  using namespace murvane;
  p2ppeer::Peer::Options o;
  std::string control;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (flag == "--token") {
      o.token = value();
    } else if (flag == "--device-id") {
      o.deviceID = value();
    } else if (flag == "--control") {
      control = value();
    } else if (flag == "--extra-candidate") {
      o.extraCandidates.push_back(value());
    } else if (flag == "--no-loopback") {
      o.loopbackCandidate = false;
    } else if (flag == "--script") {
      std::ifstream in(value());
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = ParseJson(text.str());
      auto script =
          parsed ? p2ppeer::ScriptFromJson(*parsed) : Result<p2ppeer::Script>(Fail(parsed.error()));
      if (!script) {
        std::fprintf(stderr, "p2p_peer: script: %s\n", script.error().message().c_str());
        return 2;
      }
      o.script = *script;
    } else {
      std::fprintf(stderr, "p2p_peer: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.token.empty() || control.empty()) {
    std::fprintf(stderr, "p2p_peer: --token and --control are required\n");
    return 2;
  }
  auto peer = p2ppeer::Peer::Start(o);
  auto server = p2ppeer::ControlServer::Start(control, p2ppeer::HandlerOf(*peer));
  if (!server) {
    std::fprintf(stderr, "p2p_peer: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
  }
  return 0;
}
