#include "harness/workspace/workspace.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "harness/workspace/fsutil.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/path.h"

namespace harness::workspace {

using internal::platform::PathError;

namespace {

constexpr std::array<std::string_view, 6> kSkippedNames = {"bin", "tmp", ".git", "dist", ".agent",
                                                           "node_modules"};

bool IsSkippedName(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The lexical path from base to target; both cleaned first and both
// absolute or both relative.
kit::Result<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = kit::CleanPath(base_path);
  std::string target = kit::CleanPath(target_path);
  if (base == target) return std::string(".");
  if ((base[0] == '/') != (target[0] == '/')) {
    return kit::Failf("can't make {} relative to {}", target_path, base_path);
  }
  std::vector<std::string_view> b = base == "." ? std::vector<std::string_view>{} : Elements(base);
  std::vector<std::string_view> t = target == "." ? std::vector<std::string_view>{} : Elements(target);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  std::string out;
  for (size_t i = k; i < b.size(); ++i) {
    // Climbing out of a ".." of the base would need to know what it names.
    if (b[i] == "..") return kit::Failf("can't make {} relative to {}", target_path, base_path);
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(t[i]);
  }
  return out;
}

mode_t TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// The entries of one folder in byte order of their names. An error names
// the path it is about in where.
kit::Result<std::vector<DirEntry>> ListDir(const std::string& dir, std::string& where) {
  where = dir;
  auto listed = internal::platform::ListFolder(dir);
  if (!listed) return kit::Fail(listed.error());
  std::vector<DirEntry> entries;
  for (const internal::platform::FolderEntry& ent : *listed) {
    DirEntry e{ent.name, false, TypeOf(ent.type)};
    if (e.type == 0) {
      std::string abs = ChildPath(dir, ent.name);
      struct stat st;
      if (internal::platform::Lstat(abs, st) != 0) {
        int err = errno;
        if (err == ENOENT) continue;  // gone since the listing
        where = abs;
        return kit::Fail(PathError("lstat", abs, err));
      }
      e.type = st.st_mode & S_IFMT;
    }
    e.is_dir = e.type == S_IFDIR;
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Lists the folders of one walk ahead of it on a few threads. The walk
// itself stays on the caller's thread and in its order: it takes each
// folder's listing when it gets there, and lists the folder itself when no
// helper has begun on it, so what it visits, and where it stops, are those
// of listing one folder after the other. Helpers take the folders found
// last first, which is the order the walk goes down in, and stay within a
// bounded number of listings ahead of it.
class WalkAhead {
 public:
  struct Listing {
    kit::Result<std::vector<DirEntry>> entries;
    std::string where;
  };

  ~WalkAhead() {
    {
      kit::MutexLock lk(mu_);
      stop_ = true;
    }
    work_cv_.SignalAll();
    threads_.Shutdown();
  }

  // Announces the subfolders of a listed folder, in walk order; gives their
  // slots. Helpers start with the first subfolders of the walk.
  std::vector<size_t> Add(const std::string& dir, const std::vector<const DirEntry*>& subdirs) {
    std::vector<size_t> ids;
    if (subdirs.empty()) return ids;
    {
      kit::MutexLock lk(mu_);
      for (const DirEntry* e : subdirs) {
        ids.push_back(slots_.size());
        slots_.push_back(Slot{ChildPath(dir, e->name)});
      }
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack_.push_back(*it);
      if (!started_) {
        started_ = true;
        size_t n = std::min<size_t>(kWalkAheadThreads, std::max(1u, std::thread::hardware_concurrency()));
        for (size_t i = 0; i < n; ++i) threads_.Submit([this] { Work(); });
      }
    }
    work_cv_.SignalAll();
    return ids;
  }

  // The listing of a slot, listed here when no helper has taken it.
  Listing Take(size_t id) {
    kit::MutexLock lk(mu_);
    Slot& slot = slots_[id];
    if (slot.state == State::kQueued) {
      slot.state = State::kTaken;
      std::string dir = slot.dir;
      lk.Unlock();
      return ListOne(dir);
    }
    while (slot.state != State::kDone) done_cv_.Wait(mu_);
    slot.state = State::kTaken;
    --ahead_;
    work_cv_.Signal();
    return std::move(*slot.listing);
  }

  static Listing ListOne(const std::string& dir) {
    Listing l{kit::Result<std::vector<DirEntry>>(std::vector<DirEntry>{}), ""};
    l.entries = ListDir(dir, l.where);
    return l;
  }

 private:
  static constexpr size_t kWalkAheadThreads = 4;
  static constexpr size_t kWalkAheadListings = 1024;
  enum class State { kQueued, kListing, kDone, kTaken };
  struct Slot {
    std::string dir;
    State state = State::kQueued;
    std::optional<Listing> listing;
  };

  void Work() {
    kit::MutexLock lk(mu_);
    for (;;) {
      while (!(stop_ || (!stack_.empty() && ahead_ < kWalkAheadListings))) work_cv_.Wait(mu_);
      if (stop_) return;
      size_t id = stack_.back();
      stack_.pop_back();
      if (slots_[id].state != State::kQueued) continue;
      slots_[id].state = State::kListing;
      ++ahead_;
      std::string dir = slots_[id].dir;
      lk.Unlock();
      Listing l = ListOne(dir);
      lk.Lock();
      slots_[id].listing.emplace(std::move(l));
      slots_[id].state = State::kDone;
      done_cv_.SignalAll();
    }
  }

  kit::Mutex mu_;  // guards everything below but threads_, which only Add and the destructor touch
  kit::CondVar work_cv_;
  kit::CondVar done_cv_;
  std::deque<Slot> slots_ GUARDED_BY(mu_);    // stable while growing
  std::vector<size_t> stack_ GUARDED_BY(mu_);  // slots for the helpers, the next on top
  size_t ahead_ GUARDED_BY(mu_) = 0;           // listings made or in hand and not yet taken
  bool stop_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  kit::Executor threads_;
};

kit::Status Walk(WalkAhead& ahead, const std::string& dir, const std::string& rel, WalkAhead::Listing listing,
                 const WalkVisitor& visit) {
  if (!listing.entries) return kit::Fail(kit::Wrap(listing.entries.error(), "workspace walk {}", listing.where));
  const std::vector<DirEntry>& entries = *listing.entries;
  std::vector<const DirEntry*> subdirs;
  for (const DirEntry& e : entries) {
    if (e.is_dir && !IsSkippedName(e.name)) subdirs.push_back(&e);
  }
  std::vector<size_t> slots = ahead.Add(dir, subdirs);
  size_t next_slot = 0;
  for (const DirEntry& e : entries) {
    if (IsSkippedName(e.name)) continue;
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    std::string child_abs = ChildPath(dir, e.name);
    if (e.is_dir) {
      WalkAhead::Listing sub = ahead.Take(slots[next_slot++]);
      if (kit::Status s = Walk(ahead, child_abs, child_rel, std::move(sub), visit); !s) return s;
      continue;
    }
    if (kit::Status s = visit(child_rel, child_abs, e); !s) return s;
  }
  return {};
}

}  // namespace

std::string Workspace::AgentDir() const { return kit::JoinPath(Root, kAgentDirName); }
std::string Workspace::SkillDir() const { return kit::JoinPath(Root, kSkillDirName); }

bool Workspace::Contains(std::string_view path) const { return kit::PathWithin(Root, path); }

kit::Result<std::string> Workspace::Resolve(std::string_view path) const {
  if (path.empty()) return kit::Fail("path is required");
  std::string clean = kit::CleanPath(path);
  if (clean[0] == '/') return clean;
  auto fail = [path](const kit::Error& cause) {
    kit::Log("workspace resolve {}: {}", path, cause);
    return kit::Fail(kit::Wrap(cause, "workspace resolve {}", path));
  };
  kit::Result<std::string> root = AbsPath(Root);
  if (!root) return fail(root.error());
  std::string abs = kit::JoinPath(*root, clean);
  if (!kit::PathWithin(*root, abs)) return kit::Failf("path escapes workspace: {}", path);
  // A link inside the workspace may point anywhere; what it names must stay
  // inside as well.
  kit::Result<std::string> real_root = ResolveLinks(*root);
  if (!real_root) return fail(real_root.error());
  kit::Result<std::string> real = ResolveLinks(abs);
  if (!real) return fail(real.error());
  if (!kit::PathWithin(*real_root, *real)) return kit::Failf("path escapes workspace: {}", path);
  return abs;
}

kit::Result<std::string> Workspace::Rel(std::string_view path) const {
  kit::Result<std::string> rel = RelPath(Root, path);
  if (!rel) {
    kit::Log("workspace rel {}: {}", path, rel.error());
    return kit::Fail(kit::Wrap(rel.error(), "workspace rel {}", path));
  }
  return rel;
}

kit::Status Workspace::WalkFiles(const WalkVisitor& visit) const {
  auto fail = [](const kit::Error& err) {
    kit::Log("workspace walk files: {}", err);
    return kit::Fail(err);
  };
  std::string root = kit::CleanPath(Root);
  // The root is followed when it is a link: a workspace chosen through a
  // link is still that folder.
  struct stat st;
  if (internal::platform::Stat(root, st) != 0) {
    return fail(kit::Wrap(PathError("stat", root, errno), "workspace walk {}", root));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  WalkAhead ahead;
  if (kit::Status s = Walk(ahead, root, "", WalkAhead::ListOne(root), visit); !s) return fail(s.error());
  return {};
}

bool Skip(std::string_view rel) {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view e : Elements(p)) {
    if (IsSkippedName(e)) return true;
  }
  return false;
}

kit::Status Hide(std::string_view path) {
  if (path.empty()) return kit::Fail("path is required");
  std::string p(path);
  if (p.find('\0') != std::string::npos) {
    kit::Error err = kit::Wrap(kit::Error("invalid argument"), "hide utf16 {}", path);
    kit::Log("hide utf16 {}: invalid argument", path);
    return kit::Fail(err);
  }
  struct stat st;
  if (internal::platform::Lstat(p, st) != 0) {
    kit::Error cause = PathError("lstat", p, errno);
    kit::Log("get attributes {}: {}", path, cause);
    return kit::Fail(kit::Wrap(cause, "get attributes {}", path));
  }
  return {};
}

kit::Result<Workspace> Open(std::string_view root) {
  if (root.empty()) return kit::Fail("workspace root is required");
  kit::Result<std::string> abs = AbsPath(root);
  if (!abs) {
    kit::Log("workspace abs: {}", abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "workspace abs"));
  }
  if (kit::Status s = internal::platform::MakeFolders(*abs, internal::platform::ProcessMode(0755)); !s) {
    kit::Log("workspace mkdir {}: {}", *abs, s.error());
    return kit::Fail(kit::Wrap(s.error(), "workspace mkdir {}", *abs));
  }
  Workspace ws{.Root = *abs};
  if (kit::Status s = ws.ensureTrash(); !s) return kit::Fail(s.error());

  std::string skills = ws.SkillDir();
  struct stat st;
  if (internal::platform::Stat(skills, st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      kit::Error cause = PathError("stat", skills, err);
      kit::Log("stat workspace skill dir {}: {}", skills, cause);
      return kit::Fail(kit::Wrap(cause, "stat workspace skill dir {}", skills));
    }
    if (kit::Status s = internal::platform::MakeFolders(skills, internal::platform::ProcessMode(0755)); !s) {
      kit::Log("workspace mkdir skill dir {}: {}", skills, s.error());
      return kit::Fail(kit::Wrap(s.error(), "workspace mkdir skill dir {}", skills));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return kit::Failf("workspace skill dir {} exists and is not a directory", skills);
  }

  if (kit::Status s = Hide(ws.AgentDir()); !s) return kit::Fail(s.error());
  if (kit::Status s = Hide(skills); !s) return kit::Fail(s.error());
  return ws;
}

}  // namespace harness::workspace
