// Benchmark-only helpers: a file of incompressible bytes, a process's peak
// resident memory, and the rate of a run.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace murvane::bench {

// size bytes of splitmix64 output (seeded by the size, so that files of one
// size are alike): real data, no sparse blocks, nothing a compressor could
// shrink.
inline void WriteRandomFile(const std::filesystem::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(size);
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, int64_t(block.size() * 8)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// A KiB figure of pid's status (of this process for 0), such as "VmHWM:"
// or "RssFile:"; -1 when it cannot be read.
inline long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::atol(line.c_str() + key.size());
    }
  }
  return -1;
}

// The peak resident set (VmHWM) of pid, or of this process for 0, in KiB;
// -1 when it cannot be read.
inline long PeakRssKiB(pid_t pid = 0) { return StatusKiB(pid, "VmHWM:"); }

// Starts the peak resident set of pid (this process for 0; another needs
// to be ours, or root) again from what it holds now.
inline void ResetPeakRss(pid_t pid = 0) {
  std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs")
                         : "/proc/" + std::to_string(pid) + "/clear_refs")
      << "5";
}

inline double MBps(int64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace murvane::bench
