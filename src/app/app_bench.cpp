// The application core's benchmarks, one program:
//   build/app_bench send              a send to a real murvane, and probes
//   build/app_bench history [sends]   recording sent items in the journal
//   build/app_bench tracked           a tracked LAN batch beside the untracked push
#include <cstdio>
#include <string_view>

int HistoryBench(int argc, char** argv);
int SendFlowBench();
int TrackedBench();

int main(int argc, char** argv) {
  std::string_view which = argc > 1 ? argv[1] : "";
  if (which == "send") {
    return SendFlowBench();
  }
  if (which == "tracked") {
    return TrackedBench();
  }
  if (which == "history") {
    return HistoryBench(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage: app_bench send | tracked | history [sends per size]\n");
  return 2;
}
