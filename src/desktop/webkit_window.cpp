// The desktop window on X11: a GTK 3 window with WebKitGTK's web view,
// the start-up cover and the drop target over it in one GtkOverlay. The
// page can reach nothing but its own document: no developer tools, no
// context menu, no script windows, no navigation after the first load and
// every permission denied. Page calls come in through a script message
// handler with reply and go to the one call queue (page_calls.h), which
// waits off the GTK thread; the GTK loop never blocks.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/icon_frames.h"
#include "config/paths.h"
#include "core/json.h"
#include "desktop/child_channel.h"
#include "desktop/desktop_messages.h"
#include "desktop/document.h"
#include "desktop/page_calls.h"
#include "desktop/run_desktop.h"
#include "desktop/startup_splash.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_loop.h"

// Last: Xlib defines macros (Status, None) that our headers must not meet.
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace murvane::desktop {

namespace {

// Defines the page's one entry point. The handler name here must equal the one registered in
// runWebKitWindow. postMessage returns a promise that settles with the reply made in onCall; an
// undefined answer becomes null, so callers have a single empty value to test.
constexpr const char* kBridge =
    "window.murvane = function (key, command) {"
    "  return window.webkit.messageHandlers.murvane.postMessage({ key: key, command: command })"
    "    .then(function (v) { return v === undefined ? null : v; });"
    "};";

// The window's UI thread: the shell's GTK loop with a queue of functions
// posted from any thread, run there in order.
class uiThread {
 public:
  uiThread() {
    loop_.setWakeHandler([this] { drain(); });
  }
  void bind() { loop_.bindCurrentThread(); }
  void run() { loop_.run(); }
  [[nodiscard]] bool here() const { return loop_.onUiThread(); }
  // The function is queued before the loop is woken, so drain finds it. The lock is released
  // first, so the woken thread does not run into it.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    loop_.wake();
  }
  // UI thread.
  void quit() { loop_.quit(); }

 private:
  // Empties the queue in one wake-up, because several posts may share one. The lock is held only
  // while taking a function out, so that function may itself post without a deadlock.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  platform::GtkUiLoop loop_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

uiThread& ui() {
  static uiThread* thread = new uiThread;  // lives with the process, as GTK does
  return *thread;
}

// Returns at once; whatever fn captures must still be valid when the loop reaches it.
void onGtk(std::function<void()> fn) { ui().post(std::move(fn)); }

// Runs fn on the UI thread and waits for the value it hands to its reply.
// Never called there: the UI thread would wait on itself, so the call is
// refused with ifDropped, as the shell's call refuses it.
template <class T>
T waitOnGtk(std::function<void(std::function<void(T)>)> fn, T ifDropped) {
  if (ui().here()) return ifDropped;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // A promise may be set only once and a second set_value throws, so a repeated reply is ignored.
  // Promise and flag are shared pointers because std::function needs a copyable callable.
  auto once = std::make_shared<std::once_flag>();
  onGtk([fn = std::move(fn), promise, once] {
    fn([promise, once](T v) { std::call_once(*once, [&] { promise->set_value(std::move(v)); }); });
  });
  try {
    // If fn and every copy of its reply are destroyed unanswered, the promise breaks and the wait
    // ends here with ifDropped instead of hanging.
    return future.get();
  } catch (const std::future_error&) {
    return ifDropped;
  }
}

// Declared ahead because gtkServices refers to the window while the window holds a gtkServices by
// value; the methods that touch its fields therefore follow the struct.
struct window;

// What a page call can do to the window. Placing the drop target, focus, theme, reveal and toast
// are posted and return at once; the two pickers and the message box block the calling thread
// until the user has answered, so they belong on a worker.
class gtkServices final : public windowServices {
 public:
  explicit gtkServices(window& w) : w_(w) {}
  void placeDropTarget(const std::array<int64_t, 4>& rect) override;
  void focus() override;
  void theme(bool dark) override;
  std::string chooseFolder() override;
  Result<std::vector<std::string>> pickFiles() override;
  void reveal() override;
  void toast(const std::string& text) override;
  void messageBox(const std::string& title, const std::string& text) override;

 private:
  window& w_;
};

// The widgets and state of the one window. The services may be called from other threads and reach
// these fields only through functions posted to the UI thread, so no field has a lock.
struct window {
  GtkWidget* top = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* drop = nullptr;
  GtkWidget* cover = nullptr;
  bool dark = true;
  bool revealed = false;
  bool loaded = false;  // the one document has started loading
  std::chrono::steady_clock::time_point start;
  guint timer = 0;
  platform::GtkDialogs dialogs;
  // Null until the channel is announced and the key exists; onCall and onDropReceived test it.
  pageCalls* calls = nullptr;
  gtkServices services{*this};

  void setThemeVariant() {
    // Needs a realised X11 window; before that there is nothing to set and the call does nothing.
    if (GdkWindow* gw = gtk_widget_get_window(top); gw && GDK_IS_X11_WINDOW(gw)) {
      // GDK takes the text as non-const; it only reads it.
      static char darkVariant[] = "dark";
      static char lightVariant[] = "light";
      gdk_x11_window_set_theme_variant(gw, dark ? darkVariant : lightVariant);
    }
  }
  void repaintCover() {
    if (cover) gtk_widget_queue_draw(cover);
  }
  // May be called repeatedly: only the first call acts. The pending timer goes first, so no tick
  // is left for a destroyed cover, and the null pointer tells repaintCover and placeDropTarget
  // that it is gone.
  void removeCover() {
    if (revealed) return;
    revealed = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    if (cover) gtk_widget_destroy(cover);
    cover = nullptr;
  }
  int alphaNow() const {
    return iconAlpha(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start),
                     revealed);
  }
  void runScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  void present() {
    gtk_window_deiconify(GTK_WINDOW(top));
    gtk_window_present(GTK_WINDOW(top));
  }
};

void gtkServices::placeDropTarget(const std::array<int64_t, 4>& rect) {
  onGtk([this, rect] {
    if (!w_.drop) return;
    // A rectangle without width or height is the page's way to hide the target.
    if (rect[2] <= 0 || rect[3] <= 0) {
      gtk_widget_hide(w_.drop);
      return;
    }
    // The rectangle comes in device pixels and GTK lays out in scaled units: at scale 2, {100, 50,
    // 400, 200} becomes margins 50 and 25 and a size of 200 × 100.
    int scale = std::max(1, gtk_widget_get_scale_factor(w_.top));
    gtk_widget_set_margin_start(w_.drop, static_cast<int>(rect[0] / scale));
    gtk_widget_set_margin_top(w_.drop, static_cast<int>(rect[1] / scale));
    gtk_widget_set_size_request(w_.drop, static_cast<int>(rect[2] / scale),
                                static_cast<int>(rect[3] / scale));
    gtk_widget_show(w_.drop);
    // Position -1 moves the cover to the end of the overlay's children, so it stays above the drop
    // target until it is removed.
    if (w_.cover) gtk_overlay_reorder_overlay(GTK_OVERLAY(w_.overlay), w_.cover, -1);
  });
}

void gtkServices::focus() {
  onGtk([this] { w_.present(); });
}

void gtkServices::theme(bool dark) {
  onGtk([this, dark] {
    if (dark != w_.dark) {
      w_.dark = dark;
      w_.repaintCover();
    }
    // Set even when the theme is unchanged; only the repaint depends on a change.
    w_.setThemeVariant();
  });
}

std::string gtkServices::chooseFolder() {
  return waitOnGtk<std::string>(
      [this](std::function<void(std::string)> reply) {
        GtkWidget* d = gtk_file_chooser_dialog_new(
            messages::kFolderTitle, GTK_WINDOW(w_.top), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
        // A C callback carries one plain pointer, so the reply moves to the heap; the response
        // handler takes it back into a unique_ptr and frees it.
        auto* held = new std::function<void(std::string)>(std::move(reply));
        g_signal_connect(
            d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint r, gpointer p) {
              std::unique_ptr<std::function<void(std::string)>> f(
                  static_cast<std::function<void(std::string)>*>(p));
              std::string path;
              // Cancelling or closing the dialog leaves the path empty, and the reply is sent all
              // the same, so the waiting thread is released in each case.
              if (r == GTK_RESPONSE_ACCEPT) {
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                  path = name;
                  g_free(name);
                }
              }
              gtk_widget_destroy(GTK_WIDGET(dlg));
              (*f)(path);
            }),
            held);
        gtk_widget_show(d);
      },
      std::string());
}

Result<std::vector<std::string>> gtkServices::pickFiles() {
  using answer = std::optional<std::vector<std::string>>;
  // The optional separates a wait that got no answer, which becomes an error, from an answer with
  // an empty list.
  auto r = waitOnGtk<answer>(
      [this](std::function<void(answer)> reply) {
        w_.dialogs.pickFiles(messages::kPickerTitle, {},
                             [reply](std::vector<std::string> paths) { reply(std::move(paths)); });
      },
      std::nullopt);
  if (!r) return Fail("file picker closed");
  return std::move(*r);
}

void gtkServices::reveal() {
  onGtk([this] { w_.removeCover(); });
}

void gtkServices::toast(const std::string& text) {
  // Written as JSON, the text becomes a quoted and escaped script string, so quotes or line breaks
  // in it cannot end the call. The typeof test makes this a no-op while the page has no toast
  // function.
  std::string script =
      "if (typeof toast === 'function') toast(" + WriteJson(OrderedJson(text)) + ")";
  onGtk([this, script] { w_.runScript(script); });
}

void gtkServices::messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "message box: %s: %s\n", title.c_str(), text.c_str());
  (void)waitOnGtk<bool>(
      [this, title, text](std::function<void(bool)> reply) {
        // The value carries no meaning; the reply only releases the caller once the box is closed.
        w_.dialogs.message(title, text, true, [reply] { reply(true); });
      },
      false);
}

// The mode is set to 0700 on each start, because create_directories leaves an existing folder's
// mode alone. Without a data folder the path is relative to the working directory.
std::filesystem::path webViewFolder() {
  auto data = config::AppDataDir();
  if (!data) return "WebView";
  std::filesystem::path dir = *data / "WebView";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

GdkPixbuf* iconPixbuf() {
  // Prefers the large frame and falls back to 48 pixels; with neither, the window simply gets no
  // icon.
  auto frame = config::DecodeICOFrame(256);
  if (!frame) frame = config::DecodeICOFrame(48);
  if (!frame) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on frame, and it keeps its own
  // reference to the bytes after the unref. The caller owns the returned pixbuf.
  GBytes* bytes = g_bytes_new(frame->Pix.data(), frame->Pix.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, frame->Width,
                                            frame->Height, frame->Stride());
  g_bytes_unref(bytes);
  return pb;
}

gboolean drawCover(GtkWidget* widget, cairo_t* cr, gpointer p) {
  auto* w = static_cast<window*>(p);
  // The screen's dots per inch (Xft.dpi), in device pixels.
  double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
  // GDK reports a resolution of -1 when none is set; 96 is used then.
  int dpi =
      static_cast<int>((resolution > 0 ? resolution : 96) * gtk_widget_get_scale_factor(widget));
  paintCover(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
             w->dark, w->alphaNow(), dpi);
  return TRUE;
}

// One step of the fade. Each run schedules its successor and removes itself, so w->timer holds the
// id of the one pending tick, or 0 when there is none for removeCover to cancel.
gboolean coverTick(gpointer p) {
  auto* w = static_cast<window*>(p);
  if (!w->cover) {
    w->timer = 0;
    return G_SOURCE_REMOVE;
  }
  w->repaintCover();
  // Opacity has reached 255, from 450 ms on; the cover stays up but needs no more ticks.
  if (w->alphaNow() > 254) {
    w->timer = 0;
    return G_SOURCE_REMOVE;
  }
  w->timer = g_timeout_add(16, coverTick, w);
  return G_SOURCE_REMOVE;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer p) {
  (void)js;
  (void)p;
}

// Receives one message from the bridge, hands it to the call queue and returns without an answer;
// the reply follows later from the queue's callback. TRUE tells WebKit that the message is being
// handled.
gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer p) {
  auto* w = static_cast<window*>(p);
  gchar* text = jsc_value_to_json(value, 0);
  std::string json = text ? text : "null";
  g_free(text);
  auto parsed = ParseJson(json);
  // Also refuses calls that arrive before the queue exists.
  if (!parsed || !parsed->is_object() || !w->calls) {
    webkit_script_message_reply_return_error_message(reply, messages::kInvalidRequest);
    return TRUE;
  }
  std::string key = (*parsed).value("key", std::string());
  OrderedJson cmd = parsed->contains("command") ? (*parsed)["command"] : OrderedJson::object();
  // The reply is used after this handler has returned, so it needs a reference of its own, as the
  // script context does; both are given back once the answer is sent.
  webkit_script_message_reply_ref(reply);
  // The answer is made in the context the call came from: a context of its
  // own would start and end a script engine for every call.
  JSCContext* origin = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  w->calls->submit(key, cmd, [reply, origin](Result<OrderedJson> r) {
    std::string out = r ? WriteJson(*r) : std::string();
    std::string err = r ? std::string() : r.error().message();
    // WebKit objects belong to the GTK thread, so the callback makes only plain strings where it
    // runs and posts the rest.
    onGtk([reply, origin, out, err] {
      if (!err.empty()) {
        webkit_script_message_reply_return_error_message(reply, err.c_str());
      } else {
        JSCValue* v = jsc_value_new_from_json(origin, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(origin);
    });
  });
  return TRUE;
}

// Lets through one navigation, the document loaded by runWebKitWindow, along with the response
// checks. A later navigation or a request for a new window is ignored. TRUE keeps WebKit's default
// decision from applying.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer p) {
  auto* w = static_cast<window*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !w->loaded) {
    w->loaded = true;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onDropReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                    guint time, gpointer p) {
  auto* w = static_cast<window*>(p);
  std::vector<std::string> files;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      gchar* host = nullptr;
      gchar* path = g_filename_from_uri(*u, &host, nullptr);
      // URIs that are not files give a null path, and files named on another host are left out,
      // since the path would be looked up on this machine.
      if (path && (host == nullptr || g_strcmp0(host, "localhost") == 0)) files.emplace_back(path);
      g_free(path);
      g_free(host);
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !files.empty(), FALSE, time);
  // The list is moved away here, so it must have been read for the drag's result before.
  if (!files.empty() && w->calls) w->calls->submitDrop(std::move(files), nullptr);
}

// The window, its channel and its call queue live until the process ends:
// a call may still wait for the tray when the user closes the window, and
// nothing may wait for it then.
window* liveWindow = nullptr;
childChannel* liveChannel = nullptr;

}  // namespace

// Builds the window, announces it on the channel and runs the loop until the window or the channel
// closes. Returns 2 when GTK, the message handler, the web view or the key cannot be set up, and 0
// otherwise, also when the announcement fails and the loop is not entered.
int runWebKitWindow(int in, int out) {
  ::setenv("GDK_BACKEND", "x11", 1);
  const bool dark = startupThemeFromEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  // Marks this thread as the UI thread, on which waitOnGtk's refusal depends.
  ui().bind();
  liveWindow = new window;
  window* w = liveWindow;
  w->dark = dark;

  std::string folder = webViewFolder().string();
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                      (folder + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "murvane",
                                                                              nullptr)) {
    return 2;
  }
  g_signal_connect(content, "script-message-with-reply-received::murvane", G_CALLBACK(onCall), w);
  (void)onScriptMessage;
  // Injected at document start, so window.murvane exists before the page's own scripts run, and
  // only in the top frame.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
  if (!viewWidget) return 2;
  w->view = WEBKIT_WEB_VIEW(viewWidget);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The same colours as paintCover's, so no other colour shows through before the document paints.
  GdkRGBA bg = w->dark ? GdkRGBA{0x12 / 255.0, 0x13 / 255.0, 0x18 / 255.0, 1} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(w->view, &bg);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
  // A null widget refuses the new window a script asks for.
  g_signal_connect(w->view, "create", G_CALLBACK(+[]() -> GtkWidget* { return nullptr; }), nullptr);
  g_signal_connect(w->view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   nullptr);

  w->top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->top), messages::kTitle);
  gtk_window_set_default_size(GTK_WINDOW(w->top), 1040, 740);
  gtk_window_set_position(GTK_WINDOW(w->top), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = 680;
  hints.min_height = 510;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->top), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = iconPixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(w->top), icon);
    g_object_unref(icon);
  }
  g_signal_connect(w->top, "destroy", G_CALLBACK(+[] { ui().quit(); }), nullptr);

  w->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w->overlay), viewWidget);
  w->drop = gtk_event_box_new();
  // Without a visible window the box only receives drops and the page beneath stays in view.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(w->drop), FALSE);
  gtk_widget_set_halign(w->drop, GTK_ALIGN_START);
  gtk_widget_set_valign(w->drop, GTK_ALIGN_START);
  gtk_drag_dest_set(w->drop, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(w->drop);
  g_signal_connect(w->drop, "drag-data-received", G_CALLBACK(onDropReceived), w);
  gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), w->drop);
  // Keeps gtk_widget_show_all from showing the target; it appears when placeDropTarget gives it a
  // rectangle.
  gtk_widget_set_no_show_all(w->drop, TRUE);
  w->cover = gtk_drawing_area_new();
  g_signal_connect(w->cover, "draw", G_CALLBACK(drawCover), w);
  // Added after the drop target and so above it. With pass-through off, the pointer does not reach
  // the page while it is covered.
  gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), w->cover);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(w->overlay), w->cover, FALSE);
  gtk_container_add(GTK_CONTAINER(w->top), w->overlay);

  // Creates the X11 window without showing it, so the theme variant is set before the first
  // display and the id can be read.
  gtk_widget_realize(w->top);
  w->setThemeVariant();
  int64_t xid = 0;
  if (GdkWindow* gw = gtk_widget_get_window(w->top); gw && GDK_IS_X11_WINDOW(gw)) {
    xid = static_cast<int64_t>(gdk_x11_window_get_xid(gw));
  }
  gtk_widget_show_all(w->top);
  // The fade counts from here. Nothing of the icon is visible for 300 ms, so the first tick waits
  // that long.
  w->start = std::chrono::steady_clock::now();
  w->timer = g_timeout_add(300, coverTick, w);

  liveChannel = new childChannel(in, out,
                                 {.push =
                                      [w] {
                                        // Channel callbacks may come from the reading thread, so
                                        // they only post to the loop.
                                        onGtk([w] {
                                          w->present();
                                          w->runScript("if (typeof poll === 'function') poll()");
                                        });
                                      },
                                  .closed = [] { onGtk([] { ui().quit(); }); }});
  childChannel* channel = liveChannel;
  if (channel->announce(xid)) {
    // Nothing joins this thread, so the channel must outlive the loop; it is allocated once and
    // not deleted.
    std::thread([channel] { channel->readReplies(); }).detach();
    auto key = newBridgeKey();
    if (!key) return 2;
    // The queue exists before the document loads, so the page's first call finds it. The same key
    // goes into both, and the page returns it with each call.
    w->calls = new pageCalls(*channel, w->services, *key);
    std::string doc = startupDocument(*key, w->dark);
    webkit_web_view_load_html(w->view, doc.c_str(), nullptr);
    ui().run();
  }
  std::fflush(stderr);
  return 0;
}

}  // namespace murvane::desktop
