// udp_shim: the shim as a process, for trying a session by hand.
//   udp_shim [--seed N] [--drop P] [--duplicate P] [--reorder N] [--delay-ms D] [--jitter-ms J]
// Prints "initiator <port> responder <port>" (the candidates to hand each
// side's peer), runs until its standard input closes, then prints the
// counters of both directions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udp_shim/udp_shim.h"

namespace {

void Print(const char* name, const murvane::udpshim::Stats& s) {
  std::printf(
      "to %s: received=%llu forwarded=%llu dropped=%llu duplicated=%llu reordered=%llu "
      "unroutable=%llu overflow=%llu\n",
      name, static_cast<unsigned long long>(s.received),
      static_cast<unsigned long long>(s.forwarded), static_cast<unsigned long long>(s.dropped),
      static_cast<unsigned long long>(s.duplicated), static_cast<unsigned long long>(s.reordered),
      static_cast<unsigned long long>(s.unroutable), static_cast<unsigned long long>(s.overflow));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murvane::udpshim;
  Shim::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (flag == "--drop") {
      o.impair.drop = std::atof(v);
    } else if (flag == "--duplicate") {
      o.impair.duplicate = std::atof(v);
    } else if (flag == "--reorder") {
      o.impair.reorder = std::atoi(v);
    } else if (flag == "--delay-ms") {
      o.impair.delay = std::chrono::milliseconds(std::atoi(v));
    } else if (flag == "--jitter-ms") {
      o.impair.jitter = std::chrono::milliseconds(std::atoi(v));
    } else {
      std::fprintf(stderr, "udp_shim: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  auto shim = Shim::Start(o);
  if (!shim) {
    std::fprintf(stderr, "%s\n", shim.error().message().c_str());
    return 1;
  }
  std::printf("initiator %u responder %u\n", (*shim)->Port(Side::Initiator),
              (*shim)->Port(Side::Responder));
  std::fflush(stdout);
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
  }
  Print("initiator", (*shim)->StatsTo(Side::Initiator));
  Print("responder", (*shim)->StatsTo(Side::Responder));
  return 0;
}
