// The shell window test: the kind from the window's facts, the decision on
// process facts, and the whole test on scripted windows whose pids are
// real processes of this machine.
#include "shell/shell_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace murvane::shell {
namespace {

// Works from the inside out: shellKindOf and checkShellPID get literal facts, so a single refusal
// can be isolated without a live process, and isShellWindow then gets scripted windows that carry
// this test's own pid or pid 1. The tables compare with EXPECT, so one failing row does not hide
// the rows after it. Host name and pid have to be the real ones in the last test, because
// readShellProcess refuses a window that names another machine.
std::string host() {
  // The buffer starts zeroed and gethostname is offered one byte less than its size, so the text
  // stays terminated even where a long name is cut short.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The defaults describe a window that states neither pid nor host, which is enough for the kind;
// the process tests pass all five.
platform::WindowFacts facts(bool exists, bool desktop, std::string cls,
                            std::optional<int64_t> pid = std::nullopt, std::string machine = "") {
  platform::WindowFacts f;
  f.exists = exists;
  f.desktopType = desktop;
  f.wmClass = std::move(cls);
  f.pid = pid;
  f.clientMachine = std::move(machine);
  return f;
}

TEST(ShellWindow, KindComesFromTheWindowTypeOrAListedClass) {
  struct tc {
    platform::WindowFacts facts;
    shellWindowKind kind;
  } cases[] = {
      {facts(true, true, "Whatever"), shellWindowKind::desktop},
      {facts(true, false, "org.gnome.Nautilus"), shellWindowKind::folder},
      {facts(true, false, "Org.gnome.Nautilus"), shellWindowKind::folder},
      {facts(true, false, "thunar"), shellWindowKind::folder},
      {facts(true, false, "dolphin"), shellWindowKind::folder},
      {facts(true, false, "Firefox"), shellWindowKind::none},
      {facts(false, false, "Thunar"), shellWindowKind::none},
  };
  // The "Whatever" row shows the window type deciding without a listed class, and the last row
  // shows a listed class failing once the window no longer exists.
  for (const auto& c : cases) EXPECT_EQ(shellKindOf(c.facts), c.kind) << c.facts.wmClass;
}

TEST(ShellWindow, OnlyARootOwnedSystemExecutableOfTheKindAndOurUidPasses) {
  const uint32_t me = 1000;
  // The accepted baseline. Refusals are told apart by small departures from it: 0775 adds the
  // group write bit to 0755, 0757 the write bit for others, and me + 1 is uid 1001 against 1000.
  const shellProcess thunar{"/usr/bin/thunar", me, true, 0, 0755};
  struct tc {
    const char* name;
    shellWindowKind kind;
    std::optional<shellProcess> proc;
    bool pass;
  } cases[] = {
      {"folder with its system executable", shellWindowKind::folder, thunar, true},
      {"desktop with its own executable", shellWindowKind::desktop,
       shellProcess{"/usr/bin/xfdesktop", me, true, 0, 0755}, true},
      {"a folder program is not a desktop", shellWindowKind::desktop, thunar, false},
      {"desktop-only program as a folder", shellWindowKind::folder,
       shellProcess{"/usr/bin/xfdesktop", me, true, 0, 0755}, false},
      {"a script's interpreter", shellWindowKind::folder,
       shellProcess{"/usr/bin/dash", me, true, 0, 0755}, false},
      {"another uid", shellWindowKind::folder,
       shellProcess{"/usr/bin/thunar", me + 1, true, 0, 0755}, false},
      {"outside /usr", shellWindowKind::folder,
       shellProcess{"/home/u/bin/thunar", me, true, 0, 0755}, false},
      {"not owned by root", shellWindowKind::folder,
       shellProcess{"/usr/bin/thunar", me, true, me, 0755}, false},
      {"group-writable", shellWindowKind::folder,
       shellProcess{"/usr/bin/thunar", me, true, 0, 0775}, false},
      {"world-writable", shellWindowKind::folder,
       shellProcess{"/usr/bin/thunar", me, true, 0, 0757}, false},
      {"climbing out of /usr", shellWindowKind::folder,
       shellProcess{"/usr/../tmp/thunar", me, true, 0, 0755}, false},
      {"not a regular file", shellWindowKind::folder,
       shellProcess{"/usr/bin/thunar", me, false, 0, 0755}, false},
      {"no process facts", shellWindowKind::folder, std::nullopt, false},
      {"no kind", shellWindowKind::none, thunar, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkShellPID(c.kind, c.proc, me), c.pass) << c.name;
}

TEST(ShellWindow, RealProcessesAreReadAndAClassAloneNeverPasses) {
  // Our own process: readable, our uid, but not a system file manager.
  const auto self = readShellProcess(::getpid(), host());
  // ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, static_cast<uint32_t>(::getuid()));
  EXPECT_FALSE(readShellProcess(::getpid(), "another-host"));
  EXPECT_FALSE(readShellProcess(0, host()));

  platform::ScriptedGlobalKeys keys;
  // A window claiming the file manager's class, from a process that is
  // not the file manager (this test), another host, or no pid at all.
  keys.windows[1] = facts(true, false, "Thunar", ::getpid(), host());
  keys.windows[2] = facts(true, false, "Thunar", ::getpid(), "x");
  keys.windows[3] = facts(true, false, "Thunar", std::nullopt, host());
  // The desktop type needs no class, so here it is process 1 that must be turned down.
  keys.windows[4] = facts(true, true, "", 1, host());
  // 0 and 5 were not scripted and stand for no window and an unknown one.
  for (uint64_t w : {0, 1, 2, 3, 4, 5}) EXPECT_FALSE(isShellWindow(keys, w)) << w;
}

}  // namespace
}  // namespace murvane::shell
