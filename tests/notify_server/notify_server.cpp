/*
 * Runs a throwaway D-Bus session bus and a scripted notification service on it, so that tests can
 * see what a client sends and send signals back to it. PrivateBus forks the daemon, reads its
 * address from a pipe and ends it on destruction. The server connects to such an address twice,
 * once to own the notification name and once as an unrelated sender, and drives both connections
 * from one GLib loop thread. Incoming calls are recorded under a mutex that the test's threads
 * also take; outgoing signals are queued to the loop thread. The bus has to be started before the
 * server.
 */
#include "notify_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace murvane::notify {

namespace fs = std::filesystem;

namespace {

// GDBus checks incoming calls against this description: a method or signature that is not listed
// gets an error reply and never reaches Method.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Copies the message before freeing the error. The pointer is taken by value, so the caller's own
// copy dangles afterwards and must not be used again.
std::string takeError(GError* err) {
  std::string m = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return m;
}

}  // namespace

// ---- the private bus ----

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  std::string tmpl = (fs::temp_directory_path() / "murvane-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  bus->dir_ = tmpl;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
  std::string listen = "--address=unix:path=" + (bus->dir_ / "bus").string();
  std::vector<std::string> args = {"dbus-daemon", "--session",         "--nofork",
                                   "--nopidfile", "--print-address=1", listen};
  // The pointers refer to the strings in args, which must stay unchanged until exec. Building the
  // array before the fork leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // fork and exec rather than posix_spawn: the daemon is told to end with
  // the test, even when the test dies without running its destructors.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; in that case the death signal would never come. The kernel ties that signal to the
  // thread that forked, so the thread calling Start has to outlive the bus.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    // dup2 clears close-on-exec on the copy, so the daemon keeps descriptors 1 and 2 while the
    // originals close at exec.
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent drops its write end as well; otherwise a daemon that exits early would not show up
  // as end of file on the pipe.
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return Fail("cannot start dbus-daemon");
  }
  // Set before the address is read, so that a failed return below destroys the bus and thereby
  // stops the daemon and removes the folder.
  bus->pid_ = pid;
  std::string line;
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  // Reads byte by byte up to the first newline. The 10 seconds apply to each wait, not to the
  // whole line; a timeout or end of file leaves the line without its newline, which the check
  // below turns into a failure.
  while (line.empty() || line.back() != '\n') {
    if (::poll(&p, 1, 10000) <= 0 || ::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  if (line.empty() || line.back() != '\n') return Fail("dbus-daemon printed no address");
  line.pop_back();
  bus->address_ = line;
  return bus;
}

// Waits for the daemon to end before its socket folder is removed, which also reaps the process.
// The test on pid_ matters because it is -1 until a fork succeeds, and kill with -1 would signal
// every process the user may signal.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---- the notification server ----

class Server::Impl {
 public:
  Impl(std::string address, Options options)
      : address_(std::move(address)), options_(std::move(options)) {}

  // Setup runs on the new thread while the caller waits for its outcome, so a returned success
  // means that the name is owned and the object registered.
  Status Start() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string failure;
    thread_ = std::thread([&] {
      // Has to precede Setup: GDBus delivers calls to the context that was the thread's default at
      // registration, and this is what makes Method run on this thread.
      g_main_context_push_thread_default(context_);
      // The locals of Start are gone once it returns: keep what the loop
      // needs before telling it.
      std::string setup = Setup();
      const bool ok = setup.empty();
      {
        std::lock_guard l(mu);
        failure = std::move(setup);
        done = true;
        // Notified with mu still held, so Start cannot wake, return and destroy cv while
        // notify_all is running.
        cv.notify_all();
      }
      if (ok) g_main_loop_run(loop_);
      Teardown();
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    if (!failure.empty()) {
      // After a failed setup the thread skips the loop, tears down and ends by itself. Once it is
      // joined here, the destructor finds no running thread and only releases the loop and the
      // context.
      l.unlock();
      thread_.join();
      thread_ = std::thread();
      return Fail(failure);
    }
    return {};
  }

  ~Impl() {
    if (thread_.joinable()) {
      // The quit is queued on the context, not called directly: a quit that came before
      // g_main_loop_run would be lost, and the join would hang.
      OnThread([this] { g_main_loop_quit(loop_); });
      thread_.join();
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  // Counts over the whole recording, which is never cleared: after one Notify, waiting for the
  // next one takes n = 2. Returns false if the timeout passes first.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, timeout, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.method == method ? 1 : 0;
      return k >= n;
    });
  }

  // Takes over the floating params. A null destination broadcasts the signal, and the flush pushes
  // it out before the caller goes on.
  void Emit(GDBusConnection* from, const char* destination, const char* name, GVariant* params) {
    g_dbus_connection_emit_signal(from, destination, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", name, params, nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  void EmitAction(uint32_t id, const std::string& action) {
    OnThreadWait(
        [&] { Emit(owner_, nullptr, "ActionInvoked", g_variant_new("(us)", id, action.c_str())); });
  }
  void EmitClosed(uint32_t id) {
    OnThreadWait(
        [&] { Emit(owner_, nullptr, "NotificationClosed", g_variant_new("(uu)", id, 2u)); });
  }
  // The bus delivers a directed signal even without a match rule, so ignoring it is up to the
  // client's own check of the sender.
  void Impostor(const std::string& destination, uint32_t id) {
    OnThreadWait([&] {
      Emit(impostor_, destination.c_str(), "ActionInvoked", g_variant_new("(us)", id, "default"));
    });
  }

 private:
  void OnThread(std::function<void()> fn) {
    // The closure lives on the heap because it outlasts this call; the destroy callback frees it
    // after its single run.
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }
  void OnThreadWait(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    OnThread([&] {
      fn();
      std::lock_guard l(m);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return ran; });
  }

  // Opens a new connection on each call rather than a shared one, so owner_ and impostor_ get
  // different unique names. On failure it returns null and fills in failure.
  GDBusConnection* Connect(std::string& failure) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c == nullptr) failure = "connect: " + takeError(err);
    return c;
  }

  // Returns an empty string on success. Each handle goes into its member at once, so that Teardown
  // can release whatever a failed step leaves behind.
  std::string Setup() {
    std::string failure;
    owner_ = Connect(failure);
    if (owner_ == nullptr) return failure;
    impostor_ = Connect(failure);
    if (impostor_ == nullptr) return failure;
    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (node_ == nullptr) return "introspection: " + takeError(err);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv,
           gpointer data) { static_cast<Impl*>(data)->Method(sender, method, params, inv); },
        nullptr,
        nullptr,
        {}};
    registration_ =
        g_dbus_connection_register_object(owner_, "/org/freedesktop/Notifications",
                                          node_->interfaces[0], &vtable, this, nullptr, &err);
    if (registration_ == 0) return "register: " + takeError(err);
    // The name is requested only after the object is registered, so a client that sees the name
    // appear finds the object answering. Flag 4 asks not to be queued behind another owner, and
    // reply 1 means this connection is now the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        reinterpret_cast<const GVariantType*>("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) return "request name: " + takeError(err);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) return "the name is taken";
    return "";
  }

  // Runs on the loop thread after a failed setup too, hence the tests on the handles. Held
  // invocations go first and the object is unregistered while its connection is still open.
  void Teardown() {
    for (auto* inv : unanswered_) g_object_unref(inv);
    unanswered_.clear();
    if (registration_ != 0) g_dbus_connection_unregister_object(owner_, registration_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    for (GDBusConnection* c : {owner_, impostor_}) {
      if (c != nullptr) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
    }
  }

  void Method(const gchar* sender, const gchar* method, GVariant* params,
              GDBusMethodInvocation* inv) {
    // Printed with type annotations, so closing notification 7 is recorded as "(uint32 7,)".
    gchar* text = g_variant_print(params, TRUE);
    {
      // Recorded before any reply is sent, so a client that has its answer will find the call in
      // the list.
      std::lock_guard l(mu_);
      calls_.push_back({method, text, sender != nullptr ? sender : ""});
    }
    g_free(text);
    changed_.notify_all();
    if (!options_.answer) {
      unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
      return;
    }
    std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, reinterpret_cast<const GVariantType*>("as"));
      for (const auto& cap : options_.capabilities) g_variant_builder_add(&b, "s", cap.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      // IDs start at 1 and rise with each call, even when the arguments ask to replace an earlier
      // notification.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++nextID_));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      // CloseNotification is the one listed method left, and its reply is empty. No
      // NotificationClosed signal follows by itself; the test has to emit it.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::string address_;
  Options options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // From here to unanswered_, the members are touched on the loop thread alone and need no lock.
  GDBusConnection* owner_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint32 nextID_ = 0;
  std::vector<GDBusMethodInvocation*> unanswered_;

  // Guards calls_, which the loop thread appends to while test threads read it.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

Result<std::unique_ptr<Server>> Server::Start(const std::string& address, Options options) {
  auto impl = std::make_unique<Impl>(address, std::move(options));
  if (auto st = impl->Start(); !st) return tl::unexpected(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Server::~Server() = default;

std::vector<Call> Server::Calls() const { return impl_->Calls(); }
bool Server::WaitForCalls(const std::string& method, size_t n,
                          std::chrono::milliseconds timeout) const {
  return impl_->WaitForCalls(method, n, timeout);
}
void Server::EmitActionInvoked(uint32_t id, const std::string& action) {
  impl_->EmitAction(id, action);
}
void Server::EmitNotificationClosed(uint32_t id) { impl_->EmitClosed(id); }
void Server::ImpostorActionInvoked(const std::string& destination, uint32_t id) {
  impl_->Impostor(destination, id);
}

}  // namespace murvane::notify
