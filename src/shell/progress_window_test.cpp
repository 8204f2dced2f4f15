// The panel's X11 forms on the virtual display: the window's class, title
// and _NET_WM_ICON as another client reads them, and the desktop window's
// validity by _NET_WM_PID, with a vanished window trapped instead of fatal.
#include "shell/progress_window.h"

#include <gtest/gtest.h>
// Xlib's macros after gtest, whose names they would clash with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#undef Status

#include <chrono>
#include <string>
#include <thread>

#include "platform/gtk_session.h"
#include "shell/taskbar_icon.h"
#include "shell/tray_icons.h"

namespace murvane::shell {
namespace {

void pump() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending() != 0) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The top-level whose WM_CLASS class is cls, read by a second connection.
::Window findByClass(Display* dpy, const std::string& cls) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  ::Window found = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) return 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    XClassHint hint{};
    if (XGetClassHint(dpy, children[i], &hint) != 0) {
      if (hint.res_class != nullptr && cls == hint.res_class) found = children[i];
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

TEST(ProgressWindow, IconTitleAndClassAsAnotherClientSeesThem) {
  if (!platform::InitGtkX11()) GTEST_SKIP() << "no display";
  auto win = makeGtkPanelWindow({});
  ASSERT_NE(win, nullptr);
  auto icon = createIconFromDIB(TaskbarIconDIB(25, "running", "#00C853"));
  ASSERT_TRUE(icon.has_value());
  win->setIcon(*icon);
  win->place({0, 0, 1, 1});
  win->showMinimized();
  pump();

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const ::Window w = findByClass(dpy, kProgressWindowClass);
  ASSERT_NE(w, 0u);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 256, False, utf8,
                               &actual, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), kProgressTitle);
  XFree(data);

  data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 16, False,
                               XA_CARDINAL, &actual, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  const auto* v = reinterpret_cast<const unsigned long*>(static_cast<const void*>(data));
  ASSERT_GE(count, 2u + 32 * 32);
  EXPECT_EQ(v[0], 32u);
  EXPECT_EQ(v[1], 32u);
  auto at = [&](int x, int y) { return static_cast<uint32_t>(v[2 + y * 32 + x]); };
  EXPECT_EQ(at(16, 2), 0xFF00C853u);
  EXPECT_EQ(at(16, 29), 0xFF000000u);
  EXPECT_EQ(at(31, 25), 0u);
  XFree(data);
  XCloseDisplay(dpy);
  win.reset();
  pump();
}

TEST(DesktopTaskbar, ValidOnlyForTheOwnerPidAndTrapsGoneWindows) {
  if (!platform::InitGtkX11()) GTEST_SKIP() << "no display";
  auto taskbar = makeX11DesktopTaskbar();
  ASSERT_NE(taskbar, nullptr);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(other);
  pump();
  const auto xid = static_cast<uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(other)));
  const int64_t pid = getpid();
  EXPECT_TRUE(taskbar->valid({xid, pid}));
  EXPECT_FALSE(taskbar->valid({xid, pid + 1}));
  // No window manager runs here: the entry cannot be switched.
  EXPECT_FALSE(taskbar->setDetached({xid, pid}, true));
  gtk_widget_destroy(other);
  pump();
  // The id of a window that just closed: an X error, trapped.
  EXPECT_FALSE(taskbar->valid({xid, pid}));
  EXPECT_FALSE(taskbar->setDetached({xid, pid}, true));
  EXPECT_FALSE(taskbar->monitorOf({xid, pid}).has_value());
  taskbar->activate({xid, pid});
  pump();
}

GtkWindow* toplevelTitled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

TEST(ProgressWindow, DeleteBoxIsModalOverThePanelAndAnswersFromItsResponse) {
  if (!platform::InitGtkX11()) GTEST_SKIP() << "no display";
  auto panel = makeGtkPanelWindow({});
  ASSERT_NE(panel, nullptr);
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_DELETE_EVENT}) {
    SCOPED_TRACE(response);
    int answers = 0;
    bool yes = false;
    confirmDeleteGtk(panel.get(), 3, [&](bool y) {
      ++answers;
      yes = y;
    });
    pump();
    GtkWindow* box = toplevelTitled("Murvane · 删除任务");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(box));
    EXPECT_NE(gtk_window_get_transient_for(box), nullptr);
    gtk_dialog_response(GTK_DIALOG(box), response);
    pump();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(yes, response == GTK_RESPONSE_YES);
    EXPECT_EQ(toplevelTitled("Murvane · 删除任务"), nullptr);
  }
  // A box still up when the panel goes is destroyed with it, unanswered.
  int late = 0;
  confirmDeleteGtk(panel.get(), 1, [&](bool) { ++late; });
  pump();
  panel.reset();
  pump();
  EXPECT_EQ(toplevelTitled("Murvane · 删除任务"), nullptr);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace murvane::shell
