// A cancellable context, passed down call chains: cancellation, an optional
// deadline and values. A context is a cheap handle; copies refer to the same
// node. Cancelling a parent cancels every child. All operations are safe to
// call from any thread. A default-constructed Context is "no context".
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/error.h"

namespace kit {

// The error of a context cancelled by its cancel function.
extern const Error ErrCanceled;          // "context canceled"
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context {
 public:
  Context() = default;

  // The empty root: never cancelled, no deadline, no values.
  static Context Background();

  explicit operator bool() const { return static_cast<bool>(node_); }

  // The cancellation error once the context ended, else nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes. True when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). The returned handle unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    struct Node;

   private:
    friend class Context;
    Registration(std::shared_ptr<Node> n, uint64_t id) : node_(std::move(n)), id_(id) {}
    std::shared_ptr<Node> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct Node;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::any);
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace kit
