// The shell window table and the process checks behind isShellWindow.
#include "shell/shell_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace murvane::shell {

namespace {

struct folderClass {
  std::string_view wmClass;
  std::string_view exe;
};

constexpr std::array kFolderClasses{
    folderClass{"org.gnome.Nautilus", "nautilus"},
    folderClass{"Nautilus", "nautilus"},
    folderClass{"Nemo", "nemo"},
    folderClass{"Caja", "caja"},
    folderClass{"Thunar", "thunar"},
    folderClass{"Pcmanfm", "pcmanfm"},
    folderClass{"pcmanfm-qt", "pcmanfm-qt"},
    folderClass{"dolphin", "dolphin"},
};

constexpr std::array<std::string_view, 6> kDesktopExes{"nautilus",  "nemo-desktop", "caja",
                                                       "xfdesktop", "pcmanfm",      "pcmanfm-qt"};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The first (real) uid of /proc/<pid>/status.
std::optional<uint32_t> realUid(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      uint64_t uid = 0;
      if (fields >> uid) return static_cast<uint32_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

shellWindowKind shellKindOf(const platform::WindowFacts& facts) {
  if (!facts.exists) return shellWindowKind::none;
  if (facts.desktopType) return shellWindowKind::desktop;
  for (const auto& c : kFolderClasses) {
    if (equalFold(facts.wmClass, c.wmClass)) return shellWindowKind::folder;
  }
  return shellWindowKind::none;
}

std::optional<shellProcess> readShellProcess(int64_t pid, std::string_view clientMachine) {
  if (pid <= 0 || clientMachine != hostName()) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto uid = realUid(pid);
  if (!uid) return std::nullopt;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return std::nullopt;
  return shellProcess{
      .exe = exe.string(),
      .uid = *uid,
      .exeRegular = S_ISREG(st.st_mode),
      .exeOwner = static_cast<uint32_t>(st.st_uid),
      .exeMode = static_cast<uint32_t>(st.st_mode & 07777),
  };
}

bool checkShellPID(shellWindowKind kind, const std::optional<shellProcess>& proc,
                   uint32_t selfUid) {
  if (kind == shellWindowKind::none || !proc) return false;
  const std::filesystem::path exe(proc->exe);
  if (!exe.is_absolute() || proc->exe.rfind("/usr/", 0) != 0) return false;
  if (proc->exe.find("/../") != std::string::npos) return false;
  if (!proc->exeRegular || proc->exeOwner != 0 || (proc->exeMode & 022) != 0) return false;
  if (proc->uid != selfUid) return false;
  const std::string base = exe.filename().string();
  if (kind == shellWindowKind::desktop) {
    return std::find(kDesktopExes.begin(), kDesktopExes.end(), base) != kDesktopExes.end();
  }
  return std::any_of(kFolderClasses.begin(), kFolderClasses.end(),
                     [&](const folderClass& c) { return c.exe == base; });
}

bool isShellWindow(const platform::GlobalKeys& keys, uint64_t window) {
  if (window == 0) return false;
  const platform::WindowFacts facts = keys.windowFacts(window);
  const shellWindowKind kind = shellKindOf(facts);
  if (kind == shellWindowKind::none || !facts.pid) return false;
  return checkShellPID(kind, readShellProcess(*facts.pid, facts.clientMachine),
                       static_cast<uint32_t>(::getuid()));
}

}  // namespace murvane::shell
