// Test-only: n bytes of a fixed pseudo-random sequence (the seed picks
// which), for files and texts whose every byte a test compares after a
// transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace murvane::testing {

inline std::string Pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace murvane::testing
