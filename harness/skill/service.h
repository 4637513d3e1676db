// Skills: named instruction texts that agents fetch on demand, either plain
// text or imported from a zip package whose files live in a folder of their
// own under <data dir>/skills and are copied into a workspace's hidden
// .agent-skills folder before every run. The Service keeps no cache: every
// read goes to the repository and the disk afresh. Safe from any thread;
// SyncWorkspace calls for one workspace run one at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/skills.h"
#include "harness/port/prompts.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/listing.h"
#include "kit/recordlocks.h"

namespace harness::skill {

inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeSubagent[] = "subagent";
// The workspace folder that receives the package files.
inline constexpr char kWorkspaceDir[] = ".agent-skills";

// Package limits.
inline constexpr size_t kMaxZipBytes = 33554432;
inline constexpr size_t kMaxZipFiles = 400;
inline constexpr size_t kMaxUnpackedBytes = 83886080;

// A stored skill and the files of its folder: paths relative to the folder,
// '/'-separated, sorted by bytes; empty for a skill without a folder.
struct Item {
  persist::Skill skill;
  std::vector<std::string> files;
  // In a list, a skill whose folder could not be read keeps its row and
  // says why here, with no files.
  std::optional<kit::Refusal> refused;

  // The files as the workspace holds them after SyncWorkspace:
  // ".agent-skills/<path>/<file>". "skill \"<name>\" path is required" when
  // the skill has files but no path.
  kit::Result<std::vector<std::string>> WorkspaceFiles() const;
};

// What the skill tools need of the skill service. Must be safe to call from
// several threads at once.
class ItemStore {
 public:
  virtual ~ItemStore();
  virtual kit::Result<Item> Create(const kit::Context& ctx, std::string_view name, std::string_view description,
                                   std::string_view content, std::string_view scope, bool enabled) = 0;
  virtual kit::Result<Item> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<Item> GetByName(const kit::Context& ctx, std::string_view name) = 0;
};

// The turn loop's skills section and the skill tools' store.
class Service : public port::SkillPrompt, public ItemStore {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Repository order (most recently updated first).
  kit::Result<std::vector<Item>> List(const kit::Context& ctx);
  kit::Result<Item> Get(const kit::Context& ctx, std::string_view id) override;
  // Exact (byte for byte) match of the trimmed name; a miss wraps
  // persist::ErrSkillNotFound.
  kit::Result<Item> GetByName(const kit::Context& ctx, std::string_view name) override;
  // A text skill.
  kit::Result<Item> Create(const kit::Context& ctx, std::string_view name, std::string_view description,
                           std::string_view content, std::string_view scope, bool enabled) override;
  // Never touches files: path, folder and source stay. Given the skill's
  // updated_at as the caller read it, a skill changed since is not written
  // over (kit/version.h).
  kit::Result<Item> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                           std::string_view description, std::string_view content, std::string_view scope,
                           bool enabled, const std::optional<kit::Time>& version = std::nullopt);
  // The row first, then the folder.
  kit::Status Delete(const kit::Context& ctx, std::string_view id);

  // The catalogue of the enabled "global" skills, one line each.
  kit::Result<std::string> Prompt(const kit::Context& ctx) override;
  // The catalogue of the given skills, in the given order; a disabled one
  // fails.
  kit::Result<std::string> PromptByIDs(const kit::Context& ctx, const std::vector<std::string>& ids);

  // Imports a package as a new skill (empty id) or as the replacement of
  // the skill with that id. The files are written into a stage beside the
  // skill's folder and swapped in before the row is stored, and swapped
  // back when it cannot be, so a failed import leaves the earlier files and
  // row as they were.
  kit::Result<Item> ImportZip(const kit::Context& ctx, std::string_view bytes, std::string_view scope, bool enabled,
                              std::string_view id);
  // Called at start, before any import: removes what an import or delete
  // cut short left in the skills folder (stages, and folders whose row is
  // gone). How many were removed.
  kit::Result<int> SweepFolders(const kit::Context& ctx);
  // Rebuilds <workspace>/.agent-skills from the enabled package skills.
  kit::Status SyncWorkspace(const kit::Context& ctx, std::string_view workspace) override;

  const std::string& root() const { return root_; }

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SkillRepository> repo,
                                                   std::string_view data_dir, std::shared_ptr<const kit::WallClock>);
  Service(std::shared_ptr<persist::SkillRepository> repo, std::string root)
      : repo_(std::move(repo)), root_(std::move(root)) {}

  // The folder of a skill: only an id of 32 lower-case hex characters names
  // one; any other stored id has none ("").
  std::string skillDir(std::string_view id) const;
  kit::Result<Item> withFiles(persist::Skill s) const;
  kit::Status requireUniqueName(const kit::Context& ctx, std::string_view name, std::string_view except_id);
  kit::Status requireUniquePath(const kit::Context& ctx, std::string_view path, std::string_view except_id);
  kit::Status syncLocked(const kit::Context& ctx, const std::string& workspace);

  const std::shared_ptr<persist::SkillRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the skills
  const std::string root_;
  // The skills' write locks, by id: a replacing import reads the row, writes
  // the files and then the row, and an update or delete of that skill waits.
  kit::RecordLocks skillLocks_;
};

// "skill repository is required", "data dir is required"; creates
// <data dir>/skills (0755).
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SkillRepository> repo, std::string_view data_dir,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// A folder name from a skill name: letters and decimal digits of any script
// and '-', '.', '_' kept, every other code point one '-', then leading and
// trailing '-' and '.' stripped. Idempotent.
kit::Result<std::string> dirName(std::string_view name);

// The fields of a record as the checks leave them (texts trimmed, scope
// checked, path through dirName); source and times are the caller's.
kit::Result<persist::Skill> buildSkill(std::string_view id, std::string_view name, std::string_view description,
                                       std::string_view content, bool enabled, std::string_view path,
                                       std::string_view scope);

// The catalogue line of one skill: "- <name>：<description on one line>".
std::string skillCatalogLine(std::string_view name, std::string_view description);

// An unpacked package: files by '/'-separated path relative to the package
// root, and the root itself ('/'-separated, no leading or trailing '/').
struct Package {
  std::map<std::string, std::string> files;
  std::string root;
};
kit::Result<Package> unpackZip(std::string_view bytes);

struct SkillMD {
  std::string name;
  std::string description;
  std::string body;
};
kit::Result<SkillMD> parseSkillMD(std::string_view text);

// The folder name of an imported skill: the last element of the root, or
// the front-matter name when the root is the archive's top.
kit::Result<std::string> skillPathFromZip(std::string_view root, std::string_view name);

}  // namespace harness::skill
