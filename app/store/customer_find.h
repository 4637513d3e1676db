// Customer-finding tasks and their leads in app.db. A lead is stored at most
// once per platform, user and comment fingerprint across all tasks: the
// unique index decides, and InsertLead tells whether the row went in.
// Deleting a task deletes its leads in the same transaction. The store
// keeps no state; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrCustomerFindTaskNotFound;  // "customer find task not found"

struct CustomerFindTask {
  std::string ID;
  std::string Mode;  // "keyword" or "link"
  std::string Keyword;
  std::string CustomerDemand;
  std::string LinksJSON;
  std::string Platforms;  // JSON array of platform names
  int64_t TargetCount = 0;
  std::string TargetRegion;
  bool DemandInsight = false;
  bool KeywordExpand = false;
  int64_t MaxWorksPerKeyword = 0;
  int64_t MaxCommentsPerWork = 0;
  int64_t MinWorkCommentCount = 0;
  std::string Status;    // "planning", "running", "paused" or "done"
  std::string Keywords;  // JSON array of the planned phrases
  int64_t FoundCount = 0;
  std::string Error;
  std::string CursorJSON;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct CustomerFindLead {
  std::string ID;
  std::string TaskID;
  std::string Platform;
  std::string UserID;
  std::string UserURL;
  std::string Nickname;
  std::string Region;
  std::string Gender;
  std::string Age;
  std::string CommentText;
  kit::Time CommentAt;  // zero when the platform gave none
  std::string WorkID;
  std::string WorkTitle;
  std::string WorkURL;
  std::string ContentMD5;  // of CommentText as received
  kit::Time FoundAt;
};

// Region, Comment and Work match anywhere inside the stored text (ASCII
// letters without case), TaskID and Platform exactly; blank fields select
// nothing. CommentSort "asc" (trimmed) sorts by comment time ascending, any
// other value descending. Limit above 0 pages with Offset.
struct CustomerFindFilter {
  std::string TaskID;
  std::string Region;
  std::string Platform;
  std::string Comment;
  std::string Work;
  std::string CommentSort;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

class CustomerFindRepository {
 public:
  virtual ~CustomerFindRepository() = default;

  virtual kit::Result<int64_t> CountLeads(const kit::Context& ctx, const CustomerFindFilter& filter) = 0;
  virtual kit::Result<int64_t> CountTasks(const kit::Context& ctx) = 0;
  virtual kit::Status CreateTask(const kit::Context& ctx, const CustomerFindTask& task) = 0;
  // The trimmed id's task and its leads, or nothing.
  virtual kit::Status DeleteTask(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<CustomerFindTask> GetTask(const kit::Context& ctx, std::string_view id) = 0;
  // False, without error, when the lead (or its id) is stored already.
  virtual kit::Result<bool> InsertLead(const kit::Context& ctx, const CustomerFindLead& lead) = 0;
  virtual kit::Result<CustomerFindTask> LatestTask(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<CustomerFindLead>> ListLeads(const kit::Context& ctx,
                                                               const CustomerFindFilter& filter) = 0;
  // Newest first; a limit of 0 or less gives every task.
  virtual kit::Result<std::vector<CustomerFindTask>> ListTasks(const kit::Context& ctx, int64_t limit,
                                                               int64_t offset) = 0;
  // The tasks whose status is one of statuses, newest first; none for an
  // empty list.
  virtual kit::Result<std::vector<CustomerFindTask>> ListTasksWithStatus(const kit::Context& ctx,
                                                                         const std::vector<std::string>& statuses) = 0;
  // The run state only: status, keywords, found count, error, cursor and
  // the change time.
  virtual kit::Status SaveTask(const kit::Context& ctx, const CustomerFindTask& task) = 0;
};

std::shared_ptr<CustomerFindRepository> NewSQLiteCustomerFind(std::shared_ptr<internal::sqlite::Conn> db);

// The filter's where clause (empty, or beginning " WHERE ") and its
// arguments, in step with its placeholders.
struct CustomerFindWhere {
  std::string clause;
  internal::sqlite::Args args;
};
CustomerFindWhere customerFindWhere(const CustomerFindFilter& filter);

}  // namespace app::store
