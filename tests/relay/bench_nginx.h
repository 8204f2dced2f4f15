// What the relay benchmarks share: the MB/s figure and an nginx serving PUT
// and GET over HTTPS with the relay's certificate, the yardstick both
// measure against.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/child_process.h"

namespace murvane::e2e {

inline double MBps(int64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

inline std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) {
      return p;
    }
  }
  return "";
}

// nginx serving PUT and GET over HTTPS on port, with the relay's certificate.
// Run as root (as CI does), its workers would otherwise drop to an account
// that cannot write into the private temporary folder.
inline pid_t StartNginx(const std::string& binary, const std::filesystem::path& dir, int port,
                        const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "tmp");
  std::ofstream(dir / "nginx.conf")
      << (::getuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid "
      << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
      << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << cert.string() << ";\n    ssl_certificate_key " << key.string()
      << ";\n    client_max_body_size 0;\n    location / {\n      root " << (dir / "root").string()
      << ";\n      dav_methods PUT;\n      create_full_put_path on;\n"
      << "    }\n  }\n}\n";
  std::vector<std::string> args = {binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
  return murvane::testing::SpawnChild(std::move(args));
}

}  // namespace murvane::e2e
