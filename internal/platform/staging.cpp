/*
 * Builds a file or folder under a hidden, random name beside its final one and renames it into
 * place, with a note on disk for the time in between when a journal is given. Stage::Begin writes
 * the note before the caller makes anything at Rel(); a commit renames, and Abandon, which the
 * destructor also runs, removes what is left under the stage name. The note goes last on both
 * ways, so StageJournal::Sweep at the next start can find what a killed process left. SweepFolder
 * needs no notes and picks entries of one folder by name alone.
 */
#include "internal/platform/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <vector>

#include "internal/platform/beneath.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"

namespace internal::platform {

namespace {

constexpr std::string_view kStageMark = ".stage-";
constexpr size_t kStageHex = 16;

std::string randomHex() {
  unsigned char bytes[kStageHex / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked or be interrupted, so the loop asks again for the
    // rest only: 3 of 8 bytes got means 5 more, written from offset 3.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return kit::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string lastElement(std::string_view rel) {
  auto slash = rel.find_last_of('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Puts name in the folder of rel, so the later rename stays within one folder: "dst/src" and
// ".src.stage-…" give "dst/.src.stage-…", and a rel without a slash gives the name alone.
std::string siblingRel(std::string_view rel, std::string_view name) {
  auto slash = rel.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(rel.substr(0, slash + 1)) + std::string(name);
}

std::string joined(std::string_view root, std::string_view rel) {
  return rel.empty() ? std::string(root) : std::string(root) + "/" + std::string(rel);
}

// The whole small file at path, or nothing.
std::optional<std::string> readNote(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A note holds two paths, so anything above 64 KiB is not taken for one; Sweep then drops it
    // like an unreadable file.
    if (out.size() > 65536) return std::nullopt;
  }
  return out;
}

}  // namespace

// Collects all names before returning, so a sweep can delete entries without disturbing a
// directory stream that is still being read.
kit::Result<std::vector<std::string>> NamesIn(std::string_view path) {
  std::vector<std::string> names;
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return names;
    return kit::Fail(PathError("open", path, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return kit::Fail(PathError("open", path, err));
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // set to 0 before each call, since the loop body may change it.
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return kit::Fail(PathError("read", path, err));
  return names;
}

std::string StageName(std::string_view base) {
  return "." + std::string(base) + std::string(kStageMark) + randomHex();
}

bool IsStageName(std::string_view name) {
  // The least length is 1 + 7 + 16 = 24, which also keeps the substr offsets below in range.
  // ".stage-" with 16 digits has 23 characters and is refused: the leading dot and the mark's own
  // dot must both be there.
  if (name.size() < 1 + kStageMark.size() + kStageHex || name.front() != '.') return false;
  std::string_view tail = name.substr(name.size() - kStageHex);
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kStageHex - kStageMark.size(), kStageMark.size()) == kStageMark;
}

kit::Result<std::shared_ptr<StageJournal>> StageJournal::Open(std::string dir) {
  if (auto made = MakeFolders(dir, 0700); !made) return kit::Fail(kit::Wrap(made.error(), "stage journal"));
  return std::make_shared<StageJournal>(std::move(dir));
}

kit::Result<std::string> StageJournal::Note(std::string_view root, std::string_view rel) {
  std::string name = randomHex();
  // A path cannot contain a NUL, so the first one in the note always ends the root, whatever
  // characters the two paths hold.
  std::string text = std::string(root) + '\0' + std::string(rel);
  if (auto st = WriteFileAt(dir_ + "/" + name, text); !st) return kit::Fail(kit::Wrap(st.error(), "note stage"));
  return name;
}

void StageJournal::Forget(const std::string& note) {
  // A stage begun without a journal has an empty note; without this check the path would be the
  // journal folder itself.
  if (note.empty()) return;
  std::string path = dir_ + "/" + note;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) kit::Log("forget stage note {}: {}", path, PathError("remove", path, errno));
}

kit::Result<int> StageJournal::Sweep() {
  auto names = NamesIn(dir_);
  if (!names) return kit::Fail(names.error());
  int removed = 0;
  for (const std::string& name : *names) {
    std::string path = dir_ + "/" + name;
    if (auto text = readNote(path)) {
      auto nul = text->find('\0');
      if (nul != std::string::npos) {
        std::string root = text->substr(0, nul), rel = text->substr(nul + 1);
        // The note's text alone is not enough to delete anything: a rel whose last element lacks
        // the full stage form, such as "dst/keep", only costs the note.
        if (!root.empty() && IsStageName(lastElement(rel)) && ::access(root.c_str(), F_OK) == 0) {
          if (auto st = RemoveAllBeneath(root, rel); !st) {
            // Kept for the next start: the stage may still be removable then.
            kit::Log("remove interrupted stage {}: {}", joined(root, rel), st.error());
            continue;
          }
          ++removed;
        }
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return kit::Fail(PathError("remove", path, errno));
    }
  }
  return removed;
}

Stage::Stage(std::shared_ptr<StageJournal> journal, std::string root, std::string rel, std::string final_rel,
             std::string note)
    : journal_(std::move(journal)),
      root_(std::move(root)),
      rel_(std::move(rel)),
      final_rel_(std::move(final_rel)),
      note_(std::move(note)) {}

Stage::Stage(Stage&& other) noexcept
    : journal_(std::move(other.journal_)),
      root_(std::move(other.root_)),
      rel_(std::move(other.rel_)),
      final_rel_(std::move(other.final_rel_)),
      note_(std::move(other.note_)),
      open_(other.open_) {
  // Only one of the two objects may own the stage on disk. Without this the moved-from one, such
  // as the temporary in Begin, would remove it in its destructor.
  other.open_ = false;
}

Stage::~Stage() { Abandon(); }

kit::Result<Stage> Stage::Begin(std::shared_ptr<StageJournal> journal, std::string root, std::string final_rel) {
  // Must come before final_rel is moved into the Stage below.
  std::string rel = siblingRel(final_rel, StageName(lastElement(final_rel)));
  std::string note;
  if (journal) {
    auto noted = journal->Note(root, rel);
    if (!noted) return kit::Fail(noted.error());
    note = std::move(*noted);
  }
  return Stage(std::move(journal), std::move(root), std::move(rel), std::move(final_rel), std::move(note));
}

void Stage::forget() {
  open_ = false;
  if (journal_) journal_->Forget(note_);
}

// On failure open_ stays true, so the destructor still removes the stage and its note; on success
// only the note is left to remove.
kit::Status Stage::Commit() {
  if (int err = RenameBeneathFD(root_, rel_, final_rel_, RenameMode::kNoReplace); err != 0) {
    return kit::Fail(PathError("rename", joined(root_, final_rel_), err));
  }
  forget();
  return {};
}

// Leaves the stage open and its note in place, because after an exchange the stage name holds the
// earlier content, which still has to be removed or put back.
kit::Status Stage::Exchange() {
  int err = RenameBeneathFD(root_, rel_, final_rel_, RenameMode::kExchange);
  // ENOENT from an exchange usually means that nothing stands at the final name. If it was the
  // stage that is missing, the second rename reports ENOENT as well.
  if (err == ENOENT) err = RenameBeneathFD(root_, rel_, final_rel_, RenameMode::kNoReplace);
  if (err != 0) return kit::Fail(PathError("rename", joined(root_, final_rel_), err));
  return {};
}

kit::Status Stage::CommitReplacing() {
  if (auto st = Exchange(); !st) return st;
  // The note still names the stage, which holds what stood there before,
  // until it is gone.
  Abandon();
  return {};
}

void Stage::Abandon() {
  if (!open_) return;
  if (auto st = RemoveAllBeneath(root_, rel_); !st) {
    // The note stays, so that the next start removes it.
    kit::Log("remove stage {}: {}", joined(root_, rel_), st.error());
    // Cleared without forget(), so the destructor does not try a second time while the note
    // remains for Sweep.
    open_ = false;
    return;
  }
  forget();
}

kit::Result<int> SweepStages(std::string_view dir) { return SweepFolder(dir, IsStageName); }

kit::Result<int> SweepFolder(std::string_view dir, const std::function<bool(std::string_view name)>& remove) {
  auto names = NamesIn(dir);
  if (!names) return kit::Fail(names.error());
  int removed = 0;
  for (const std::string& name : *names) {
    if (!remove(name)) continue;
    // The first failure ends the sweep with its error, and the count so far is lost;
    // StageJournal::Sweep instead logs a stage it cannot remove and goes on.
    if (auto st = RemoveAllBeneath(dir, name); !st) return kit::Fail(st.error());
    ++removed;
  }
  return removed;
}

}  // namespace internal::platform
