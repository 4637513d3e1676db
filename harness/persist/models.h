// Custom model endpoints and the step limits chosen for preset models. API
// keys are sealed at rest and given back in clear; a key stored in clear by
// an earlier build still reads. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct LLMModel {
  std::string id;
  std::string name;  // display name, not unique
  std::string openai_api_key;
  std::string openai_model;     // model name sent to the endpoint
  std::string openai_base_url;  // may be empty
  std::string chat_mode;        // "completions" or "responses"
  std::string system_prompt;
  std::string extra_body;  // text of one JSON object
  int64_t max_steps = 0;
  int64_t context_window = 0;
  kit::Time created_at;
  kit::Time updated_at;
};

struct PresetUsage {
  std::string model_id;
  int64_t max_steps = 0;
  kit::Time updated_at;
};

class ModelRepository {
 public:
  virtual ~ModelRepository() = default;
  virtual kit::Status Create(const kit::Context& ctx, const LLMModel& model) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<LLMModel> Get(const kit::Context& ctx, std::string_view id) = 0;
  // Oldest created_at first.
  virtual kit::Result<std::vector<LLMModel>> List(const kit::Context& ctx) = 0;
  // Ordered by model id.
  virtual kit::Result<std::vector<PresetUsage>> ListPresetUsages(const kit::Context& ctx) = 0;
  virtual kit::Status SavePresetUsage(const kit::Context& ctx, const PresetUsage& usage) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const LLMModel& model) = 0;
};

}  // namespace harness::persist
