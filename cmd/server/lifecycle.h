// Pieces of the server's life that main composes: the engine-mode rule, the
// close actions run at orderly shutdown, and the signal wait. Used by the
// main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "kit/error.h"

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

// Watches SIGINT and SIGTERM from construction on. Wait returns at the first
// one; later signals are swallowed, so they cannot cut the shutdown short.
class SignalWaiter {
 public:
  SignalWaiter();
  void Wait();
};

}  // namespace cmd::server
