// An agent instance's workspace folder: opening it with the system's own
// folders, turning tool paths into absolute ones and back, the walk over its
// files, and its trash (one stamp folder per move below .agent/trash).
// A Workspace is a plain value holding only its root; every call works on the
// file system directly, so calls are safe from any thread, but nothing guards
// against two callers changing the same folder at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::workspace {

// Folder names below the root that belong to the system.
inline constexpr std::string_view kAgentDirName = ".agent";
inline constexpr std::string_view kSkillDirName = ".agent-skills";

// One entry of a walk, as the folder listing gives it (links not followed).
struct DirEntry {
  std::string name;
  bool is_dir = false;
  mode_t type = 0;  // the S_IFMT bits
};

// Called by WalkFiles for each file; an error ends the walk.
using WalkVisitor =
    std::function<kit::Status(const std::string& rel, const std::string& abs, const DirEntry& entry)>;

// The clock of a move into the trash; tests replace it.
using TrashClock = std::function<kit::Time()>;

struct Workspace {
  // The folder's absolute, cleaned path. Callers that already hold one may
  // fill it directly instead of calling Open.
  std::string Root;

  std::string AgentDir() const;  // Root/.agent
  std::string SkillDir() const;  // Root/.agent-skills
  std::string TrashDir() const;  // Root/.agent/trash

  // True when path is Root or lies below it, element by element. Callers
  // pass absolute paths.
  bool Contains(std::string_view path) const;
  // True when path is the trash folder or lies below it.
  bool InTrash(std::string_view path) const;

  // The absolute path that a tool's path argument names. Absolute paths are
  // accepted anywhere and come back cleaned; relative ones must stay inside
  // the root, lexically and after resolving links.
  kit::Result<std::string> Resolve(std::string_view path) const;
  // The path relative to Root with "/" (".": the root; "../x": outside).
  // Purely lexical.
  kit::Result<std::string> Rel(std::string_view path) const;

  // Calls visit for every file below the root in name order, depth first,
  // leaving out the skipped names. Links are reported as files, not entered.
  kit::Status WalkFiles(const WalkVisitor& visit) const;

  // Moves the file or folder at the absolute path into a new stamp folder of
  // the trash and gives its trash path (relative to Root, "/"-separated).
  // Nothing that exists is ever replaced.
  kit::Result<std::string> MoveToTrash(std::string_view path, const TrashClock& now = kit::Now) const;
  // Moves the item at trash_path back to dest; both relative to Root. The
  // destination must not exist and its parent folder must.
  kit::Status RestoreFromTrash(std::string_view trash_path, std::string_view dest) const;

 private:
  friend kit::Result<Workspace> Open(std::string_view root);
  kit::Status ensureTrash() const;
};

// Opens the folder at root (made absolute against the working folder),
// creating it, its trash and its skills folder where missing, and hiding the
// system's folders. Repeated opens change nothing.
kit::Result<Workspace> Open(std::string_view root);

// True when any element of the relative path ("/" or "\" separated) is one
// of the names that walks leave out: bin, tmp, .git, dist, .agent,
// node_modules (exact, letter case significant).
bool Skip(std::string_view rel);

// Marks a file or folder hidden. Names starting with a dot are already
// hidden on this platform, so this only checks that the path exists.
kit::Status Hide(std::string_view path);

// The name of a trash stamp folder for a move at t: UTC, as in
// 20260105T093007.120000000Z.
std::string TrashStamp(const kit::Time& t);

}  // namespace harness::workspace
