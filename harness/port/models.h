// Ports of the model settings: turning a model id into its configuration,
// the default model, and the user's custom models. The model settings
// service implements all three; the turn loop, the instance manager and the
// custom model tools use them. Thread safety: implementations must be safe
// to call from many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/core/model.h"
#include "harness/persist/models.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// Turns an instance's model id into its configuration.
class ModelResolver {
 public:
  virtual ~ModelResolver();
  virtual kit::Result<core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view model_id) = 0;
};

// The default model's id, and the configuration of a model id.
class ModelSource {
 public:
  virtual ~ModelSource();
  virtual kit::Result<std::string> DefaultID(const kit::Context& ctx) = 0;
  virtual kit::Result<core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view model_id) = 0;
};

// The user's own models, as the custom model tools read and change them.
class CustomModels {
 public:
  virtual ~CustomModels();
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

}  // namespace harness::port
