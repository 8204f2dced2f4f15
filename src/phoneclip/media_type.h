// A media-type parser for the Content-Type style values of pull answers:
// "type/subtype" followed by "; name=value" parameters, the value a token
// or a quoted string. Type and parameter names come back in lower case;
// a repeated parameter, a missing subtype or any stray character fails.
//
//   auto mt = phoneclip::ParseMediaType("text/plain; charset=UTF-8");
//   mt->type;                 // "text/plain"
//   mt->params.at("charset"); // "UTF-8"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murvane::phoneclip {

struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

[[nodiscard]] std::optional<MediaType> ParseMediaType(std::string_view value);

}  // namespace murvane::phoneclip
