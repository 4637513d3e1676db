// Instance history: one snapshot row per agent instance, the records of what
// happened in it, token usage derived from its step records, and the tree of
// instance categories. Implementations are thread-safe per call; callers that
// need several calls to be atomic (the history service) hold their own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

// One instance as stored. The fields from instance_id to category_id mirror
// the instance; the four JSON fields hold its lists as JSON arrays ("[]"
// for lists that were never filled, never null).
struct HistorySession {
  std::string instance_id;
  std::string parent_id;  // "" unless a sub-agent
  std::string title;
  std::string status;
  std::string model_id;
  std::string model;
  std::string workspace;
  int depth = 0;
  std::string agent_role;  // "main", "sub", "scheduled", "onboarding" or "app"
  std::string label;
  std::string previous_response_id;
  std::string progress;
  int step = 0;
  int extra_steps = 0;
  std::string todos_json;
  std::string pending_json;
  std::string partial_outputs_json;
  std::string model_messages_json;  // blank is stored as "[]"
  int64_t last_input_tokens = 0;
  std::string color;
  std::string category_id;
  // Derived when read; not written.
  int message_count = 0;
  int tool_count = 0;
  int step_count = 0;
  std::vector<std::string> tool_names;  // distinct, first occurrence kept
  std::string snippet;                  // only from a search with a query
  kit::Time created_at;
  kit::Time updated_at;
};

struct HistoryListQuery {
  std::string query;
  std::string role;  // "" lists role "main"
  std::string parent_id;
  int limit = 0;   // 1 to 100
  int offset = 0;  // 0 or more
};

struct HistoryListResult {
  std::vector<HistorySession> items;
  int64_t total = 0;  // all matches, not just this page
  int limit = 0;
  int offset = 0;
};

// One record of an instance. Records are append-only: writing an id that is
// already stored changes nothing.
struct HistoryRecord {
  std::string id;
  std::string instance_id;
  std::string kind;  // "message", "tool", "step", "status" or "approval"
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::string tool_name;
  std::string tool_call_id;
  std::string arguments;
  std::string output;
  bool is_error = false;
  std::string model;
  int step = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t duration_ms = 0;
  std::string stop_reason;
  std::string status;
  std::string error;
  std::string request_json;  // "" or any JSON value
  kit::Time created_at;
};

struct HistoryModelTokenUsage {
  std::string model;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  int64_t total_cached_tokens = 0;
  int64_t total_tokens = 0;  // input + output
  int64_t today_input_tokens = 0;
  int64_t today_output_tokens = 0;
  int64_t today_cached_tokens = 0;
  int64_t today_tokens = 0;
};

struct HistoryTokenUsage {
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  int64_t total_cached_tokens = 0;
  int64_t total_tokens = 0;
  int64_t today_input_tokens = 0;
  int64_t today_output_tokens = 0;
  int64_t today_cached_tokens = 0;
  int64_t today_tokens = 0;
  // Ordered by input + output tokens descending, then model name.
  std::vector<HistoryModelTokenUsage> models;
};

struct HistoryInstanceTokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t total_tokens = 0;
  int last_step = 0;
  int64_t last_input_tokens = 0;
};

struct SessionCategory {
  std::string id;
  std::string parent_id;  // "" at the top
  std::string title;
  std::string color;
  kit::Time created_at;
  kit::Time updated_at;
};

// What a category deletion moved: its parent id (where its children and
// instances went) and the moved instance ids in byte order.
struct SessionCategoryRemoval {
  std::string parent_id;
  std::vector<std::string> session_ids;
};

class HistoryRepository {
 public:
  virtual ~HistoryRepository() = default;

  // Sessions.
  virtual kit::Status UpsertSession(const kit::Context& ctx, const HistorySession& s) = 0;
  virtual kit::Status SetColor(const kit::Context& ctx, std::string_view instance_id, std::string_view color) = 0;
  virtual kit::Status UpdateProgress(const kit::Context& ctx, std::string_view instance_id,
                                     std::string_view progress) = 0;
  virtual kit::Result<HistorySession> GetSession(const kit::Context& ctx, std::string_view instance_id) = 0;
  // Most recently updated first.
  virtual kit::Result<std::vector<HistorySession>> ListAllSessions(const kit::Context& ctx) = 0;
  virtual kit::Result<HistoryListResult> QuerySessions(const kit::Context& ctx, const HistoryListQuery& q) = 0;
  // Deletes the instances, all their descendants and all their records.
  virtual kit::Status DeleteSessions(const kit::Context& ctx, const std::vector<std::string>& ids) = 0;

  // Records.
  virtual kit::Status InsertRecord(const kit::Context& ctx, const HistoryRecord& r) = 0;
  // InsertRecord of each record in one transaction: every record is checked
  // before anything is written, and a failure writes none of them.
  virtual kit::Status InsertRecords(const kit::Context& ctx, const std::vector<HistoryRecord>& records) = 0;
  // In time order (by instant, then id).
  virtual kit::Result<std::vector<HistoryRecord>> ListRecords(const kit::Context& ctx,
                                                              std::string_view instance_id) = 0;
  // ListRecords without the step requests, which grow with the square of a
  // chat: request_json is left empty (GetRecordRequest gives one).
  virtual kit::Result<std::vector<HistoryRecord>> ListRecordsBrief(const kit::Context& ctx,
                                                                   std::string_view instance_id);
  // The request of one record of the instance, the text as it was written.
  // ErrHistoryRecordNotFound for a record the instance does not have,
  // ErrHistoryRequestNotFound for a record without a request.
  virtual kit::Result<std::string> GetRecordRequest(const kit::Context& ctx, std::string_view instance_id,
                                                    std::string_view record_id);

  // For loading every instance at once.
  // The rows of ListAllSessions without the counts and tool names that
  // listings derive from the records (those stay empty), in the same order.
  virtual kit::Result<std::vector<HistorySession>> ListAllSessionRows(const kit::Context& ctx) {
    return ListAllSessions(ctx);
  }
  // The "message" records of one instance in time order (by instant, then
  // id), as ListRecords gives them. Only id, instance_id, kind, role,
  // content, reasoning_content, tool_name, tool_call_id, arguments, output
  // and created_at are filled.
  virtual kit::Result<std::vector<HistoryRecord>> ListMessageRecords(const kit::Context& ctx,
                                                                     std::string_view instance_id);
  // today_start: the start of "today"; records at or after it count as today.
  virtual kit::Result<HistoryTokenUsage> TokenUsage(const kit::Context& ctx, const kit::Time& today_start) = 0;
  virtual kit::Result<HistoryInstanceTokenUsage> TokenUsageForInstance(const kit::Context& ctx,
                                                                       std::string_view instance_id) = 0;
};

// The instance categories (session_categories) and the filing of instances
// in them. The not-found errors here are formatted texts, not values.
class SessionCategoryRepository {
 public:
  virtual ~SessionCategoryRepository() = default;

  // Newest created_at first, then greatest id.
  virtual kit::Result<std::vector<SessionCategory>> ListSessionCategories(const kit::Context& ctx) = 0;
  virtual kit::Result<SessionCategory> GetSessionCategory(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status CreateSessionCategory(const kit::Context& ctx, const SessionCategory& c) = 0;
  virtual kit::Status UpdateSessionCategoryTitle(const kit::Context& ctx, std::string_view id,
                                                 std::string_view title, const kit::Time& updated_at) = 0;
  virtual kit::Status SetSessionCategoryColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                                              const kit::Time& updated_at) = 0;
  virtual kit::Status SetSessionCategoryParent(const kit::Context& ctx, std::string_view id,
                                               std::string_view parent_id, const kit::Time& updated_at) = 0;
  // Moves the category's children and instances to its parent and deletes
  // it, all in one transaction.
  virtual kit::Result<SessionCategoryRemoval> DeleteSessionCategory(const kit::Context& ctx,
                                                                    std::string_view id) = 0;
  // Files an instance; "" takes it out of every category.
  virtual kit::Status SetSessionCategory(const kit::Context& ctx, std::string_view instance_id,
                                         std::string_view category_id) = 0;
};

}  // namespace harness::persist
