#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace murvane {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %v";

// Appends formatted lines to a file descriptor that we opened ourselves, so
// that the file's mode and flags are exactly ours.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* p = formatted.data();
    size_t left = formatted.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) {
        return;  // a log line is not worth failing for
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Lines go straight to the kernel with write(); nothing is buffered here.
  void flush_() override {}

 private:
  int fd_;
};

std::mutex logger_mu;

std::shared_ptr<spdlog::logger> MakeStderrLogger() {
  auto logger = std::make_shared<spdlog::logger>(
      "murvane", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern(kPattern);
  return logger;
}

std::shared_ptr<spdlog::logger>& Current() {
  static std::shared_ptr<spdlog::logger> logger = MakeStderrLogger();
  return logger;
}

}  // namespace

bool InitLogger(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kLogTruncateBytes) {
    ::truncate(path.c_str(), 0);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  // A log left by an older version may be readable by others; ours is not.
  ::fchmod(fd, 0600);
  auto logger = std::make_shared<spdlog::logger>("murvane", std::make_shared<FdSink>(fd));
  logger->set_pattern(kPattern);
  std::lock_guard lock(logger_mu);
  Current() = std::move(logger);
  return true;
}

void CloseLogger() {
  std::lock_guard lock(logger_mu);
  Current()->flush();
  Current() = MakeStderrLogger();
}

void LogLine(std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(logger_mu);
    logger = Current();
  }
  logger->info("{}", message);
}

}  // namespace murvane
