/*
 * Answers the Douyin tools by handing each call to one of two shared pieces and returning its
 * result, value or error, as it came. Questions keyed by a sec_uid go to the saved analyses; the
 * hot lists, the user search and the comments go to the gateway. Arguments are not checked,
 * trimmed or limited on the way, so a rule about them belongs in the piece that answers. The only
 * state is the two pointers, set once at construction, so calls need no order among themselves.
 */
#include "app/douyin/account.h"

#include <utility>

#include "app/douyin/analyses.h"
#include "app/douyin/gateway.h"
#include "kit/json.h"

namespace app::douyin {

namespace {

using kit::JSON;

}  // namespace

// Takes a share in both pieces, so they live at least as long as this object. Neither pointer is
// tested here, and the methods dereference them directly, so a null must not be passed.
Account::Account(std::shared_ptr<Analyses> analyses, std::shared_ptr<Gateway> gateway)
    : analyses_(std::move(analyses)), gateway_(std::move(gateway)) {}

// --- The saved analyses ----------------------------------------------------

kit::Result<JSON> Account::AccountCore(const kit::Context& ctx, std::string_view sec_uid) {
  return analyses_->AccountCore(ctx, sec_uid);
}

kit::Result<JSON> Account::AccountOps30d(const kit::Context& ctx, std::string_view sec_uid) {
  return analyses_->AccountOps30d(ctx, sec_uid);
}

kit::Result<JSON> Account::AccountProfile(const kit::Context& ctx, std::string_view sec_uid) {
  return analyses_->AccountProfile(ctx, sec_uid);
}

kit::Result<JSON> Account::AccountWork(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  return analyses_->AccountWork(ctx, sec_uid, aweme_id);
}

kit::Result<JSON> Account::AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset,
                                        int64_t limit) {
  // The paging values arrive as the caller gave them, zero or negative included; their bounds are
  // for the reader to apply.
  return analyses_->AccountWorks(ctx, sec_uid, offset, limit);
}

kit::Result<std::vector<JSON>> Account::FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                  std::string_view chart) {
  return analyses_->FansChart(ctx, sec_uid, chart);
}

kit::Result<JSON> Account::SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid) {
  return analyses_->SimilarAccounts(ctx, sec_uid);
}

kit::Result<JSON> Account::WorkAudience(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  return analyses_->WorkAudience(ctx, sec_uid, aweme_id);
}

kit::Result<JSON> Account::WorkCompare(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  return analyses_->WorkCompare(ctx, sec_uid, aweme_id);
}

kit::Result<JSON> Account::WorkIndex(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  return analyses_->WorkIndex(ctx, sec_uid, aweme_id);
}

kit::Result<JSON> Account::WorkInfo(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id) {
  return analyses_->WorkInfo(ctx, sec_uid, aweme_id);
}

// --- The live lists --------------------------------------------------------

kit::Result<JSON> Account::HotCreatorVideos(const kit::Context& ctx, bool refresh) {
  return gateway_->HotCreatorVideos(ctx, refresh);
}

kit::Result<JSON> Account::HotSearch(const kit::Context& ctx, bool refresh) {
  return gateway_->HotSearch(ctx, refresh);
}

kit::Result<JSON> Account::HotTopics(const kit::Context& ctx, bool refresh) {
  return gateway_->HotTopics(ctx, refresh);
}

kit::Result<std::vector<JSON>> Account::LookupUsers(const kit::Context& ctx, std::string_view user_name) {
  return gateway_->LookupUsers(ctx, user_name);
}

kit::Result<JSON> Account::VideoComments(const kit::Context& ctx, std::string_view aweme_id, std::string_view cursor,
                                         int64_t count) {
  // The cursor is handed on as text and is not parsed here, so its form is a matter between the
  // caller and the gateway.
  return gateway_->VideoComments(ctx, aweme_id, cursor, count);
}

}  // namespace app::douyin
