// The agent store: the agent database agent.db behind one connection, its
// schema and migrations, and one repository per concern. Open gives the
// Engine; each accessor returns a new repository over the same connection,
// valid (and safe to share between threads) until Close. After Close every
// repository call fails with "database is closed".
//
// Secrets at rest (model API keys, MCP header and env values) are sealed with
// a key file kept beside the data directory rather than in it, so that a copy
// of the data folder alone does not carry its key: for <data>/agent.db the
// key is <parent of data>/config/secret.key (see SecretKeyPathFor).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "harness/persist/errors.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace harness::persist {

// The repositories, each declared in its own header (agent_profiles.h,
// settings.h for DictRepository and SettingsRepository, ...): include the one
// whose methods you call.
class AgentProfileRepository;
class DictRepository;
class ExperienceRepository;
class HistoryRepository;
class MCPRepository;
class ModelRepository;
class PreviewRepository;
class RuleRepository;
class ScheduledTaskRepository;
class SessionCategoryRepository;  // in history.h
class SettingsRepository;
class SkillRepository;
class ToolPrefRepository;
class WorkspaceTrashRepository;

// A driver name given to Open; "" means "sqlite".
using Kind = std::string;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::shared_ptr<AgentProfileRepository> AgentProfiles() = 0;
  // Closes the database; "close sqlite: <cause>" on failure. Closing twice
  // does nothing.
  virtual kit::Status Close() = 0;
  virtual std::shared_ptr<DictRepository> Dict() = 0;
  virtual std::shared_ptr<ExperienceRepository> Experiences() = 0;
  virtual std::shared_ptr<HistoryRepository> History() = 0;
  virtual std::shared_ptr<MCPRepository> MCPServers() = 0;
  virtual std::shared_ptr<ModelRepository> Models() = 0;
  virtual std::shared_ptr<PreviewRepository> Previews() = 0;
  virtual std::shared_ptr<RuleRepository> Rules() = 0;
  virtual std::shared_ptr<ScheduledTaskRepository> ScheduledTasks() = 0;
  virtual std::shared_ptr<SessionCategoryRepository> SessionCategories() = 0;
  virtual std::shared_ptr<SettingsRepository> Settings() = 0;
  virtual std::shared_ptr<SkillRepository> Skills() = 0;
  virtual std::shared_ptr<ToolPrefRepository> ToolPrefs() = 0;
  virtual std::shared_ptr<WorkspaceTrashRepository> WorkspaceTrash() = 0;
};

struct OpenOptions {
  // The key file for secrets at rest; "" derives it from the DSN.
  std::string secret_key_path;
  // The prepared empty agent.db (internal/sqlite/image.h) that a missing
  // file starts as, before the migrations run.
  std::span<const unsigned char> empty_image;
  // The clock of the seeded rows and of the repositories that stamp rows;
  // the real one when null.
  std::shared_ptr<const kit::WallClock> clock;
};

// Opens the store: "sqlite" (or "") opens the file at dsn, creating its
// folder, and runs every migration; "mongo", "mysql" and "postgres" are not
// implemented; other names are unknown. Errors are fatal for the server.
kit::Result<std::shared_ptr<Engine>> Open(std::string_view driver, std::string_view dsn,
                                          const OpenOptions& options = {});

// <parent of the folder holding the database>/config/secret.key, from the
// absolute form of dsn.
std::string SecretKeyPathFor(std::string_view dsn);

}  // namespace harness::persist
