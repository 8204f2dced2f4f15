/*
 * Serves the desktop window's page to a browser from a loopback HTTP server, with the tray at the
 * other end of a channel. `runLoopbackHost` starts the server, announces itself to the tray,
 * creates the window and the page calls, then writes the page's address to a file and waits for
 * `ended`. Commands arrive as POST requests that wait for their answer, while pushes and toasts go
 * out through the event hub to the open streams. Handlers share one `host` record, whose window
 * and calls pointers are set only while those objects live.
 */
#include "desktop/loopback_host.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/signals.h"
#include "desktop/child_channel.h"
#include "desktop/desktop_messages.h"
#include "desktop/document.h"
#include "desktop/page_calls.h"
#include "desktop/startup_splash.h"
#include "net/http_server.h"

namespace murvane::desktop {

namespace {

// 1,048,576 bytes; a body of exactly this size is still accepted.
constexpr size_t kMaxBody = size_t{1} << 20;

// What the page's script gets in place of the web view's bound function:
// `murvane` over "call", and the tray's push and the window's toasts over
// the event stream.
constexpr std::string_view kBridgeScript = R"(<script>
(function () {
  window.murvane = async function (key, command) {
    const r = await fetch('call', { method: 'POST', body: JSON.stringify({ key: key, command: command }) });
    const v = await r.json();
    if (Object.prototype.hasOwnProperty.call(v, 'error')) throw String(v.error);
    return v.data === undefined ? null : v.data;
  };
  const events = new EventSource('events');
  events.addEventListener('poll', function () { if (typeof poll === 'function') poll(); });
  events.addEventListener('toast', function (e) { if (typeof toast === 'function') toast(JSON.parse(e.data)); });
})();
</script>)";

// The event stream's queue; every open stream gets every event.
class eventHub {
 public:
  // `sent_` counts every frame ever published, while `frames_` holds only the latest ones. A
  // stream's place is therefore a number that stays valid when old frames are dropped.
  void publish(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    ++sent_;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The frames after `seen`, waiting up to a second for one.
  std::deque<std::string> after(uint64_t& seen, bool& stopped) {
    std::unique_lock lock(mu_);
    // The one-second limit lets a quiet stream come back to its caller, which then checks whether
    // the client is still there. A stop ends the wait at once.
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_ || sent_ > seen; });
    std::deque<std::string> out;
    // Number of the oldest frame kept. With 70 sent and 64 kept it is 6: a stream that has seen 68
    // gets `frames_[62]` and `frames_[63]`, and one that has seen 2 resumes at 6, without the
    // frames already dropped.
    uint64_t first = sent_ - frames_.size();
    for (uint64_t i = std::max(seen, first); i < sent_; ++i) out.push_back(frames_[i - first]);
    seen = sent_;
    stopped = stopped_;
    while (frames_.size() > 64) frames_.pop_front();
    return out;
  }
  uint64_t now() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  uint64_t sent_ = 0;
  bool stopped_ = false;
};

// The window as a browser-driven page has it: its state is recorded for
// "state", its toasts go out as events, its message boxes to stderr.
class loopbackWindow final : public windowServices {
 public:
  explicit loopbackWindow(eventHub& hub) : hub_(hub) {}

  void placeDropTarget(const std::array<int64_t, 4>& rect) override {
    // HTTP handlers read this state through `state` and `shown` while the tray's push may call
    // `focus`, so each access takes the lock.
    std::lock_guard lock(mu_);
    rect_ = rect;
  }
  void focus() override {
    std::lock_guard lock(mu_);
    ++focusCalls_;
  }
  void theme(bool dark) override {
    std::lock_guard lock(mu_);
    dark_ = dark;
    ++themeCalls_;
  }
  std::string chooseFolder() override { return ""; }
  Result<std::vector<std::string>> pickFiles() override {
    return Fail(messages::kPickerUnavailable);
  }
  void reveal() override {
    std::lock_guard lock(mu_);
    revealed_ = true;
  }
  void toast(const std::string& text) override {
    // JSON escapes line breaks inside the text, so a toast of several lines stays on one data line
    // and cannot end the frame early.
    hub_.publish("event: toast\ndata: " + WriteJson(OrderedJson(text)) + "\n\n");
  }
  void messageBox(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "message box: %s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
  }
  OrderedJson state() {
    std::lock_guard lock(mu_);
    OrderedJson o = OrderedJson::object();
    // Null until `theme` is first called, which keeps "not set yet" apart from a light theme's
    // false.
    o["dark"] = dark_ ? OrderedJson(*dark_) : OrderedJson(nullptr);
    o["themeCalls"] = themeCalls_;
    o["focusCalls"] = focusCalls_;
    o["revealed"] = revealed_;
    o["rect"] = OrderedJson::array({rect_[0], rect_[1], rect_[2], rect_[3]});
    return o;
  }
  bool shown() {
    std::lock_guard lock(mu_);
    // The last two entries must both be positive. The initial zeros therefore count as hidden, and
    // drops are refused until a real rectangle is placed.
    return rect_[2] > 0 && rect_[3] > 0;
  }

 private:
  eventHub& hub_;
  std::mutex mu_;
  std::optional<bool> dark_;
  int themeCalls_ = 0;
  int focusCalls_ = 0;
  bool revealed_ = false;
  std::array<int64_t, 4> rect_{};
};

std::string servedDocument(const std::string& bridgeKey, bool dark) {
  std::string page = startupDocument(bridgeKey, dark);
  // The bridge goes directly after the opening tag, six characters long, so that `window.murvane`
  // exists before any later script in the page runs.
  if (auto at = page.find("<head>"); at != std::string::npos) {
    page.insert(at + 6, kBridgeScript);
  }
  // The page's policy forbids every connection by default, which would block the bridge's `fetch`
  // and `EventSource`. The added rule allows them to the page's own origin only.
  constexpr std::string_view csp = "default-src 'none';";
  if (auto at = page.find(csp); at != std::string::npos) {
    page.insert(at + csp.size(), " connect-src 'self';");
  }
  return page;
}

protocol::Headers answerHeaders(std::string_view type) {
  protocol::Headers h;
  h.Set("Content-Type", type);
  // The document is built with the bridge key and the other answers change from call to call, so
  // the browser must not store them.
  h.Set("Cache-Control", "no-store");
  return h;
}

void answer(net::ResponseWriter& w, int status, const OrderedJson& body) {
  w.Respond(status, answerHeaders("application/json; charset=utf-8"), WriteJson(body));
}

Result<std::string> readBody(net::ServerRequest& req) {
  // Refuses an oversized body by its declared length before reading it. A request that declares no
  // length is caught by the check in the loop, which stops after at most one buffer too much.
  if (auto n = req.contentLength(); n && *n > static_cast<int64_t>(kMaxBody)) {
    return Fail("body too large");
  }
  std::string body;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buf), *n);
    if (body.size() > kMaxBody) return Fail("body too large");
  }
}

struct host {
  std::string accessKey;
  std::string bridgeKey;
  std::string document;
  int port = 0;
  eventHub hub;
  std::atomic<loopbackWindow*> window{nullptr};
  std::atomic<pageCalls*> calls{nullptr};
  Latch ended;

  void serve(net::ServerRequest& req, net::ResponseWriter& w);
  void serveCall(net::ServerRequest& req, net::ResponseWriter& w);
  void serveDrop(net::ServerRequest& req, net::ResponseWriter& w);
  void serveEvents(net::ServerRequest& req, net::ResponseWriter& w);
};

void host::serve(net::ServerRequest& req, net::ResponseWriter& w) {
  const std::string prefix = "/" + accessKey + "/";
  auto hostHeader = req.headers().Get("Host");
  // The Host header must match to the letter, port included, so a request addressed to "localhost"
  // gets 403 even with the right key in its path.
  if (!hostHeader || *hostHeader != "127.0.0.1:" + std::to_string(port) ||
      req.path().compare(0, prefix.size(), prefix) != 0) {
    w.Respond(403, answerHeaders("text/plain; charset=utf-8"), "forbidden");
    return;
  }
  // Covers the time before the window is set up and after it has been taken down, when the server
  // can still receive a request.
  if (window.load() == nullptr || calls.load() == nullptr) {
    w.Respond(503, answerHeaders("text/plain; charset=utf-8"), "closing");
    return;
  }
  const std::string rest = req.path().substr(prefix.size());
  const bool get = req.method() == "GET";
  const bool post = req.method() == "POST";
  if (rest.empty() && get) {
    w.Respond(200, answerHeaders("text/html; charset=utf-8"), document);
  } else if (rest == "call" && post) {
    serveCall(req, w);
  } else if (rest == "events" && get) {
    serveEvents(req, w);
  } else if (rest == "drop" && post) {
    serveDrop(req, w);
  } else if (rest == "close" && post) {
    // Answered before the latch fires, because firing it starts the shutdown that closes this
    // server.
    w.Respond(200, answerHeaders("application/json"), "{}");
    ended.Fire();
  } else if (rest == "state" && get) {
    answer(w, 200, window.load()->state());
  } else {
    w.Respond(404, answerHeaders("text/plain; charset=utf-8"), "not found");
  }
}

void host::serveCall(net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = readBody(req);
  if (!body) {
    answer(w, 413, {{"error", body.error().message()}});
    return;
  }
  auto v = ParseJson(*body);
  if (!v || !v->is_object()) {
    // The page's bridge looks only at the "error" field and not at the HTTP status, so this answer
    // is thrown in the page just like a failed command.
    answer(w, 400, {{"error", v ? "call: not an object" : v.error().message()}});
    return;
  }
  std::string key;
  if (auto st = ReadField(*v, "key", key); !st) {
    answer(w, 400, {{"error", st.error().message()}});
    return;
  }
  OrderedJson cmd = v->contains("command") ? (*v)["command"] : OrderedJson::object();
  // A promise can only be moved, which would make the callback uncopyable; the shared pointer
  // avoids that and keeps the promise alive until the callback has run.
  auto done = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto result = done->get_future();
  // Answered in every case: a call that comes after the window's queue
  // stopped fails at once as the tray's end would make it.
  calls.load()->submit(key, cmd, [done](Result<OrderedJson> r) { done->set_value(std::move(r)); });
  // Holds this handler's thread until the command is answered, so a slow command takes up one of
  // the server's handler threads.
  Result<OrderedJson> r = result.get();
  if (r) {
    answer(w, 200, {{"data", *r}});
  } else {
    answer(w, 200, {{"error", r.error().message()}});
  }
}

void host::serveDrop(net::ServerRequest& req, net::ResponseWriter& w) {
  auto body = readBody(req);
  if (!body) {
    answer(w, 413, {{"error", body.error().message()}});
    return;
  }
  // Checked when the drop arrives, since the page may have hidden its drop area since it was last
  // placed.
  if (!window.load()->shown()) {
    answer(w, 409, {{"error", "drop target hidden"}});
    return;
  }
  std::vector<std::string> files;
  auto v = ParseJson(*body);
  if (!v || !v->is_object()) {
    answer(w, 400, {{"error", "drop: not an object"}});
    return;
  }
  if (auto st = ReadField(*v, "files", files); !st) {
    answer(w, 400, {{"error", st.error().message()}});
    return;
  }
  auto done = std::make_shared<std::promise<Result<bool>>>();
  auto result = done->get_future();
  calls.load()->submitDrop(std::move(files),
                           [done](Result<bool> r) { done->set_value(std::move(r)); });
  Result<bool> r = result.get();
  if (r) {
    answer(w, 200, {{"sent", *r}});
  } else {
    answer(w, 200, {{"error", r.error().message()}});
  }
}

void host::serveEvents(net::ServerRequest& req, net::ResponseWriter& w) {
  auto h = answerHeaders("text/event-stream");
  if (!w.WriteHeader(200, h)) return;
  // Taken before the greeting is written: frames from before this request are not replayed, while
  // one published during the greeting is still delivered.
  uint64_t seen = hub.now();
  std::string hello = ": ready\n\n";
  if (!w.Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))) return;
  for (;;) {
    bool stopped = false;
    auto frames = hub.after(seen, stopped);
    for (const auto& f : frames) {
      if (!w.Write(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()))) return;
    }
    // Comes after the writes, so frames queued before a stop still go out. `after` returns within
    // about a second even when idle, so a client that has left does not hold the thread for long.
    if (stopped || !req.context().Alive()) break;
  }
  (void)w.Finish();
}

// The host and its channel live until the process ends: after the user
// closes the window the reply reader may still block on the tray's stream,
// which only the process's end closes.
host* liveHost = nullptr;
childChannel* liveChannel = nullptr;

void closeServer(net::HttpServer& server) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)server.Close(ctx);
  cancel();
}

}  // namespace

int runLoopbackHost(int in, int out, const std::filesystem::path& addressFile) {
  const bool dark = startupThemeFromEnvironment();
  // Allocated and not freed, since the reply reader may outlive this function and its callbacks
  // refer to the host.
  liveHost = new host;
  host& h = *liveHost;
  net::HttpServerOptions options;
  options.host = "127.0.0.1";
  // Lets the system choose a free port, which is read back once the server has started.
  options.port = 0;
  options.plain = true;
  // Requests normally share the one loopback address, so the limits per peer equal the totals.
  // Each open event stream keeps a handler for as long as it lasts, and pending calls need others
  // beside it.
  options.maxConnections = 64;
  options.maxConnectionsPerPeer = 64;
  options.handlerThreads = 32;
  options.maxHandlersPerPeer = 32;
  options.minBodyRate = 0;  // the page's requests are small; its event stream sends nothing up
  auto server = net::HttpServer::Start(
      options, [&h](net::ServerRequest& req, net::ResponseWriter& w) { h.serve(req, w); });
  if (!server) {
    std::fprintf(stderr, "desktop host: listen: %s\n", server.error().message().c_str());
    return 2;
  }
  h.port = (*server)->Port();

  liveChannel = new childChannel(in, out,
                                 {.push =
                                      [&h] {
                                        // A push can come before the window exists or after it has
                                        // gone; the pointer is then null and the focus is skipped.
                                        if (auto* w = h.window.load()) w->focus();
                                        // The empty data line is needed: an `EventSource` does not
                                        // dispatch an event that has no data field.
                                        h.hub.publish("event: poll\ndata: \n\n");
                                      },
                                  .closed = [&h] { h.ended.Fire(); }});
  childChannel& channel = *liveChannel;
  // "nativeWindow" could not be written: the tray is gone, and no page is
  // ever served.
  if (!channel.announce(0)) {
    closeServer(**server);
    return 0;
  }
  std::thread reader([&channel] { channel.readReplies(); });
  int status = 0;
  auto access = RandomHex(16);
  auto bridge = newBridgeKey();
  if (!access || !bridge) {
    status = 2;
  } else {
    h.accessKey = *access;
    h.bridgeKey = *bridge;
    h.document = servedDocument(h.bridgeKey, dark);
    loopbackWindow window(h.hub);
    pageCalls calls(channel, window, h.bridgeKey);
    // Both pointers are set before the address file appears, so a client that acts on the file at
    // once is not answered with 503.
    h.window = &window;
    h.calls = &calls;
    std::string url = "http://127.0.0.1:" + std::to_string(h.port) + "/" + h.accessKey + "/\n";
    // The address contains the access key, so only the owner may read the file. Writing it
    // atomically means that a reader waiting for it does not find half an address.
    if (auto st = WriteFileAtomic(addressFile, url, 0600); !st) {
      std::fprintf(stderr, "desktop host: %s\n", st.error().message().c_str());
      status = 2;
    } else {
      // Woken by the page's "close" request or by the end of the tray's channel, whichever comes
      // first.
      h.ended.Wait();
    }
    // Calls already made get their answers before the host goes.
    calls.drainAndStop();
    // Event streams loop until the hub stops or their client leaves, so they must be told to end
    // before the server is closed.
    h.hub.stop();
    closeServer(**server);
    // Cleared only after the server is closed, and before `window` and `calls` go out of scope, so
    // that the host keeps no pointer to a destroyed object.
    h.window = nullptr;
    h.calls = nullptr;
  }
  // A closed channel means the reader is finished or about to be, so joining is quick. Otherwise
  // it may be blocked on the tray's stream and a join could hang; it is detached and goes on using
  // the channel, which is not deleted.
  if (channel.isClosed()) {
    reader.join();
  } else {
    reader.detach();
  }
  return status;
}

}  // namespace murvane::desktop
