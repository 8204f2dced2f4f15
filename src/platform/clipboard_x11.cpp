/*
 * Talks to the X server from one thread that serves the connection. Callers hand it closures
 * through Call and wait for the answer, and while it waits for another client it goes on serving
 * requests. Open takes the one session slot and lists the owner's targets; reads then use the
 * native copies if this process owns the selection, or else convert what the owner sends. Writing
 * starts with Empty, which takes ownership, followed by SetData, which fills in the formats
 * offered to others.
 */
#include "platform/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib's "Status" macro would shadow the Status result type.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace murvane::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// How long an answer from another client may take before a read gives up.
constexpr auto kReplyTimeout = 3s;
// An incremental transfer that makes no progress for this long is dropped.
constexpr auto kTransferTimeout = 10s;
constexpr size_t kMaxChunk = 1 << 20;

// Xlib's default handler ends the process on any protocol error; a
// requestor window that vanished mid-transfer must not do that.
int IgnoreXError(Display* /*display*/, XErrorEvent* /*event*/) { return 0; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that IsHex accepted. Setting bit 0x20 folds upper case to lower: 'F' (0x46)
// becomes 'f' (0x66) and gives 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

// A percent sign without two hex digits after it stays as it is, so "%4" and "%zz" pass unchanged
// while "%41" becomes "A". The result may hold arbitrary bytes, including NUL.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Works on bytes, so a two-byte UTF-8 letter C3 A9 becomes %C3%A9. The slash is kept because the
// input is a whole path.
std::string PercentEncodePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, or bytes from 0x80 up could be negative and index outside kHex.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Latin1ToUtf8(std::span<const uint8_t> data) {
  std::string out;
  for (uint8_t b : data) {
    AppendRune(out, b);
  }
  return out;
}

}  // namespace

// Keeps the order and skips comments, blank lines and URIs that name no local file, so the result
// can be shorter than the list or empty. Lines may end in LF or CRLF.
std::vector<std::string> PathsFromUriList(std::string_view list) {
  std::vector<std::string> paths;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string_view line = list.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::string_view rest;
    if (line.starts_with("file:///")) {
      rest = line.substr(7);
    } else if (line.starts_with("file://localhost/")) {
      rest = line.substr(16);
    } else {
      continue;
    }
    std::string path = PercentDecode(rest);
    // A decoded NUL would cut the name short; such a URI names no file.
    if (path.find('\0') == std::string::npos) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

std::string UriListFromPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    out += "file://" + PercentEncodePath(path) + "\r\n";
  }
  return out;
}

// State and protocol work shared by the clipboard and its session. Once the thread runs, tasks and
// stopping are guarded by task_mu and session_open by session_mu, and sequence is atomic. The
// selection state and the transfers have no lock, so new code must reach them through Call.
struct X11Clipboard::Impl {
  X11ClipboardCodecs codecs;
  Display* display = nullptr;
  Window window = 0;
  int xfixes_event_base = 0;
  int wake_read = -1;
  int wake_write = -1;
  std::thread thread;
  std::atomic<uint32_t> sequence{0};

  // Atoms.
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, utf8 = 0, text_plain_utf8 = 0, png = 0,
       bmp = 0, jpeg = 0, webp = 0, uri_list = 0, gnome_files = 0, property = 0;

  // Tasks from other threads, run on the X thread.
  std::mutex task_mu;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  // One session at a time within the process.
  std::mutex session_mu;
  bool session_open = false;

  // X thread only from here on.
  bool owner = false;
  Time owned_since = CurrentTime;
  // Reads by this process return these bytes as written, without a round trip through PNG or
  // UTF-8.
  std::map<uint32_t, Bytes> native;                     // what this process wrote
  std::map<Atom, std::shared_ptr<const Bytes>> served;  // the same as targets

  // One INCR send in progress. The shared pointer keeps the data alive when the selection changes
  // hands before the requestor has fetched it.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> data;
    size_t offset = 0;
    SteadyTime last;
  };
  std::list<Transfer> transfers;
  size_t chunk = 64 * 1024;

  ~Impl() {
    if (wake_read >= 0) {
      ::close(wake_read);
      ::close(wake_write);
    }
  }

  // --- running work on the X thread -------------------------------------

  template <typename Fn>
  auto Call(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Runs fn on the X thread and blocks until it has answered, which is why closures may capture
    // the caller's locals by reference. It must not be used on the X thread, which would then wait
    // for itself forever. The promise is shared because std::function needs a copyable closure.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(task_mu);
      tasks.emplace_back([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    }
    Wake();
    return future.get();
  }

  // A full pipe makes the write fail, which does no harm: the bytes in it already wake the poll.
  void Wake() const {
    char byte = 1;
    (void)!::write(wake_write, &byte, 1);
  }

  // One pass runs the queued tasks, then the events, then sleeps until the connection or the pipe
  // has something, for a second at most so that stalled transfers still expire.
  void Loop() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(task_mu);
        if (stopping) {
          break;
        }
        batch.swap(tasks);
      }
      for (auto& task : batch) {
        task();
      }
      XFlush(display);
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        Dispatch(ev);
      }
      ExpireTransfers();
      XFlush(display);
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
      ::poll(fds, 2, 1000);
      char buf[64];
      // Emptied before the queue is read again. As a task is queued before its wake byte is
      // written, a task whose byte is swallowed here is found on the next pass.
      while (::read(wake_read, buf, sizeof buf) > 0) {
      }
    }
    // Whatever is still queued gets an answer instead of waiting forever.
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(task_mu);
      rest.swap(tasks);
    }
    for (auto& task : rest) {
      task();
    }
  }

  // Waits for an event that pred accepts, serving all others meanwhile.
  std::optional<XEvent> WaitForEvent(const std::function<bool(const XEvent&)>& pred,
                                     SteadyTime deadline) {
    // An accepted event is returned without reaching Dispatch. The deadline covers the whole wait,
    // however many other events arrive, but a matching event already queued is still returned
    // after it.
    for (;;) {
      XFlush(display);
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (pred(ev)) {
          return ev;
        }
        Dispatch(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      pollfd fd = {ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // --- events ------------------------------------------------------------

  void Dispatch(const XEvent& ev) {
    if (ev.type == xfixes_event_base + XFixesSelectionNotify) {
      const auto& fe = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Our own ownership was counted when it was written.
      if (fe.selection == clipboard && fe.owner != window) {
        // A change by someone else counts, including a selection left without an owner, and from
        // here on reads ask the new owner.
        sequence.fetch_add(1);
        owner = false;
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        Serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          // The selection has gone to another owner. Transfers under way are not affected, as they
          // hold their own share of the data.
          owner = false;
          native.clear();
          served.clear();
        }
        break;
      case PropertyNotify:
        // The requestor's deletion is its request for the next chunk; deletions that match no
        // transfer are ignored there.
        if (ev.xproperty.state == PropertyDelete) {
          ContinueTransfer(ev.xproperty.window, ev.xproperty.atom);
        }
        break;
      case DestroyNotify:
        transfers.remove_if(
            [&](const Transfer& t) { return t.requestor == ev.xdestroywindow.window; });
        break;
      default:
        break;
    }
  }

  // Answers a request with one SelectionNotify. The reply's property stays None, which means
  // refused, until something has been written, and the event is sent last so that the requestor
  // finds the property filled.
  void Serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Clients older than ICCCM 2 leave the property unset.
    Atom prop = req.property == None ? req.target : req.property;
    reply.property = None;
    if (owner && req.selection == clipboard) {
      if (req.target == targets) {
        std::vector<Atom> list = {targets, timestamp};
        for (const auto& [atom, data] : served) {
          list.push_back(atom);
        }
        XChangeProperty(display, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = prop;
      } else if (req.target == timestamp) {
        // Format 32 data is passed to Xlib as an array of long, even where long has 64 bits.
        long t = static_cast<long>(owned_since);
        XChangeProperty(display, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (auto it = served.find(req.target); it != served.end()) {
        const Bytes& data = *it->second;
        if (data.size() <= chunk) {
          XChangeProperty(display, req.requestor, prop, req.target, 8, PropModeReplace, data.data(),
                          static_cast<int>(data.size()));
        } else {
          // Too large for one request: announce INCR and hand the data out
          // in chunks, each after the requestor deleted the previous one.
          XSelectInput(display, req.requestor, PropertyChangeMask | StructureNotifyMask);
          long size = static_cast<long>(data.size());
          XChangeProperty(display, req.requestor, prop, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back(
              {req.requestor, prop, req.target, it->second, 0, std::chrono::steady_clock::now()});
        }
        reply.property = prop;
      }
    }
    XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void ContinueTransfer(Window requestor, Atom prop) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != requestor || it->property != prop) {
        continue;
      }
      // With chunks of 100 and 250 bytes of data, n runs 100, 100, 50 and then 0; the empty write
      // tells the requestor that the data is complete.
      size_t n = std::min(chunk, it->data->size() - it->offset);
      XChangeProperty(display, requestor, prop, it->type, 8, PropModeReplace,
                      it->data->data() + it->offset, static_cast<int>(n));
      it->offset += n;
      it->last = std::chrono::steady_clock::now();
      // The zero-length chunk that ends the transfer has just been written.
      if (n == 0) {
        transfers.erase(it);
        // The event mask belongs to the window, so it is dropped just when no other transfer to
        // the same requestor still needs it.
        bool more = false;
        for (const auto& t : transfers) {
          more = more || t.requestor == requestor;
        }
        if (!more) {
          XSelectInput(display, requestor, NoEventMask);
        }
      }
      return;
    }
  }

  void ExpireTransfers() {
    auto now = std::chrono::steady_clock::now();
    transfers.remove_if([&](const Transfer& t) { return now - t.last > kTransferTimeout; });
  }

  // --- reading another client's selection --------------------------------

  // The server's current time, from a property change on our own window.
  Time ServerTime() {
    // Appending zero bytes changes nothing but still makes the server send a PropertyNotify, which
    // carries its clock. Without an answer in time, CurrentTime takes its place.
    XChangeProperty(display, window, property, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto ev = WaitForEvent(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window &&
                 e.xproperty.atom == property;
        },
        std::chrono::steady_clock::now() + kReplyTimeout);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  // The size counts the data as sent, while bytes holds it as Xlib returns it: three atoms count
  // as 12 but fill 24 bytes where long has 8.
  struct Property {
    Atom type = None;
    int format = 0;
    Bytes bytes;  // format 32 items are widened to long by Xlib
    uint64_t size = 0;
    bool too_large = false;
  };

  // Reads and deletes our property, appending to out up to max_bytes.
  bool ReadProperty(Property& out, uint64_t max_bytes) {
    // Counted in 4-byte units, as XGetWindowProperty expects, so one read fetches at most 4 MiB. A
    // read that stops short of the end returns whole units, which keeps the division below exact.
    long offset = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType,
                             &type, &format, &items, &after, &data) != Success) {
        return false;
      }
      size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      size_t wire_unit = format == 32 ? 4 : format == 16 ? 2 : 1;
      out.type = type;
      out.format = format;
      out.size += items * wire_unit;
      if (out.size > max_bytes) {
        out.too_large = true;
      } else if (data != nullptr) {
        out.bytes.insert(out.bytes.end(), data, data + items * unit);
      }
      if (data != nullptr) {
        XFree(data);
      }
      offset += static_cast<long>(items * wire_unit / 4);
      if (after == 0 || out.too_large) {
        break;
      }
    }
    XDeleteProperty(display, window, property);
    return true;
  }

  // Asks the owner for target; nullopt when it refuses or does not answer.
  std::optional<Property> Convert(Atom target, uint64_t max_bytes) {
    // Removes leftovers, so that what is read below was written for this request.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    auto ev = WaitForEvent(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window &&
                 e.xselection.selection == clipboard && e.xselection.target == target;
        },
        std::chrono::steady_clock::now() + kReplyTimeout);
    // An event without a property means that the owner refused the target.
    if (!ev || ev->xselection.property == None) {
      return std::nullopt;
    }
    Property first;
    if (!ReadProperty(first, max_bytes)) {
      return std::nullopt;
    }
    if (first.type != incr) {
      return first;
    }
    // Incremental: each deletion asks for the next chunk, an empty chunk ends.
    Property all;
    for (;;) {
      auto chunk_ev = WaitForEvent(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
          },
          std::chrono::steady_clock::now() + kReplyTimeout);
      if (!chunk_ev) {
        return std::nullopt;
      }
      Property part;
      uint64_t room = all.size > max_bytes ? 0 : max_bytes - all.size;
      if (!ReadProperty(part, room)) {
        return std::nullopt;
      }
      if (part.size == 0) {
        return all;
      }
      all.type = part.type;
      all.format = part.format;
      all.size += part.size;
      if (part.too_large || all.size > max_bytes) {
        // Stop listening; the owner gives up on its own.
        all.too_large = true;
        all.bytes.clear();
        return all;
      }
      all.bytes.insert(all.bytes.end(), part.bytes.begin(), part.bytes.end());
    }
  }

  std::vector<Atom> OfferedTargets() {
    auto prop = Convert(targets, 1 << 20);
    std::vector<Atom> list;
    // A refusal or an answer of another format gives an empty list, so the clipboard then looks
    // empty and not failed.
    if (!prop || prop->format != 32) {
      return list;
    }
    const auto* atoms = reinterpret_cast<const long*>(prop->bytes.data());
    for (size_t i = 0; i < prop->bytes.size() / sizeof(long); ++i) {
      list.push_back(static_cast<Atom>(atoms[i]));
    }
    return list;
  }

  // In order of preference: GetForeign takes the first one the owner offers, so UTF-8 wins over
  // Latin-1 and PNG over the other image forms.
  std::vector<Atom> TargetsFor(uint32_t format) const {
    switch (format) {
      case CF_UNICODETEXT:
        return {utf8, text_plain_utf8, XA_STRING};
      case CF_DIB:
        return {png, bmp, jpeg, webp};
      case CF_HDROP:
        return {uri_list, gnome_files};
      default:
        return {};
    }
  }

  // --- session operations (X thread) -------------------------------------

  // Brings the change counter up to date with everything the server has
  // reported so far.
  void Synchronise() {
    // XSync waits until the server has handled the requests so far, by which time its earlier
    // events have arrived and can be dispatched.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      Dispatch(ev);
    }
  }

  Result<ClipboardItem> GetForeign(uint32_t format, const std::vector<Atom>& offered,
                                   uint64_t max_bytes) {
    Atom target = None;
    for (Atom t : TargetsFor(format)) {
      if (std::find(offered.begin(), offered.end(), t) != offered.end()) {
        target = t;
        break;
      }
    }
    if (target == None) {
      return Fail("the selection owner offers no matching target");
    }
    auto prop = Convert(target, max_bytes);
    if (!prop) {
      return Fail("the selection owner did not deliver the data");
    }
    // The limit is first applied to the data as sent, and the size given here is that of the sent
    // form; the converted form is checked again below.
    if (prop->too_large) {
      return ClipboardItem{{}, prop->size};
    }
    Result<Bytes> converted = Bytes{};
    if (format == CF_UNICODETEXT) {
      std::string text = target == XA_STRING ? Latin1ToUtf8(prop->bytes)
                                             : std::string(prop->bytes.begin(), prop->bytes.end());
      if (text.empty()) {
        return ClipboardItem{};
      }
      converted = codecs.text_to_utf16(text);
    } else if (format == CF_DIB) {
      if (prop->bytes.empty()) {
        return ClipboardItem{};
      }
      auto size = codecs.image_dib_size(prop->bytes);
      if (!size) {
        return Fail(size.error());
      }
      // A small compressed image can unpack to a huge bitmap, so the size is checked before
      // image_to_dib builds it.
      if (*size > max_bytes) {
        return ClipboardItem{{}, *size};
      }
      converted = codecs.image_to_dib(prop->bytes);
    } else {
      std::string_view list(reinterpret_cast<const char*>(prop->bytes.data()), prop->bytes.size());
      // gnome-copied-files starts with the action ("copy" or "cut").
      if (target == gnome_files) {
        // The first line is dropped; without a line break there is no path at all.
        size_t nl = list.find('\n');
        list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
      }
      auto paths = PathsFromUriList(list);
      if (paths.empty()) {
        return ClipboardItem{};
      }
      converted = codecs.paths_to_drop(paths);
    }
    if (!converted) {
      return Fail(converted.error());
    }
    ClipboardItem item;
    item.size = converted->size();
    if (item.size <= max_bytes) {
      item.bytes = std::move(*converted);
    }
    return item;
  }

  Status TakeOwnership() {
    // With a real time the server can ignore a claim older than the last change of owner, so the
    // owner has to be read back to know the outcome.
    Time now = ServerTime();
    XSetSelectionOwner(display, clipboard, window, now);
    if (XGetSelectionOwner(display, clipboard) != window) {
      return Fail("could not take the CLIPBOARD selection");
    }
    owner = true;
    owned_since = now;
    native.clear();
    served.clear();
    // Emptying counts as a change and a successful Publish counts again, so writing text alone
    // raises the counter by 2.
    sequence.fetch_add(1);
    return Ok();
  }

  Status Publish(uint32_t format, Bytes data) {
    if (!owner) {
      return Fail("the clipboard was taken by another program");
    }
    // Targets are gathered here first, so that a failed conversion leaves the offered data and the
    // counter as they were.
    std::map<Atom, std::shared_ptr<const Bytes>> add;
    if (format == CF_UNICODETEXT) {
      std::string text = codecs.text_from_utf16(data);
      auto shared = std::make_shared<const Bytes>(text.begin(), text.end());
      add[utf8] = shared;
      add[text_plain_utf8] = shared;
    } else if (format == CF_DIB) {
      auto png_bytes = codecs.dib_to_png(data);
      if (!png_bytes) {
        return Fail(png_bytes.error());
      }
      add[png] = std::make_shared<const Bytes>(std::move(*png_bytes));
    } else if (format == CF_HDROP) {
      auto paths = codecs.drop_to_paths(data);
      if (!paths) {
        return Fail(paths.error());
      }
      std::string uris = UriListFromPaths(*paths);
      add[uri_list] = std::make_shared<const Bytes>(uris.begin(), uris.end());
      std::string gnome = "copy";
      for (const auto& p : *paths) {
        gnome += "\nfile://" + PercentEncodePath(p);
      }
      add[gnome_files] = std::make_shared<const Bytes>(gnome.begin(), gnome.end());
    } else {
      return Fail("format " + std::to_string(format) + " has no X11 target");
    }
    served.insert(add.begin(), add.end());
    native[format] = std::move(data);
    sequence.fetch_add(1);
    return Ok();
  }
};

namespace {

// Its operations each run as one task on the X thread. The offered targets stay as they were seen
// at Open. The session holds a plain reference to the Impl, so it must end before the clipboard
// does.
class X11Session final : public ClipboardSession {
 public:
  X11Session(X11Clipboard::Impl& impl, std::vector<Atom> offered)
      : impl_(impl), offered_(std::move(offered)) {}
  ~X11Session() override {
    std::lock_guard lock(impl_.session_mu);
    impl_.session_open = false;
  }

  bool IsFormatAvailable(uint32_t format) override {
    return impl_.Call([&] {
      // While this process owns the selection, the native copies decide and not the target list,
      // which Open leaves empty in that case.
      if (impl_.owner) {
        return impl_.native.contains(format);
      }
      for (Atom t : impl_.TargetsFor(format)) {
        if (std::find(offered_.begin(), offered_.end(), t) != offered_.end()) {
          return true;
        }
      }
      return false;
    });
  }

  Result<ClipboardItem> GetData(uint32_t format, uint64_t max_bytes) override {
    return impl_.Call([&]() -> Result<ClipboardItem> {
      if (impl_.owner) {
        auto it = impl_.native.find(format);
        if (it == impl_.native.end()) {
          return Fail("the clipboard has no data in this format");
        }
        ClipboardItem item;
        item.size = it->second.size();
        if (item.size <= max_bytes) {
          item.bytes = it->second;
        }
        return item;
      }
      return impl_.GetForeign(format, offered_, max_bytes);
    });
  }

  Status Empty() override {
    return impl_.Call([&] { return impl_.TakeOwnership(); });
  }

  Status SetData(uint32_t format, Bytes data) override {
    return impl_.Call([&] { return impl_.Publish(format, std::move(data)); });
  }

 private:
  X11Clipboard::Impl& impl_;
  std::vector<Atom> offered_;
};

}  // namespace

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::Connect(X11ClipboardCodecs codecs,
                                                            const char* display_name) {
  static std::once_flag handler_once;
  // Xlib has one error handler per process, so setting it once covers later connections too.
  std::call_once(handler_once, [] { XSetErrorHandler(IgnoreXError); });

  auto impl = std::make_unique<Impl>();
  impl->codecs = std::move(codecs);
  int pipe_fds[2];
  // Non-blocking on both ends, so that draining the pipe stops when it is empty and Wake can't
  // stall a caller.
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Fail("create wake pipe failed");
  }
  // Stored at once, so that Impl's destructor closes the pipe on the failures below. It does not
  // close the display, which is why that is done by hand there.
  impl->wake_read = pipe_fds[0];
  impl->wake_write = pipe_fds[1];

  Display* d = XOpenDisplay(display_name);
  if (d == nullptr) {
    return Fail(std::string("cannot open X display ") +
                (display_name != nullptr ? display_name : "(DISPLAY)"));
  }
  int error_base = 0;
  if (!XFixesQueryExtension(d, &impl->xfixes_event_base, &error_base)) {
    XCloseDisplay(d);
    return Fail("the X server lacks the XFIXES extension");
  }
  impl->display = d;
  // This window is not mapped, so it does not show. It stands as the owner of the selection and is
  // where replies to our own requests arrive.
  impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->window, PropertyChangeMask);
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  impl->clipboard = atom("CLIPBOARD");
  impl->targets = atom("TARGETS");
  impl->timestamp = atom("TIMESTAMP");
  impl->incr = atom("INCR");
  impl->utf8 = atom("UTF8_STRING");
  impl->text_plain_utf8 = atom("text/plain;charset=utf-8");
  impl->png = atom("image/png");
  impl->bmp = atom("image/bmp");
  impl->jpeg = atom("image/jpeg");
  impl->webp = atom("image/webp");
  impl->uri_list = atom("text/uri-list");
  impl->gnome_files = atom("x-special/gnome-copied-files");
  impl->property = atom("MURVANE_SELECTION");
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) {
    max_request = XMaxRequestSize(d);
  }
  // The server counts request lengths in units of 4 bytes. 65535 units give 262140 - 1024 = 261116
  // bytes, which leaves room for the request header.
  impl->chunk = std::min(kMaxChunk, static_cast<size_t>(max_request) * 4 - 1024);
  // Covers a new owner as well as one that vanishes with its window or connection, so Sequence
  // rises in those cases too.
  XFixesSelectSelectionInput(d, impl->window, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  // From here on only the serving thread touches the connection.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

// The thread is joined before the display is closed, because it uses the connection until its end.
// Calls still queued are answered before the join returns.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(impl_->task_mu);
    impl_->stopping = true;
  }
  impl_->Wake();
  impl_->thread.join();
  XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

uint32_t X11Clipboard::Sequence() const { return impl_->sequence.load(); }

Result<std::unique_ptr<ClipboardSession>> X11Clipboard::Open() {
  {
    // The slot is claimed before the X thread is asked, so a second caller fails at once and does
    // not queue. The session's destructor frees it.
    std::lock_guard lock(impl_->session_mu);
    if (impl_->session_open) {
      return Fail("access denied: the clipboard is held open by another caller");
    }
    impl_->session_open = true;
  }
  std::vector<Atom> offered = impl_->Call([this] {
    // Catches up first, so that a change of owner the server has already reported decides which
    // branch is taken.
    impl_->Synchronise();
    if (impl_->owner) {
      return std::vector<Atom>{};
    }
    if (XGetSelectionOwner(impl_->display, impl_->clipboard) == None) {
      return std::vector<Atom>{};
    }
    return impl_->OfferedTargets();
  });
  return std::unique_ptr<ClipboardSession>(
      std::make_unique<X11Session>(*impl_, std::move(offered)));
}

}  // namespace murvane::platform
