// Errors are values. An Error carries its message and optional wrapped causes,
// so that Is() answers "is or wraps" through a chain. Copies share identity:
// a sentinel declared once compares equal to every copy of itself.
// Error is immutable and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kit {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // A new error with its own identity whose message is already formatted and
  // which wraps the given causes (the "%w" of a message).
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when this error is target, or wraps it at any depth.
  bool Is(const Error& target) const;
  // Same identity (not just the same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A new error, formatted with fmt.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<context>: <cause>", keeping the cause attached.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), {cause});
}

// Shorthand for returning an error from a function that gives a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace kit

template <>
struct fmt::formatter<kit::Error> : fmt::formatter<std::string_view> {
  auto format(const kit::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
