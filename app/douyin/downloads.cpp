// The download queue: entries and their states, the scheduler with its
// workers, and the fetching of a video or music file with its one retry
// after an expired media address.
#include "app/douyin/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "app/douyin/detail.h"
#include "app/douyin/folder.h"
#include "app/douyin/gateway.h"
#include "internal/platform/beneath.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

// The longest the scheduler sleeps without a wake signal. A pass that failed, for instance on a
// storage error, is thereby tried again about a second later.
constexpr auto kPassInterval = std::chrono::seconds(1);
// How often a running download's count reaches the queue at most.
constexpr auto kProgressInterval = std::chrono::seconds(1);

// Removes what the transfer of d, cut short by the end of its process, left
// in the downloads folder root: the ".part" file of a video under any name
// it may have had, or the ".part" pictures in an image post's folder.
// Nothing is followed: a link at such a name is removed as itself, and a
// post folder that is a link is left alone.
void removeInterruptedParts(const DownloadDir& dir, const DouyinDownload& d) {
  const std::string& root = dir.root;
  // Takes an errno, 0 for success. ENOENT is passed over because the names tried are candidates,
  // and a file need not exist under each of them.
  auto failed = [&](const std::string& rel, int err) {
    if (err != 0 && err != ENOENT) kit::Log("douyin download repair {}: remove {}: {}", d.ID, rel, std::strerror(err));
  };
  if (d.Kind != kKindImages) {
    for (const auto& name : downloadPartNames(d.Title, d.AwemeID)) {
      failed(name, internal::platform::UnlinkBeneathFD(root, dir.below(name)));
    }
    return;
  }
  const std::string folder = imagePostStem(d.Title, d.AwemeID);
  // The folder is opened without following a link on the way (the folder the
  // user named is the only one that may be a link).
  internal::platform::FD fd(internal::platform::OpenFolderBeneathFD(root, dir.below(folder), false));
  if (fd.get() < 0) return failed(folder, errno);
  // The names are read and removed through the folder's own descriptor.
  auto entries = internal::platform::ListFolderFD(fd.get(), kit::JoinPath(root, dir.below(folder)));
  if (!entries) {
    kit::Log("douyin download repair {}: remove {}: {}", d.ID, folder, entries.error().message());
    return;
  }
  std::vector<std::string> parts;
  // Only names recognised as partial pictures are collected; whatever else lies in the post's
  // folder stays.
  for (const auto& e : *entries) {
    if (isPostPicturePart(e.name)) parts.push_back(e.name);
  }
  for (const auto& name : parts) {
    failed(kit::JoinPath(folder, name), ::unlinkat(fd.get(), name.c_str(), 0) == 0 ? 0 : errno);
  }
}

}  // namespace

kit::Status checkMediaURL(std::string_view field, std::string_view url) {
  if (auto st = internal::httpclient::CheckURL(url); !st) return kit::Fail(kit::Wrap(st.error(), "{}", field));
  return {};
}

kit::Error withLookup(const kit::Error& first, const kit::Error& lookup) {
  // Only first is kept as a cause; the lookup's error appears in the text alone, so code that
  // inspects the chain finds the download's own failure.
  return kit::Error(fmt::format("{}; video_info: {}", first.message(), lookup.message()), {first});
}

// The whole trimmed value must be one non-negative number that fits int64_t: " 42 " gives 42 and
// "0" gives 0, while "12abc", "-5", an empty value and an overflowing one give -1.
int64_t declaredLength(const internal::httpclient::ResponseHead& head) {
  auto v = head.Get("Content-Length");
  if (!v) return -1;
  std::string_view t = kit::TrimSpace(*v);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return -1;
  return n;
}

ProgressMeter::ProgressMeter(Publish publish, Clock clock) : publish_(std::move(publish)), clock_(std::move(clock)) {}

// published_ and last_ are kept, so the limit of one publication a second spans passes. On a new
// meter this publishes 0 of -1 at once; on a restart within the same second the zeroed counts wait
// for a later offer.
void ProgressMeter::Restart() {
  written_ = 0;
  total_ = -1;
  offer();
}

void ProgressMeter::Begin(int64_t declared) {
  // The -1 that stands for "no total" must not enter the sum. Declared lengths of 100, -1 and 50
  // make the total 100, 100 and then 150.
  if (declared > 0) total_ = (total_ > 0 ? total_ : 0) + declared;
  offer();
}

void ProgressMeter::Add(int64_t n) {
  written_ += n;
  offer();
}

// A count held back is not lost, since written_ is cumulative and the next offer carries it. With
// offers at 0.0 s, 0.4 s and 1.0 s the first and the last are published. The final count may stay
// unpublished; the finished row takes its numbers from Fetched instead.
void ProgressMeter::offer() {
  auto now = clock_();
  if (published_ && now - last_ < kProgressInterval) return;
  published_ = true;
  last_ = now;
  publish_(written_, total_);
}

kit::Status writeAll(int fd, std::string_view data) {
  if (int err = internal::platform::WriteAll(fd, data); err != 0) return kit::Fail(std::strerror(err));
  return {};
}

kit::Status PartFile::Create(const DownloadDir& dir, std::string_view rel) {
  // final_ and part_ serve the error texts only; the file itself is made from dir.root and the
  // name below it.
  final_ = kit::JoinPath(dir.path(), rel);
  part_ = final_ + ".part";
  internal::platform::WriteOptions opts;
  opts.mode = dir.fileMode();
  opts.temp_name = kit::BaseName(rel) + ".part";
  // Made in a local and moved over only on success, so after a failure on a new PartFile open()
  // stays false. downloadFile relies on that to tell whether a file was begun.
  internal::platform::PendingFile made;
  if (auto f = internal::platform::PendingFile::CreateFD(dir.root, dir.below(rel), opts, made)) {
    return kit::Fail(internal::platform::WriteError(f, part_));
  }
  file_ = std::move(made);
  return {};
}

// The result of CommitFD is true on failure, the reverse of a kit::Status. A failed placing names
// both paths, a failed write step is reported as a close, and the rest, EXDEV included, goes
// through the general WriteError text.
kit::Status PartFile::Commit(std::string_view what) {
  auto f = file_.CommitFD();
  if (!f) return {};
  if (f.step == internal::platform::WriteFailure::kPlace && f.err != EXDEV) {
    return kit::Failf("rename {}: rename {} {}: {}", what, part_, final_, std::strerror(f.err));
  }
  if (f.step == internal::platform::WriteFailure::kWrite) {
    return kit::Failf("close {}: close {}: {}", what, part_, std::strerror(f.err));
  }
  return kit::Fail(kit::Wrap(internal::platform::WriteError(f, part_), "rename {}", what));
}

Downloads::Downloads(std::shared_ptr<DouyinDownloadRepository> repo, std::shared_ptr<DownloadFolder> folder,
                     std::shared_ptr<Gateway> gateway, std::shared_ptr<const internal::httpclient::MediaClient> http,
                     std::shared_ptr<const kit::WallClock> clock)
    : repo_(std::move(repo)),
      folder_(std::move(folder)),
      gateway_(std::move(gateway)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

// --- Folder and settings ---------------------------------------------------

std::string Downloads::Dir() const { return folder_->Dir(); }

// Reading the settings also prepares the default folder and resolves the effective one, so it
// fails when either cannot be used, whereas List still answers.
kit::Result<DownloadSettings> Downloads::Settings(const kit::Context& ctx) {
  auto row = repo_->Settings(ctx);
  if (!row) return kit::Fail(row.error());
  auto def = folder_->PrepareDefault(ctx);
  if (!def) return kit::Fail(def.error());
  auto dir = folder_->RefreshPath(ctx);
  if (!dir) return kit::Fail(dir.error());
  return DownloadSettings{row->Concurrency, std::move(*dir), std::move(*def), row->UpdatedAt};
}

kit::Result<DownloadSettings> Downloads::SaveSettings(const kit::Context& ctx, int64_t concurrency,
                                                      std::string_view dir) {
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency) {
    return kit::Failf(kit::ErrorKind::kInvalid, "concurrency must be {}-{}", kMinConcurrency, kMaxConcurrency);
  }
  std::string stored(kit::TrimSpace(dir));
  // The folder is prepared before anything is stored, so one that cannot be used is refused and
  // the old settings stay. A blank dir skips this and is stored as empty.
  if (!stored.empty()) {
    auto prepared = prepareDir(DownloadDir{stored, "", true});
    if (!prepared) return kit::Fail(prepared.error());
    stored = prepared->path();
  }
  store::DouyinDownloadSettings row{concurrency, stored, clock_->Now().UTC()};
  if (auto st = repo_->SaveSettings(ctx, row); !st) return kit::Fail(st.error());
  // A higher concurrency may allow more downloads to start at once. A lower one stops nothing that
  // runs; fill just starts no more until enough have ended. The row is already saved here, so an
  // error from Settings below does not undo it.
  bump();
  return Settings(ctx);
}

// Several calls before the scheduler looks collapse into one wake. The flag, not the signal,
// carries the message: a call made while fill is running finds nobody waiting, yet the next wait
// sees wake_ set and returns at once.
void Downloads::bump() {
  {
    kit::MutexLock lk(wake_mu_);
    if (wake_) return;
    wake_ = true;
  }
  wake_cv_.Signal();
}

// --- Queue operations ------------------------------------------------------

kit::Result<kit::Listing<DouyinDownload>> Downloads::List(const kit::Context& ctx) {
  kit::Listing<DouyinDownload> out;
  // A folder that cannot be used refuses the downloads that would write
  // there, not the list of those already queued.
  if (auto dir = folder_->Refresh(ctx); !dir) {
    auto named = folder_->Named(ctx);
    out.Refuse(named ? named->path() : std::string(), dir.error());
  }
  auto list = repo_->List(ctx);
  if (!list) return kit::Fail(list.error());
  out.items = std::move(*list);
  // Storage holds a running entry's counts of its start; its worker's
  // count is further on.
  kit::MutexLock lk(mu_);
  for (auto& d : out.items) {
    if (d.Status != kStatusRunning) continue;
    // A running entry without a published count, for instance one whose worker has only just
    // started, keeps the counts from storage.
    if (auto it = progress_.find(d.ID); it != progress_.end()) {
      d.BytesWritten = it->second.written;
      d.BytesTotal = it->second.total;
    }
  }
  return out;
}

// Checks and lookups all come before Create, so a refused request leaves no row behind. The order
// is addresses, identity, folder, then the network lookup, which keeps the costly step for
// requests that are otherwise in order.
kit::Result<DouyinDownload> Downloads::Enqueue(const kit::Context& ctx, std::string_view aweme_id,
                                               std::string_view title, std::string_view play_url,
                                               std::string_view cover_url, std::string_view kind,
                                               const std::vector<std::string>& images) {
  std::string id(kit::TrimSpace(aweme_id));
  std::string url(kit::TrimSpace(play_url));
  std::string k(kit::TrimSpace(kind));
  std::vector<std::string> pictures = trimImages(images);
  std::string cover(kit::TrimSpace(cover_url));
  if (auto st = checkMediaURL("play_url", url); !st) return kit::Fail(st.error());
  if (auto st = checkMediaURL("cover_url", cover); !st) return kit::Fail(st.error());
  for (const auto& picture : pictures) {
    if (auto st = checkMediaURL("images", picture); !st) return kit::Fail(st.error());
  }
  // Pictures decide over the kind given: "video" with one picture becomes an image post. Without
  // pictures, whatever is not "images" becomes a video, an unknown or blank kind too.
  if (k == kKindImages || !pictures.empty()) {
    if (id.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "aweme_id is required");
    k = std::string(kKindImages);
  } else {
    k = std::string(kKindVideo);
    if (id.empty() && url.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "aweme_id or play_url is required");
  }
  // A download that could not be written is refused here, not queued to
  // fail later.
  if (auto dir = folder_->Refresh(ctx); !dir) return kit::Fail(dir.error());
  // A video named by id only gets its address now, so an id that cannot be resolved is reported to
  // the caller rather than failing later in a worker.
  if (k == kKindVideo && url.empty()) {
    auto got = gateway_->PlayURL(ctx, id);
    if (!got) return kit::Fail(got.error());
    url = std::move(*got);
  }
  std::string t(kit::TrimSpace(title));
  if (t.empty()) t = id;
  auto images_json = encodeDownloadImages(pictures);
  if (!images_json) return kit::Fail(images_json.error());
  auto order = repo_->NextSortOrder(ctx);
  if (!order) return kit::Fail(order.error());
  kit::Time now = clock_->Now().UTC();
  DouyinDownload d;
  d.ID = kit::NewID();
  d.AwemeID = id;
  d.Title = t;
  d.PlayURL = url;
  d.CoverURL = std::move(cover);
  d.Kind = k;
  d.ImagesJSON = std::move(*images_json);
  d.Status = std::string(kStatusPending);
  d.SortOrder = *order;
  d.CreatedAt = now;
  d.UpdatedAt = now;
  if (auto st = repo_->Create(ctx, d); !st) return kit::Fail(st.error());
  // Without the signal the new entry would wait for the next timed pass, up to kPassInterval.
  bump();
  return d;
}

// Puts a failed or canceled entry back to pending under the same ID and SortOrder. The stored
// PlayURL stays as well, so the worker tries that address first and looks up a fresh one only if
// it fails.
kit::Result<DouyinDownload> Downloads::Retry(const kit::Context& ctx, std::string_view id) {
  auto got = repo_->Get(ctx, kit::TrimSpace(id));
  if (!got) return kit::Fail(got.error());
  DouyinDownload d = std::move(*got);
  if (d.Status != kStatusFailed && d.Status != kStatusCanceled) {
    return kit::Failf(kit::ErrorKind::kInvalid, "only failed or canceled tasks can retry");
  }
  d.Status = std::string(kStatusPending);
  d.Error.clear();
  d.BytesWritten = 0;
  d.UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, d); !st) return kit::Fail(st.error());
  bump();
  return d;
}

// Signals the worker, if there is one, and then writes the canceled state itself without waiting
// for the worker to end. A pending entry has only its row to change. Canceling twice returns the
// row unchanged, a done entry is refused, and a failed one becomes canceled.
kit::Result<DouyinDownload> Downloads::Cancel(const kit::Context& ctx, std::string_view id) {
  std::string key(kit::TrimSpace(id));
  kit::CancelFunc cancel;
  {
    kit::MutexLock lk(mu_);
    if (auto it = running_.find(key); it != running_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  auto got = repo_->Get(ctx, key);
  if (!got) return kit::Fail(got.error());
  DouyinDownload d = std::move(*got);
  if (d.Status == kStatusDone) return kit::Failf(kit::ErrorKind::kInvalid, "completed task cannot cancel");
  if (d.Status == kStatusCanceled) return d;
  d.Status = std::string(kStatusCanceled);
  d.Error = std::string(kCanceledText);
  d.UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, d); !st) return kit::Fail(st.error());
  return d;
}

kit::Status Downloads::Delete(const kit::Context& ctx, std::string_view id) {
  auto got = repo_->Get(ctx, kit::TrimSpace(id));
  if (!got) return kit::Fail(got.error());
  if (got->Status == kStatusRunning) return kit::Fail(kit::Error::Invalid("running task cannot delete"));
  // The file goes before the row: if removal fails, the entry remains and the deletion can be
  // repeated. The other order could leave a file that no queue entry names.
  if (auto st = removeDownloadPath(got->FilePath); !st) return st;
  return repo_->Delete(ctx, got->ID);
}

// --- The scheduler ---------------------------------------------------------

kit::Status Downloads::Run(const kit::Context& ctx) {
  // A failed repair does not keep the queue from running. It has to come before the first fill,
  // because Repair takes each running row for a leftover of an earlier process.
  if (auto st = Repair(ctx); !st) kit::Log("douyin download repair: {}", st.error());
  bump();
  // Declared ahead of reg, whose callback holds a reference to it, so that it is destroyed after
  // the registration.
  bool stop = false;  // guarded by wake_mu_
  auto reg = ctx.OnDone([this, &stop] {
    {
      kit::MutexLock lk(wake_mu_);
      // Set under the mutex the loop waits with; otherwise the stop could fall between the loop's
      // check and its wait, and its signal would be missed.
      stop = true;
    }
    wake_cv_.SignalAll();
  });
  for (;;) {
    // A pass cut short by the stop is no failure worth a line.
    if (auto st = fill(ctx); !st && !ctx.Done()) kit::Log("douyin download fill: {}", st.error());
    kit::MutexLock lk(wake_mu_);
    // Fixed once before the loop, so spurious wakeups cannot stretch the pause beyond one
    // interval.
    const auto deadline = std::chrono::steady_clock::now() + kPassInterval;
    while (!wake_ && !stop) {
      if (!wake_cv_.WaitUntil(wake_mu_, deadline)) break;
    }
    // Cleared before the next fill, never after it: a bump that arrives during that fill then
    // stays set and brings another pass straight away.
    wake_ = false;
    if (stop) break;
  }
  // Has to precede Shutdown, which waits for the workers; uncanceled, they would first carry their
  // transfers to the end. No new worker can appear in between, since only this loop calls fill.
  cancelAll();
  // The workers end their entries as canceled; none outlives the scheduler.
  workers_.Shutdown();
  return kit::Fail(ctx.Err().value_or(kit::ErrCanceled));
}

kit::Status Downloads::Repair(const kit::Context& ctx) {
  if (repaired_) return {};
  auto all = repo_->List(ctx);
  if (!all) return kit::Fail(all.error());
  std::vector<DouyinDownload> cut;
  for (auto& d : *all) {
    if (d.Status == kStatusRunning) cut.push_back(std::move(d));
  }
  // Without the folder the entries are still repaired, and their partial
  // files stay where they are.
  std::optional<DownloadDir> root;
  // The folder is resolved only when there is something to clean up.
  if (!cut.empty()) {
    if (auto dir = folder_->Refresh(ctx); dir) {
      root = std::move(*dir);
    } else {
      kit::Log("douyin download repair: {}", dir.error());
    }
  }
  std::optional<kit::Error> first;
  for (auto& d : cut) {
    // Partial files go before the state changes. If the row then cannot be written it still reads
    // running and a later Repair takes it up again, whereas a row already marked failed would not
    // be visited any more.
    if (root) removeInterruptedParts(*root, d);
    d.Status = std::string(kStatusFailed);
    d.Error = std::string(kInterruptedText);
    d.UpdatedAt = clock_->Now().UTC();
    if (auto st = repo_->Update(ctx, d); !st) {
      kit::Log("douyin download repair {}: {}", d.ID, st.error());
      // One row that cannot be written does not hold up the others. The first error is returned
      // and repaired_ stays false, so the next call handles just the rows that still read running.
      if (!first) first = st.error();
    }
  }
  if (first) return kit::Fail(*first);
  repaired_ = true;
  return {};
}

kit::Status Downloads::fill(const kit::Context&) {
  // Two short reads: a pass under way finishes them even while the
  // scheduler is told to stop.
  auto ctx = kit::Context::Background();
  auto settings = repo_->Settings(ctx);
  if (!settings) return kit::Fail(settings.error());
  // The workers this process has started; an entry among them may still
  // read pending, so they are left out of the ask.
  std::vector<std::string> live;
  {
    kit::MutexLock lk(mu_);
    for (const auto& [id, cancel] : running_) live.push_back(id);
  }
  // With a concurrency of 3 and two live workers one more is asked for. If the setting was lowered
  // to 1 meanwhile, the result is -1 and nothing starts.
  int64_t free = settings->Concurrency - static_cast<int64_t>(live.size());
  if (free <= 0) return {};
  auto pending = repo_->NextPending(ctx, free, live);
  if (!pending) return kit::Fail(pending.error());
  for (const auto& d : *pending) start(d);
  return {};
}

void Downloads::start(const DouyinDownload& d) {
  std::string id = d.ID;
  kit::Context wctx;
  kit::CancelFunc cancel;
  {
    kit::MutexLock lk(mu_);
    if (running_.count(id)) return;
    std::tie(wctx, cancel) = kit::WithCancel(kit::Context::Background());
    // Registered before the worker is submitted, so that Cancel can reach it and the next fill
    // counts its slot from this moment. The context hangs on Background, not on Run's, which is
    // why Run must call cancelAll to end it.
    running_[id] = cancel;
  }
  // Gives the slot back. The maps are cleared before the bump, so the pass it triggers sees the
  // free slot, and List returns to the stored counts.
  auto finish = [this, id, cancel] {
    {
      kit::MutexLock lk(mu_);
      running_.erase(id);
      progress_.erase(id);
    }
    cancel();
    bump();
  };
  bool started = workers_.Submit([this, id, wctx, finish] {
    if (auto st = runOne(wctx, id); !st) kit::Log("douyin download {}: {}", id, st.error());
    finish();
  });
  // When the executor takes no more work the lambda never runs, so the registration is undone
  // here; left in place, it would occupy a slot for good. The row is still pending.
  if (!started) finish();
}

// Only asks them to stop. Each worker takes its own entry out of running_ in finish, once runOne
// has returned.
void Downloads::cancelAll() {
  kit::MutexLock lk(mu_);
  for (auto& [id, cancel] : running_) cancel();
}

// --- One download ----------------------------------------------------------

kit::Status Downloads::runOne(const kit::Context& ctx, const std::string& id) {
  // The row is read again because it may have been canceled or deleted since fill chose it; only
  // one that is still pending is carried on.
  auto got = repo_->Get(ctx, id);
  if (!got) return kit::Fail(got.error());
  DouyinDownload d = std::move(*got);
  if (d.Status != kStatusPending) return {};
  d.Status = std::string(kStatusRunning);
  d.Error.clear();
  d.UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, d); !st) return st;

  // Runs on the worker's thread and takes mu_ for the moment of the map write. The meter's limit
  // keeps that to about once a second, however small the pieces are.
  ProgressMeter meter([this, id](int64_t written, int64_t total) {
    kit::MutexLock lk(mu_);
    progress_[id] = {written, total};
  });
  if (d.Kind == kKindImages) return finishDownload(ctx, d, downloadImagePost(ctx, d, meter));

  std::string url(kit::TrimSpace(d.PlayURL));
  // Remembers whether the address may be old. One looked up just below is fresh, and a failure
  // with it does not lead to a second lookup.
  const bool from_storage = !url.empty();
  if (!from_storage) {
    auto looked = gateway_->PlayURL(ctx, d.AwemeID);
    if (!looked) return ctx.Done() ? markCanceled(d) : fail(ctx, d, looked.error());
    url = std::move(*looked);
    // Kept in d, so the row update that ends this download, whatever its outcome, stores the
    // address too.
    d.PlayURL = url;
  }
  auto got_file = downloadFile(ctx, d.Title, d.AwemeID, url, meter);
  if (got_file) return finishDownload(ctx, d, got_file);
  // Checked before the retry, since a canceled transfer also comes back as an error and would
  // otherwise be logged and retried as an expired address.
  if (ctx.Done()) return markCanceled(d);
  return finishDownload(ctx, d, retryDownloadAfterExpiredURL(ctx, d, from_storage, got_file.error(), meter));
}

// The common end of videos and image posts. An error with an ended context counts as canceled,
// another one as failed. The history row follows only after the done state is stored, so history
// does not list a download whose row could not be saved.
kit::Status Downloads::finishDownload(const kit::Context& ctx, DouyinDownload& d, const kit::Result<Fetched>& got) {
  if (!got) return ctx.Done() ? markCanceled(d) : fail(ctx, d, got.error());
  d.FilePath = got->path;
  d.BytesWritten = got->written;
  d.BytesTotal = got->total;
  d.Status = std::string(kStatusDone);
  d.Error.clear();
  d.UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, d); !st) return st;
  // The entry is done: its history row is written even when a stop has
  // just cancelled the worker.
  recordHistory(kit::Context::Background(), d);
  return {};
}

void Downloads::recordHistory(const kit::Context& ctx, const DouyinDownload& d) {
  DouyinDownloadHistory h{kit::NewID(), d.ID, d.AwemeID, d.Title, d.CoverURL, d.FilePath, d.UpdatedAt};
  // Only logged: the file is in place and its entry done, so a missing history row must not turn
  // the download into a failure.
  if (auto st = repo_->CreateHistory(ctx, h); !st) kit::Log("record douyin download history: {}", st.error());
}

kit::Status Downloads::fail(const kit::Context& ctx, DouyinDownload& d, const kit::Error& err) {
  d.Status = std::string(kStatusFailed);
  d.Error = err.message();
  d.UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, d); !st) return st;
  // The download's error is returned even though the row was written, so that the worker in start
  // logs it. If the row cannot be written, that error is returned instead.
  return kit::Fail(err);
}

kit::Status Downloads::markCanceled(DouyinDownload& d) {
  d.Status = std::string(kStatusCanceled);
  d.Error = std::string(kCanceledText);
  d.UpdatedAt = clock_->Now().UTC();
  // The worker's own context has usually ended by now, and a write under it could be refused,
  // leaving the row as running; hence Background. A stored cancellation returns success and is not
  // logged as an error.
  return repo_->Update(kit::Context::Background(), d);
}

kit::Result<Downloads::Fetched> Downloads::retryDownloadAfterExpiredURL(const kit::Context& ctx, DouyinDownload& d,
                                                                        bool from_storage, const kit::Error& first,
                                                                        ProgressMeter& meter) {
  // The cause of first is not examined: any failed fetch of a stored address gets one lookup and
  // one more fetch. A work id such as "m-123", a music track, is left out and keeps its first
  // error.
  if (!from_storage || kit::HasPrefix(d.AwemeID, kMusicPrefix)) return kit::Fail(first);
  kit::Log("douyin download {} stored play url: {}", d.ID, first);
  auto fresh = gateway_->PlayURL(ctx, d.AwemeID);
  if (!fresh) {
    kit::Log("douyin download {} video_info: {}", d.ID, fresh.error());
    return kit::Fail(withLookup(first, fresh.error()));
  }
  // Set before the second fetch, so the fresh address is stored even if that fetch fails, and a
  // later Retry begins with it.
  d.PlayURL = *fresh;
  return downloadFile(ctx, d.Title, d.AwemeID, *fresh, meter);
}

// --- Media requests ------------------------------------------------------

kit::Status Downloads::getRemoteMedia(const kit::Context& ctx, std::string_view url, std::string_view range,
                                      const MediaSink& sink) {
  // Tells failures before an answer, which get the prefix "download video", from later ones, which
  // pass unchanged. It is set before the status check, so a 403 reads "download video status 403"
  // and is not prefixed a second time.
  bool head_seen = false;
  internal::httpclient::StreamHandler h;
  h.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    head_seen = true;
    if (head.status >= 300) return kit::Failf("download video status {}", head.status);
    return sink.on_head ? sink.on_head(head) : kit::Status{};
  };
  h.on_body = sink.on_body;
  auto st = http_->Get(ctx, url, range, h);
  if (st || head_seen) return st;
  return kit::Fail(kit::Wrap(st.error(), "download video"));
}

kit::Result<Downloads::Fetched> Downloads::downloadFile(const kit::Context& ctx, std::string_view title,
                                                        std::string_view aweme_id, std::string_view play_url,
                                                        ProgressMeter& meter) {
  // This may be the second fetch of the same download; without the restart its bytes would be
  // added to those of the failed one.
  meter.Restart();
  PartFile file;
  std::optional<kit::Error> own;  // an error of ours, given back as it is
  Fetched out;
  MediaSink sink;
  // The file is created only once an accepted head has arrived, because its name depends on the
  // Content-Type. A refused status therefore creates no file. The folder is resolved anew here, at
  // each fetch.
  sink.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    std::string name = fileName(title, aweme_id, play_url, head.Get("Content-Type").value_or(""));
    auto dir = folder_->Refresh(ctx);
    if (!dir) {
      own = dir.error();
      return kit::Fail(dir.error());
    }
    out.path = kit::JoinPath(dir->path(), name);
    out.total = declaredLength(head);
    if (auto st = file.Create(*dir, name); !st) {
      own = kit::Wrap(st.error(), "create download file");
      return kit::Fail(*own);
    }
    meter.Begin(out.total);
    return {};
  };
  sink.on_body = [&](std::string_view piece) -> kit::Status {
    if (auto st = writeAll(file.fd(), piece); !st) {
      own = kit::Wrap(st.error(), "write download file");
      return kit::Fail(*own);
    }
    // Counted only after the whole piece is on disk, so written never runs ahead of the file.
    out.written += static_cast<int64_t>(piece.size());
    meter.Add(static_cast<int64_t>(piece.size()));
    return {};
  };
  auto st = getRemoteMedia(ctx, play_url, "", sink);
  // Our own errors come first, as they already name their step. With the file open the transfer
  // broke off in the body; without it the failure came earlier and is passed on as it is. On each
  // of these returns the PartFile goes out of scope and removes its partial file.
  if (!st) {
    if (own) return kit::Fail(*own);
    if (file.open()) return kit::Fail(kit::Wrap(st.error(), "write download file"));
    return kit::Fail(st.error());
  }
  if (!file.open()) return kit::Fail("download video: answer without a head");
  // Until this rename nothing stands under the final name, so a reader of the folder does not meet
  // a half-written file there.
  if (auto done = file.Commit("download file"); !done) return kit::Fail(done.error());
  return out;
}

}  // namespace app::douyin
