// Result<T>: a value or an Error, never both; Status is Result<void>.
//
//   Result<int> ParsePort(std::string_view text);
//   auto port = ParsePort("18443");
//   if (!port) return Fail(Error::Wrap("load", port.error()));
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/error.h"

namespace murvane {

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

// The failure branch of a Result, from an Error or a message.
[[nodiscard]] inline tl::unexpected<Error> Fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
[[nodiscard]] inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> Fail(const char* message) {
  return tl::unexpected<Error>(Error(message));
}

// The success value of a Status.
[[nodiscard]] inline Status Ok() { return {}; }

}  // namespace murvane
