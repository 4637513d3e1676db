// The custom model tools: ListCustomModels, GetCustomModel,
// CreateCustomModel, UpdateCustomModel and DeleteCustomModel let a model read
// and change the user's custom models, the records the settings page edits.
// Preset models stay out of their reach, and API keys only ever leave them
// masked. The tools keep no state; they are safe from any thread as far as
// the CustomModels behind them is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "harness/persist/models.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the tools need of the model settings service.
class CustomModels {
 public:
  virtual ~CustomModels() = default;
  // Custom models only, oldest first.
  virtual kit::Result<std::vector<persist::LLMModel>> ListCustomModels(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::LLMModel> GetCustomModel(const kit::Context& ctx, std::string_view id) = 0;
  // Assigns the id, validates, stores, and makes it the default if none is set.
  virtual kit::Result<persist::LLMModel> CreateModel(const kit::Context& ctx, persist::LLMModel model) = 0;
  // Validates the record as a whole; keeps the id and creation time.
  virtual kit::Result<persist::LLMModel> UpdateCustomModel(const kit::Context& ctx, std::string_view id,
                                                           persist::LLMModel model) = 0;
  virtual kit::Status DeleteModel(const kit::Context& ctx, std::string_view id) = 0;
};

// The form in which a key is shown: empty stays empty; a key of more than
// eight characters is four "*" and its last four characters; a shorter one
// is four "*" alone.
std::string MaskAPIKey(std::string_view key);

// The five tools in the order above, each over api (which may be null: the
// calls then fail with "custom model service is not configured"). The
// server registers them as app tools of kCustomModelGroup.
std::vector<std::shared_ptr<core::Tool>> CustomModelTools(std::shared_ptr<CustomModels> api);

inline constexpr char kCustomModelGroup[] = "model";

}  // namespace harness::tool::builtin
