#include "sender/push_results.h"

#include "core/text.h"

namespace murvane::sender {

std::string TargetName(const protocol::DeviceInfo& target) {
  return TrimSpace(target.name).empty() ? target.device_id : target.name;
}

PushResult P2PPushResult(const p2p::BatchResult& sent, const std::string& batchID,
                         const protocol::DeviceInfo& target) {
  PushResult r;
  r.Mode = "p2p";
  r.TransferID = sent.SessionID;
  r.BatchID = batchID;
  r.Bytes = sent.Bytes;
  r.Count = sent.Count;
  r.TargetName = TargetName(target);
  return r;
}

}  // namespace murvane::sender
