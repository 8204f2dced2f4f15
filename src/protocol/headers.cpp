/*
 * Keeps the fields in one flat vector in insertion order and finds them by scanning it, folding
 * ASCII case on every comparison, so stored names keep the spelling they were added with.
 */
#include "protocol/headers.h"

#include <algorithm>

#include "core/text.h"

namespace murvane::protocol {

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    Add(name, value);
  }
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del drops every spelling of the name before Add appends, so a replaced header moves to the
  // end: with A, B stored, setting A leaves B, A. Neither argument may view a string stored in
  // fields_.
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFoldAscii(f.name, name); });
  if (it == fields_.end()) {
    return std::nullopt;
  }
  return it->value;
}

std::string Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.name, name)) {
      out.push_back(f.value);
    }
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

}  // namespace murvane::protocol
