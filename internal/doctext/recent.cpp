// RecentTexts: the last few document texts by fingerprint.
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"

namespace internal::doctext {

namespace {

// The file's identity and state, or "" when it cannot be told.
std::string Fingerprint(const std::string& path) {
  // stat follows symbolic links, so the target's identity counts. The change time is included
  // because a same-size rewrite can restore the modification time but still moves the change time.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

RecentTexts::RecentTexts(size_t max_files, size_t max_bytes) : max_files_(max_files), max_bytes_(max_bytes) {}

kit::Result<std::string> RecentTexts::FileText(const std::string& path) {
  return FileText(kit::Context::Background(), path);
}

kit::Result<std::string> RecentTexts::FileText(const kit::Context& ctx, const std::string& path) {
  if (!detail::IsDocument(detail::Extension(path))) return doctext::FileText(ctx, path);
  // Taken before the text is read and compared again after, so text from a file that changed in
  // between is returned but not kept.
  std::string before = Fingerprint(path);
  if (!before.empty()) {
    kit::MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path || it->fingerprint != before) continue;
      // Moves the node without copying, keeping the list ordered from most to least recently used.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().text;
    }
  }
  // Runs without the lock, so another thread may store the same path meanwhile; the loop below
  // removes that entry first.
  auto text = doctext::FileText(ctx, path);
  if (!text || before.empty() || text->size() > max_bytes_ || max_files_ == 0 || Fingerprint(path) != before) {
    return text;
  }
  kit::MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    bytes_ -= it->text.size();
    entries_.erase(it);
    break;
  }
  entries_.push_front(Entry{path, before, *text});
  bytes_ += text->size();
  // With a limit of 100 bytes, a new 50 before 60 and 30 makes 140: dropping 30, then 60, leaves
  // 50.
  while (entries_.size() > max_files_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().text.size();
    entries_.pop_back();
  }
  return text;
}

}  // namespace internal::doctext
