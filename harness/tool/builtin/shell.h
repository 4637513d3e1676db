// The shell tools: Shell runs one command line in the instance's workspace
// and waits for it a while; a command still running then goes on in the
// background, and AwaitShell collects it later by its shell_id. One
// ShellHub, shared by both tools, keeps every job until the server exits.
// Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "harness/tool/builtin/shell_process.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::tool::builtin {

// Standard output and error of one command, as one stream in arrival order.
// The first kHeadLimit bytes are kept, then only the last kTailLimit, so a
// runaway command cannot fill the memory; String notes how much was left
// out between the two.
class OutputBuf {
 public:
  static constexpr size_t kHeadLimit = 1u << 20;
  static constexpr size_t kTailLimit = 256u << 10;

  // Appends the bytes; gives their number.
  size_t Write(std::string_view bytes);
  // The output as text (decodeConsoleBytes of what was kept).
  std::string String() const;

 private:
  mutable kit::Mutex mu_;  // guards head_, tail_ and total_
  std::string head_ GUARDED_BY(mu_);
  std::string tail_ GUARDED_BY(mu_);  // the latest bytes past the head; trimmed to kTailLimit when read
  uint64_t total_ GUARDED_BY(mu_) = 0;
};

// How a job's process ended. err is empty for exit code 0; exit_code is the
// process's code, 1 when the job was killed, and -1 when a signal ended it
// otherwise or it could not be waited for.
struct ShellExit {
  int exit_code = 0;
  std::optional<kit::Error> err;
};

// One started command. ID, Out and Cancel are fixed at creation.
class ShellJob : public std::enable_shared_from_this<ShellJob> {
 public:
  ShellJob(std::string id, std::shared_ptr<OutputBuf> out, kit::CancelFunc cancel);

  const std::string ID;
  const std::shared_ptr<OutputBuf> Out;
  // Ends the job's own context, which kills the command if it still runs.
  const kit::CancelFunc Cancel;

  enum class Wait { kDone, kTimeout, kCanceled };
  // Waits until the job is done, ctx ends or timeout passes, whichever is
  // first (done wins when several hold).
  Wait WaitDone(const kit::Context& ctx, std::chrono::milliseconds timeout);
  bool IsDone() const;
  // REQUIRES: IsDone().
  ShellExit Err() const;

  // Marks the job done with its result; the first call counts.
  void Finish(ShellExit result);
  // Keeps what must live as long as the job (its process and the
  // registration that kills it).
  void Hold(std::shared_ptr<GroupProcess> process, kit::Context::Registration reg);

 private:
  mutable kit::Mutex mu_;  // guards done_, err_, process_ and reg_
  kit::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  ShellExit err_ GUARDED_BY(mu_);
  std::shared_ptr<GroupProcess> process_ GUARDED_BY(mu_);
  kit::Context::Registration reg_ GUARDED_BY(mu_);
};

// The jobs of every instance, by id.
class ShellHub {
 public:
  void add(std::shared_ptr<ShellJob> job);
  // "unknown shell_id: <id>" when no job has the id.
  kit::Result<std::shared_ptr<ShellJob>> get(std::string_view id) const;
  // Kills the command of every job that still runs, whatever its context
  // (an approved call's never ends): the server's shutdown leaves none.
  void KillAll();

 private:
  mutable kit::Mutex mu_;  // guards jobs_
  std::map<std::string, std::shared_ptr<ShellJob>, std::less<>> jobs_ GUARDED_BY(mu_);
};

std::shared_ptr<ShellHub> NewShellHub();

class Shell final : public Declared<Shell> {
 public:
  static constexpr char kName[] = "Shell";
  static constexpr char kDescription[] =
      "在工作区执行一条命令。前台最多等 30 秒，未结束就转入后台，先返回已有输出和 shell_id，"
      "再用 AwaitShell 取结果。以本工具的返回为准，不要把结果另写进文件。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  explicit Shell(std::shared_ptr<ShellHub> hub);
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

  // The shell program used; tests point it elsewhere.
  void SetBashPath(std::string path) { bash_ = std::move(path); }

 private:
  std::shared_ptr<ShellHub> hub_;
  std::string bash_ = "/bin/bash";
};

class AwaitShell final : public Declared<AwaitShell> {
 public:
  static constexpr char kName[] = "AwaitShell";
  static constexpr char kDescription[] =
      "继续等待一条已转入后台的命令，并返回它从开始到现在的全部输出。shell_id 必填，"
      "来自 Shell 的返回；timeout_ms 为本次最多等待的毫秒数，"
      "默认 30000。命令仍未结束时会再次返回 running 状态，可以再次调用本工具。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  explicit AwaitShell(std::shared_ptr<ShellHub> hub);
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<ShellHub> hub_;
};

// "hub is required" without a hub.
kit::Result<std::shared_ptr<Shell>> NewShell(std::shared_ptr<ShellHub> hub);
kit::Result<std::shared_ptr<AwaitShell>> NewAwaitShell(std::shared_ptr<ShellHub> hub);

// Console bytes as text: valid UTF-8 unchanged, else the detected character
// set, else GB18030, else the bytes as they are.
std::string decodeConsoleBytes(std::string_view bytes);

// The result text of a running (running true) or finished job.
std::string formatShellResult(std::string_view command, std::string_view output, const ShellExit& exit,
                              std::chrono::nanoseconds duration, bool running, std::string_view job_id);

}  // namespace harness::tool::builtin
