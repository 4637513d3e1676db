#include "app/fts/service.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <set>

#include "internal/doctext/doctext.h"
#include "internal/platform/heap.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::fts {

namespace {

std::string RealPathOf(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

class FolderSource : public Source {
 public:
  bool ShouldPreRead(std::string_view name, int64_t size) const override {
    return filetree::ShouldPreRead(name, size);
  }

  kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& root, const std::string& rel,
                                    const std::string& path) const override {
    // Links are resolved: a file whose real path lies outside the real root
    // is never read.
    std::string real_root = RealPathOf(root);
    std::string real = RealPathOf(path);
    if (!real_root.empty() && !real.empty() && !kit::PathWithin(real_root, real)) {
      return kit::Failf("archive path escapes workspace: {}", rel);
    }
    return internal::doctext::FileText(ctx, path);
  }
};

}  // namespace

std::shared_ptr<const Source> NewFolderSource() { return std::make_shared<FolderSource>(); }

std::string Fingerprint(int64_t size, const kit::Time& mod_time) {
  return fmt::format("{}:{}", size, kit::FormatStored(mod_time));
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Store> store, std::shared_ptr<const Source> source,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!store) return kit::Fail("fts store is required");
  if (!source) source = NewFolderSource();
  if (!clock) clock = kit::RealClock();
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(source), std::move(clock)));
}

kit::Status Service::Close() { return store_->Close(); }

void Service::Enqueue(Job job) {
  {
    kit::MutexLock lock(mu_);
    queue_.push_back(std::move(job));
    wake_ = true;
  }
  cv_.Signal();
}

std::optional<Service::Job> Service::Dequeue() {
  kit::MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void Service::Reconcile(const std::string& root, const std::vector<File>& files,
                        const std::optional<std::string>& folder) {
  Enqueue(Job{folder ? JobKind::kReconcileDir : JobKind::kReconcileAll, root, folder.value_or(""), files});
}

void Service::Upsert(const std::string& root, const std::vector<File>& files) {
  Enqueue(Job{JobKind::kUpsert, root, "", files});
}

void Service::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (auto st = store_->DeleteIDs(kit::Context::Background(), ids); !st) kit::Log("fts remove: {}", st.error().message());
}

void Service::Drop() {
  if (auto st = store_->DeleteKind(kit::Context::Background()); !st) {
    kit::Log("fts drop archive: {}", st.error().message());
  }
}

kit::Result<std::vector<Hit>> Service::Search(const kit::Context& ctx, std::string_view query, int limit) {
  if (!ctx) return kit::Fail("context is required");
  if (auto err = ctx.Err()) return kit::Fail(*err);
  std::string q(kit::TrimSpace(query));
  if (q.empty()) return std::vector<Hit>{};
  return store_->Search(ctx, q, limit <= 0 ? 80 : limit);
}

kit::Status Service::Run(const kit::Context& ctx) {
  // The context's end wakes the wait below.
  auto wake_on_done = ctx.OnDone([this] {
    { kit::MutexLock lock(mu_); }
    cv_.SignalAll();
  });
  bool worked = false;
  for (;;) {
    std::optional<Job> job = Dequeue();
    if (!job) {
      // An index pass reads and frees many documents; once the queue is
      // empty, the heap they left is handed back rather than kept idle.
      if (worked) {
        internal::platform::ReturnFreeHeap();
        worked = false;
      }
      kit::MutexLock lock(mu_);
      while (!wake_ && !ctx.Done()) cv_.Wait(mu_);
      wake_ = false;
      if (ctx.Done()) return kit::Fail(*ctx.Err());
      continue;
    }
    worked = true;
    auto st = Process(ctx, *job);
    if (!st && !ctx.Done()) kit::Log("fts index job: {}", st.error().message());
    if (auto err = ctx.Err()) return kit::Fail(*err);
  }
}

kit::Status Service::Process(const kit::Context& ctx, const Job& job) {
  if (auto st = IndexFiles(ctx, job.root, job.files); !st) return st;
  if (job.kind == JobKind::kUpsert) return {};
  std::set<std::string> keep;
  for (const auto& f : job.files) keep.insert(f.ID);
  std::optional<std::string> parent;
  if (job.kind == JobKind::kReconcileDir) parent = job.dir;
  auto ids = store_->ListArchiveIDs(ctx, parent);
  if (!ids) return kit::Fail(ids.error());
  std::vector<std::string> stale;
  for (auto& id : *ids) {
    if (!keep.contains(id)) stale.push_back(std::move(id));
  }
  return store_->DeleteIDs(ctx, stale);
}

kit::Status Service::IndexFiles(const kit::Context& ctx, const std::string& root, const std::vector<File>& files) {
  for (const auto& f : files) {
    if (auto err = ctx.Err()) return kit::Fail(*err);
    if (f.ID.empty() || f.RelPath.empty()) continue;
    if (!source_->ShouldPreRead(kit::BaseName(f.RelPath), f.Size)) continue;
    std::string fingerprint = Fingerprint(f.Size, f.ModTime);
    auto stored = store_->FingerprintOf(ctx, f.ID);
    if (!stored) return kit::Fail(stored.error());
    if (stored->Found && stored->Fingerprint == fingerprint) {
      // Unchanged: only a moved file's parent is written.
      if (stored->Aux != f.ParentPath) {
        if (auto st = store_->UpdateArchiveAux(ctx, f.ID, f.ParentPath); !st) return st;
      }
      continue;
    }
    std::string path = kit::JoinPath(root, f.RelPath);
    auto body = ReadBody(ctx, root, f.RelPath, path);
    IndexedDocument doc{store_->kind(), f.ID, f.ParentPath, f.Title, fingerprint, false, clock_->Now().UTC(), ""};
    std::string text;
    if (!body) {
      // A cancelled extraction says nothing about the file.
      if (auto err = ctx.Err()) return kit::Fail(*err);
      kit::Log("fts extract {}: {}", path, body.error().message());
      doc.Error = body.error().message();
    } else {
      text = std::move(body->text);
      doc.Truncated = body->truncated;
    }
    if (auto st = store_->UpsertIndexed(ctx, text, doc); !st) return st;
  }
  return {};
}

kit::Result<Service::Body> Service::ReadBody(const kit::Context& ctx, const std::string& root, const std::string& rel,
                                             const std::string& path) {
  auto text = source_->FileText(ctx, root, rel, path);
  if (!text) return kit::Fail(text.error());
  std::string_view trimmed = kit::TrimSpace(*text);
  if (trimmed.empty()) return kit::Failf("no extractable text in {}", path);
  std::string_view cut = kit::CutRunes(trimmed, kTextLimit);
  return Body{std::string(cut), cut.size() < trimmed.size()};
}

}  // namespace app::fts
