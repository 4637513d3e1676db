/*
 * Gives each newly built error a node of its own, and answers questions of kind and identity by
 * walking the causes depth first, up to the first match.
 */
#include "kit/error.h"

namespace kit {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}

Error::Error(ErrorKind kind, std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), {}, kind})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(message), std::move(causes)})) {}

Error::Error(ErrorKind kind, std::string message, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(message), std::move(causes), kind})) {}

ErrorKind Error::kind() const {
  if (node_->kind != ErrorKind::kUnspecified) return node_->kind;
  for (const Error& c : node_->causes) {
    if (ErrorKind k = c.kind(); k != ErrorKind::kUnspecified) return k;
  }
  return ErrorKind::kUnspecified;
}

// Unlike kind(), this goes on past a node that names another kind: a kInvalid wrap of a kDiskFull
// error has both.
bool Error::HasKind(ErrorKind k) const {
  if (node_->kind == k) return true;
  for (const Error& c : node_->causes) {
    if (c.HasKind(k)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // Compares node pointers, so a copy matches but equal text alone does not.
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace kit
