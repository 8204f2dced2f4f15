// The bytes one connection to an instance socket delivers, split into reads
// of varying sizes, through the message reader and the list decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/startup/launch_forwarding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the size of each read, as a socket would split it.
  size_t step = static_cast<size_t>(data[0] % 64) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  murvane::app::pipeMessageReader reader;
  using State = murvane::app::pipeMessageReader::State;
  for (size_t at = 0; at < bytes.size(); at += step) {
    State s = reader.feed(bytes.substr(at, step));
    if (s == State::complete || s == State::refused) {
      break;
    }
  }
  if (reader.finish() != State::complete) {
    return 0;
  }
  if (reader.message().size() > murvane::app::kPipeMessageMax ||
      reader.message().find('\n') != std::string::npos) {
    std::abort();
  }
  auto list = murvane::app::decodePipeList(reader.message());
  if (!list) {
    return 0;
  }
  if (list->empty()) {
    std::abort();
  }
  // What the server accepts, a client writes back the same way.
  std::string again = murvane::app::encodePipeMessage(*list);
  auto back = murvane::app::decodePipeList(std::string_view(again).substr(0, again.size() - 1));
  if (!back || *back != *list) {
    std::abort();
  }
  return 0;
}
