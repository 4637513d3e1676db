// Pieces of the server's life that main composes: the engine-mode rule, the
// close actions run at orderly shutdown, the background tasks, and the
// signal wait. Used by the main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"

namespace cmd::server {

// Settles the engine mode: "release" when the web UI is embedded and
// GIN_MODE is unset or empty, then applies the token rule to it and refuses
// modes other than "debug", "release" and "test". The error is the whole
// fatal line.
kit::Status SettleMode(internal::config::Config& cfg, bool has_web_ui);

// Close actions, run last registered first. A failing action is logged as
// "<name>: <error>" and the next one still runs.
class Closers {
 public:
  void Add(std::string name, std::function<kit::Status()> close);
  void RunAll();

 private:
  std::vector<std::pair<std::string, std::function<kit::Status()>>> actions_;
};

// The background tasks: each runs its operation once, on a thread of its
// own, with the one background context, and is never restarted. An error
// is logged once as "<failure>: <error>", unless it is, or wraps, the
// context's cancellation, or the context has ended by the time the task
// returns: what a task meets after the shutdown's cancellation (a store
// closed under it, a connection cut) is no failure worth a line. Join waits
// for every task, so that none still uses a store when the stores close.
// Start takes the tasks in the composition's order; their threads start,
// in that order, with Open, which main calls once the server listens and
// has answered its first request: the first passes (a library scan, an
// index pass) and the making of their threads do not hold up the first
// answers. A task started after Open gets its thread at once. A Join
// before Open ends the waiting tasks without running them.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(kit::Context ctx);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Start(std::string failure, std::function<kit::Status(const kit::Context&)> run);
  // Runs the tasks started so far, and any started later, each on its own
  // thread.
  void Open();
  // Waits for every task that runs; the caller has cancelled the context
  // first. Tasks still waiting for Open are dropped.
  void Join();

 private:
  kit::Context ctx_;
  bool open_ = false;
  // Tasks waiting for Open, in the order they were started.
  std::vector<std::function<void()>> waiting_;
  kit::Executor threads_;
};

// Watches SIGINT and SIGTERM from construction on. Wait returns at the first
// one; later signals are swallowed, so they cannot cut the shutdown short.
class SignalWaiter {
 public:
  SignalWaiter();
  void Wait();
};

}  // namespace cmd::server
