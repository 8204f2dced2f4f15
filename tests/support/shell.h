// Test-only: a shell command's standard output and exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace murvane::testing {

// What a shell command printed on standard output, and its exit status (-1
// after a signal or when it could not be started).
struct ShellRun {
  int code = -1;
  std::string out;
};

// Runs command through the shell to its end.
inline ShellRun RunShell(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return r;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    r.out.append(buf, n);
  }
  const int status = ::pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs command through the shell and returns what it printed on standard
// output ("" when it could not be started).
inline std::string Shell(const std::string& command) { return RunShell(command).out; }

}  // namespace murvane::testing
