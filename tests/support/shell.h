// Test-only: a shell command's standard output.
#pragma once

#include <cstdio>
#include <string>

namespace murvane::testing {

// Runs command through the shell and returns what it printed on standard
// output ("" when it could not be started).
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  ::pclose(pipe);
  return out;
}

}  // namespace murvane::testing
