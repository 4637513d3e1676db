// One worker process per document. The parent forks, and the child sets
// its limits and dies with the parent, then executes the running program
// again with the worker argument. The worker renders the document and
// writes its answer as records on fd 3: a tag byte ('W' warning, 'L' log
// line, 'T' Markdown, 'E' error), a 64-bit length and the bytes. Only one
// document runs per worker, since poppler reports its warnings through one
// global callback.
//
// For tests, HALVORA_DOCTEXT_WORKER_FAULT=crash makes the worker abort and
// =hang makes it sleep and =spin makes it burn CPU time, before it reads the
// document.
#include "internal/doctext/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

extern char** environ;

namespace internal::doctext {

namespace {

constexpr int kWorkerResultFd = 3;

kit::Mutex worker_limits_mu;  // guards worker_limits
WorkerLimits worker_limits GUARDED_BY(worker_limits_mu);

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// ---- the worker side ----

bool WriteWorkerRecord(char tag, std::string_view bytes) {
  char head[9];
  head[0] = tag;
  uint64_t len = bytes.size();
  std::memcpy(head + 1, &len, sizeof len);
  return platform::WriteAll(kWorkerResultFd, head, sizeof head) == 0 &&
         platform::WriteAll(kWorkerResultFd, bytes) == 0;
}

[[noreturn]] void WorkerMain(const std::string& path) {
  if (const char* fault = std::getenv("HALVORA_DOCTEXT_WORKER_FAULT")) {
    if (std::strcmp(fault, "crash") == 0) std::abort();
    if (std::strcmp(fault, "hang") == 0) {
      for (;;) ::pause();
    }
    if (std::strcmp(fault, "spin") == 0) {
      volatile uint64_t spins = 0;
      for (;;) spins = spins + 1;
    }
  }
  auto rendered = detail::RenderDocument(path);
  bool ok = true;
  if (rendered) {
    for (const auto& l : rendered->log_lines) ok = ok && WriteWorkerRecord('L', l);
    for (const auto& w : rendered->warnings) ok = ok && WriteWorkerRecord('W', w);
    ok = ok && WriteWorkerRecord('T', rendered->markdown);
  } else {
    ok = WriteWorkerRecord('E', rendered.error().message());
  }
  ::close(kWorkerResultFd);
  std::fflush(nullptr);
  ::_exit(ok ? 0 : 2);
}

// ---- the parent side ----

struct WorkerAnswer {
  std::vector<std::string> warnings;
  std::vector<std::string> log_lines;
  bool has_text = false;
  std::string text;
  bool has_error = false;
  std::string error;
};

// Parses the records read so far; false when they are malformed.
bool ParseWorkerRecords(const std::string& buf, WorkerAnswer& out) {
  size_t i = 0;
  while (i < buf.size()) {
    if (buf.size() - i < 9) return false;
    char tag = buf[i];
    uint64_t len = 0;
    std::memcpy(&len, buf.data() + i + 1, sizeof len);
    i += 9;
    if (len > buf.size() - i) return false;
    std::string body = buf.substr(i, len);
    i += len;
    switch (tag) {
      case 'W': out.warnings.push_back(std::move(body)); break;
      case 'L': out.log_lines.push_back(std::move(body)); break;
      case 'T': out.has_text = true; out.text = std::move(body); break;
      case 'E': out.has_error = true; out.error = std::move(body); break;
      default: return false;
    }
  }
  return true;
}

// Starts a worker for path; its pid and the read end of its result pipe.
kit::Status StartWorker(const std::string& path, const WorkerLimits& limits, pid_t& pid, int& result_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::Failf("pipe: {}", ::strerror(errno));
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return kit::Failf("open /dev/null: {}", ::strerror(err));
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::string exe = "/proc/self/exe";
  std::string arg = kWorkerArg;
  std::string file = path;
  char* argv[] = {exe.data(), arg.data(), file.data(), nullptr};
  const pid_t parent = ::getpid();
  struct rlimit cpu = {static_cast<rlim_t>(limits.cpu.count()), static_cast<rlim_t>(limits.cpu.count() + 1)};
  struct rlimit as = {static_cast<rlim_t>(limits.address_space), static_cast<rlim_t>(limits.address_space)};
  const bool limit_as = !UnderAddressSanitizer() && limits.address_space > 0;

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(devnull);
    return kit::Failf("fork: {}", ::strerror(err));
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, 0);
    if (fds[1] == kWorkerResultFd) {
      ::fcntl(kWorkerResultFd, F_SETFD, 0);
    } else {
      ::dup2(fds[1], kWorkerResultFd);
    }
    // Nothing else of the server's (sockets, databases) reaches the worker.
    ::close_range(kWorkerResultFd + 1, ~0U, 0);
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (limit_as) ::setrlimit(RLIMIT_AS, &as);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  pid = child;
  result_fd = fds[0];
  return {};
}

std::string DescribeWorkerStatus(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    return fmt::format("worker killed by signal {} ({})", sig, name ? name : "unknown");
  }
  if (WIFEXITED(status)) return fmt::format("worker exited with status {}", WEXITSTATUS(status));
  return "worker ended abnormally";
}

// Runs the worker to its end: the answer, or the cause of its failure.
kit::Result<WorkerAnswer> RunWorker(const kit::Context& ctx, const std::string& path) {
  // The size the limits go by; a file that cannot be read fails in the
  // worker, with its cause.
  struct stat st;
  uint64_t size = ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  WorkerLimits limits = LimitsForDocument(CurrentWorkerLimits(), size);
  pid_t pid = -1;
  int fd = -1;
  if (auto st = StartWorker(path, limits, pid, fd); !st) return kit::Fail(kit::Wrap(st.error(), "start worker"));

  const auto deadline = kit::Clock::now() + limits.wall;
  std::string buf;
  std::optional<kit::Error> stopped;  // why the parent killed the worker
  char chunk[64 * 1024];
  for (;;) {
    if (auto err = ctx.Err()) {
      stopped = *err;
      break;
    }
    auto now = kit::Clock::now();
    if (now >= deadline) {
      stopped = kit::Errorf("worker timed out after {}", kit::FormatDuration(limits.wall));
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (r < 0) {
      if (errno == EINTR) continue;
      stopped = kit::Errorf("poll: {}", ::strerror(errno));
      break;
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      stopped = kit::Errorf("read worker answer: {}", ::strerror(errno));
      break;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return kit::Fail(*stopped);

  WorkerAnswer answer;
  bool parsed = ParseWorkerRecords(buf, answer);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return kit::Fail(DescribeWorkerStatus(status));
  if (!parsed || (!answer.has_text && !answer.has_error)) return kit::Fail("worker gave no answer");
  return answer;
}

}  // namespace

WorkerLimits LimitsForDocument(const WorkerLimits& limits, uint64_t size) {
  WorkerLimits out = limits;
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limits.cpu.count(), 0));
  const uint64_t base = static_cast<uint64_t>(std::max<int64_t>(limits.cpu_base.count(), 0));
  const uint64_t per = static_cast<uint64_t>(std::max<int64_t>(limits.cpu_per_mib.count(), 0));
  const uint64_t mib = size / (1u << 20) + (size % (1u << 20) != 0 ? 1 : 0);
  uint64_t cpu = cap;
  if (per == 0 || mib <= cap / per) cpu = std::min(cap, base + per * mib);
  out.cpu = std::chrono::seconds(static_cast<int64_t>(cpu));
  out.wall = std::min(limits.wall, std::chrono::milliseconds(2 * out.cpu + std::chrono::seconds(30)));
  return out;
}

WorkerLimits CurrentWorkerLimits() {
  kit::MutexLock lock(worker_limits_mu);
  return worker_limits;
}

void SetWorkerLimits(const WorkerLimits& limits) {
  kit::MutexLock lock(worker_limits_mu);
  worker_limits = limits;
}

void RunWorkerIfAsked(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kWorkerArg) != 0) return;
  WorkerMain(argv[2]);
}

kit::Result<std::string> ExtractInWorker(const kit::Context& ctx, const std::string& path) {
  auto answer = RunWorker(ctx, path);
  kit::Error cause("");
  if (answer) {
    for (const auto& line : answer->log_lines) kit::LogLine(line);
    if (!answer->has_error) {
      for (const auto& w : answer->warnings) kit::Log("extract {} warning: {}", path, w);
      return detail::RequireText(path, std::move(answer->text));
    }
    cause = kit::Error(answer->error);
  } else {
    cause = answer.error();
  }
  // A cancelled caller has gone away: nothing worth a log line.
  if (!ctx.Done()) kit::Log("extract {}: {}", path, cause.message());
  return kit::Fail(kit::Wrap(cause, "extract {}", path));
}

}  // namespace internal::doctext
