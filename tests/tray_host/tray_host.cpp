/*
 * Plays the two desktop services a tray icon talks to on a session bus: the watcher that items
 * register with, and the portal that reports the color scheme. Each service has its own bus
 * connection and its own thread, where GDBus runs the method and property handlers. The caller's
 * thread waits for the registered item, then reads its properties and menu with blocking calls,
 * while the bus thread stays free to answer the item. A mutex guards the item and the registration
 * count, which both threads use. Stop drops the name, the object and the remembered item, and
 * Restart serves again on the same connection.
 */
#include "tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace murvane::trayhost {

namespace {

// GDBus checks incoming calls against this description before a handler runs. That is why onCall
// can unpack "(&s)" unchecked, and why onGet sees no property names but the three listed here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Read and ReadOne take the same two strings, so one handler can unpack both calls the same way.
constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The limit is per D-Bus call. A menu request makes two, one for the Menu property and one for the
// method itself, so it can block for up to about 2 x 5000 = 10000 ms.
constexpr int kCallLimitMs = 5000;

// A bus connection served on a thread of its own.
class busThread {
 public:
  explicit busThread(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    thread_ = std::thread([&, address] {
      // Objects and names registered from this thread deliver their callbacks to the thread's
      // default context. Without this push they would go to the global default context, which
      // nothing here runs.
      g_main_context_push_thread_default(context_);
      GError* err = nullptr;
      // This opens a private connection, not the process-wide shared one, so the destructor may
      // close it without affecting other users. The message bus flag makes GDBus say Hello and
      // obtain a unique name.
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (err != nullptr) g_error_free(err);
      {
        // The flag is set on success and on failure alike, or the constructor would wait forever
        // on a bad address. connection_ is written before it, so the constructor's caller can read
        // connection_ without a lock.
        std::lock_guard lock(mu);
        started = true;
      }
      cv.notify_all();
      if (connection_ != nullptr) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  ~busThread() {
    // Run needs a turning loop, and the loop is started only when there is a connection. Without
    // one the thread has already left its function and only needs joining.
    if (connection_ != nullptr) {
      // The quit is queued as a callback so that it takes effect inside the running loop. A direct
      // call that came before g_main_loop_run would be lost, and the join below would never
      // return.
      Run([this] { g_main_loop_quit(loop_); });
    }
    thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

  // Runs fn on the bus thread and waits for it.
  void Run(std::function<void()> fn) {
    // Carries the function to the bus thread and the completion flag back. Run returns nothing, so
    // fn hands its results over through captured references, as Begin does with ok.
    struct job {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } j{std::move(fn), {}, {}, false};
    // From another thread this queues the callback until the loop picks it up. On the bus thread
    // itself it runs fn at once, so done is already true at the wait below and a nested Run does
    // not block.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* jj = static_cast<job*>(data);
          jj->fn();
          {
            std::lock_guard lock(jj->mu);
            jj->done = true;
          }
          jj->cv.notify_all();
          // Makes the callback one-shot; otherwise the loop would call it again with a job that is
          // gone.
          return G_SOURCE_REMOVE;
        },
        &j);
    std::unique_lock lock(j.mu);
    j.cv.wait(lock, [&] { return j.done; });
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// The label as a panel shows it: in dbusmenu "_" marks the access key and
// "__" is a literal underscore.
std::string shownLabel(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '_') {
      if (i + 1 < raw.size() && raw[i + 1] == '_') {
        out += '_';
        ++i;
      }
      continue;
    }
    out += raw[i];
  }
  return out;
}

// Fills out from one (id, properties, children) tuple and recurses into the children. Properties
// the item leaves out keep the MenuNode defaults, such as enabled, visible and toggleState -1;
// unknown keys are ignored.
void parseNode(GVariant* v, MenuNode* out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand back new references, released at the end of the function. In the loop
  // below, "&s" only borrows the key, while "v" yields a value that must be released on each pass.
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  out->id = id;
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out->rawLabel = g_variant_get_string(value, nullptr);
      out->label = shownLabel(out->rawLabel);
    } else if (k == "type") {
      out->type = g_variant_get_string(value, nullptr);
    } else if (k == "toggle-type") {
      out->toggleType = g_variant_get_string(value, nullptr);
    } else if (k == "toggle-state") {
      out->toggleState = g_variant_get_int32(value);
    } else if (k == "enabled") {
      out->enabled = g_variant_get_boolean(value) != FALSE;
    } else if (k == "visible") {
      out->visible = g_variant_get_boolean(value) != FALSE;
    }
    g_variant_unref(value);
  }
  GVariantIter ci;
  g_variant_iter_init(&ci, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&ci, "v", &child)) {
    MenuNode n;
    parseNode(child, &n);
    // Visibility is known only once the whole child is parsed, since properties come in any order.
    // A hidden child is dropped with its entire submenu; the root is returned even if hidden, as
    // no parent filters it.
    if (n.visible) out->children.push_back(std::move(n));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

// The bus thread writes item_ and registrations_ in onCall, and the caller's thread reads them, so
// both are used under mu_. object_ and owner_ are touched only inside Run, where 0 means nothing
// is held.
class Host::Impl {
 public:
  explicit Impl(const std::string& address) : bus_(address) {}
  ~Impl() { Stop(); }

  bool Begin() {
    if (bus_.connection() == nullptr) return false;
    bool ok = false;
    // Registration must happen on the bus thread, because GDBus ties the handlers to the default
    // context of the thread that registers them.
    bus_.Run([&] {
      GError* err = nullptr;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
      if (info == nullptr) {
        g_error_free(err);
        return;
      }
      static const GDBusInterfaceVTable vtable = {&Impl::onCall, &Impl::onGet, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the object already there.
      object_ =
          g_dbus_connection_register_object(bus_.connection(), "/StatusNotifierWatcher",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      // The registration holds its own reference to the interface description, so the parsed node
      // can go.
      g_dbus_node_info_unref(info);
      owner_ = g_bus_own_name_on_connection(bus_.connection(), "org.kde.StatusNotifierWatcher",
                                            G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                            nullptr);
      // Success means the object is registered. The name is requested asynchronously, and its
      // outcome is not part of this result.
      ok = object_ != 0;
    });
    return ok;
  }

  void Stop() {
    // On the bus thread the removal cannot overlap a running handler. Zeroing the ids makes a
    // second Stop harmless, which the destructor relies on after an explicit one.
    bus_.Run([&] {
      if (owner_ != 0) g_bus_unown_name(owner_);
      if (object_ != 0) g_dbus_connection_unregister_object(bus_.connection(), object_);
      owner_ = object_ = 0;
    });
    // Cleared only after the object is gone, so no late registration can fill it again.
    // registrations_ is kept and goes on counting across a Restart.
    std::lock_guard lock(mu_);
    item_.reset();
  }

  static void onCall(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may register with an object path or a bus name. Sender ":1.7" with "/a/item" gives
      // {":1.7", "/a/item"}, announced as ":1.7/a/item"; the service "org.demo" gives {"org.demo",
      // "/StatusNotifierItem"}.
      std::string bus = sender, path = service;
      if (service[0] != '/') {
        bus = service;
        path = "/StatusNotifierItem";
      }
      {
        std::lock_guard lock(self->mu_);
        // Only the latest item is remembered; a new registration replaces the one before, while
        // the counter records both.
        self->item_ = {bus, path};
        ++self->registrations_;
      }
      self->cv_.notify_all();
      std::string full = bus + path;
      g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    // RegisterStatusNotifierHost has no branch of its own and just gets this empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
      // Reported as true from the start, so an item finds a host present without any
      // RegisterStatusNotifierHost call.
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left here. The builder is given its type up front, so
    // with no item it still ends as a valid empty array.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    if (self->item_) {
      std::string full = self->item_->first + self->item_->second;
      g_variant_builder_add(&b, "s", full.c_str());
    }
    return g_variant_builder_end(&b);
  }

  std::optional<std::pair<std::string, std::string>> WaitForItem(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The condition is tested before any waiting, so an item already registered is returned at
    // once and a limit of 0 is a plain check. On timeout item_ is empty, and so is the result.
    cv_.wait_for(lock, limit, [&] { return item_.has_value(); });
    return item_;
  }

  // Calls a method on the item, or on its menu object when menu is set, and returns a reply the
  // caller must unref, or null on failure. It blocks the calling thread, so it belongs off the bus
  // thread, which has to keep serving the item.
  GVariant* CallItem(const char* iface, const char* method, GVariant* params, const char* type,
                     bool menu) {
    auto item = WaitForItem(std::chrono::milliseconds(0));
    if (!item) return nullptr;
    std::string path = item->second;
    if (menu) {
      // The menu lives on the same bus name under a path the item chooses, so the path is read
      // afresh for each menu call.
      auto m = Property("Menu");
      if (!m) return nullptr;
      path = *m;
    }
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_.connection(), item->first.c_str(), path.c_str(),
                                              iface, method, params,
                                              type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return r;
  }

  std::optional<std::string> Property(const std::string& name) {
    auto item = WaitForItem(std::chrono::milliseconds(0));
    if (!item) return std::nullopt;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_.connection(), item->first.c_str(), item->second.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
    if (r == nullptr) {
      g_error_free(err);
      return std::nullopt;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    // Menu is an object path and not a plain string, hence the second type. Values of other types
    // give an empty result, the same as a missing item or a failed call.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  std::optional<MenuNode> Layout() {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    // Asks from the root item 0, with depth -1 for all levels and an empty name list for all
    // properties.
    GVariant* r = CallItem("com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))", true);
    if (r == nullptr) return std::nullopt;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    MenuNode root;
    parseNode(layout, &root);
    g_variant_unref(layout);
    g_variant_unref(r);
    return root;
  }

  bool AboutToShow() {
    GVariant* r =
        CallItem("com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)", true);
    if (r == nullptr) return false;
    // The boolean in the reply is discarded; true here means only that the item answered.
    g_variant_unref(r);
    return true;
  }

  bool Click(int id) {
    // The event carries a dummy int32 0 as its data and 0 as its timestamp. True means the call
    // was answered, not that the click had any effect.
    GVariant* r =
        CallItem("com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, true);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  int Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
  }

 private:
  busThread bus_;
  guint object_ = 0;
  guint owner_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::string, std::string>> item_;
  int registrations_ = 0;
};

Result<std::unique_ptr<Host>> Host::Start(const std::string& address) {
  auto impl = std::make_unique<Impl>(address);
  if (!impl->Begin()) return Fail("tray host: cannot serve the watcher");
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
Host::~Host() = default;
void Host::Stop() { impl_->Stop(); }
// Expects Stop to have run first, since GDBus refuses the same interface on the same path twice.
bool Host::Restart() { return impl_->Begin(); }
std::optional<std::pair<std::string, std::string>> Host::WaitForItem(
    std::chrono::milliseconds limit) {
  return impl_->WaitForItem(limit);
}
std::optional<std::string> Host::Property(const std::string& name) { return impl_->Property(name); }
std::optional<MenuNode> Host::OpenMenu() {
  if (!impl_->AboutToShow()) return std::nullopt;
  // The content set while opening reaches the exported layout a moment
  // later, as a panel sees it after LayoutUpdated.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return impl_->Layout();
}
std::optional<MenuNode> Host::Layout() { return impl_->Layout(); }
bool Host::Click(int id) { return impl_->Click(id); }
int Host::Registrations() const { return impl_->Registrations(); }

// Searches depth first, starting with node itself, and returns the first match. It compares the
// shown label, so "_Quit" is found as "Quit". The pointer refers into the given tree and lasts
// only as long as that tree.
const MenuNode* FindLabel(const MenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& c : node.children) {
    if (const MenuNode* f = FindLabel(c, label)) return f;
  }
  return nullptr;
}

// ---- the appearance portal ----

class Portal::Impl {
 public:
  Impl(const std::string& address, unsigned scheme) : bus_(address), scheme_(scheme) {}
  ~Impl() {
    bus_.Run([&] {
      if (owner_ != 0) g_bus_unown_name(owner_);
      if (object_ != 0) g_dbus_connection_unregister_object(bus_.connection(), object_);
    });
  }
  bool Begin() {
    if (bus_.connection() == nullptr) return false;
    // As with the watcher, registering on the bus thread makes the handler run there, and the
    // object exists before the name is requested.
    bus_.Run([&] {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::onCall, nullptr, nullptr, {}};
      object_ =
          g_dbus_connection_register_object(bus_.connection(), "/org/freedesktop/portal/desktop",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owner_ = g_bus_own_name_on_connection(bus_.connection(), "org.freedesktop.portal.Desktop",
                                            G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                            nullptr);
    });
    return object_ != 0;
  }
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    // Only one setting exists; any other namespace or key gets an error reply, and the return
    // keeps the call from being answered twice.
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                                 "no such setting");
      return;
    }
    // With scheme 1, ReadOne answers (<uint32 1>) and Read answers (<<uint32 1>>).
    GVariant* value = g_variant_new_uint32(self->scheme_);
    // Read wraps the value in one more variant than ReadOne, as the portal does.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  }

 private:
  busThread bus_;
  // Set before Begin registers the handler and not changed afterwards, so the bus thread reads it
  // without a lock.
  unsigned scheme_;
  guint object_ = 0;
  guint owner_ = 0;
};

Result<std::unique_ptr<Portal>> Portal::Start(const std::string& address, unsigned colorScheme) {
  auto impl = std::make_unique<Impl>(address, colorScheme);
  if (!impl->Begin()) return Fail("portal stand-in: cannot serve");
  return std::unique_ptr<Portal>(new Portal(std::move(impl)));
}
Portal::Portal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Portal::~Portal() = default;

}  // namespace murvane::trayhost
