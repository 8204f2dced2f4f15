// The notification port on GIO's GDBus. Everything that touches GLib runs on
// the port's own thread, whose main context is the thread-default one, so
// every asynchronous reply and signal comes back there; the only call from
// other threads is g_main_context_invoke_full, which is thread-safe.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/executor.h"
#include "platform/toasts.h"

namespace murvane::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Toasts waiting for a connection and its capabilities; with 64 waiting, a newer one is dropped
// and the older ones stay.
constexpr size_t kPendingMax = 64;
// Jobs handed over by callers but not yet run on the port's thread. This bounds memory when
// notices come faster than the thread can decide them.
constexpr size_t kQueuedMax = 256;
constexpr size_t kIdsMax = 256;

// A key is 32 lower-case hex digits. With upper-case digits or another length the toast is still
// shown, but without an action.
bool wellFormedToken(const std::string& t) { return IsLowerHex(t, 32); }

// GLib represents a GVariantType as the type string itself, so a cast is enough. Nothing checks
// the string here, so s must be a valid type string.
const GVariantType* variantType(const char* s) { return reinterpret_cast<const GVariantType*>(s); }

// Text for a GVariant string: invalid UTF-8 is replaced, never passed on.
std::string validUtf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    return s;
  }
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// One notification on its way to the bus. For a send notice the token is the caller's until Decide
// replaces it with the key of the decided form; an empty token means no action.
struct toast {
  std::string title;
  std::string text;
  bool sound = true;
  std::string token;
  bool send = false;  // a send notice, decided on the port's thread
};

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again: "a&<"
// becomes "a&amp;&lt;".
std::string EscapeToastMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace internal {

// Owns the thread and all GLib state. Show, BindActivation and the destructor may run on other
// threads and only queue jobs; what those jobs and the GIO callbacks touch needs no lock, because
// they all run on the one thread that iterates context_.
class DBusToastsCore {
 public:
  explicit DBusToastsCore(ToastOptions options) : options_(std::move(options)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started in the body, once context_ and loop_ exist and the members declared after thread_
    // have their initial values, since Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }

  // The quit is queued behind the jobs already handed over, so those still run first. The loop and
  // context are released only after the join, because Run uses them to its end.
  ~DBusToastsCore() {
    Invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Replaced on the port's thread, where ActionInvoked reads it, so the two cannot race. A click
  // handled before this job runs still uses the former activation.
  void BindActivation(std::function<void(const std::string&)> activate) {
    Invoke([this, activate = std::move(activate)]() mutable {
      options_.activate = std::move(activate);
    });
  }

  void Show(toast t) {
    // fetch_add returns the count before this call: with 255 jobs queued the call sees 255 and
    // goes on, with 256 it takes its increment back and drops the toast. The job gives its slot
    // back as it starts.
    if (queued_.fetch_add(1) >= kQueuedMax) {
      queued_.fetch_sub(1);
      return;
    }
    Invoke([this, t = std::move(t)]() mutable {
      queued_.fetch_sub(1);
      if (t.send && !Decide(t)) {
        return;
      }
      if (pending_.size() < kPendingMax) {
        pending_.push_back(std::move(t));
      }
      Pump();
    });
  }

 private:
  // A send notice becomes a toast or a balloon here: the registration test
  // reads files, so it stays off the caller's thread.
  bool Decide(toast& t) const {
    auto form = DecideSendNotice(t.title, t.text, t.sound, t.token, options_.registered);
    if (!form) {
      return false;
    }
    // The form's key takes the place of the token, and send becomes false because the toast is now
    // decided. Title, text and sound also come from the form, which may have changed them.
    t = toast{form->title, form->body, form->sound, form->key, false};
    return true;
  }

  // A step handed to the port's thread.
  void Invoke(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void Run() {
    // Must come before any GIO call: GIO delivers replies and signals to the context that is the
    // thread's default when the operation starts. Without it they would go to the global default
    // context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    cancel_ = g_cancellable_new();
    g_main_loop_run(loop_);
    // Shutting down: every operation in flight ends (cancelled) before the
    // context goes, so no reply reaches a core that no longer exists.
    g_cancellable_cancel(cancel_);
    if (connectTimer_ != nullptr) {
      g_source_destroy(connectTimer_);
      g_source_unref(connectTimer_);
      connectTimer_ = nullptr;
    }
    // Callbacks hold a bare pointer to this core, so the context is iterated until each counted
    // operation has reported back. A new asynchronous call with such a callback must raise
    // inflight_, and its callback lower it, or this loop ends too early or not at all.
    while (inflight_ > 0) {
      g_main_context_iteration(context_, TRUE);
    }
    Disconnect();
    g_object_unref(cancel_);
    g_main_context_pop_thread_default(context_);
  }

  // An environment variable that is set but empty counts as unset. With
  // XDG_RUNTIME_DIR=/run/user/1000 the result is "unix:path=/run/user/1000/bus"; an empty result
  // means no bus.
  std::string Address() const {
    if (!options_.address.empty()) {
      return options_.address;
    }
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != 0) {
      return env;
    }
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != 0) {
      // Characters such as "," and ";" separate parts of a D-Bus address, so a path that holds
      // them has to be escaped.
      gchar* escaped = g_dbus_address_escape_value(run);
      std::string a = std::string("unix:path=") + escaped + "/bus";
      g_free(escaped);
      return a;
    }
    return "";
  }

  void DropPending() { pending_.clear(); }

  // Takes the next step the state allows: connect, then ask for the capabilities, then send what
  // waits. A step already under way is not started twice; Connected and GotCapabilities call Pump
  // again when they succeed, so a toast waits in pending_ through both.
  void Pump() {
    if (stopping()) return;
    if (connection_ == nullptr) {
      if (connectCancel_ == nullptr) Connect();
      return;
    }
    if (!capsKnown_) {
      if (!capsPending_) GetCapabilities();
      return;
    }
    while (!pending_.empty()) {
      Notify(std::move(pending_.front()));
      pending_.pop_front();
    }
  }

  // cancel_ is created before the loop runs, so it exists for any job or callback that asks.
  bool stopping() const { return g_cancellable_is_cancelled(cancel_) != 0; }

  // ---- connection ----

  void Connect() {
    std::string address = Address();
    // No bus, or one that would be started for us: the toasts are dropped.
    if (address.empty() || address.rfind("autolaunch:", 0) == 0) {
      DropPending();
      return;
    }
    // Non-null for as long as a connection attempt is under way, which is how Pump knows not to
    // start a second one.
    connectCancel_ = g_cancellable_new();
    // g_dbus_connection_new_for_address takes no time limit of its own, so a timer cancels the
    // attempt. The timer has its own reference to the cancellable, given back when its source is
    // destroyed.
    connectTimer_ = g_timeout_source_new(static_cast<guint>(options_.callLimit.count()));
    g_source_set_callback(
        connectTimer_,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(connectCancel_), g_object_unref);
    g_source_attach(connectTimer_, context_);
    ++inflight_;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connectCancel_,
        [](GObject*, GAsyncResult* res, gpointer data) {
          static_cast<DBusToastsCore*>(data)->Connected(res);
        },
        this);
  }

  void Connected(GAsyncResult* res) {
    --inflight_;
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_finish(res, &err);
    // The timer may have fired already, which ends the source but not our reference to it.
    // Destroying it again does no harm, and the unref is due either way.
    if (connectTimer_ != nullptr) {
      g_source_destroy(connectTimer_);
      g_source_unref(connectTimer_);
      connectTimer_ = nullptr;
    }
    g_object_unref(connectCancel_);
    connectCancel_ = nullptr;
    if (c == nullptr) {
      g_error_free(err);
      DropPending();
      return;
    }
    // The attempt succeeded during shutdown: close it without subscribing to anything, since the
    // core is about to go.
    if (stopping()) {
      g_dbus_connection_close(c, nullptr, nullptr, nullptr);
      g_object_unref(c);
      return;
    }
    connection_ = c;
    // Calls carry the number of their connection, so a late reply from connection 1 is recognised
    // once connection 2 is in use.
    ++generation_;
    // With exit-on-close, GIO would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    closedHandler_ = g_signal_connect_data(
        c, "closed",
        reinterpret_cast<GCallback>(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          static_cast<DBusToastsCore*>(data)->Disconnect();
        }),
        this, nullptr, static_cast<GConnectFlags>(0));
    actionSub_ = g_dbus_connection_signal_subscribe(
        c, kName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
           GVariant* params,
           gpointer data) { static_cast<DBusToastsCore*>(data)->ActionInvoked(sender, params); },
        this, nullptr);
    closedSub_ = g_dbus_connection_signal_subscribe(
        c, kName, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          static_cast<DBusToastsCore*>(data)->NotificationClosed(sender, params);
        },
        this, nullptr);
    // Signals count only from the name's current owner: the bus delivers a
    // signal addressed to us from anyone, so the sender is checked here.
    watch_ = g_bus_watch_name_on_connection(
        c, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          static_cast<DBusToastsCore*>(data)->owner_ = owner;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<DBusToastsCore*>(data)->owner_.clear();
        },
        this, nullptr);
    Pump();
  }

  // Returns to the state before Connect, so the next Pump starts afresh. connection_ is cleared
  // first, so a second call returns at once. The subscriptions are removed before the close
  // because their callbacks point to this core.
  void Disconnect() {
    if (connection_ == nullptr) return;
    GDBusConnection* c = connection_;
    connection_ = nullptr;
    capsKnown_ = false;
    capsPending_ = false;
    owner_.clear();
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (actionSub_ != 0) g_dbus_connection_signal_unsubscribe(c, actionSub_);
    if (closedSub_ != 0) g_dbus_connection_signal_unsubscribe(c, closedSub_);
    if (closedHandler_ != 0) g_signal_handler_disconnect(c, closedHandler_);
    watch_ = actionSub_ = closedSub_ = 0;
    closedHandler_ = 0;
    g_dbus_connection_close(c, nullptr, nullptr, nullptr);
    g_object_unref(c);
  }

  // ---- calls ----

  struct callData {
    DBusToastsCore* core;
    uint64_t generation;
    std::string token;
  };

  // NO_AUTO_START keeps the bus from launching a notification server for us; without an owner the
  // call fails. A reply of another type than "(as)" also comes back as an error.
  void GetCapabilities() {
    capsPending_ = true;
    ++inflight_;
    g_dbus_connection_call(
        connection_, kName, kPath, kInterface, "GetCapabilities", nullptr, variantType("(as)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(options_.callLimit.count()), cancel_,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* d = static_cast<callData*>(data);
          d->core->GotCapabilities(G_DBUS_CONNECTION(src), res, d->generation);
          delete d;
        },
        new callData{this, generation_, ""});
  }

  void GotCapabilities(GDBusConnection* src, GAsyncResult* res, uint64_t gen) {
    --inflight_;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(src, res, &err);
    // A reply for an earlier connection is only released. capsPending_ is left alone, since it now
    // speaks of the newer connection's own request.
    if (gen != generation_) {
      if (reply != nullptr) g_variant_unref(reply);
      if (err != nullptr) g_error_free(err);
      return;
    }
    capsPending_ = false;
    if (reply == nullptr) {
      // No owner, an error or the time limit: drop, and connect afresh next time.
      g_error_free(err);
      DropPending();
      Disconnect();
      return;
    }
    // Reset first, as they may still hold what the server of an earlier connection offered.
    actions_ = markup_ = false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* cap = nullptr;
    // "&s" lends a pointer into the reply, so the strings are compared before the reply is
    // released.
    while (g_variant_iter_next(iter, "&s", &cap)) {
      actions_ = actions_ || g_strcmp0(cap, "actions") == 0;
      markup_ = markup_ || g_strcmp0(cap, "body-markup") == 0;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    capsKnown_ = true;
    Pump();
  }

  // Invalid UTF-8 is repaired before the body is escaped. The title is sent without entities even
  // when the server reads markup in bodies.
  void Notify(toast t) {
    bool withAction = actions_ && wellFormedToken(t.token);
    std::string body = validUtf8(t.text);
    if (markup_) body = EscapeToastMarkup(body);
    std::string title = validUtf8(t.title);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, variantType("as"));
    if (withAction) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "查看");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, variantType("a{sv}"));
    if (!t.sound) {
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    // The values pass through varargs, so each must have the exact type its format letter asks
    // for. The two builders are consumed here, even when empty, and the floating result is taken
    // over by the call, so nothing is unreferenced afterwards.
    GVariant* params = g_variant_new("(susssasa{sv}i)", "Murvane", 0u, "", title.c_str(),
                                     body.c_str(), &actions, &hints, -1);
    ++inflight_;
    g_dbus_connection_call(
        connection_, kName, kPath, kInterface, "Notify", params, variantType("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(options_.callLimit.count()), cancel_,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* d = static_cast<callData*>(data);
          d->core->Notified(G_DBUS_CONNECTION(src), res, d->generation, d->token);
          delete d;
        },
        new callData{this, generation_, withAction ? t.token : ""});
  }

  void Notified(GDBusConnection* src, GAsyncResult* res, uint64_t gen, const std::string& token) {
    --inflight_;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(src, res, &err);
    if (reply == nullptr) {
      g_error_free(err);
      // A failure on an earlier connection must not tear down the current one.
      if (gen == generation_) Disconnect();
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Without an action the token is empty and no id is kept. With 256 ids kept, the next one
    // pushes out the oldest, and a click on that toast then does nothing.
    if (!token.empty()) {
      if (ids_.size() >= kIdsMax) ids_.pop_front();
      ids_.emplace_back(id, token);
    }
  }

  // ---- signals ----

  void ActionInvoked(const gchar* sender, GVariant* params) {
    // The type is checked before unpacking because g_variant_get requires a value that matches its
    // format.
    if (owner_.empty() || sender == nullptr || owner_ != sender ||
        !g_variant_is_of_type(params, variantType("(us)"))) {
      return;
    }
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") != 0 || !options_.activate) return;
    for (const auto& [known, token] : ids_) {
      if (known == id) {
        // The task gets copies of the activation and the token and no pointer to the core, so it
        // may still run after the core is gone, and a slow activation does not hold up the port's
        // thread.
        DefaultExecutor().Go([activate = options_.activate, token = token] { activate(token); });
        return;
      }
    }
  }

  void NotificationClosed(const gchar* sender, GVariant* params) {
    if (owner_.empty() || sender == nullptr || owner_ != sender ||
        !g_variant_is_of_type(params, variantType("(uu)"))) {
      return;
    }
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    // Forgets the closed toast, so a later ActionInvoked with this id finds no token.
    std::erase_if(ids_, [id](const auto& p) { return p.first == id; });
  }

  ToastOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<size_t> queued_{0};

  // The port's thread only.
  GCancellable* cancel_ = nullptr;
  GCancellable* connectCancel_ = nullptr;
  GSource* connectTimer_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  uint64_t generation_ = 0;
  int inflight_ = 0;
  bool capsKnown_ = false;
  bool capsPending_ = false;
  bool actions_ = false;
  bool markup_ = false;
  gulong closedHandler_ = 0;
  guint actionSub_ = 0;
  guint closedSub_ = 0;
  guint watch_ = 0;
  std::string owner_;
  std::deque<toast> pending_;
  std::deque<std::pair<guint32, std::string>> ids_;
};

}  // namespace internal

DBusToasts::DBusToasts(ToastOptions options)
    : core_(std::make_shared<internal::DBusToastsCore>(std::move(options))) {}

// Drops the one reference to the core, so this blocks until the port's thread has ended. It must
// not run on that thread, for example from the registered callback, because a thread cannot join
// itself.
DBusToasts::~DBusToasts() = default;

void DBusToasts::ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                                      const std::string& token) {
  // Checked on the caller's thread, so a notice that cannot be shown takes no place in the queue.
  if (!SendNoticeShowable(title, text)) {
    return;
  }
  core_->Show(toast{title, text, sound, token, true});
}

// Skips the decision step, as send is false, so the title and text reach Notify as given. A NUL is
// refused because they are passed to GLib as C strings, which would end there.
void DBusToasts::ShowBalloon(const std::string& title, const std::string& text) {
  if (title.empty() || title.find('\0') != std::string::npos ||
      text.find('\0') != std::string::npos) {
    return;
  }
  // No token: a notification without action.
  core_->Show(toast{title, text, true, "", false});
}

void DBusToasts::BindActivation(std::function<void(const std::string& token)> activate) {
  core_->BindActivation(std::move(activate));
}

}  // namespace murvane::platform
