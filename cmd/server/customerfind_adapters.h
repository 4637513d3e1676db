// The three adapters through which customer finding reaches the rest of
// the server: the platform gateway (the account service's platform call,
// bound into a CallFunc), and the search-phrase planner and the
// demand-insight filter over the text AI of the workspace features. They
// hold only what they wrap and never change: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/service.h"
#include "app/note/textai.h"
#include "app/shopapi/gateway.h"

namespace cmd::server {

class platformCaller : public app::customerfind::PlatformCaller {
 public:
  explicit platformCaller(std::shared_ptr<app::shopapi::Gateway> api) : api_(std::move(api)) {}
  app::customerfind::GatewayReply Call(const kit::Context& ctx, std::string_view method, std::string_view platform,
                                       std::string_view action, const app::customerfind::Query& query,
                                       std::string_view body) override {
    return api_->Call(ctx, method, platform, action, query, body);
  }

 private:
  std::shared_ptr<app::shopapi::Gateway> api_;
};

class keywordPlanner : public app::customerfind::KeywordPlanner {
 public:
  explicit keywordPlanner(std::shared_ptr<app::note::TextAI> ai) : ai_(std::move(ai)) {}
  kit::Result<std::vector<std::string>> ExpandKeywords(const kit::Context& ctx, std::string_view seed,
                                                       int64_t target_count, std::string_view region) override;

 private:
  std::shared_ptr<app::note::TextAI> ai_;
};

class commentInsight : public app::customerfind::CommentInsight {
 public:
  explicit commentInsight(std::shared_ptr<app::note::TextAI> ai) : ai_(std::move(ai)) {}
  kit::Result<std::vector<app::customerfind::Comment>> FilterSpam(
      const kit::Context& ctx, std::string_view hint, std::string_view region,
      const std::vector<app::customerfind::Comment>& comments) override;
  kit::Result<std::string> ResolveInsightHint(const kit::Context& ctx, std::string_view seed,
                                              std::string_view region) override;

 private:
  std::shared_ptr<app::note::TextAI> ai_;
};

// The history titles of the three calls, by which a person (and a test)
// tells them apart.
inline constexpr std::string_view kKeywordPlanTitle = "客户采集需求检索词";
inline constexpr std::string_view kInsightHintTitle = "客户采集需求洞察引导";
inline constexpr std::string_view kInsightFilterTitle = "客户采集需求洞察";

}  // namespace cmd::server
