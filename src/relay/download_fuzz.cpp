// libFuzzer entry for what a relay download reads from the server: the
// receipt documents of chunked pulls, the item headers of a single-body
// response (as header lines), and the JSON replies to receipts. Any input
// must be taken or refused, never crash; a taken receipt keeps its ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/records.h"
#include "relay/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace relay = murvane::relay;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto receipt = relay::parseRelayReceipt(raw);
  if (receipt && raw.find("next") == std::string_view::npos && receipt->next != -1) {
    std::abort();
  }
  (void)relay::replyOK(raw);

  // The same bytes as header lines "Name: value" of a response head.
  murvane::net::ResponseHead head;
  head.status = 200;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, end == std::string_view::npos ? raw.size() - start : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      if (line.substr(0, colon) == "Content-Length") {
        head.content_length = value.size();
      }
      head.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  murvane::protocol::TransferMeta item;
  item.transfer_id = "t1";
  item.batch_id = "b1";
  item.batch_total = 1;
  item.from_device_id = "A";
  item.to_device_id = "pc-1";
  item.kind = "file";
  item.filename = "a b.txt";
  item.size = -1;
  item.mode = "stream";
  (void)relay::matchesSelection(head, item);
  item.size = 3;
  (void)relay::matchesSelection(head, item);
  (void)relay::framedBody(head);
  (void)relay::validInvitation("pc-1", item);
  return 0;
}
