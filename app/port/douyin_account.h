// Port of the Douyin tools: what the agent tools read of the Douyin service.
// The account and work readers answer from the analyses the user saved on
// the Douyin page; the user search, the comments and the three hot lists
// reach the data gateway (the hot lists through its one-hour cache). The
// Douyin Account (app/douyin/account.h) implements it. An object answer is
// a JSON object; a list answer holds JSON objects. Thread safety:
// implementations must accept calls from many threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace app::port {

class DouyinAccount {
 public:
  virtual ~DouyinAccount();

  // Saved analyses of one account.
  virtual kit::Result<kit::JSON> AccountCore(const kit::Context& ctx, std::string_view sec_uid) = 0;
  virtual kit::Result<kit::JSON> AccountOps30d(const kit::Context& ctx, std::string_view sec_uid) = 0;
  virtual kit::Result<kit::JSON> AccountProfile(const kit::Context& ctx, std::string_view sec_uid) = 0;
  virtual kit::Result<kit::JSON> AccountWork(const kit::Context& ctx, std::string_view sec_uid,
                                             std::string_view aweme_id) = 0;
  // A page of the saved works; a limit of 0 asks for the default page size.
  virtual kit::Result<kit::JSON> AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset,
                                              int64_t limit) = 0;
  // One fan-portrait chart by its key ("gender", "ageTgi", ...).
  virtual kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                        std::string_view chart) = 0;

  // Hot lists: from the cache unless refresh is set.
  virtual kit::Result<kit::JSON> HotCreatorVideos(const kit::Context& ctx, bool refresh) = 0;
  virtual kit::Result<kit::JSON> HotSearch(const kit::Context& ctx, bool refresh) = 0;
  virtual kit::Result<kit::JSON> HotTopics(const kit::Context& ctx, bool refresh) = 0;
  // A live user search by keyword or Douyin number.
  virtual kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context& ctx, std::string_view user_name) = 0;

  virtual kit::Result<kit::JSON> SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid) = 0;
  // A live page of a work's comments; a count of 0 leaves the page size to
  // the upstream.
  virtual kit::Result<kit::JSON> VideoComments(const kit::Context& ctx, std::string_view aweme_id,
                                               std::string_view cursor, int64_t count) = 0;

  // Saved details of one work.
  virtual kit::Result<kit::JSON> WorkAudience(const kit::Context& ctx, std::string_view sec_uid,
                                              std::string_view aweme_id) = 0;
  virtual kit::Result<kit::JSON> WorkCompare(const kit::Context& ctx, std::string_view sec_uid,
                                             std::string_view aweme_id) = 0;
  virtual kit::Result<kit::JSON> WorkIndex(const kit::Context& ctx, std::string_view sec_uid,
                                           std::string_view aweme_id) = 0;
  virtual kit::Result<kit::JSON> WorkInfo(const kit::Context& ctx, std::string_view sec_uid,
                                          std::string_view aweme_id) = 0;
};

}  // namespace app::port
