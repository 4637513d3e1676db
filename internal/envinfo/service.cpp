/*
 * Reports what the running server process is and turns that report into JSON. New is the only way
 * to get a Service: it checks its arguments, and the configuration and start time stay fixed from
 * then on. Each Snapshot combines them with the version, executable path, working directory and
 * archive root, looked up at the time of the call. ToJSON works on a finished snapshot and needs
 * no Service.
 */
#include "internal/envinfo/service.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "internal/envinfo/version.h"
#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "kit/json.h"
#include "kit/log.h"

namespace internal::envinfo {
namespace {

constexpr const char* kAppName = "Halvora";

#if defined(__clang__)
// clang defines __GNUC__ as well, so it has to be tested first.
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "g++ " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

constexpr const char* kOS = "linux";
#if defined(__x86_64__)
// The build target decides, not the machine: a 32-bit x86 build reports "386" on a 64-bit host
// too.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

kit::Result<std::string> Getwd() {
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return kit::Fail(internal::platform::SyscallError("getwd", errno));
  return std::string(buf);
}

}  // namespace

// OrderedJSON keeps keys in the order of their first assignment, so the order of these lines is
// the order of the output.
kit::OrderedJSON ToJSON(const Snapshot& s) {
  kit::OrderedJSON app = kit::OrderedJSON::object();
  app["name"] = s.app.name;
  app["version"] = s.app.version;
  app["version_code"] = s.app.version_code;
  app["compiler"] = s.app.compiler;

  kit::OrderedJSON runtime = kit::OrderedJSON::object();
  runtime["os"] = s.runtime.os;
  runtime["arch"] = s.runtime.arch;
  runtime["pid"] = s.runtime.pid;
  runtime["started_at"] = s.runtime.started_at;
  runtime["uptime_sec"] = s.runtime.uptime_sec;
  runtime["executable"] = s.runtime.executable;
  runtime["cwd"] = s.runtime.cwd;

  kit::OrderedJSON config = kit::OrderedJSON::object();
  config["port"] = s.config.port;
  config["gin_mode"] = s.config.gin_mode;
  config["data_dir"] = s.config.data_dir;
  config["agent_db"] = s.config.agent_db;
  config["app_db"] = s.config.app_db;
  config["app_fts_db"] = s.config.app_fts_db;
  config["knowledge_fts_db"] = s.config.knowledge_fts_db;
  config["max_steps"] = s.config.max_steps;
  config["mcp_config"] = s.config.mcp_config;

  kit::OrderedJSON workspace = kit::OrderedJSON::object();
  workspace["archive_root"] = s.workspace.archive_root;

  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["app"] = std::move(app);
  out["runtime"] = std::move(runtime);
  out["config"] = std::move(config);
  out["workspace"] = std::move(workspace);
  return out;
}

// Members are initialised in the order the class declares them. clock_ must come before
// age_when_built_sec_, which reads the member because the argument has been moved from by then.
Service::Service(kit::Time started_at, config::Config cfg, std::shared_ptr<const kit::WallClock> clock)
    : cfg_(std::move(cfg)),
      started_at_(started_at),
      clock_(std::move(clock)),
      built_steady_(std::chrono::steady_clock::now()),
      age_when_built_sec_(std::chrono::duration<double>(clock_->Now().Instant() - started_at.Instant()).count()) {}

// Returns at the first failed check. The full-text database paths and MCPConfig are not checked
// and may be empty. A null clock is replaced by the real one, since the constructor calls it at
// once.
kit::Result<std::shared_ptr<Service>> New(kit::Time started_at, config::Config cfg,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (started_at.IsZero()) return kit::Fail("started at is required");
  if (cfg.Port <= 0) return kit::Fail("port must be > 0");
  if (cfg.GinMode.empty()) return kit::Fail("gin mode is required");
  if (cfg.DataDir.empty()) return kit::Fail("data dir is required");
  if (cfg.DBDSN.empty()) return kit::Fail("agent db dsn is required");
  if (cfg.AppDBDSN.empty()) return kit::Fail("app db dsn is required");
  if (cfg.MaxSteps <= 0) return kit::Fail("max steps must be > 0");
  return std::shared_ptr<Service>(new Service(started_at, std::move(cfg), clock ? std::move(clock) : kit::RealClock()));
}

void Service::SetArchiveRoot(ArchiveRootFunc fn) {
  kit::MutexLock lk(mu_);
  archive_root_ = std::move(fn);
}

kit::Result<std::string> Service::archiveRootPath(const kit::Context& ctx) const {
  // Copied under the lock and called after its release, so the supplier may itself call
  // SetArchiveRoot; the copy keeps it alive if it is replaced while running.
  ArchiveRootFunc fn;
  {
    kit::MutexLock lk(mu_);
    fn = archive_root_;
  }
  if (!fn) return std::string();
  kit::Result<std::string> root = fn(ctx);
  if (!root) {
    kit::Log("archive workspace: {}", root.error());
    return kit::Fail(kit::Wrap(root.error(), "archive workspace"));
  }
  return root;
}

kit::Result<internal::envinfo::Snapshot> Service::Snapshot(const kit::Context& ctx) const {
  if (!ctx) return kit::Fail("context is required");
  if (std::optional<kit::Error> err = ctx.Err()) return kit::Fail(*err);

  kit::Result<std::pair<std::string, int64_t>> name = loadVersion();
  if (!name) return kit::Fail(name.error());
  kit::Result<std::pair<std::string, int64_t>> code = loadVersion();
  if (!code) return kit::Fail(code.error());

  kit::Result<std::string> exe = internal::platform::ExecutablePath();
  if (!exe) {
    kit::Log("executable path: {}", exe.error());
    return kit::Fail(kit::Wrap(exe.error(), "executable path"));
  }
  kit::Result<std::string> cwd = Getwd();
  if (!cwd) {
    kit::Log("getwd: {}", cwd.error());
    return kit::Fail(kit::Wrap(cwd.error(), "getwd"));
  }
  kit::Result<std::string> root = archiveRootPath(ctx);
  // archiveRootPath has already logged and wrapped this error.
  if (!root) return kit::Fail(root.error());

  // Inside the class the bare name Snapshot means the method, so the struct needs its full name.
  internal::envinfo::Snapshot s;
  s.app = AppInfo{kAppName, name->first, code->second, kCompiler};
  s.runtime.os = kOS;
  s.runtime.arch = kArch;
  s.runtime.pid = ::getpid();
  s.runtime.started_at = kit::FormatStored(started_at_);
  // A service built 1.5 s after the start and asked 2 s later reports 3.5.
  s.runtime.uptime_sec = age_when_built_sec_ + kit::SecondsSince(built_steady_);
  s.runtime.executable = std::move(*exe);
  s.runtime.cwd = std::move(*cwd);
  // Filled by position: the order must match the fields of ConfigInfo, and two swapped strings
  // would still compile. Settings without a field there, such as APISignSecret, stay out of the
  // report.
  s.config = ConfigInfo{cfg_.Port,       cfg_.GinMode,           cfg_.DataDir,  cfg_.DBDSN,
                        cfg_.AppDBDSN,   cfg_.AppFTSDBDSN,       cfg_.KnowledgeFTSDBDSN,
                        cfg_.MaxSteps,   cfg_.MCPConfig};
  s.workspace.archive_root = std::move(*root);
  return s;
}

}  // namespace internal::envinfo
