// The shell's side of the server process: start it as a child (finding the
// executable, settling the data directory and the port, swapping in a staged
// build, making a fresh token), wait until it answers its health route, and
// stop it exactly once however the shell ends. BackendHandle may be shared
// between threads: its child sits behind its lock, the rest never changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/updates.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "src/server/child.h"

namespace src::server {

// The server executable's file name, beside the shell's own executable.
inline constexpr std::string_view kCoreFileName = "HalvoraCore";
// The build that the server stages for update, in "updates" of the data
// directory (the server writes it under the same constant).
inline constexpr std::string_view kPendingCoreName = internal::platform::kPendingCoreName;
// The last port picked for the server, in the data directory.
inline constexpr std::string_view kPortFileName = "desktop-port";

// Limits of the readiness wait: 30 seconds in all, a probe every 200 ms,
// 2 seconds for each read and write of a probe.
struct WaitOptions {
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds interval{200};
  std::chrono::milliseconds io_timeout{2000};
  // Ends the wait early (a closed splash) with an error.
  kit::Context ctx = kit::Context::Background();
};

class BackendHandle;

// Blocks until the server answers GET /api/health with status 200, it ends,
// or the limit passes. A server that ended because another one holds its
// data folder gives an error that wraps internal::platform::ErrFolderInUse.
kit::Status WaitForHealth(BackendHandle& handle, const WaitOptions& options = {});

// Kills and reaps the server (its whole process group) when the shell still
// holds it; later calls do nothing. Never fails; problems are logged. Safe
// from any thread.
void StopBackend(BackendHandle& handle);

// The running server as the shell holds it. Destroying it stops the server.
class BackendHandle {
 public:
  // The process group of the child, killed with it: the server and every
  // process it starts without leaving the group.
  struct Job {
    pid_t pgid = -1;
  };

  BackendHandle(ChildProcess child, std::optional<Job> job, std::string url, std::string token);
  ~BackendHandle();
  BackendHandle(const BackendHandle&) = delete;
  BackendHandle& operator=(const BackendHandle&) = delete;

  // "http://127.0.0.1:" and the port, no trailing slash.
  const std::string& url() const { return url_; }
  // The 64-character access token given to the server.
  const std::string& token() const { return token_; }
  // The server's pid while the shell still holds the child.
  std::optional<pid_t> pid() const;
  bool HasJob() const;

 private:
  friend kit::Status WaitForHealth(BackendHandle& handle, const WaitOptions& options);
  friend void StopBackend(BackendHandle& handle);

  mutable kit::Mutex child_mu_;  // guards child_ and job_
  std::optional<ChildProcess> child_ GUARDED_BY(child_mu_);
  std::optional<Job> job_ GUARDED_BY(child_mu_);

  const std::string url_;
  const std::string token_;
};

// The defaults the shell gives the server for the account service when its
// own environment has no usable value. They come from the build and are
// never logged.
struct BuiltinSettings {
  std::string node_api_base;
  std::string api_sign_secret;
};
// The values compiled into this build.
const BuiltinSettings& Builtin();

// What StartBackend reads from the process, gathered in one place so that
// tests can give their own.
struct StartInputs {
  // The shell's environment, "KEY=value" entries; the child inherits it.
  std::vector<std::string> environ;
  // The path of the shell's own executable.
  kit::Result<std::string> self_exe = kit::Fail("unknown");
  BuiltinSettings builtin;
};
// The inputs of the running process.
StartInputs ProcessStartInputs();

// The data directory the server gets: ORVANTA_WORKDIR when set (even
// empty), else the default folder. Nothing is created.
kit::Result<std::string> DataDir(const StartInputs& in);
// The one name of a folder however it is spelled: its real path when it
// exists, else its absolute clean path.
std::string FolderIdentity(const std::string& dir);

// Starts the server. An error means no child has been started. Blocking;
// call it on a thread that lives as long as the server (the parent-death
// signal is tied to it).
kit::Result<std::unique_ptr<BackendHandle>> StartBackend();
kit::Result<std::unique_ptr<BackendHandle>> StartBackend(const StartInputs& inputs);

// A port from the value of PORT or the port file: absent or empty gives
// 3000; otherwise an optional "+" and decimal digits, 1 to 65535.
kit::Result<uint16_t> ParsePort(std::optional<std::string_view> value);

// Swaps a staged server build into place (logging every failure; the start
// goes on with the same path either way).
void ApplyPendingCore(const std::string& exe_path, const std::string& data_dir);
// Puts "<exe>.bak" back when the executable is missing, which a start cut
// short in the middle of a swap leaves behind.
void RestoreCoreBackup(const std::string& exe_path);

// Writes every line of the server's standard error to the sink and closes
// fd at the end of the stream. A line that is not valid UTF-8 ends the
// echo after one logged line, but the pipe is still drained to its end, so
// the server never blocks on it or writes into a closed pipe.
using LineSink = std::function<void(std::string_view line)>;
void PipeBackendStderr(int fd);
void PipeBackendStderr(int fd, const LineSink& sink);
// The tag in front of each echoed line.
inline constexpr std::string_view kEchoTag = "[HalvoraCore] ";

// One health request to url with the token.
kit::Status ProbeHealth(std::string_view url, std::string_view token,
                         std::chrono::milliseconds io_timeout = std::chrono::milliseconds(2000));


}  // namespace src::server
