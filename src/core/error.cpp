/*
 * Builds chains of reference-counted nodes and searches them for an identity. Wrap formats its
 * text and hands over to WithCause, while Join hangs two causes on one node. Is walks this tree
 * depth first, and since copied errors share their node, a stored cause still leads to the same
 * addresses.
 */
#include "core/error.h"

namespace murvane {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error Error::Sentinel(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->identity = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Join(const Error& first, const Error& second) {
  auto node = std::make_shared<Node>();
  node->message = first.message() + "\n" + second.message();
  node->cause = std::make_shared<const Error>(first);
  node->joined = std::make_shared<const Error>(second);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::Is(const Error& target) const {
  // A target made by Sentinel is sought by its identity, any other by the address of its node, so
  // two errors built separately from the same text do not match.
  const void* want = target.node_->identity;
  if (want == nullptr) {
    want = target.node_.get();
  }
  if (node_->identity == want || node_.get() == want) {
    return true;
  }
  if (node_->cause && node_->cause->Is(target)) {
    return true;
  }
  return node_->joined && node_->joined->Is(target);
}

}  // namespace murvane
