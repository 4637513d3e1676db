// Service keeps every agent instance in the agent store: it writes an
// instance's row and the records of its messages (Sync), rebuilds all stored
// instances at start-up (LoadAll), stores live events (Record, used by the
// Recorder), lists, reads, renames and deletes stored instances, sums token
// usage, records the one-shot model calls of app features (BeginApp/EndApp)
// and runs the instance category rules. Thread-safe: one lock serialises
// every repository call it makes; it is not re-entrant, and no instance lock
// is ever held while it is taken.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/message.h"
#include "harness/core/session.h"
#include "harness/port/history.h"
#include "harness/persist/history.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::history {

// The mark colours of categories and instances; "" means no colour.
inline constexpr const char* kMarkColors[] = {"",     "white", "yellow", "peach",  "mint", "sky",
                                              "lavender", "rose",  "cream",  "fog",    "lemon", "red",
                                              "orange", "green", "blue",   "purple", "gray"};
// Longest category title, in code points.
inline constexpr size_t kMaxCategoryTitle = 80;

// The outcome of one app call, handed to EndApp.
struct AppCallEnd {
  std::string Output;       // the model's answer
  std::string RequestJSON;  // the request as the caller made it; required
  std::string StopReason;   // may be empty
  std::string ErrText;      // the error message of a failed call
  core::Usage Usage;
  int64_t DurationMs = 0;
  bool Failed = false;
};

// A stored instance with all its records, in time order.
struct SessionRecords {
  persist::HistorySession session;
  std::vector<persist::HistoryRecord> records;
};

// The instance manager's historian and SearchChatHistory's lister.
class Service : public port::Historian, public port::ChatHistoryLister {
 public:
  // Fails with "history repository is required" or "session category
  // repository is required" without one of the two.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::HistoryRepository> repo,
                                                   std::shared_ptr<persist::SessionCategoryRepository> categories,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // ---- the instance manager's historian

  // Writes the instance's row and the records of messages not stored yet.
  // Takes the instance's lock for the snapshot only, then the service lock.
  kit::Status Sync(const std::shared_ptr<core::Session>& s) override;
  // Every stored instance rebuilt, most recently updated first. Changes
  // nothing in the store; the first failure ends the load. Each instance's
  // messages are read from the store on the first use of its conversation
  // (see core::MessageList), without the service lock.
  kit::Result<std::vector<std::shared_ptr<core::Session>>> LoadAll() override;
  // Files a stored instance in a category ("" takes it out of every one).
  kit::Status SetCategory(std::string_view instance_id, std::string_view category_id) override;
  // Marks a stored instance with one of kMarkColors; no error when the
  // instance is not stored.
  kit::Status SetColor(std::string_view instance_id, std::string_view color) override;

  // ---- events (the Recorder)

  // Stores what one event says: the progress line of its instance and at
  // most one record. An "instance.status" event with status "running" also
  // sets the stored status of the instance, so that a run cut short by the
  // end of the process is found "running" at the next start. Events that
  // write nothing, and progress texts equal to the last one written for the
  // instance, return without touching the store or waiting for its lock.
  kit::Status Record(const kit::Context& ctx, const core::Event& ev);

  // ---- queries for the agent API and the tools

  kit::Result<persist::HistoryListResult> List(const kit::Context& ctx, const persist::HistoryListQuery& q) override;
  // The stored instance with its records; the records' requests are left
  // out (request_json empty), as they grow with the square of a chat.
  kit::Result<SessionRecords> Get(const kit::Context& ctx, std::string_view instance_id);
  // The request of one of the stored instance's records, as the loop wrote
  // it: persist::ErrHistorySessionNotFound, ErrHistoryRecordNotFound or
  // ErrHistoryRequestNotFound when there is none.
  kit::Result<std::string> GetRequest(const kit::Context& ctx, std::string_view instance_id,
                                      std::string_view record_id);
  // Deletes the instances with their sub-instance trees and all records.
  kit::Status Delete(const kit::Context& ctx, const std::vector<std::string>& ids);
  // Sets the stored title (trimmed) and update time; the updated row.
  kit::Result<persist::HistorySession> Rename(const kit::Context& ctx, std::string_view instance_id,
                                              std::string_view title);
  // Token sums of all step records, in total and since local midnight.
  kit::Result<persist::HistoryTokenUsage> TokenUsage(const kit::Context& ctx);
  kit::Result<persist::HistoryInstanceTokenUsage> SessionTokenUsage(const kit::Context& ctx,
                                                                    std::string_view instance_id);

  // ---- app calls

  // Stores a "running" instance of role "app" with the user's text as its
  // first message; gives its id.
  kit::Result<std::string> BeginApp(const kit::Context& ctx, std::string_view title, std::string_view task,
                                    std::string_view model_id, std::string_view model, std::string_view workspace,
                                    std::string_view user_text);
  // Closes the app instance: final status, the answer, a step record and a
  // status record. Emits no event.
  kit::Status EndApp(const kit::Context& ctx, std::string_view instance_id, const AppCallEnd& end);

  // ---- categories

  kit::Result<std::vector<persist::SessionCategory>> ListCategories(const kit::Context& ctx);
  kit::Result<persist::SessionCategory> CreateCategory(const kit::Context& ctx, std::string_view parent_id,
                                                       std::string_view title, std::string_view color);
  kit::Result<persist::SessionCategory> RenameCategory(const kit::Context& ctx, std::string_view id,
                                                       std::string_view title);
  kit::Result<persist::SessionCategory> SetCategoryColor(const kit::Context& ctx, std::string_view id,
                                                         std::string_view color);
  kit::Result<persist::SessionCategory> MoveCategory(const kit::Context& ctx, std::string_view id,
                                                     std::string_view parent_id);
  // Moves the category's children and instances to its parent; the removal
  // names that parent and the instances that moved.
  kit::Result<persist::SessionCategoryRemoval> DeleteCategory(const kit::Context& ctx, std::string_view id);

  Service(std::shared_ptr<persist::HistoryRepository> repo,
          std::shared_ptr<persist::SessionCategoryRepository> categories,
          std::shared_ptr<const kit::WallClock> clock = kit::RealClock())
      : clock_(clock ? std::move(clock) : kit::RealClock()),
        repo_(std::move(repo)),
        categories_(std::move(categories)) {}

  // The clock that stamps the stored rows and events.
  const kit::WallClock& Clock() const { return *clock_; }

 private:
  // Upserts row, then inserts the records of msgs.
  kit::Status WriteLocked(const kit::Context& ctx, const std::vector<core::Message>& msgs,
                          const persist::HistorySession& row) REQUIRES(mu_);
  // Sets the stored status of a stored instance.
  kit::Status MarkStatusLocked(const kit::Context& ctx, const std::string& instance_id, const std::string& status)
      REQUIRES(mu_);

  // Whether text is what the instance's stored progress is known to hold.
  bool ProgressKnown(const std::string& instance_id, const std::string& text) EXCLUDES(progress_mu_);
  // Notes (or forgets) the stored progress.
  void NoteProgress(const std::string& instance_id, const std::string& text) REQUIRES(mu_) EXCLUDES(progress_mu_);
  void ForgetProgress(const std::string& instance_id) REQUIRES(mu_) EXCLUDES(progress_mu_);

  // Serialises every call into repo_ and categories_ made by this service.
  // (The messages that LoadAll leaves to be read on first use are read
  // through the repository alone, which is safe from any thread.)
  const std::shared_ptr<const kit::WallClock> clock_;
  kit::Mutex mu_;
  std::shared_ptr<persist::HistoryRepository> repo_ GUARDED_BY(mu_);
  std::shared_ptr<persist::SessionCategoryRepository> categories_ GUARDED_BY(mu_);

  // Guards last_progress_: the progress text each instance's row is known to
  // hold, as last written through this service. Entries are changed only with
  // mu_ held as well (lock order: mu_, then progress_mu_); they are read
  // without mu_ by Record to skip repeated texts.
  kit::Mutex progress_mu_;
  std::unordered_map<std::string, std::string> last_progress_ GUARDED_BY(progress_mu_);
};

// The service over repo and categories; fails as Service::New does.
inline kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::HistoryRepository> repo,
                                                 std::shared_ptr<persist::SessionCategoryRepository> categories,
                                                 std::shared_ptr<const kit::WallClock> clock = kit::RealClock()) {
  return Service::New(std::move(repo), std::move(categories), std::move(clock));
}

}  // namespace harness::history
