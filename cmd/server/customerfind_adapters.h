// The two adapters through which customer finding reaches the text AI of
// the workspace features: the search-phrase planner and the demand-insight
// filter, with the prompts of app/customerfind. (The platform gateway is the
// account service itself.) They hold only what they wrap and never change:
// safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/service.h"
#include "app/note/textai.h"

namespace cmd::server {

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

}  // namespace cmd::server
