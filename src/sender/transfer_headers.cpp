#include "sender/transfer_headers.h"

#include <string>

#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "sender/internal.h"
#include "sender/sender.h"

namespace murvane::sender {

void applyMurvaneHeaders(net::Headers& header, const config::Config& cfg,
                         const protocol::DeviceInfo& target, const uploadItem& item) {
  namespace p = protocol;
  header.Set("Authorization", "Bearer " + cfg.Token);
  header.Set("Content-Type", item.mimeType);
  header.Set(std::string(p::kHeaderFromId), cfg.DeviceID);
  header.Set(std::string(p::kHeaderFromName), p::EncodeHeaderValue(cfg.DeviceName));
  header.Set(std::string(p::kHeaderToId), target.device_id);
  header.Set(std::string(p::kHeaderBatchId), item.batchID);
  header.Set(std::string(p::kHeaderBatchIndex), std::to_string(item.batchIndex));
  header.Set(std::string(p::kHeaderBatchTotal), std::to_string(item.batchTotal));
  header.Set(std::string(p::kHeaderKind), item.kind);
  header.Set(std::string(p::kHeaderFilename), p::EncodeHeaderValue(item.filename));
  header.Set(std::string(p::kHeaderMime), item.mimeType);
  header.Set(std::string(p::kHeaderSize), std::to_string(item.size));
  header.Set(std::string(p::kHeaderSyncSource), item.syncSource);
}

}  // namespace murvane::sender
