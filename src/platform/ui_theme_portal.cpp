// PortalTheme over GDBus. Everything runs on the UI thread: the connection
// and calls are started there, so their replies and the SettingChanged
// signal come back on its (default) main context. Replies hold a shared
// reference to the core, which the destructor marks dead and cancels, so no
// late reply touches a theme that is gone.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui_theme.h"

namespace murvane::platform {

namespace {
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// An empty variable counts as unset, and XDG_RUNTIME_DIR must be an absolute path. It is escaped
// because characters such as commas separate parts of a D-Bus address: /run/user/1000 gives
// unix:path=/run/user/1000/bus. An empty result tells start() to stay with the GTK setting.
std::string busAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != 0) {
    return env;
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    gchar* escaped = g_dbus_address_escape_value(run);
    std::string a = std::string("unix:path=") + escaped + "/bus";
    g_free(escaped);
    return a;
  }
  return "";
}

bool gtkPrefersDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// The value inside any nesting of variants (Read wraps it twice).
GVariant* unwrap(GVariant* v) {
  // Takes a reference of its own so that the loop can release each layer the same way. The caller
  // keeps its reference to v and must unref the result.
  g_variant_ref(v);
  // One-element tuples are opened too, since a method reply is always a tuple: (<<uint32 1>>) goes
  // through the tuple and two variants to the plain 1.
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT) ||
         (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(v) == 1)) {
    GVariant* inner = g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)
                          ? g_variant_get_variant(v)
                          : g_variant_get_child_value(v, 0);
    // Released only after inner holds its own reference, as the child may share the parent's data.
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

// Accepts either 32-bit integer type. For anything else it returns false and leaves *out alone,
// which both callers turn into light. A negative int32 becomes a large unsigned value, also light.
bool schemeValue(GVariant* v, unsigned* out) {
  GVariant* inner = unwrap(v);
  bool ok = true;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    *out = g_variant_get_uint32(inner);
  } else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
    *out = static_cast<unsigned>(g_variant_get_int32(inner));
  } else {
    ok = false;
  }
  g_variant_unref(inner);
  return ok;
}

// Errors that mean no portal is there at all.
bool noPortal(const GError* err) {
  // These errors select GTK's preference in onRead; others, a timeout for example, select light.
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

}  // namespace

bool DarkFromColorScheme(unsigned value) { return value == 1; }

// State shared by the theme and its pending callbacks. Each callback owns a heap-allocated
// shared_ptr to it, so the core outlives the theme until the last reply is in.
struct PortalTheme::core {
  std::chrono::milliseconds limit{};
  bool alive = true;
  bool dark = false;
  std::function<void()> changed;
  GCancellable* cancel = nullptr;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;

  void set(bool value) {
    // A repeated value is dropped, so changed runs only when the flag really flips.
    if (value == dark) return;
    dark = value;
    if (changed) changed();
  }
};

namespace {

using corePtr = std::shared_ptr<PortalTheme::core>;

void onRead(GObject* src, GAsyncResult* res, gpointer data) {
  // Takes ownership of the reference allocated for this call, so every return below frees it.
  std::unique_ptr<corePtr> c(static_cast<corePtr*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  // Checked after the finish call, which has to collect the reply or error in any case. A
  // cancelled call also arrives here, with the theme already gone.
  if (!(*c)->alive) {
    if (reply) g_variant_unref(reply);
    if (err) g_error_free(err);
    return;
  }
  if (reply == nullptr) {
    (*c)->set(noPortal(err) ? gtkPrefersDark() : false);
    g_error_free(err);
    return;
  }
  unsigned value = 0;
  (*c)->set(schemeValue(reply, &value) && DarkFromColorScheme(value));
  g_variant_unref(reply);
}

void onChangedSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer data) {
  // Borrowed, unlike in onRead: the signal can come many times, and the reference is freed by the
  // subscription's destroy function.
  auto* c = static_cast<corePtr*>(data);
  // The sender chooses the signal's arguments, and g_variant_get needs a matching type, so other
  // shapes are ignored.
  if (!(*c)->alive || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The & strings point into params and are not freed; value is a new reference and is released
  // below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  unsigned scheme = 0;
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
    (*c)->set(schemeValue(value, &scheme) && DarkFromColorScheme(scheme));
  }
  g_variant_unref(value);
}

void onConnected(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<corePtr> c(static_cast<corePtr*>(data));
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, &err);
  // The theme went away while connecting. Its destructor saw no connection, so this one is
  // released here.
  if (!(*c)->alive) {
    if (conn) g_object_unref(conn);
    if (err) g_error_free(err);
    return;
  }
  if (conn == nullptr) {
    g_error_free(err);
    return;  // no bus: the GTK setting stands
  }
  auto& self = **c;
  self.connection = conn;
  // Losing the bus must not end the process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  // Subscribed before Read is sent, so a change made while the answer is under way is not missed.
  self.subscription = g_dbus_connection_signal_subscribe(
      conn, kPortalName, kSettings, "SettingChanged", kPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onChangedSignal, new corePtr(*c),
      [](gpointer d) { delete static_cast<corePtr*>(d); });
  // NO_AUTO_START keeps the call from launching a portal; an absent one gives an error that onRead
  // maps to the GTK setting. The limit is in milliseconds.
  g_dbus_connection_call(conn, kPortalName, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(self.limit.count()),
                         self.cancel, onRead, new corePtr(*c));
}

}  // namespace

PortalTheme::PortalTheme(std::chrono::milliseconds callLimit) : core_(std::make_shared<core>()) {
  core_->limit = callLimit;
  core_->cancel = g_cancellable_new();
}

PortalTheme::~PortalTheme() {
  // Marked dead before cancelling, so that the cancelled calls, which still complete later on the
  // main context, find alive false and touch nothing but their own results.
  core_->alive = false;
  core_->changed = nullptr;
  g_cancellable_cancel(core_->cancel);
  if (core_->connection != nullptr) {
    if (core_->subscription != 0) {
      g_dbus_connection_signal_unsubscribe(core_->connection, core_->subscription);
    }
    // Closes without waiting; the pending close holds its own reference to the connection, so the
    // unref below may follow at once.
    g_dbus_connection_close(core_->connection, nullptr, nullptr, nullptr);
    g_object_unref(core_->connection);
    core_->connection = nullptr;
  }
  g_object_unref(core_->cancel);
}

void PortalTheme::start() {
  // Written directly rather than through set(), so dark() has an answer at once and the change
  // callback does not run for the starting value.
  core_->dark = gtkPrefersDark();
  std::string address = busAddress();
  // An autolaunch: address would make GDBus start a bus, so it is treated like a missing one.
  if (address.empty() || address.rfind("autolaunch:", 0) == 0) {
    return;
  }
  // MESSAGE_BUS_CONNECTION makes GDBus send the Hello that a bus requires before other calls;
  // without it the peer would be taken for a plain D-Bus server.
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, core_->cancel, onConnected, new corePtr(core_));
}

bool PortalTheme::dark() const { return core_->dark; }

void PortalTheme::setOnChanged(std::function<void()> fn) { core_->changed = std::move(fn); }

}  // namespace murvane::platform
