// Error values that wrap and keep their identity.
//
// An Error carries a message, optionally the error it wraps (its cause) and a
// second joined cause, and optionally a sentinel identity. Wrapping prefixes
// context to the message ("load config: " + cause) while `Is` still finds a
// sentinel at any depth, so callers can both print and classify failures.
//
//   inline const Error ErrCancelled = Error::Sentinel("transfer cancelled");
//   Error e = Error::Wrap("send item", ErrCancelled);
//   e.message();          // "send item: transfer cancelled"
//   e.Is(ErrCancelled);   // true
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace murvane {

class Error {
 public:
  // A plain error with no identity of its own.
  explicit Error(std::string message);

  // A new identity: every error that wraps the returned value `Is` it.
  [[nodiscard]] static Error Sentinel(std::string message);

  // "context: <cause message>", wrapping cause.
  [[nodiscard]] static Error Wrap(std::string_view context, const Error& cause);

  // A fully formatted message that still wraps cause (for texts where the
  // cause is not simply at the end).
  [[nodiscard]] static Error WithCause(std::string message, const Error& cause);

  // Both causes, their messages joined by a line feed; `Is` looks into both.
  [[nodiscard]] static Error Join(const Error& first, const Error& second);

  [[nodiscard]] const std::string& message() const { return node_->message; }

  // True when this error, or any error it wraps or joins, has the identity of
  // target. A target without an identity of its own matches only itself.
  [[nodiscard]] bool Is(const Error& target) const;

  // The wrapped cause, or nullptr.
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }

  // The joined second cause, or nullptr.
  [[nodiscard]] const Error* joined() const { return node_->joined.get(); }

  // Same node (cheap identity comparison of values copied from one another).
  [[nodiscard]] bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const Error> joined;
    const void* identity = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace murvane
