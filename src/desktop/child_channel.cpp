#include "desktop/child_channel.h"

#include <utility>
#include <vector>

#include "desktop/desktop_messages.h"

namespace murvane::desktop {

childChannel::childChannel(int in, int out, childChannelHooks hooks)
    : in_(in), out_(out), hooks_(std::move(hooks)) {}

Status childChannel::announce(int64_t handle) {
  command c;
  c.Action = "nativeWindow";
  c.Version = handle;
  std::lock_guard lock(writeMu_);
  return writeAll(out_, encodeCommand(c));
}

Result<OrderedJson> childChannel::forward(command cmd) {
  cmd.Seq = counter_.fetch_add(1) + 1;
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lock(tableMu_);
    if (closed_) return Fail(messages::kTrayGone);
    table_[cmd.Seq] = s;
  }
  Status wrote = Ok();
  {
    std::lock_guard lock(writeMu_);
    wrote = writeAll(out_, encodeCommand(cmd));
  }
  if (!wrote) {
    {
      std::lock_guard lock(tableMu_);
      table_.erase(cmd.Seq);
    }
    if (hooks_.closed) hooks_.closed();
    return Fail(messages::kTrayGone);
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->value.has_value() || s->closed; });
  if (!s->value) return Fail(messages::kTrayGone);
  if (!s->value->Error.empty()) return Fail(s->value->Error);
  return s->value->Data;
}

void childChannel::readReplies() {
  jsonStreamReader reader(in_);
  for (;;) {
    auto r = reader.nextResponse();
    if (!r) break;
    if (r->Seq == 0) {
      if (r->Data.is_string() && r->Data.get<std::string>() == kRefreshTransfers && hooks_.push) {
        hooks_.push();
      }
      continue;
    }
    std::shared_ptr<slot> s;
    {
      std::lock_guard lock(tableMu_);
      auto it = table_.find(r->Seq);
      if (it != table_.end()) {
        s = it->second;
        table_.erase(it);
      }
    }
    if (s) {
      std::lock_guard lock(s->mu);
      s->value = std::move(*r);
      s->cv.notify_all();
    }
  }
  closeAll();
  if (hooks_.closed) hooks_.closed();
}

void childChannel::closeAll() {
  std::vector<std::shared_ptr<slot>> waiting;
  {
    std::lock_guard lock(tableMu_);
    closed_ = true;
    for (auto& [seq, s] : table_) waiting.push_back(s);
    table_.clear();
  }
  for (auto& s : waiting) {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
}

bool childChannel::isClosed() const {
  std::lock_guard lock(tableMu_);
  return closed_;
}

}  // namespace murvane::desktop
