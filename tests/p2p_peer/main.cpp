// p2p_peer: one side of a tunnel session as a process of its own, so that a
// test can kill it in the middle of a session.
//
// Scripted responder (the default), reached over a control socket:
//   p2p_peer --token T --control PATH [--device-id ID] [--script FILE]
//            [--extra-candidate HOST:PORT]... [--no-loopback]
// Real receiver (this system's HandleOffer over a store, registry and
// aggregator of its own folder), reached over a control socket or through
// its session at the relay server:
//   p2p_peer --mode receiver --token T --device-id ID --dir DIR --server-url URL
//            (--control PATH | --relay) [--ca FILE] [--no-stun] [--loopback]
//            [--extra-candidate HOST:PORT]... [--inactivity-ms N]
// Real sender (SendBatch), one batch of files, then exits:
//   p2p_peer --mode sender --token T --device-id ID --target ID --dir DIR
//            --server-url URL [--ca FILE] --file PATH... [--no-stun] [--loopback]
//            [--extra-candidate HOST:PORT]... [--inactivity-ms N]
// The responders print "ready" once they listen and serve until standard
// input closes; the sender prints "result ok" or "result <error>".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/store.h"
#include "core/files.h"
#include "core/json.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/offer_handler.h"
#include "p2p/send.h"
#include "p2p_peer/p2p_peer.h"
#include "p2p_peer/receiver.h"
#include "p2p_peer/relay_session.h"
#include "p2p_peer/signalling.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

namespace {

using namespace murvane;

// The command line as parsed by main. Any mode other than "receiver" or "sender" ends up in the
// scripted responder, which is also the default.
struct Flags {
  std::string mode = "script";
  std::string token, deviceID = "peer", control, dir, serverURL, ca, target, script;
  std::vector<std::string> extra, files;
  bool loopback = false, noLoopback = false, noStun = false, relay = false;
  int64_t inactivityMs = 0;
};

// Reports no error of its own: a file that cannot be opened gives an empty string, and it is left
// to the code using the text to notice.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blocks the main thread until end of file and discards whatever arrives. The pipe also closes
// when the test process dies, so a responder does not outlive its test.
void WaitForStdinEnd() {
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
  }
}

// Keeps the config file and the received files under --dir, so each process started with its own
// folder has separate state. The device ID doubles as the device name.
std::unique_ptr<config::Store> OpenStore(const Flags& f) {
  config::Config cfg;
  cfg.Token = f.token;
  cfg.DeviceID = f.deviceID;
  cfg.DeviceName = f.deviceID;
  cfg.ServerURL = f.serverURL;
  cfg.ReceiveDir = f.dir + "/Received";
  return std::make_unique<config::Store>(f.dir + "/config.json", cfg);
}

// A file read from the start on every open.
class FileBody final : public p2p::BodyReader {
 public:
  // Takes ownership of fd, which is closed by Close or, at the latest, by the destructor.
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> out) override {
    // May return fewer bytes than asked for; zero means the end of the file.
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return Fail("read body");
    return static_cast<size_t>(n);
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless. Without it the destructor would close the same number again,
    // which by then could belong to another open file.
    fd_ = -1;
    return Ok();
  }

 private:
  int fd_;
};

// The objects are built from the bottom up: store, staging and clipboard feed the aggregator, the
// aggregator feeds the offer options, and the transport comes last. Several callbacks capture
// these locals by reference, so the locals must outlive the transport.
int RunReceiver(const Flags& f) {
  auto store = OpenStore(f);
  auto staging = receiver::NewStaging(f.dir + "/staging");
  if (!staging) {
    std::fprintf(stderr, "p2p_peer: staging: %s\n", staging.error().message().c_str());
    return 1;
  }
  auto clip = std::make_shared<clipboard::WinClipboard>(
      std::make_shared<platform::MemoryClipboard>(), SystemClock());
  clipboard::EchoGuard guard(std::chrono::seconds(6), SystemClock());
  receiver::AggregatorOptions ao;
  ao.cache = staging->get();
  ao.clip = clip;
  ao.echoGuard = &guard;
  // Reads the store on each call, so the aggregator gets the configuration of that moment and not
  // a copy from startup.
  ao.getConfig = [&] { return store->Get(); };
  auto aggregator = receiver::NewAggregator(ao);

  p2p::OfferOptions base;
  base.Store = store.get();
  base.GetConfig = [&] { return store->Network(); };
  base.ControlURL = f.serverURL + "/api/v1/relay/control";
  base.Token = f.token;
  base.Ingestor = aggregator;
  // Sets an explicitly empty list; without the flag the field keeps its default.
  if (f.noStun) base.STUNServers = std::vector<std::string>{};
  base.IncludeLoopback = f.loopback;
  base.ExtraCandidates = f.extra;
  base.InactivityTimeout = std::chrono::milliseconds(f.inactivityMs);
  base.Logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  // Each offer pins the group generation current when it arrives.
  auto rx = p2ppeer::Receiver::Start(
      {.base = base, .run = [&](const Context& ctx, const p2p::OfferOptions& o) {
         // Copied because the options arrive as const and the generation is set for this one offer
         // alone.
         p2p::OfferOptions pinned = o;
         pinned.GroupGeneration = store->Get().GroupGeneration;
         return p2p::HandleOffer(ctx, pinned);
       }});

  std::unique_ptr<p2ppeer::ControlServer> server;
  std::unique_ptr<p2ppeer::RelaySession> session;
  if (f.relay) {
    auto s = p2ppeer::RelaySession::Start({.serverURL = f.serverURL,
                                           .token = f.token,
                                           .deviceID = f.deviceID,
                                           .caPEM = f.ca.empty() ? "" : ReadAll(f.ca),
                                           .handler = p2ppeer::HandlerOf(*rx)});
    // Covers both a session that did not start and one that started but was not welcomed, so
    // "ready" is not printed for either.
    if (!s || !(*s)->WaitWelcomed()) {
      std::fprintf(stderr, "p2p_peer: relay session failed\n");
      return 1;
    }
    session = std::move(*s);
  } else {
    auto s = p2ppeer::ControlServer::Start(f.control, p2ppeer::HandlerOf(*rx));
    if (!s) {
      std::fprintf(stderr, "p2p_peer: %s\n", s.error().message().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  std::printf("ready\n");
  // Output to a pipe is fully buffered; without the flush the test would go on waiting for
  // "ready".
  std::fflush(stdout);
  WaitForStdinEnd();
  // Stops in the order in which work flows in: first the transports that call the receiver's
  // handler, then the receiver, and last the aggregator that its offers write into.
  session.reset();
  server.reset();
  rx.reset();
  aggregator->Close();
  return 0;
}

// Sends all files as one batch and waits for the outcome. The exit status is 0 on success and 1 on
// failure, matching the printed result line.
int RunSender(const Flags& f) {
  auto store = OpenStore(f);
  net::TlsConfig tls;
  if (!f.ca.empty()) {
    auto roots = net::RootStore::FromPem(ReadAll(f.ca));
    if (!roots) {
      std::fprintf(stderr, "p2p_peer: ca: %s\n", roots.error().message().c_str());
      return 1;
    }
    // Replaced only when --ca is given; otherwise the TLS settings stay at their defaults.
    tls.roots = *roots;
  }
  net::DirectClient direct;
  p2p::SendOptions o;
  o.Store = store.get();
  o.ServerURL = f.serverURL;
  o.Token = f.token;
  o.DeviceID = f.deviceID;
  o.DeviceName = f.deviceID;
  o.TargetID = f.target;
  o.Client = {&direct, tls, {}};
  o.Logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (f.noStun) o.STUNServers = std::vector<std::string>{};
  o.IncludeLoopback = f.loopback;
  o.ExtraCandidates = f.extra;
  o.InactivityTimeout = std::chrono::milliseconds(f.inactivityMs);
  // The process ID keeps senders running at the same time from sharing a batch: process 4321 uses
  // "b_p2p_peer_4321".
  const std::string batch = "b_p2p_peer_" + std::to_string(::getpid());
  for (size_t i = 0; i < f.files.size(); ++i) {
    std::error_code ec;
    int64_t size = static_cast<int64_t>(std::filesystem::file_size(f.files[i], ec));
    p2p::SendItem item;
    item.BatchID = batch;
    // Indexes count from zero while the total counts files, so two files go out as 0 of 2 and 1 of
    // 2.
    item.BatchIndex = static_cast<int64_t>(i);
    item.BatchTotal = static_cast<int64_t>(f.files.size());
    item.Kind = "file";
    // Only the last path component is sent: "/tmp/a/report.bin" becomes "report.bin".
    item.Filename = std::filesystem::path(f.files[i]).filename().string();
    item.MimeType = "application/octet-stream";
    item.Size = size;
    item.SyncSource = "share";
    // The path is captured by value because the call comes after this loop step has ended. Each
    // call opens a new descriptor, so a repeated read starts at offset zero again.
    item.Open = [path = f.files[i]]() -> Result<std::unique_ptr<p2p::BodyReader>> {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail("open " + path);
      return std::unique_ptr<p2p::BodyReader>(std::make_unique<FileBody>(fd));
    };
    o.Items.push_back(std::move(item));
  }
  auto sent = p2p::SendBatch(Context::Background(), o);
  std::printf("result %s\n", sent.Err ? sent.Err->message().c_str() : "ok");
  std::fflush(stdout);
  return sent.Err ? 1 : 0;
}

// Returns 2 for a script that cannot be used and 1 when the control socket cannot be served.
int RunScripted(const Flags& f) {
  p2ppeer::Peer::Options o;
  o.token = f.token;
  o.deviceID = f.deviceID;
  o.extraCandidates = f.extra;
  o.loopbackCandidate = !f.noLoopback;
  if (!f.script.empty()) {
    auto parsed = ParseJson(ReadAll(f.script));
    // Folds a JSON syntax error and a script with wrong content into one result, so that a single
    // check below reports either.
    auto script =
        parsed ? p2ppeer::ScriptFromJson(*parsed) : Result<p2ppeer::Script>(Fail(parsed.error()));
    if (!script) {
      std::fprintf(stderr, "p2p_peer: script: %s\n", script.error().message().c_str());
      return 2;
    }
    o.script = *script;
  }
  auto peer = p2ppeer::Peer::Start(o);
  // Declared after peer and therefore destroyed before it, so the handler does not outlast the
  // peer it refers to.
  auto server = p2ppeer::ControlServer::Start(f.control, p2ppeer::HandlerOf(*peer));
  if (!server) {
    std::fprintf(stderr, "p2p_peer: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForStdinEnd();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Takes the next argument and moves i past it: for "--token abc" at i = 1 it returns argv[2]
    // and the loop goes on at 3. A flag at the very end yields an empty string, which the checks
    // below reject for required values.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (flag == "--mode")
      f.mode = value();
    else if (flag == "--token")
      f.token = value();
    else if (flag == "--device-id")
      f.deviceID = value();
    else if (flag == "--control")
      f.control = value();
    else if (flag == "--extra-candidate")
      f.extra.push_back(value());
    else if (flag == "--no-loopback")
      f.noLoopback = true;
    else if (flag == "--loopback")
      f.loopback = true;
    else if (flag == "--no-stun")
      f.noStun = true;
    else if (flag == "--relay")
      f.relay = true;
    else if (flag == "--script")
      f.script = value();
    else if (flag == "--dir")
      f.dir = value();
    else if (flag == "--server-url")
      f.serverURL = value();
    else if (flag == "--ca")
      f.ca = value();
    else if (flag == "--target")
      f.target = value();
    else if (flag == "--file")
      f.files.push_back(value());
    else if (flag == "--inactivity-ms")
      f.inactivityMs = std::stoll(value());
    else {
      std::fprintf(stderr, "p2p_peer: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // Checked before the mode is looked at, since all three modes need the token.
  if (f.token.empty()) {
    std::fprintf(stderr, "p2p_peer: --token is required\n");
    return 2;
  }
  if (f.mode == "receiver") {
    // One of the two ways to be reached is enough. If both are given, RunReceiver uses the relay
    // session and opens no control socket.
    if (f.dir.empty() || (f.control.empty() && !f.relay)) {
      std::fprintf(stderr, "p2p_peer: receiver needs --dir and --control or --relay\n");
      return 2;
    }
    return RunReceiver(f);
  }
  if (f.mode == "sender") {
    if (f.dir.empty() || f.target.empty() || f.files.empty()) {
      std::fprintf(stderr, "p2p_peer: sender needs --dir, --target and --file\n");
      return 2;
    }
    return RunSender(f);
  }
  if (f.control.empty()) {
    std::fprintf(stderr, "p2p_peer: --control is required\n");
    return 2;
  }
  return RunScripted(f);
}
