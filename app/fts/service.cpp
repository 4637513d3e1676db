#include "app/fts/service.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/doctext/doctext.h"
#include "internal/platform/disk.h"
#include "internal/platform/heap.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::fts {

namespace {

std::string RealPathOf(const std::string& p) {
  std::string out;
  return internal::platform::RealPathErrno(p, out) == 0 ? out : "";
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

std::optional<Service::Job> Service::DequeueSmall() {
  kit::MutexLock lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->files.size() > kBatch) continue;
    Job job = std::move(*it);
    queue_.erase(it);
    return job;
  }
  return std::nullopt;
}

void Service::ServeSmallJobs(const kit::Context& ctx) {
  while (!ctx.Done()) {
    std::optional<Job> job = DequeueSmall();
    if (!job) return;
    auto st = Process(ctx, *job);
    if (!st && !ctx.Done()) kit::Log("fts index job: {}", st.error().message());
  }
}

kit::Status Service::Process(const kit::Context& ctx, const Job& job) {
  // What is gone goes first, so that a small job served between the
  // batches below is never undone by this one.
  if (job.kind != JobKind::kUpsert) {
    if (auto st = RemoveStale(ctx, job); !st) return st;
  }
  return IndexFiles(ctx, job.root, job.files, job.files.size() > kBatch);
}

kit::Status Service::RemoveStale(const kit::Context& ctx, const Job& job) {
  std::unordered_set<std::string> keep;
  keep.reserve(job.files.size());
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

namespace {

// Extraction threads of one indexer: half the cores, up to six documents
// at once, each in its own worker process when it is a document.
size_t ExtractorCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 1, 6);
}

// Results waiting for the writer: the extractors stop for room past
// these, and the writer takes what is there after kFlushAfter at most.
constexpr size_t kMaxPending = 4 * kBatch;
constexpr size_t kMaxPendingBytes = 64u << 20;
constexpr auto kFlushAfter = std::chrono::milliseconds(100);

// How deep a file lies below the root.
size_t Depth(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

}  // namespace

kit::Status Service::IndexFiles(const kit::Context& ctx, const std::string& root, const std::vector<File>& files,
                                bool serve_small) {
  std::vector<const File*> wanted;
  for (const auto& f : files) {
    if (f.ID.empty() || f.RelPath.empty()) continue;
    if (!source_->ShouldPreRead(kit::BaseName(f.RelPath), f.Size)) continue;
    wanted.push_back(&f);
  }
  if (wanted.empty()) return {};
  // Many files: every stored fingerprint in one read; a few: one by one.
  std::unordered_map<std::string, StoredFingerprint> stored;
  if (wanted.size() > 64) {
    auto all = store_->Fingerprints(ctx);
    if (!all) return kit::Fail(all.error());
    stored = std::move(*all);
  } else {
    for (const File* f : wanted) {
      auto one = store_->FingerprintOf(ctx, f->ID);
      if (!one) return kit::Fail(one.error());
      if (one->Found) stored.emplace(f->ID, std::move(*one));
    }
  }
  struct Work {
    const File* file;
    std::string fingerprint;
  };
  std::vector<Work> work;
  std::vector<std::pair<std::string, std::string>> moved;
  for (const File* f : wanted) {
    std::string fingerprint = Fingerprint(f->Size, f->ModTime);
    auto it = stored.find(f->ID);
    if (it != stored.end() && it->second.Fingerprint == fingerprint) {
      // Unchanged: only a moved file's parent is written.
      if (it->second.Aux != f->ParentPath) moved.emplace_back(f->ID, f->ParentPath);
      continue;
    }
    work.push_back(Work{f, std::move(fingerprint)});
  }
  stored.clear();
  if (auto st = store_->UpdateArchiveAuxMany(ctx, moved); !st) return st;
  if (work.empty()) return {};
  std::stable_sort(work.begin(), work.end(),
                   [](const Work& a, const Work& b) { return Depth(a.file->RelPath) < Depth(b.file->RelPath); });

  // The extractors take the files in turn and hand each result over; this
  // thread writes what has come, batch by batch.
  kit::Mutex mu;  // guards the fields below
  kit::CondVar changed;
  size_t next = 0;
  size_t running = 0;
  bool stop = false;
  std::deque<IndexedText> pending;
  size_t pending_bytes = 0;
  auto extract = [&] {
    for (;;) {
      size_t i;
      {
        kit::MutexLock lock(mu);
        if (stop || next >= work.size()) break;
        i = next++;
      }
      if (ctx.Done()) break;
      const Work& w = work[i];
      std::string path = kit::JoinPath(root, w.file->RelPath);
      auto body = ReadBody(ctx, root, w.file->RelPath, path);
      // A cancelled extraction says nothing about the file.
      if (!body && ctx.Done()) break;
      IndexedText out{"", IndexedDocument{store_->kind(), w.file->ID, w.file->ParentPath, w.file->Title,
                                          w.fingerprint, false, clock_->Now().UTC(), ""}};
      if (!body) {
        kit::Log("fts extract {}: {}", path, body.error().message());
        out.Doc.Error = body.error().message();
      } else {
        out.Text = std::move(body->text);
        out.Doc.Truncated = body->truncated;
      }
      kit::MutexLock lock(mu);
      while (!stop && !pending.empty() &&
             (pending.size() >= kMaxPending || pending_bytes + out.Text.size() > kMaxPendingBytes)) {
        changed.Wait(mu);
      }
      if (stop) break;
      pending_bytes += out.Text.size();
      pending.push_back(std::move(out));
      changed.SignalAll();
    }
    kit::MutexLock lock(mu);
    --running;
    changed.SignalAll();
  };
  std::vector<std::thread> extractors;
  const size_t count = std::min(ExtractorCount(), work.size());
  {
    kit::MutexLock lock(mu);
    running = count;
  }
  // One file (a file just saved) is read on this thread, which keeps what
  // the text road loads once per thread.
  if (work.size() == 1) {
    extract();
  } else {
    for (size_t i = 0; i < count; ++i) extractors.emplace_back(extract);
  }
  // The context's end wakes the writer's wait.
  auto wake_on_done = ctx.OnDone([&] {
    { kit::MutexLock lock(mu); }
    changed.SignalAll();
  });
  kit::Status result;
  for (;;) {
    std::vector<IndexedText> batch;
    bool finished = false;
    {
      // What has come within kFlushAfter (or a full batch) is written; a
      // wait that brings nothing still ends, so that the small jobs are
      // served while every extractor is held by a slow document.
      kit::MutexLock lock(mu);
      auto until = kit::Clock::now() + kFlushAfter;
      while (pending.size() < kBatch && running > 0 && !ctx.Done() && kit::Clock::now() < until) {
        changed.WaitUntil(mu, until);
      }
      if (ctx.Done()) break;
      size_t take = std::min(pending.size(), kBatch);
      batch.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.begin() + take));
      pending.erase(pending.begin(), pending.begin() + take);
      for (const auto& b : batch) pending_bytes -= b.Text.size();
      finished = pending.empty() && running == 0;
      changed.SignalAll();
    }
    if (auto st = store_->UpsertIndexedMany(ctx, batch); !st) {
      result = st;
      break;
    }
    if (serve_small) ServeSmallJobs(ctx);
    if (finished) break;
  }
  {
    kit::MutexLock lock(mu);
    stop = true;
    changed.SignalAll();
  }
  for (auto& t : extractors) t.join();
  if (auto err = ctx.Err()) return kit::Fail(*err);
  return result;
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
