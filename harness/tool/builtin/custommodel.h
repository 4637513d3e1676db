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
#include "harness/port/models.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the tools need of the model settings service.
using CustomModels = port::CustomModels;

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
