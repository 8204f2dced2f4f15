// GtkTrayIcon: the indicator (StatusNotifierItem through
// libayatana-appindicator) while a watcher owns its name, else a
// GtkStatusIcon of our own. The library's own fallback (a status icon that
// opens the menu on a left click) is switched off, so that the form is ours
// to choose and there is never more than one icon.
//
// GTK's check menu item activates itself when its state is set, so every
// item gets its click handler only after it is fully built: building a
// menu never runs a command.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "platform/canvas.h"
#include "platform/tray_icon.h"

namespace murvane::platform {

namespace {

// Whether this name has an owner decides the form: the constructor watches it and hands each
// answer to watcherChanged.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIndicatorId = "murvane";
// These two names serve twice: writeImages adds ".png" to make the file names, and the indicator
// is given the bare names to look up in the theme folder. The two uses must stay the same.
constexpr const char* kIconConnected = "murvane-connected";
constexpr const char* kIconDisconnected = "murvane-disconnected";

// Returns a new reference that the caller must drop, or null for an invalid image. g_bytes_new
// copies the pixels, so the pixbuf does not depend on img afterwards. The rows are packed RGBA at
// four bytes a pixel: an image 32 wide has a row stride of 128.
GdkPixbuf* pixbufFrom(const RgbaImage& img) {
  if (!img.valid()) return nullptr;
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

// The library asks its class for a fallback icon when no watcher takes the
// item; ours makes none (the shell shows its own status icon instead).
void switchOffLibraryFallback() {
  // The class structure is shared by the whole process, so one change covers every indicator made
  // later. The class reference is kept on purpose: the changed function pointers live in that
  // structure.
  static bool done = false;
  if (done) return;
  done = true;
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  klass->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
}

// DBUS_SESSION_BUS_ADDRESS, or a bus socket in the runtime folder: never
// GIO's autolaunch.
bool sessionBusNamed() {
  // A set variable decides alone: with an "autolaunch:" address the answer is false, and the
  // runtime folder is not looked at.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0) {
    return std::strncmp(a, "autolaunch:", 11) != 0;
  }
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run != '/') return false;
  struct stat st {};
  const std::string bus = std::string(run) + "/bus";
  // Only the presence of a socket is tested here, no connection is made. With
  // XDG_RUNTIME_DIR=/run/user/1000 the path is /run/user/1000/bus.
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The state splits in two: what the shell asked for (shown, connected, tooltip, items, images) and
// what the bus answered (watchAnswered, watcherPresent). apply() brings the real icon in line with
// both, so the two may arrive in either order.
struct GtkTrayIcon::impl {
  std::filesystem::path themeDir;
  TrayIconEvents events;
  RgbaImage images[2];  // [0] disconnected, [1] connected
  bool shown = false;
  bool connected = false;
  std::string tooltip;
  std::vector<MenuItem> items;

  // GLib source ids, where 0 means none. Their callbacks carry a plain pointer to this struct, and
  // the idle callbacks set their id back to 0 when they run.
  guint watch = 0;
  guint startIdle = 0;
  guint closeIdle = 0;
  // Stays false until the first answer about the watcher. Until then show() only stores its
  // values, so no icon of the wrong form appears first.
  bool watchAnswered = false;
  bool watcherPresent = false;

  // indicator, indicatorMenu and root each hold a reference of their own, given back in
  // removeIndicator and disconnectRoot.
  AppIndicator* indicator = nullptr;
  GtkWidget* indicatorMenu = nullptr;
  DbusmenuMenuitem* root = nullptr;
  gulong aboutToShowId = 0;
  gulong eventId = 0;

  GtkStatusIcon* status = nullptr;
  GtkWidget* popup = nullptr;
  // Button and time of the last click on the status icon, kept because popupMenu() takes no
  // arguments but GTK needs both to place and grab the menu.
  guint button = 0;
  guint32 time = 0;
  // Shared by both forms: set by the indicator's root signals or by showPopup, and read by
  // menuOpen().
  bool open = false;

  // ---- menus ----

  void append(GtkWidget* menu, const MenuItem& item) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked ? TRUE : FALSE);
        break;
      case MenuItem::Kind::submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        // Children are built by the same method, so submenus can nest to any depth.
        for (const auto& child : item.children) append(sub, child);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuItem::Kind::item:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, item.sensitive ? TRUE : FALSE);
    if (item.kind == MenuItem::Kind::item || item.kind == MenuItem::Kind::check) {
      // The widget owns this copy and the destroy notify frees it, so the item stays valid even
      // after setMenu has replaced the list. For a check item it also keeps the state it was built
      // with: clicking one built unchecked reports checked as false, although GTK has ticked the
      // widget by then.
      auto* copy = new MenuItem(item);
      g_object_set_data_full(G_OBJECT(w), "murvane-item", copy,
                             [](gpointer p) { delete static_cast<MenuItem*>(p); });
      g_signal_connect(
          w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
            auto* me = static_cast<impl*>(self);
            auto* it = static_cast<MenuItem*>(g_object_get_data(G_OBJECT(mi), "murvane-item"));
            if (it != nullptr && me->events.command) {
              // A command may call setMenu, whose fill() destroys this very widget and with it the
              // item that "it" points to.
              MenuItem chosen = *it;  // the widget may go while it runs
              me->events.command(chosen);
            }
          }),
          this);
      // Only a top-level item of the indicator's menu can become the target: inside a submenu, or
      // in the status icon's popup, the menu pointer differs. If several items are marked, the
      // last one appended wins.
      if (item.secondary && indicator != nullptr && menu == indicatorMenu) {
        app_indicator_set_secondary_activate_target(indicator, w);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }

  // Refills the menu in place, so the indicator keeps the same GtkMenu. gtk_container_get_children
  // returns a separate list, which is why children can be destroyed while it is walked and why
  // only the list itself is freed.
  void fill(GtkWidget* menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(children);
    if (indicator != nullptr && menu == indicatorMenu) {
      // Without this, a new list that has no secondary item would keep the target of the old one.
      app_indicator_set_secondary_activate_target(indicator, nullptr);
    }
    for (const auto& item : items) append(menu, item);
    // GTK 3 menu items start hidden, including those in submenus.
    gtk_widget_show_all(menu);
  }

  // ---- the indicator ----

  void writeImages() {
    // The icon theme layout: the folder handed to the indicator is the root, and names are looked
    // up below hicolor/32x32/apps.
    const auto apps = themeDir / "hicolor" / "32x32" / "apps";
    if (auto st = MkdirAll(apps, 0700); !st) {
      Logf("tray icon theme folder: {}", st.error().message());
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // An invalid image is skipped, so a file written earlier under that name stays.
      if (!images[i].valid()) continue;
      auto path = apps / (std::string(i == 1 ? kIconConnected : kIconDisconnected) + ".png");
      if (auto st = WritePng(images[i], path); !st) {
        Logf("tray icon image: {}", st.error().message());
      }
    }
  }

  // Listens on the root of the menu exported over D-Bus. Setting or refilling the menu can give
  // the server another root, so this runs after both and moves the handlers only when the root
  // really changed.
  void connectRoot() {
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (server == nullptr) return;
    DbusmenuMenuitem* now = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &now, nullptr);
    g_object_unref(server);
    if (now == root) {
      // g_object_get returned a second reference to the root already held, so the extra one is
      // dropped.
      if (now != nullptr) g_object_unref(now);
      return;
    }
    // Must come before root is overwritten, because the stored handler ids belong to the old
    // object.
    disconnectRoot();
    if (now == nullptr) return;
    root = now;  // the reference g_object_get gave
    aboutToShowId = g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                                       auto* me = static_cast<impl*>(self);
                                       me->open = true;
                                       // The handler is expected to call setMenu, which comes back
                                       // through fill() and connectRoot() while this signal is
                                       // still running.
                                       if (me->events.opening) me->events.opening();
                                       return FALSE;
                                     }),
                                     this);
    eventId = g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                               G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint,
                                              gpointer self) -> gboolean {
                                 auto* me = static_cast<impl*>(self);
                                 if (std::strcmp(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0)
                                   me->open = true;
                                 if (std::strcmp(name, "closed") == 0) me->open = false;
                                 return FALSE;
                               }),
                               this);
  }

  void disconnectRoot() {
    if (root == nullptr) return;
    g_signal_handler_disconnect(root, aboutToShowId);
    g_signal_handler_disconnect(root, eventId);
    g_object_unref(root);
    root = nullptr;
    aboutToShowId = eventId = 0;
  }

  // The order matters. The images are written before the item names them, indicator is set before
  // fill() so that append() can register the middle-click target, and connectRoot() comes last
  // because the root exists only once a menu is set.
  void addIndicator() {
    switchOffLibraryFallback();
    writeImages();
    const std::string dir = themeDir.string();
    indicator =
        app_indicator_new_with_path(kIndicatorId, connected ? kIconConnected : kIconDisconnected,
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
    // The tooltip text is passed as the item's title, in this form the place where the shell's
    // text goes.
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicatorMenu = gtk_menu_new();
    // Takes a reference of our own in place of the floating one, so the menu stays valid until
    // removeIndicator whatever the library does with its reference.
    g_object_ref_sink(indicatorMenu);
    fill(indicatorMenu);
    app_indicator_set_menu(indicator, GTK_MENU(indicatorMenu));
    connectRoot();
  }

  void updateIndicator() {
    app_indicator_set_icon_full(indicator, connected ? kIconConnected : kIconDisconnected,
                                "Murvane");
    app_indicator_set_title(indicator, tooltip.c_str());
  }

  void removeIndicator() {
    if (indicator == nullptr) return;
    // Done first, so no signal of the exported menu calls into the shell while the item is taken
    // down.
    disconnectRoot();
    g_object_unref(indicator);
    indicator = nullptr;
    if (indicatorMenu != nullptr) {
      gtk_widget_destroy(indicatorMenu);
      g_object_unref(indicatorMenu);
      indicatorMenu = nullptr;
    }
    // With the handlers gone no "closed" event can arrive, so the flag is cleared here.
    open = false;
  }

  // ---- the status icon ----

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void addStatus() {
    GdkPixbuf* pb = pixbufFrom(images[connected ? 1 : 0]);
    // With no valid image the icon is still created, empty, and updateStatus can fill it later.
    status = pb != nullptr ? gtk_status_icon_new_from_pixbuf(pb) : gtk_status_icon_new();
    if (pb != nullptr) g_object_unref(pb);
    gtk_status_icon_set_name(status, "murvane");
    gtk_status_icon_set_title(status, "Murvane");
    gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
    g_signal_connect(status, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto* me = static_cast<impl*>(self);
                       // The activate signal carries no button, so 1 is stored for the left click.
                       // The handler may then call popupMenu().
                       me->button = 1;
                       me->time = gtk_get_current_event_time();
                       if (me->events.activate) me->events.activate();
                     }),
                     this);
    g_signal_connect(status, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint pressed, guint when, gpointer self) {
                       auto* me = static_cast<impl*>(self);
                       // Stored before the event is raised, since showPopup reads both when the
                       // handler calls popupMenu().
                       me->button = pressed;
                       me->time = when;
                       if (me->events.popup) me->events.popup();
                     }),
                     this);
    gtk_status_icon_set_visible(status, TRUE);
  }

  void updateStatus() {
    GdkPixbuf* pb = pixbufFrom(images[connected ? 1 : 0]);
    // An invalid image leaves the present one in place; the tooltip is updated all the same.
    if (pb != nullptr) {
      gtk_status_icon_set_from_pixbuf(status, pb);
      g_object_unref(pb);
    }
    gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
  }

  void removeStatus() {
    closePopup();
    if (status == nullptr) return;
    gtk_status_icon_set_visible(status, FALSE);
    g_object_unref(status);
    status = nullptr;
  }

  // Builds a new menu from the current items for each request. In the indicator form status is
  // null, and the request does nothing.
  void showPopup() {
    if (status == nullptr) return;
    closePopup();
    popup = gtk_menu_new();
    g_object_ref_sink(popup);
    fill(popup);
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                       auto* me = static_cast<impl*>(self);
                       me->open = false;
                       // Destroyed later: the chosen item is activated after
                       // the menu deactivates.
                       if (me->closeIdle == 0) {
                         me->closeIdle = g_idle_add(
                             [](gpointer s) -> gboolean {
                               auto* m = static_cast<impl*>(s);
                               m->closeIdle = 0;
                               // A new popup may have opened before this ran. Say menu A
                               // deactivates and queues this call, then showPopup replaces A with
                               // B and sets open: the call finds open true and leaves B alone.
                               if (!m->open) m->closePopup();
                               return G_SOURCE_REMOVE;
                             },
                             me);
                       }
                     }),
                     this);
    // Set after closePopup(), which clears the flag.
    open = true;
    gtk_menu_popup(GTK_MENU(popup), nullptr, nullptr, gtk_status_icon_position_menu, status, button,
                   time != 0 ? time : gtk_get_current_event_time());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  void closePopup() {
    if (popup == nullptr) return;
    GtkWidget* menu = popup;
    // Cleared before the destroy, so a nested call made by the menu's signals finds nothing left
    // to close.
    popup = nullptr;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    open = false;
  }

  // ---- the form ----

  void apply() {
    // Both show() and watcherChanged() end here, and whichever comes second creates the icon. The
    // other form is removed before this one is added or updated.
    if (!shown || !watchAnswered) return;
    if (watcherPresent) {
      removeStatus();
      if (indicator == nullptr) {
        addIndicator();
      } else {
        updateIndicator();
      }
    } else {
      removeIndicator();
      if (status == nullptr) {
        addStatus();
      } else {
        updateStatus();
      }
    }
  }

  void watcherChanged(bool present) {
    // Read before the fields below are overwritten. The first answer never raises formChanged.
    // Later, present raises it even when nothing differs, since the item was made anew; a repeated
    // absent answer only updates the status icon.
    const bool first = !watchAnswered;
    const bool changed = first || present != watcherPresent;
    watchAnswered = true;
    watcherPresent = present;
    // While hidden only the answer is kept, and the next show() picks the form from it.
    if (!shown) return;
    if (present) {
      // A watcher that came (back) gets a fresh item: a restarted host
      // knows nothing of the old registration.
      removeIndicator();
    }
    apply();
    if ((changed || present) && !first && events.formChanged) events.formChanged();
  }
};

GtkTrayIcon::GtkTrayIcon(std::filesystem::path themeDir) : impl_(std::make_unique<impl>()) {
  impl_->themeDir = std::move(themeDir);
  if (!sessionBusNamed()) {
    // No bus to watch (and none is started for us): the status icon, as
    // when no watcher runs.
    impl_->startIdle = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* me = static_cast<impl*>(self);
          me->startIdle = 0;
          me->watcherChanged(false);
          return G_SOURCE_REMOVE;
        },
        impl_.get());
    return;
  }
  // GIO reports from the main loop, once at the start and again whenever the owner comes or goes.
  // It also reports the name as vanished when the bus cannot be reached, which leads to the status
  // icon.
  impl_->watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<impl*>(self)->watcherChanged(true);
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<impl*>(self)->watcherChanged(false);
      },
      impl_.get(), nullptr);
}

GtkTrayIcon::~GtkTrayIcon() {
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  if (impl_->startIdle != 0) g_source_remove(impl_->startIdle);
  if (impl_->closeIdle != 0) g_source_remove(impl_->closeIdle);
  // Emptied before the icons go, so signals raised while they are taken down run no shell code.
  impl_->events = {};
  impl_->removeIndicator();
  impl_->removeStatus();
}

void GtkTrayIcon::setEvents(TrayIconEvents events) { impl_->events = std::move(events); }

void GtkTrayIcon::setImages(const RgbaImage& connected, const RgbaImage& disconnected) {
  impl_->images[1] = connected;
  impl_->images[0] = disconnected;
  // The indicator reads files, so they are rewritten at once. The status icon takes the new pixels
  // at the next show().
  if (impl_->indicator != nullptr) impl_->writeImages();
}

void GtkTrayIcon::show(bool connected, const std::string& tooltip) {
  impl_->shown = true;
  impl_->connected = connected;
  impl_->tooltip = tooltip;
  impl_->apply();
}

// Items, images and the bus watch are kept, so a later show() brings the icon back in the form
// that fits by then.
void GtkTrayIcon::remove() {
  impl_->shown = false;
  impl_->removeIndicator();
  impl_->removeStatus();
}

void GtkTrayIcon::setMenu(const std::vector<MenuItem>& items) {
  impl_->items = items;
  // Only the indicator has a standing menu to refill. The status icon's popup reads the stored
  // items the next time it opens.
  if (impl_->indicatorMenu != nullptr) {
    impl_->fill(impl_->indicatorMenu);
    impl_->connectRoot();
  }
}

void GtkTrayIcon::popupMenu() { impl_->showPopup(); }

bool GtkTrayIcon::menuOpen() const { return impl_->open; }

// Tells which form the desktop calls for, even while no icon is shown, and is false until the
// first answer.
bool GtkTrayIcon::indicatorForm() const { return impl_->watchAnswered && impl_->watcherPresent; }

}  // namespace murvane::platform
