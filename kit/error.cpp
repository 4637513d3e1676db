#include "kit/error.h"

namespace kit {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(message), std::move(causes)})) {}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace kit
