// The content index service: keeps one content index store in step with
// the files of its source. Enqueued jobs run in order on the task that
// calls Run, which removes the text of files gone, then has the text of new
// and changed files (by size and modification time) extracted by a few
// threads at once, shallow files first, and writes it in batches as it
// comes, so that one slow document holds up no other. A job of more files
// than a batch lets the small jobs queued behind it (a file the user just
// saved) run between its batches. Removals and searches work on the store
// at once, on the caller's task. Every method is safe to call from any
// thread; only one task runs Run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/filetree/content.h"
#include "app/port/content_index.h"
#include "app/fts/store.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace app::fts {

// One file to index.
using File = port::ContentFile;

// What the service needs of the tree whose files it indexes.
class Source {
 public:
  virtual ~Source() = default;
  // Whether a file of this name and size is worth reading at all.
  virtual bool ShouldPreRead(std::string_view name, int64_t size) const = 0;
  // The text of the file at path, which is rel below root.
  virtual kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& root, const std::string& rel,
                                            const std::string& path) const = 0;
};

// The source of a folder on disk: the file library's pre-read test (1 byte
// to 400 MiB, text, document and workbook extensions) and document text
// extraction of files that lie beneath the root, links resolved ("archive
// path escapes workspace: <rel>" for one that leads outside).
std::shared_ptr<const Source> NewFolderSource();

// The fingerprint of a file: "<size>:<mtime in UTC, RFC 3339, nanoseconds>".
std::string Fingerprint(int64_t size, const kit::Time& mod_time);

// Stored text is cut at this many code points.
inline constexpr size_t kTextLimit = 200000;
// Documents written in one transaction at most.
inline constexpr size_t kBatch = 256;

class Service : public port::ContentIndex {
 public:
  // "fts store is required" without a store. Without a source the folder
  // source serves.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<Store> store,
                                                   std::shared_ptr<const Source> source = nullptr,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Status Close();
  // Serves the queue until ctx ends; gives ctx's error.
  kit::Status Run(const kit::Context& ctx);

  // The content index of one tree: Reconcile and Upsert queue, the rest
  // works at once. Reconcile removes the sources of the kind (with a
  // folder: whose parent is that folder) that are not among the files.
  // Remove and Drop (every source of the kind) only log their failures.
  void Reconcile(const std::string& root, const std::vector<File>& files,
                 const std::optional<std::string>& folder) override;
  void Upsert(const std::string& root, const std::vector<File>& files) override;
  void Remove(const std::vector<std::string>& ids) override;
  void Drop() override;
  kit::Result<std::vector<Hit>> Search(const kit::Context& ctx, std::string_view query, int limit) override;

 private:
  enum class JobKind { kReconcileAll, kReconcileDir, kUpsert };
  struct Job {
    JobKind kind;
    std::string root;
    std::string dir;
    std::vector<File> files;
  };
  struct Body {
    std::string text;
    bool truncated = false;
  };

  Service(std::shared_ptr<Store> store, std::shared_ptr<const Source> source,
          std::shared_ptr<const kit::WallClock> clock)
      : store_(std::move(store)), source_(std::move(source)), clock_(std::move(clock)) {}
  void Enqueue(Job job);
  std::optional<Job> Dequeue();
  // The first queued job of at most kBatch files.
  std::optional<Job> DequeueSmall();
  kit::Status Process(const kit::Context& ctx, const Job& job);
  kit::Status RemoveStale(const kit::Context& ctx, const Job& job);
  kit::Status IndexFiles(const kit::Context& ctx, const std::string& root, const std::vector<File>& files,
                         bool serve_small);
  // Runs the small jobs queued now; their failures are logged.
  void ServeSmallJobs(const kit::Context& ctx);
  kit::Result<Body> ReadBody(const kit::Context& ctx, const std::string& root, const std::string& rel,
                             const std::string& path);

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Source> source_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the indexed documents

  kit::Mutex mu_;  // guards queue_ and wake_
  kit::CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;  // one pending wake signal at most
};

}  // namespace app::fts
