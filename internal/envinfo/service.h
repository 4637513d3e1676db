// What this server process is: the application's name and version, the
// process and platform, the effective configuration without its secrets,
// and the file library's root. Snapshot may be called from many threads at
// once; the archive-root supplier is the only shared state and is guarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace internal::envinfo {

// Gives the file library's root folder ("" when none has been chosen).
using ArchiveRootFunc = std::function<kit::Result<std::string>(const kit::Context&)>;

struct AppInfo {
  std::string name;
  std::string version;
  int64_t version_code = 0;
  std::string compiler;  // the toolchain that built the server
};

struct RuntimeInfo {
  std::string os;
  std::string arch;
  int64_t pid = 0;
  std::string started_at;  // UTC, RFC 3339, trailing zeros dropped
  double uptime_sec = 0;
  std::string executable;
  std::string cwd;
};

struct ConfigInfo {
  int64_t port = 0;
  std::string gin_mode;
  std::string data_dir;
  std::string agent_db;
  std::string app_db;
  std::string app_fts_db;
  std::string knowledge_fts_db;
  int64_t max_steps = 0;
  std::string mcp_config;
};

struct WorkspaceInfo {
  std::string archive_root;
};

struct Snapshot {
  AppInfo app;
  RuntimeInfo runtime;
  ConfigInfo config;
  WorkspaceInfo workspace;
};

// The snapshot as JSON, keys in their fixed order.
kit::OrderedJSON ToJSON(const Snapshot& s);

class Service {
 public:
  Service(const Service&) = delete;
  // The clock of the server's reports.
  const kit::WallClock& Clock() const { return *clock_; }
  Service& operator=(const Service&) = delete;

  // Replaces the archive-root supplier.
  void SetArchiveRoot(ArchiveRootFunc fn);

  // The data folder of the configuration.
  const std::string& DataDir() const { return cfg_.DataDir; }

  // The report as of now; any failure gives no snapshot.
  kit::Result<internal::envinfo::Snapshot> Snapshot(const kit::Context& ctx) const;

  // The supplier's answer, or "" when none is set. The supplier runs
  // without the lock held.
  kit::Result<std::string> archiveRootPath(const kit::Context& ctx) const;

 private:
  friend kit::Result<std::shared_ptr<Service>> New(kit::Time started_at, config::Config cfg,
                                                   std::shared_ptr<const kit::WallClock>);
  Service(kit::Time started_at, config::Config cfg, std::shared_ptr<const kit::WallClock> clock);

  const config::Config cfg_;
  const kit::Time started_at_;
  const std::shared_ptr<const kit::WallClock> clock_;
  // The uptime runs on the steady clock from construction on, so that a
  // change of the wall clock (a time sync after boot) does not bend it:
  // the start's age when the service was built, plus the steady time since.
  const std::chrono::steady_clock::time_point built_steady_;
  const double age_when_built_sec_;

  mutable kit::Mutex mu_;  // guards archive_root_
  ArchiveRootFunc archive_root_ GUARDED_BY(mu_);
};

// Checks, in order: start time, Port, GinMode, DataDir, DBDSN, AppDBDSN,
// MaxSteps. The clock tells the start's age, and the time of the health
// check.
kit::Result<std::shared_ptr<Service>> New(kit::Time started_at, config::Config cfg,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace internal::envinfo
