// The Douyin tools' port over the two pieces that answer it: the account
// and work readers from the saved analyses (Analyses), the user search, the
// comments and the hot lists from the data gateway (Gateway). Each call goes
// to its piece unchanged. Thread safety: as the pieces, any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/port/douyin_account.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace app::douyin {

class Analyses;
class Gateway;

class Account final : public port::DouyinAccount {
 public:
  // Made by New (douyin.h); both pieces are required.
  Account(std::shared_ptr<Analyses> analyses, std::shared_ptr<Gateway> gateway);

  kit::Result<kit::JSON> AccountCore(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountOps30d(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountProfile(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountWork(const kit::Context& ctx, std::string_view sec_uid,
                                     std::string_view aweme_id) override;
  kit::Result<kit::JSON> AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset,
                                      int64_t limit) override;
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                std::string_view chart) override;
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context& ctx, bool refresh) override;
  kit::Result<kit::JSON> HotSearch(const kit::Context& ctx, bool refresh) override;
  kit::Result<kit::JSON> HotTopics(const kit::Context& ctx, bool refresh) override;
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context& ctx, std::string_view user_name) override;
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> VideoComments(const kit::Context& ctx, std::string_view aweme_id, std::string_view cursor,
                                       int64_t count) override;
  kit::Result<kit::JSON> WorkAudience(const kit::Context& ctx, std::string_view sec_uid,
                                      std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkCompare(const kit::Context& ctx, std::string_view sec_uid,
                                     std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkIndex(const kit::Context& ctx, std::string_view sec_uid,
                                   std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkInfo(const kit::Context& ctx, std::string_view sec_uid,
                                  std::string_view aweme_id) override;

 private:
  const std::shared_ptr<Analyses> analyses_;
  const std::shared_ptr<Gateway> gateway_;
};

}  // namespace app::douyin
