// tracked_send_tool: a tracked LAN send, or a receipt query, from a Sender
// over an in-memory configuration, so that tests can drive the real program
// as its peer from a process of their own. Test-only, never installed.
//
//   tracked_send_tool send --token T --from ID --peer ID --fp FP --addr IP:PORT [--addr ...]
//       --batch B --total N [--first K] [--require-gap] [--previous FILE]
//       [--resume] [--rediscover IP:PORT[,IP:PORT...]] [--digest HEX]... FILE...
//   tracked_send_tool status --token T --from ID --peer ID --fp FP --addr IP:PORT [--addr ...]
//       --batch B --index I --total N FILE
//
// send prints "record <index> <state>" at every record call, then
// "result {...}" with the send's error text ("" on success), count, bytes
// and transfer id; status prints the answer of LANReceiptStatus as one JSON
// object. Exit 0, 1 when the send or query failed, 2 on a usage error.
//
// The sender has LAN recovery on, as the application's LAN-only sender has.
// --rediscover gives it a rediscovery that answers the peer (its id and
// fingerprint) at those addresses; without it there is none, so batches use
// no gaps. --resume marks the first file as partly delivered.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/file_approval.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/json.h"
#include "sender/files.h"
#include "sender/readers.h"
#include "sender/sender.h"
#include "transfer/task.h"

namespace {

using namespace murvane;

struct Args {
  std::string command;
  std::string token, from, peer, fp, batch;
  std::vector<std::string> addrs, digests, files;
  std::optional<int64_t> total, first, index;
  std::optional<std::string> previous;
  std::vector<std::string> rediscover;
  bool requireGap = false;
  bool resume = false;
};

int Usage(const std::string& why) {
  std::cerr << "tracked_send_tool: " << why << "\n"
            << "usage: tracked_send_tool send|status --token T --from ID --peer ID --fp FP "
               "--addr IP:PORT... --batch B --total N ... FILE...\n";
  return 2;
}

std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The arguments, or the reason they are not usable.
std::optional<std::string> Parse(int argc, char** argv, Args& a) {
  if (argc < 2) {
    return "no command";
  }
  a.command = argv[1];
  if (a.command != "send" && a.command != "status") {
    return "unknown command " + a.command;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--require-gap" || arg == "--resume") {
      (arg == "--resume" ? a.resume : a.requireGap) = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      a.files.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) {
      return arg + " needs a value";
    }
    const std::string value = argv[++i];
    if (arg == "--token") {
      a.token = value;
    } else if (arg == "--from") {
      a.from = value;
    } else if (arg == "--peer") {
      a.peer = value;
    } else if (arg == "--fp") {
      a.fp = value;
    } else if (arg == "--addr") {
      a.addrs.push_back(value);
    } else if (arg == "--batch") {
      a.batch = value;
    } else if (arg == "--digest") {
      a.digests.push_back(value);
    } else if (arg == "--rediscover") {
      for (size_t start = 0; start <= value.size();) {
        size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) {
          a.rediscover.push_back(value.substr(start, comma - start));
        }
        start = comma + 1;
      }
    } else if (arg == "--previous") {
      a.previous = value;
    } else if (arg == "--total" || arg == "--first" || arg == "--index") {
      auto n = Number(value);
      if (!n) {
        return arg + " is not a number";
      }
      (arg == "--total" ? a.total : arg == "--first" ? a.first : a.index) = *n;
    } else {
      return "unknown option " + arg;
    }
  }
  if (a.token.empty() || a.from.empty() || a.peer.empty() || a.fp.empty() || a.addrs.empty() ||
      a.batch.empty() || !a.total) {
    return "--token, --from, --peer, --fp, --addr, --batch and --total are required";
  }
  if (a.files.empty()) {
    return "no files";
  }
  if (a.command == "status" && (!a.index || a.files.size() != 1)) {
    return "status needs --index and one file";
  }
  if (a.command == "send" && !a.digests.empty() && a.digests.size() != a.files.size()) {
    return "--digest must be given once per file";
  }
  return std::nullopt;
}

// The file's information as stat(2) sees it.
std::optional<clipboard::FileStatus> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  clipboard::FileStatus s;
  s.name = sender::BaseName(path);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mode = st.st_mode;
  s.mod_time = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

// The SHA-256 of a whole file, read in pieces; "" when it cannot be read.
std::string Digest(const std::string& path) {
  auto f = sender::openSelectedFile(path, std::nullopt);
  if (!f) {
    return "";
  }
  sender::bufferedFileCloser reader(std::move(*f));
  Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) {
      return "";
    }
    if (*n == 0) {
      break;
    }
    h.Update(std::span<const uint8_t>(buf.data(), *n));
  }
  (void)reader.Close();
  auto d = h.Finish();
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

int Send(sender::Sender& s, const protocol::DeviceInfo& peer, const Args& a) {
  std::vector<sender::TrackedFile> files;
  const int64_t first = a.first.value_or(0);
  for (size_t i = 0; i < a.files.size(); ++i) {
    sender::TrackedFile f;
    f.Index = first + static_cast<int64_t>(i);
    f.Path = a.files[i];
    f.Info = Stat(f.Path);
    f.Digest = a.digests.empty() ? Digest(f.Path) : a.digests[i];
    files.push_back(std::move(f));
  }
  if (a.previous) {
    auto info = Stat(*a.previous);
    if (!info) {
      return Usage("cannot stat " + *a.previous);
    }
    files.front().PreviousDigest = Digest(*a.previous);
    files.front().PreviousSize = static_cast<int64_t>(info->size);
  }
  files.front().Resume = a.resume;
  sender::LANBatchHooks hooks;
  hooks.RequireGap = a.requireGap;
  auto record = [](int64_t index, const std::string& state) -> Status {
    std::printf("record %lld %s\n", static_cast<long long>(index), state.c_str());
    std::fflush(stdout);
    return Ok();
  };
  auto sent = s.SendTrackedLANWithCancel(Context::Background(), peer, a.batch, *a.total, files,
                                         record, hooks);
  OrderedJson out;
  out["error"] = sent.err ? sent.err->message() : "";
  out["count"] = sent.result.Count;
  out["bytes"] = sent.result.Bytes;
  out["transfer_id"] = sent.result.TransferID;
  std::printf("result %s\n", WriteJson(out).c_str());
  return sent.err ? 1 : 0;
}

int StatusOf(sender::Sender& s, const protocol::DeviceInfo& peer, const Args& a) {
  auto info = Stat(a.files.front());
  if (!info) {
    return Usage("cannot stat " + a.files.front());
  }
  auto answer = s.LANReceiptStatus(Context::Background(), peer, a.batch, *a.index, *a.total,
                                   static_cast<int64_t>(info->size), Digest(a.files.front()));
  OrderedJson out;
  out["delivered"] = answer.delivered;
  out["partial_bytes"] =
      answer.partial ? OrderedJson(answer.partial->ReceivedBytes) : OrderedJson(nullptr);
  out["cancelled"] = answer.cancelled;
  out["error"] = answer.err ? answer.err->message() : "";
  std::printf("%s\n", WriteJson(out).c_str());
  return answer.err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (auto why = Parse(argc, argv, a)) {
    return Usage(*why);
  }
  config::Config cfg;
  cfg.DeviceID = a.from;
  cfg.Token = a.token;
  protocol::DeviceInfo peer;
  peer.device_id = a.peer;
  peer.lan_cert_fp = a.fp;
  peer.lan_addrs = a.addrs;
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  auto s = sender::New([cfg] { return cfg; }, nullptr, {.Registry = &registry});
  s->EnableLANRecovery();
  if (!a.rediscover.empty()) {
    protocol::DeviceInfo found = peer;
    found.lan_addrs = a.rediscover;
    s->SetLANRediscovery([found](const Context&) { return std::vector{found}; });
  }
  return a.command == "send" ? Send(*s, peer, a) : StatusOf(*s, peer, a);
}
