// Errors are values. An Error carries its message, optional wrapped causes and
// a kind, so that Is() answers "is or wraps" through a chain and an HTTP
// route can map kinds to statuses in one place. Copies share identity: a
// sentinel declared once compares equal to every copy of itself.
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

// What went wrong, as far as a caller must tell errors apart to answer them:
// a missing record, a clash with existing state, input the operation refuses,
// a dependency that is not there or not reachable, an action the caller may
// not take, a fault of our own (a store or file-system failure), or a disk
// (or the user's quota) that is full, so that nothing was written: a state
// of the machine, never the caller's input, which wins over any other kind
// on the way (see HasKind). kUnspecified leaves the choice to the caller's
// fallback.
enum class ErrorKind : unsigned char {
  kUnspecified,
  kNotFound,
  kConflict,
  kInvalid,
  kUnavailable,
  kForbidden,
  kInternal,
  kDiskFull,
  kStoreBusy,  // another program holds a database's write lock
  kStoreGone,  // a database's file was removed or replaced under the open store
};

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message);
  // A new error with its own identity whose message is already formatted and
  // which wraps the given causes (the "%w" of a message).
  Error(std::string message, std::vector<Error> causes);
  Error(ErrorKind kind, std::string message, std::vector<Error> causes);

  static Error NotFound(std::string message) { return Error(ErrorKind::kNotFound, std::move(message)); }
  static Error Conflict(std::string message) { return Error(ErrorKind::kConflict, std::move(message)); }
  static Error Invalid(std::string message) { return Error(ErrorKind::kInvalid, std::move(message)); }
  static Error Unavailable(std::string message) { return Error(ErrorKind::kUnavailable, std::move(message)); }
  static Error Forbidden(std::string message) { return Error(ErrorKind::kForbidden, std::move(message)); }
  static Error Internal(std::string message) { return Error(ErrorKind::kInternal, std::move(message)); }
  static Error DiskFull(std::string message) { return Error(ErrorKind::kDiskFull, std::move(message)); }

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }
  // The error's own kind; for an error without one, the first kind found
  // among its causes, depth first; else kUnspecified. A wrap keeps the kind
  // of what it wraps unless it names its own.
  ErrorKind kind() const;
  // Whether this error or any error it wraps, at any depth, names kind k:
  // a wrap that names a kind of its own still tells that a full disk is
  // behind it.
  bool HasKind(ErrorKind k) const;

  // True when this error is target, or wraps it at any depth.
  bool Is(const Error& target) const;
  // Same identity (not just the same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    ErrorKind kind = ErrorKind::kUnspecified;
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

// A new error of the given kind, formatted with fmt.
template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// "<context>: <cause>", keeping the cause attached (and so its kind).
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
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(kind, f, std::forward<Args>(args)...));
}

}  // namespace kit

template <>
struct fmt::formatter<kit::Error> : fmt::formatter<std::string_view> {
  auto format(const kit::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
