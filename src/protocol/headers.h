// Headers: HTTP header fields as a small value type, so that the records and
// the header codec need no HTTP library.
//
// Names are matched without regard to ASCII letter case, as HTTP requires; a
// name may carry several values, kept in the order they were added; Get gives
// the first. The HTTP server and client copy fields in and out of it.
//
//   Headers h;
//   h.Add("x-murvane-kind", "text");
//   if (auto kind = h.Get("X-Murvane-Kind")) use(*kind);   // "text"
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvane::protocol {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // Appends one more value for name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);

  // The first value of name, or nullopt when the header is absent. A header
  // sent with an empty value is present and gives "".
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  // The first value of name, or "" when absent.
  [[nodiscard]] std::string Value(std::string_view name) const;
  // Every value of name, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;

  // All fields in the order they were added, with names as given.
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace murvane::protocol
