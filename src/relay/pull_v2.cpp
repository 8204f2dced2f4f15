// Chunked relay downloads: the exchanges with the server (state, chunks,
// acknowledgements), the six-slot parallel fetcher, and the rounds that
// retry, publish and confirm one item.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/crypto.h"
#include "core/deferred.h"
#include "core/encoding.h"
#include "protocol/header_names.h"
#include "relay/client.h"
#include "relay/download.h"
#include "relay/internal.h"
#include "relay/pull.h"
#include "transfer/lan_control.h"

namespace murvane::relay {

using namespace std::chrono_literals;

namespace {

constexpr Duration kStateLimit = 15s;
constexpr Duration kChunkLimit = 25s;
constexpr Duration kDeleteLimit = 2500ms;
constexpr Duration kFirstBackoff = 250ms;
constexpr Duration kMaxBackoff = 5s;
constexpr size_t kReceiptBytes = 4096;
constexpr int kSlots = 6;

// Chunks count from 0 in the code and from 1 in the text: n = 0 reads "第 1 块".
std::string ChunkNo(int64_t n) { return "第 " + std::to_string(n + 1) + " 块"; }

// One fetcher's result, handed over once.
struct slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<chunkResult> result;
  std::thread worker;

  void put(chunkResult r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
  // Blocks until the fetcher has put its result, and empties the slot, so ready is false
  // afterwards.
  chunkResult take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    chunkResult r = std::move(*result);
    result.reset();
    return r;
  }
  // Never waits for a result; fetch uses it to see whether the next chunk would make it wait.
  bool ready() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  // Joins, because the worker writes into this slot. That blocks until the fetcher ends, so a
  // fetcher still busy should have its context cancelled first.
  ~slot() {
    if (worker.joinable()) {
      worker.join();
    }
  }
};

// Loops because pwrite may write less than asked. Each call names its own offset, so several
// threads can use one descriptor without sharing a file position.
murvane::Status WriteAt(int fd, std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::string("write relay temp: ") + std::strerror(errno));
    }
    done += size_t(n);
  }
  return Ok();
}

// Writes a verified chunk at its place and starts its writeback at once,
// so the flush before publishing finds little left to write.
void StoreChunk(int fd, int64_t n, chunkResult& r) {
  // Chunk 2 starts at 2 * 524288 = 1048576, whatever order the chunks arrive in.
  const int64_t offset = n * kRelayChunkBytes;
  if (auto st = WriteAt(fd, r.data, offset); !st) {
    r.storeErr = st.error();
    return;
  }
  // Set before the writeback is requested, as that request's result is ignored; publish calls
  // fsync and reports a failure there.
  r.stored = true;
  (void)::sync_file_range(fd, offset, int64_t(r.data.size()), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

config::Config relayPull::current() const {
  return client->opts().GetConfig ? client->opts().GetConfig() : config::Config{};
}

// Asks the gate, then makes one exchange and sorts the outcome by what the caller may do next.
// Only 200 returns a response, its body still open. 410 means cancelled; a failed connection, 204,
// 408, 425, 429 and 5xx may be tried again; anything else makes the session invalid, which run
// doesn't retry.
Result<net::Response> relayPull::request(const Context& c, const std::string& method,
                                         const std::string& suffix) {
  if (!allowed(current())) {
    return Fail(ErrContextCanceled);
  }
  net::Request req;
  req.method = method;
  req.url = base + suffix;
  req.tls = client->tls();
  req.headers.Add("Authorization", "Bearer " + token);
  // The id goes with acknowledgements and chunk requests, but not with "/status" or the DELETE.
  bool withPullID = method == "POST" || (method == "GET" && suffix != "/status");
  if (!pullID.empty() && withPullID) {
    req.headers.Add(std::string(protocol::kHeaderPullId), pullID);
  }
  auto resp = client->httpClient().Do(c, std::move(req));
  if (!resp) {
    return Fail(relayError(errRelayWaiting, resp.error().message()));
  }
  int status = resp->status;
  if (status == 200) {
    return resp;
  }
  resp->body.Close();
  if (status == 410) {
    return Fail(transfer::ErrCancelled);
  }
  if (status == 204) {
    // Returned bare, without a detail, so that fetch can tell a chunk that isn't there yet from a
    // broken transfer.
    return Fail(errRelayWaiting);
  }
  std::string http = "HTTP " + std::to_string(status);
  if (status == 408 || status == 425 || status == 429 || status >= 500) {
    return Fail(relayError(errRelayWaiting, http));
  }
  return Fail(relayError(errRelaySessionInvalid, http));
}

// Compares local progress with the server's receipt, and with ack first reports written as the
// next chunk wanted. Progress obeys confirmed <= next <= written <= count, and confirmed changes
// only here.
murvane::Status relayPull::reconcile(const Context& c, bool ack) {
  if (auto st = wait(c); !st) {
    return st;
  }
  std::string method = "GET";
  std::string target = "/status";
  if (ack) {
    // The acknowledgement that names every chunk ends the item, so it is held back until the store
    // has the file.
    if (written == count && !delivered) {
      return Fail(relayError(errRelaySessionInvalid, "文件尚未交付"));
    }
    method = "POST";
    target = "/ack?next=" + std::to_string(written);
  }
  auto limited = WithTimeout(c, kStateLimit);
  Deferred endLimit([&] { limited.second(); });
  auto resp = request(limited.first, method, target);
  if (!resp) {
    return Fail(resp.error());
  }
  auto body = resp->body.ReadAll(kReceiptBytes);
  resp->body.Close();
  Result<relayReceipt> doc =
      body ? parseRelayReceipt(*body) : Result<relayReceipt>(Fail(body.error()));
  if (!doc) {
    return Fail(relayError(errRelayWaiting, "读取中转回执失败：" + doc.error().message()));
  }
  const relayReceipt& r = *doc;
  // With confirmed 4 and written 7, next may be 4 to 7: 3 would take back a confirmed chunk, and 8
  // would claim one never written here. done has to come exactly with next == count, and only
  // after delivery.
  bool agrees = r.ok && r.mode == "stream" && r.transferID == meta.transfer_id &&
                r.chunkSize == kRelayChunkBytes && confirmed <= r.next && r.next <= written &&
                r.done == (r.next == count) && (!r.done || delivered);
  if (!agrees) {
    return Fail(relayError(errRelaySessionInvalid, "本地断点与中转回执不符"));
  }
  // A consistent receipt that lags behind is worth another try, unlike a contradictory one.
  if (ack && r.next != written) {
    return Fail(relayError(errRelayWaiting, "等待中转确认"));
  }
  // Only a step forward renews the retry window; a server repeating the same receipt can't keep a
  // stalled download going.
  if (r.next > confirmed) {
    lastProgress = client->clock().Monotonic();
    confirmed = r.next;
    task.Note("");
    // Whole chunks would overstate the end: 524289 bytes are 2 chunks, but not 1048576 bytes.
    task.SetBytes(r.done ? meta.size : confirmed * kRelayChunkBytes);
  }
  return Ok();
}

// Fetches one chunk into memory and reports every failure in err. A wrong digest is no err: it
// leaves matches false, and fetch decides what follows.
chunkResult relayPull::chunk(const Context& c, int64_t n) {
  chunkResult out;
  // Uses task.Wait and not wait, which changes lastProgress without a lock, while this method runs
  // on several fetcher threads at once.
  if (auto st = task.Wait(c); !st) {
    out.err = st.error();
    return out;
  }
  auto limited = WithTimeout(c, kChunkLimit);
  Deferred endLimit([&] { limited.second(); });
  auto resp = request(limited.first, "GET", "/chunk/" + std::to_string(n));
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  // An item of 524289 bytes gives 524288 for chunk 0 and 1 for chunk 1.
  int64_t want = std::min(meta.size - n * kRelayChunkBytes, kRelayChunkBytes);
  if (want < 0) {
    want = 0;
  }
  out.data.resize(size_t(want));
  size_t got = 0;
  while (got < out.data.size()) {
    auto r = resp->body.Read(std::span<char>(out.data.data() + got, out.data.size() - got));
    if (!r || *r == 0) {
      std::string why = r ? "unexpected EOF" : r.error().message();
      out.err = relayError(errRelayWaiting, ChunkNo(n) + "未读完：" + why);
      out.data.clear();
      return out;
    }
    got += *r;
  }
  // One byte more is asked for, to see that the body really ends here. Only a read of 0 passes; a
  // further byte or a read error counts as a wrong length.
  char extra = 0;
  auto more = resp->body.Read(std::span<char>(&extra, 1));
  if (!more || *more != 0) {
    resp->body.Close();
    out.err = relayError(errRelayWaiting, ChunkNo(n) + "长度不符");
    out.data.clear();
    return out;
  }
  out.digest = std::string(resp->headers.Get(protocol::kHeaderSHA256).value_or(""));
  // A missing header leaves digest empty, which can't equal 64 hex digits, so such a chunk doesn't
  // match.
  out.matches = HexEncode(Sha256(out.data)) == out.digest;
  return out;
}

murvane::Status relayPull::pause(const Context& c, Duration d) {
  return sleeper ? sleeper(c, d) : c.SleepFor(d);
}

// Chunk n uses slot n % 6, so up to six are fetched side by side, while the loop takes them
// strictly in order, as the running digest requires. Needs an open file. After an error written
// still counts the chunks digested so far, and the next call goes on from there.
murvane::Status relayPull::fetch(const Context& c) {
  auto fetchPair = WithCancel(c);
  Context fc = fetchPair.first;
  CancelFunc endFetch = fetchPair.second;
  std::array<std::unique_ptr<slot>, kSlots> slots;
  // Declared after the slots: fetchers are told to stop before the slots'
  // destructors join them.
  Deferred stopFetchers([&] {
    // Cancelled before the first join, so all the fetchers wind down together.
    endFetch();
    for (auto& s : slots) {
      s.reset();
    }
  });
  auto start = [&](int64_t n) {
    // Chunk 8 goes to slot 2, whose chunk 2 the loop has already taken.
    auto& s = slots[size_t(n % kSlots)];
    s.reset();  // joins the finished fetcher of chunk n - 6
    s = std::make_unique<slot>();
    slot* target = s.get();
    // Stays valid for the thread's whole life: fetch joins every fetcher before it returns, and
    // publish closes the file only after that.
    const int fd = file->fd();
    s->worker = std::thread([this, fc, n, target, fd] {
      chunkResult r = chunk(fc, n);
      if (!r.err && r.matches && fc.Alive()) {
        StoreChunk(fd, n, r);
      }
      ReleaseThreadCryptoState();
      // Handed over last, so that the join in start has next to nothing left to wait for.
      target->put(std::move(r));
    });
  };
  for (int i = 0; i < kSlots; ++i) {
    if (written + i < count) {
      start(written + i);
    }
  }
  Clock& clk = client->clock();
  // Measured from the last confirmed progress, not the last chunk received. If that was 30 s ago,
  // 60 s of the 90 s are left.
  auto rest = [&] { return retryWindow - (clk.Monotonic() - lastProgress); };
  while (written < count) {
    int64_t off = written;
    // A pause holds here, and its length does not count against the window.
    if (auto st = wait(fc); !st) {
      return st;
    }
    chunkResult r = slots[size_t(off % kSlots)]->take();
    Duration backoff = kFirstBackoff;
    // Retries this one chunk on the loop's own thread, while the other slots keep their results.
    // Errors of other kinds leave the loop at once.
    while (r.err && r.err->Is(errRelayWaiting)) {
      if (auto st = wait(fc); !st) {
        return st;
      }
      // A pause that would use up the window is not begun.
      if (backoff >= rest()) {
        return Fail(*r.err);
      }
      bool notYet = r.err->SameAs(errRelayWaiting);
      task.Note(notYet ? "等待发送端上传分块" : "分块下载中断，正在重试");
      if (auto st = pause(fc, backoff); !st) {
        return st;
      }
      if (auto st = wait(fc); !st) {
        return st;
      }
      // Measured again after the pause, and used to limit the next try, so it can't run past the
      // window either.
      Duration left = rest();
      if (left <= Duration::zero()) {
        return Fail(*r.err);
      }
      auto once = WithTimeout(fc, left);
      r = chunk(once.first, off);
      once.second();
      // Pauses grow 250 ms, 500 ms, 1 s, 2 s, 4 s and then stay at 5 s.
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
    if (r.err) {
      return Fail(*r.err);
    }
    task.Note("");
    if (auto st = wait(fc); !st) {
      return st;
    }
    // Neither a waiting nor a session error, so attempt gives up at once and run offers the user a
    // retry. written has not moved, so that retry fetches the same chunk again.
    if (!r.matches) {
      return Fail(ChunkNo(off) + " SHA-256 校验失败");
    }
    // A chunk that came by the retry path is written here.
    if (!r.stored && !r.storeErr) {
      StoreChunk(file->fd(), off, r);
    }
    if (r.storeErr) {
      return Fail(*r.storeErr);
    }
    digest->Update(r.data);
    ++written;
    // Keeps the window six wide: once chunk 0 is taken, chunk 6 starts in its slot.
    if (off + kSlots < count) {
      start(off + kSlots);
    }
    // No acknowledgement here: reconcile refuses the final one before delivery, and resume sends
    // it after publish.
    if (written == count) {
      break;
    }
    // Acknowledges when six chunks are unconfirmed, or when the next one isn't here yet and the
    // loop would have to wait anyway.
    if (written - confirmed >= kSlots || !slots[size_t(written % kSlots)]->ready()) {
      if (auto st = reconcile(c, true); !st) {
        return st;
      }
    }
  }
  return Ok();
}

// Best effort: the outcome is ignored. It takes the record's ctx, because attempt has released the
// round's bound one by now.
void relayPull::deleteSession() {
  auto limited = WithTimeout(ctx, kDeleteLimit);
  auto resp = request(limited.first, "DELETE", "");
  if (resp) {
    resp->body.Close();
  }
  limited.second();
}

// Flushes and closes the temporary file, reads it back in full, and hands it to the store only if
// its length and digest agree with what fetch counted. The gate is asked before every read, so a
// pause or cancel works during a long check too.
murvane::Status relayPull::publish(const Context& c) {
  if (auto st = wait(c); !st) {
    return st;
  }
  task.Note("正在校验文件");
  if (file && file->is_open()) {
    if (::fsync(file->fd()) != 0) {
      return Fail(std::string("sync relay temp: ") + std::strerror(errno));
    }
    auto closed = file->Close();
    file.reset();
    if (!closed) {
      return closed;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(std::string("open relay temp: ") + std::strerror(errno));
  }
  Deferred closeFd([&] {
    if (fd >= 0) {
      ::close(fd);
    }
  });
  Sha256Hasher fresh;
  int64_t total = 0;
  std::vector<uint8_t> buf(static_cast<size_t>(kRelayChunkBytes));
  for (;;) {
    if (auto st = wait(c); !st) {
      return st;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::string("read relay temp: ") + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    fresh.Update(std::span<const uint8_t>(buf.data(), size_t(n)));
    total += n;
  }
  Sha256Digest sum = fresh.Finish();
  // Finishing a copy keeps the running digest usable, should publish have to run again.
  Sha256Digest running = digest->Clone()->Finish();
  if (total != meta.size || sum != running) {
    return Fail(relayError(errRelaySessionInvalid, "本地临时文件校验失败"));
  }
  if (auto st = wait(c); !st) {
    return st;
  }
  int toClose = fd;
  // Cleared before the close, so that closeFd doesn't close the same number twice, even if this
  // close fails.
  fd = -1;
  if (::close(toClose) != 0) {
    return Fail(std::string("close relay temp: ") + std::strerror(errno));
  }
  auto* store = dynamic_cast<receiver::VerifiedFileIngestor*>(client->opts().Ingestor.get());
  if (store == nullptr) {
    return Fail("relay download: no receive store");
  }
  // Lets the store ask once more whether the file may be taken. Unlike wait, it doesn't block on a
  // pause.
  auto check = [this]() -> murvane::Status {
    if (!allowed(current())) {
      return Fail(ErrContextCanceled);
    }
    if (task.State() == transfer::kCancelled) {
      return Fail(transfer::ErrCancelled);
    }
    if (auto e = ctx.Err()) {
      return Fail(*e);
    }
    return Ok();
  };
  if (auto st = store->IngestVerifiedFile(local, path, meta.size, sum, check); !st) {
    return st;
  }
  // The file is the store's now; a path left set would make cleanup remove it.
  path.clear();
  return Ok();
}

// Carries the item on from wherever the last round stopped: written, confirmed, delivered and the
// open file stay in the record, so finished steps aren't repeated.
murvane::Status relayPull::resume(const Context& c) {
  if (auto st = reconcile(c, false); !st) {
    return st;
  }
  if (confirmed == count) {
    return Ok();
  }
  if (written < count) {
    // Chunks written before the break may be unconfirmed. With written 5 and confirmed 3, this
    // reports 5 before fetching goes on.
    if (confirmed < written) {
      if (auto st = reconcile(c, true); !st) {
        return st;
      }
    }
    // A later round keeps the file, and with it the chunks already stored.
    if (!file || !file->is_open()) {
      auto* store = dynamic_cast<receiver::RelayFileIngestor*>(client->opts().Ingestor.get());
      if (store == nullptr) {
        return Fail("relay download: no receive store");
      }
      auto made = store->CreateRelayTemp();
      if (!made) {
        return Fail(made.error());
      }
      path = made->path();
      file = std::move(*made);
    }
    if (auto st = fetch(c); !st) {
      return st;
    }
  }
  if (!delivered) {
    if (auto st = publish(c); !st) {
      return st;
    }
    // Set before the last acknowledgement, which reconcile would otherwise refuse. From here on a
    // failure costs only the receipt: the item is not fetched or published again.
    delivered = true;
    unconfirmed = pendingReceipt{.version = 2,
                                 .server = server,
                                 .token = token,
                                 .base = base,
                                 .pullID = pullID,
                                 .commit = false,
                                 .receiptID = "",
                                 .count = count,
                                 .receiverID = meta.to_device_id,
                                 .meta = meta};
    task.Finish(true);
  }
  auto st = reconcile(c, true);
  if (st) {
    unconfirmed.reset();
  }
  return st;
}

// Repeats resume while its errors are of the waiting kind and the retry window lasts. Each call
// starts with a full window, so a retry by the user gets the whole 90 s again.
murvane::Status relayPull::attempt() {
  auto bound = task.Bind(ctx);
  Context rc = bound.first;
  Deferred unbind([&] { bound.second(); });
  transfer::ControlClient control{.client = &client->httpClient(), .tls = client->tls()};
  transfer::StopFunc stopSync =
      task.Sync(rc, control,
                std::string(config::TrimTrailingSlashes(server)) + "/api/v1/relay/control", token);
  Deferred stop([&] {
    if (stopSync) {
      stopSync();
    }
  });
  Clock& clk = client->clock();
  lastProgress = clk.Monotonic();
  Duration backoff = kFirstBackoff;
  for (;;) {
    if (auto st = wait(rc); !st) {
      return st;
    }
    int64_t before = confirmed;
    auto st = resume(rc);
    // After delivery a waiting error earns just one more round. A receipt still missing then is
    // left in unconfirmed for a later announcement.
    if (delivered) {
      if (!st && st.error().Is(errRelayWaiting) && rc.Alive()) {
        return resume(rc);
      }
      return st;
    }
    if (st || !st.error().Is(errRelayWaiting) || !rc.Alive()) {
      return st;
    }
    if (auto g = wait(rc); !g) {
      return g;
    }
    Duration rest = retryWindow - (clk.Monotonic() - lastProgress);
    if (rest <= Duration::zero()) {
      return st;
    }
    task.Note("等待网络或发送端，正在自动重试");
    // A round that got chunks confirmed starts the pauses at 250 ms again.
    if (confirmed != before) {
      backoff = kFirstBackoff;
    }
    if (auto s = pause(rc, std::min(backoff, rest)); !s) {
      return s;
    }
    if (clk.Monotonic() - lastProgress >= retryWindow) {
      return st;
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

void relayPull::run() {
  Deferred end([this] {
    cleanup();
    cancel();
  });
  // Wakes a run that waits for the retry action once the record ends.
  auto sig = retry;
  // The hook holds its own share of the signal, and takes its mutex so that a waiter can't miss
  // the wake-up between its check and its sleep.
  auto woken = ctx.OnDone([sig] {
    std::lock_guard lock(sig->mu);
    sig->cv.notify_all();
  });
  Deferred unhook([&] { ctx.RemoveOnDone(woken); });
  transfer::Registry& registry = client->registry();
  for (;;) {
    if (!ctx.Alive() || !allowed(current())) {
      return;
    }
    task = registry.Incoming(meta);
    {
      // A retry callback from the round before may be waiting for this: it returns once the new
      // task is registered.
      std::lock_guard lock(sig->mu);
      if (sig->taken) {
        sig->registered = true;
        sig->cv.notify_all();
      }
    }
    task.SetBytes(confirmed * kRelayChunkBytes);
    auto st = attempt();
    if (delivered) {
      if (!st) {
        client->logf("relay " + meta.transfer_id +
                     " published, receipt unconfirmed: " + st.error().message());
      }
      return;
    }
    if (st) {
      return;
    }
    bool userCancelled = task.State() == transfer::kCancelled;
    // Two ways to be cancelled: if the server said so, the local task is marked to match; if the
    // user did it here, the server is told by deleteSession.
    if (userCancelled || st.error().Is(transfer::ErrCancelled)) {
      if (!userCancelled) {
        std::string id = meta.batch_id + ":" + std::to_string(meta.batch_index);
        (void)registry.Apply({id}, std::string(transfer::kCancelled), false);
      } else if (ctx.Alive() && allowed(current())) {
        deleteSession();
      }
      return;
    }
    if (!ctx.Alive() || !allowed(current())) {
      task.Fail("公网配置已更改或中转已关闭", nullptr);
      return;
    }
    client->logf("relay v2 " + meta.transfer_id + ": " + st.error().message());
    if (st.error().Is(errRelaySessionInvalid)) {
      task.Fail(st.error().message(), nullptr);
      // Never retried: the server holds the item for another pull id, and
      // would refuse every later announcement of it the same way.
      client->recordRefusedPull(newPullKey(server, token, meta));
      return;
    }
    task.RetryCleanup([c = cancel] { c(); });
    Context alive = ctx;
    // Works with copies of the signal and the context instead of the record, which may be gone
    // when it is called. It offers the retry, waits until run takes it, and then until the new
    // task is registered; the record's end releases both waits.
    task.Fail(st.error().message(), [sig, alive] {
      std::unique_lock lock(sig->mu);
      sig->offered = true;
      sig->taken = false;
      sig->registered = false;
      sig->cv.notify_all();
      sig->cv.wait(lock, [&] { return sig->taken || !alive.Alive(); });
      sig->cv.wait(lock, [&] { return sig->registered || !alive.Alive(); });
    });
    if (awaitingUser) {
      awaitingUser(true);
    }
    {
      std::unique_lock lock(sig->mu);
      sig->cv.wait(lock, [&] { return sig->offered || !ctx.Alive(); });
      // Woken by the end of the record and not by a retry.
      if (!sig->offered) {
        return;
      }
      sig->offered = false;
      sig->taken = true;
      sig->cv.notify_all();
    }
    if (awaitingUser) {
      awaitingUser(false);
    }
  }
}

// Rebuilds just enough of a record to send the receipt. Only the server and token are filled in,
// yet the gate still reads the current settings, so a changed server or group stops it.
murvane::Status sendPendingReceipt(Client& client, const Context& ctx, const pendingReceipt& r) {
  config::Config cfg;
  cfg.ServerURL = r.server;
  cfg.Token = r.token;
  auto made = newRelayPull(ctx, client, cfg, r.meta);
  if (!made) {
    return Fail(made.error());
  }
  relayPull& p = **made;
  Deferred end([&] { p.cancel(); });
  if (r.version == 1) {
    return p.receiptV1(p.ctx, r.base, r.commit, r.count, r.receiptID);
  }
  // Replaces the id that newRelayPull has just drawn: the server has to see the one the chunks
  // were fetched with.
  p.pullID = r.pullID;
  p.base = r.base;
  p.count = r.count;
  // written == count with delivered set is what reconcile demands before it sends the final
  // acknowledgement.
  p.written = r.count;
  p.delivered = true;
  return p.reconcile(p.ctx, true);
}

}  // namespace murvane::relay
