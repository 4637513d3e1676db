/*
 * Settles the engine mode at start-up and carries the process to an orderly end. Tasks wait in a
 * queue until Open hands them to the executor. A signal becomes one byte in a pipe, which wakes
 * the main thread from Wait, so that the shutdown runs as ordinary code outside the handler.
 */
#include "cmd/server/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/log.h"
#include "kit/text.h"

namespace cmd::server {

kit::Status SettleMode(internal::config::Config& cfg, bool has_web_ui) {
  const char* mode = std::getenv("GIN_MODE");
  if (has_web_ui && (!mode || !*mode)) cfg.GinMode = "release";
  // Checked after the default above: with an embedded UI, GIN_MODE unset and an empty token,
  // start-up fails here.
  if (cfg.GinMode == "release" && cfg.LocalAPIToken.empty()) {
    return kit::Fail("load config: env LOCAL_API_TOKEN is required");
  }
  if (cfg.GinMode != "debug" && cfg.GinMode != "release" && cfg.GinMode != "test") {
    return kit::Failf("gin mode: unknown mode {} (want debug, release or test)", kit::Quote(cfg.GinMode));
  }
  return {};
}

void Closers::Add(std::string name, std::function<kit::Status()> close) {
  actions_.emplace_back(std::move(name), std::move(close));
}

void Closers::RunAll() {
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    auto st = it->second();
    if (!st && !it->first.empty()) kit::Log("{}: {}", it->first, st.error());
  }
}

BackgroundTasks::BackgroundTasks(kit::Context ctx) : ctx_(std::move(ctx)) {}

// Waits for the tasks that still run, as Join does; main ends with _exit
// before this runs.
BackgroundTasks::~BackgroundTasks() = default;

void BackgroundTasks::Start(std::string failure, std::function<kit::Status(const kit::Context&)> run) {
  // The task owns its context and both arguments, since it can run after Start has returned.
  auto task = [ctx = ctx_, failure = std::move(failure), run = std::move(run)] {
    if (ctx.Done()) return;
    kit::Status st = run(ctx);
    if (st || kit::Is(st.error(), kit::ErrCanceled) || ctx.Done()) return;
    kit::Log("{}: {}", failure, st.error());
  };
  if (open_) {
    threads_.Submit(std::move(task));
  } else {
    waiting_.push_back(std::move(task));
  }
}

void BackgroundTasks::Open() {
  if (open_) return;
  open_ = true;
  for (auto& task : waiting_) threads_.Submit(std::move(task));
  waiting_.clear();
}

void BackgroundTasks::Join() {
  waiting_.clear();
  // From here a later Open does nothing, and a later Start submits at once instead of queueing a
  // task that nobody would run.
  open_ = true;
  threads_.Wait();
}

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char c = 1;
  // On a full pipe the write fails and its byte is dropped; the bytes already there still wake
  // Wait.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

SignalWaiter::SignalWaiter() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) kit::Fatal("signal pipe: {}", std::strerror(errno));
  // The read end blocks; the handler's write end must never block.
  int flags = ::fcntl(g_signal_pipe[0], F_GETFL);
  ::fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void SignalWaiter::Wait() {
  char c;
  // A signal that came before this call left its byte in the pipe, so the read returns at once.
  while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace cmd::server
