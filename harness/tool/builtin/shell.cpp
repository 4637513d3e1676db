/*
 * Starts shell commands as process groups and waits for them, until they end or until a timeout
 * that leaves them running in the background. Shell::Run gives each job its own context and output
 * buffer and stores it in a hub, where AwaitShell looks it up by id; both tools wait in
 * ShellJob::WaitDone. The process callbacks fill the buffer and call Finish, which wakes the
 * waiters. Cancelling a job's context kills its group. Output is stored as raw bytes, a beginning
 * and an end, and decoded only when a reply is built.
 */
#include "harness/tool/builtin/shell.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/charset.h"
#include "internal/doctext/doctext.h"
#include "harness/tool/builtin/paths.h"
#include "harness/workspace/workspace.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {

namespace {

constexpr int64_t kDefaultWaitMs = 30000;
// A wait longer than a year is taken as a year, so the timer cannot
// overflow.
constexpr int64_t kLongestWaitMs = 365LL * 24 * 3600 * 1000;

// Zero and negative values mean the default, so 0 and -5 both wait 30000 ms. The upper bound comes
// to 31536000000 ms.
std::chrono::milliseconds WaitFor(int64_t timeout_ms) {
  if (timeout_ms <= 0) timeout_ms = kDefaultWaitMs;
  return std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
}

// Rounded to the millisecond, half away from zero.
std::chrono::nanoseconds RoundMs(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  auto half = std::chrono::microseconds(500);
  // Negative values are negated before and after the floor, to round like positive ones: 1.5 ms
  // gives 2 ms and -1.5 ms gives -2 ms, where a plain floor would give -1 ms.
  auto ms = d >= d.zero() ? std::chrono::floor<milliseconds>(d + half) : -std::chrono::floor<milliseconds>(-d + half);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ms);
}

// The bytes without a character cut off at their end, when only that
// keeps them from being valid UTF-8.
std::string_view TrimCutEnd(std::string_view s) {
  if (kit::ValidUTF8(s)) return s;
  // A UTF-8 character has at most four bytes, so a cut one leaves at most three: "ab" followed by
  // E4 B8 becomes "ab" at cut = 2. Bytes that are invalid elsewhere come back whole, for
  // decodeConsoleBytes to try other encodings.
  for (size_t cut = 1; cut <= 3 && cut <= s.size(); ++cut) {
    std::string_view t = s.substr(0, s.size() - cut);
    if (kit::ValidUTF8(t)) return t;
  }
  return s;
}

// The bytes without continuation bytes of a character cut off at their
// start.
std::string_view TrimCutStart(std::string_view s) {
  // Up to three bytes from 80 to BF can be left of a cut character. They are dropped only if the
  // rest is then valid UTF-8, since in another encoding such bytes may be real text.
  size_t i = 0;
  while (i < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  std::string_view t = s.substr(i);
  return kit::ValidUTF8(t) ? t : s;
}

// An exit code of 0 passes through all the branches and leaves err empty, which Finished reads as
// success.
ShellExit ExitOf(const ProcessExit& ex) {
  ShellExit out;
  if (ex.signal != 0) {
    // A job killed because its run ended reports 1, as a killed command
    // does elsewhere; any other signal has no exit code.
    out.exit_code = ex.killed ? 1 : -1;
    out.err = kit::Error(SignalText(ex.signal, ex.core_dumped));
  } else if (ex.exit_code > 0) {
    out.exit_code = ex.exit_code;
    out.err = kit::Errorf("exit status {}", ex.exit_code);
  } else if (ex.exit_code < 0) {
    out.exit_code = -1;
    out.err = kit::Error("wait: process status unknown");
  }
  return out;
}

core::ToolResult Running(std::string_view command, const ShellJob& job, std::chrono::nanoseconds waited) {
  core::ToolResult r;
  r.Output = formatShellResult(command, job.Out->String(), ShellExit{}, waited, true, job.ID);
  return r;
}

// Call only once the job is done; before Finish has stored a result, Err gives an empty one that
// looks like success. A failed command is still a normal reply with its output, only marked
// IsError.
core::ToolResult Finished(std::string_view command, const ShellJob& job, std::chrono::nanoseconds took) {
  ShellExit exit = job.Err();
  core::ToolResult r;
  r.Output = formatShellResult(command, job.Out->String(), exit, took, false, job.ID);
  r.IsError = exit.err.has_value();
  return r;
}

struct ShellArgs {
  std::string command;
  std::string working_directory;
  int64_t timeout_ms = 0;
  bool background = false;
  void Fields(ArgFields& f) {
    f("command", command);
    f("working_directory", working_directory);
    f("timeout_ms", timeout_ms);
    f("background", background);
  }
};

struct AwaitShellArgs {
  std::string shell_id;
  int64_t timeout_ms = 0;
  void Fields(ArgFields& f) {
    f("shell_id", shell_id);
    f("timeout_ms", timeout_ms);
  }
};

}  // namespace

// ---- OutputBuf ----

size_t OutputBuf::Write(std::string_view bytes) {
  const size_t n = bytes.size();
  kit::MutexLock lk(mu_);
  total_ += bytes.size();
  if (head_.size() < kHeadLimit) {
    size_t take = std::min(bytes.size(), kHeadLimit - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (!bytes.empty()) {
    tail_.append(bytes);
    // Letting the tail grow to twice its limit means that each erase drops more than kTailLimit
    // bytes, so small writes do not move the whole tail every time.
    if (tail_.size() > 2 * kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
  }
  return n;
}

std::string OutputBuf::String() const {
  std::string head, tail;
  uint64_t total;
  {
    kit::MutexLock lk(mu_);
    head = head_;
    std::string_view t = tail_;
    if (t.size() > kTailLimit) t.remove_prefix(t.size() - kTailLimit);
    tail = std::string(t);
    total = total_;
  }
  // Nothing is missing, so both parts are joined before decoding; a character split between head
  // and tail would otherwise be decoded in halves.
  if (total == head.size() + tail.size()) {
    if (tail.empty()) return decodeConsoleBytes(head);
    return decodeConsoleBytes(head + tail);
  }
  // With a head limit of 40 and a tail limit of 20, 100 written bytes leave 40 and 20, and 40 are
  // reported as left out.
  uint64_t left_out = total - head.size() - tail.size();
  return decodeConsoleBytes(TrimCutEnd(head)) + fmt::format("\n[... {} bytes of output left out ...]\n", left_out) +
         decodeConsoleBytes(TrimCutStart(tail));
}

// ---- ShellJob ----

ShellJob::ShellJob(std::string id, std::shared_ptr<OutputBuf> out, kit::CancelFunc cancel)
    : ID(std::move(id)), Out(std::move(out)), Cancel(std::move(cancel)) {}

ShellJob::Wait ShellJob::WaitDone(const kit::Context& ctx, std::chrono::milliseconds timeout) {
  const auto deadline = kit::Clock::now() + timeout;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  kit::Context::Registration reg;
  if (ctx) {
    // The callback may still run while the registration is being dropped,
    // after this call returned, so it holds the job only weakly.
    std::weak_ptr<ShellJob> weak = weak_from_this();
    reg = ctx.OnDone([weak, ended] {
      // Set before the lock is taken. A waiter tests it while holding mu_, so it either sees true
      // or is already waiting when the signal comes; no wakeup is lost.
      ended->store(true);
      if (auto j = weak.lock()) {
        kit::MutexLock lk(j->mu_);
        j->cv_.SignalAll();
      }
    });
  }
  kit::MutexLock lk(mu_);
  while (!done_ && !ended->load()) {
    // The deadline was fixed at the start, so early wakeups do not lengthen the wait. A job that
    // ends right at the deadline still counts as done, because done_ is tested again below.
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  // A cancel kills the process group through the job's own context, so the
  // job can finish before this call's callback has run: the caller's context
  // decides first.
  if (ended->load() || (ctx && ctx.Err())) return Wait::kCanceled;
  if (done_) return Wait::kDone;
  return Wait::kTimeout;
}

bool ShellJob::IsDone() const {
  kit::MutexLock lk(mu_);
  return done_;
}

ShellExit ShellJob::Err() const {
  kit::MutexLock lk(mu_);
  return err_;
}

void ShellJob::Finish(ShellExit result) {
  {
    kit::MutexLock lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(result);
  }
  // Wakes all waiters, since several calls may be waiting for the same job.
  cv_.SignalAll();
}

void ShellJob::Hold(std::shared_ptr<GroupProcess> process, kit::Context::Registration reg) {
  kit::MutexLock lk(mu_);
  process_ = std::move(process);
  reg_ = std::move(reg);
}

// ---- ShellHub ----

void ShellHub::add(std::shared_ptr<ShellJob> job) {
  kit::MutexLock lk(mu_);
  std::string id = job->ID;
  jobs_[std::move(id)] = std::move(job);
}

kit::Result<std::shared_ptr<ShellJob>> ShellHub::get(std::string_view id) const {
  kit::MutexLock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return kit::Failf("unknown shell_id: {}", id);
  return it->second;
}

void ShellHub::KillAll() {
  std::vector<std::shared_ptr<ShellJob>> jobs;
  {
    kit::MutexLock lk(mu_);
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
  }
  // Cancelled outside the lock, because cancelling runs the kill callbacks, and add and get should
  // not have to wait for them. The copied pointers keep the jobs alive meanwhile.
  for (const auto& job : jobs) job->Cancel();
}

std::shared_ptr<ShellHub> NewShellHub() { return std::make_shared<ShellHub>(); }

// ---- formatting and decoding ----

std::string formatShellResult(std::string_view command, std::string_view output, const ShellExit& exit,
                              std::chrono::nanoseconds duration, bool running, std::string_view job_id) {
  std::string text = kit::FormatDuration(RoundMs(duration));
  bool blank = kit::TrimSpace(output).empty();
  if (running) {
    return fmt::format(
        "status: running\nshell_id: {}\nwaited: {}\ncommand: {}\n\n{}\n\nCommand is still running. Use AwaitShell "
        "with this shell_id to collect the remaining output.",
        job_id, text, command, blank ? std::string_view("(no output yet)") : output);
  }
  std::string out = fmt::format("exit_code: {}\nduration: {}\ncommand: {}\n\n", exit.exit_code, text, command);
  // A positive code already says everything, so exit status 3 gets no error line. A code of -1
  // does not tell a signal from an unknown status, so the message is added.
  if (exit.err && exit.exit_code < 0) out += fmt::format("error: {}\n", exit.err->message());
  out += blank ? std::string_view("(no output)") : output;
  return out;
}

std::string decodeConsoleBytes(std::string_view bytes) {
  if (bytes.empty()) return "";
  // Tested first because UTF-8 text can often be decoded as GB18030 too, but into wrong
  // characters.
  if (kit::ValidUTF8(bytes)) return std::string(bytes);
  if (auto text = internal::doctext::Bytes(bytes)) return *text;
  if (auto text = DecodeGB18030(bytes); text && kit::ValidUTF8(*text)) return *text;
  return std::string(bytes);
}

// ---- Shell ----

Shell::Shell(std::shared_ptr<ShellHub> hub) : hub_(std::move(hub)) {}

kit::Result<std::shared_ptr<Shell>> NewShell(std::shared_ptr<ShellHub> hub) {
  if (!hub) return kit::Fail("hub is required");
  return std::make_shared<Shell>(std::move(hub));
}

kit::JSON Shell::Schema() {
  return ObjectSchema(
      {
          {"command", "string", "要执行的命令"},
          {"working_directory", "string", "工作目录：相对工作区或本机绝对路径，默认为工作区根目录"},
          {"timeout_ms", "integer", "前台等待毫秒数，默认 30000。超时不杀进程，转入后台"},
          {"background", "boolean", "为 true 时立即后台运行"},
      },
      {"command"});
}

kit::Result<core::ToolResult> Shell::Run(const kit::Context& ctx, std::string_view raw) {
  ShellArgs args;
  if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
  if (args.command.empty()) return kit::Fail("command is required");
  auto call = OpenCallWorkspace(ctx);
  if (!call) return kit::Fail(call.error());
  std::string dir = call->ws.Root;
  if (!args.working_directory.empty()) {
    auto resolved = call->ws.Resolve(args.working_directory);
    if (!resolved) return kit::Fail(resolved.error());
    dir = std::move(*resolved);
  }

  auto [job_ctx, cancel] = kit::WithCancel(ctx);
  auto out = std::make_shared<OutputBuf>();
  auto job = std::make_shared<ShellJob>(core::NewID(), out, cancel);
  if (auto err = job_ctx.Err()) {
    cancel();
    return kit::Fail(kit::Wrap(*err, "start command"));
  }
  // Held weakly because the job itself holds the process through Hold; a strong pointer in the
  // process's callback could keep both alive forever. The output callback needs only the buffer.
  std::weak_ptr<ShellJob> weak = job;
  auto process = GroupProcess::Start(
      ShellArgv(args.command, bash_), dir, [out](std::string_view bytes) { out->Write(bytes); },
      [weak](const ProcessExit& ex) {
        if (auto j = weak.lock()) j->Finish(ExitOf(ex));
      });
  if (!process) {
    cancel();
    return kit::Fail(kit::Wrap(process.error(), "start command"));
  }
  // Ending the job's context kills the whole process group.
  std::shared_ptr<GroupProcess> proc = *process;
  auto reg = job_ctx.OnDone([proc] { proc->Kill(); });
  job->Hold(proc, std::move(reg));
  // Stored before any wait, so KillAll also reaches a command in the foreground, and the shell_id
  // in a "running" reply can be looked up at once.
  hub_->add(job);

  if (args.background) return Running(args.command, *job, std::chrono::nanoseconds(0));

  const auto start = kit::Clock::now();
  // Waits on the caller's context, not on job_ctx. When KillAll cancels only the job, this call is
  // not treated as cancelled; it goes on until the killed process reports its end, and returns
  // that exit.
  switch (job->WaitDone(ctx, WaitFor(args.timeout_ms))) {
    case ShellJob::Wait::kCanceled: {
      job->Cancel();
      auto err = ctx.Err();
      return kit::Fail(err ? *err : kit::ErrCanceled);
    }
    case ShellJob::Wait::kTimeout:
      return Running(args.command, *job, kit::Clock::now() - start);
    case ShellJob::Wait::kDone:
      break;
  }
  // Ends the job's context, which has no further use once the command is done. The exit is already
  // stored, and Finish ignores a second result.
  job->Cancel();
  return Finished(args.command, *job, kit::Clock::now() - start);
}

// ---- AwaitShell ----

AwaitShell::AwaitShell(std::shared_ptr<ShellHub> hub) : hub_(std::move(hub)) {}

kit::Result<std::shared_ptr<AwaitShell>> NewAwaitShell(std::shared_ptr<ShellHub> hub) {
  if (!hub) return kit::Fail("hub is required");
  return std::make_shared<AwaitShell>(std::move(hub));
}

kit::JSON AwaitShell::Schema() {
  return ObjectSchema(
      {
          {"shell_id", "string", "后台任务 ID"},
          {"timeout_ms", "integer", "本次等待毫秒数，默认 30000"},
      },
      {"shell_id"});
}

kit::Result<core::ToolResult> AwaitShell::Run(const kit::Context& ctx, std::string_view raw) {
  AwaitShellArgs args;
  if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
  auto job = hub_->get(args.shell_id);
  if (!job) return kit::Fail(job.error());
  // The time reported is that of this call, not of the job: a job started 40 s ago that ends 2 s
  // into this wait shows 2 s.
  const auto start = kit::Clock::now();
  switch ((*job)->WaitDone(ctx, WaitFor(args.timeout_ms))) {
    // Unlike in Shell::Run, the job is not cancelled here; giving up the wait leaves it to its own
    // context.
    case ShellJob::Wait::kCanceled: {
      auto err = ctx.Err();
      return kit::Fail(err ? *err : kit::ErrCanceled);
    }
    case ShellJob::Wait::kTimeout:
      return Running("", **job, kit::Clock::now() - start);
    case ShellJob::Wait::kDone:
      break;
  }
  return Finished("", **job, kit::Clock::now() - start);
}

}  // namespace harness::tool::builtin
