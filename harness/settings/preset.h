// Preset models: the hosted models of the account service's catalogue, known
// by ids "preset:" + model name. PresetSource is what the model settings
// service asks for the catalogue; the composition implements it over the
// account service client. The free functions are pure and safe from any
// thread; a PresetSource must be safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace harness::settings {

// The prefix of every preset id.
inline constexpr std::string_view kPresetPrefix = "preset:";
// Step limit of a preset whose limit was never changed.
inline constexpr int64_t kPresetDefaultMaxSteps = 150;

// A custom-model operation was given a preset id ("%w: <id>").
extern const kit::Error ErrPresetNotAccessible;  // "preset models are not accessible"
// The catalogue does not offer the preset ("%w: <model name>").
extern const kit::Error ErrPresetModelNotFound;  // "preset model not found"

// One hosted model of the catalogue.
struct PresetModel {
  std::string Name;         // display name
  std::string OpenAIModel;  // model name sent to the gateway
  std::string ChatMode;     // "completions", "responses" or ""
  int64_t ContextWindow = 0;  // 0 when the catalogue gives none
};

// The catalogue: one key and one base URL shared by every preset.
struct PresetCatalog {
  std::string APIKey;  // empty while the user is logged out
  std::string BaseURL;
  std::vector<PresetModel> Models;  // catalogue order
};

class PresetSource {
 public:
  virtual ~PresetSource() = default;
  // The whole catalogue, fetched afresh on every call.
  virtual kit::Result<PresetCatalog> Catalog(const kit::Context& ctx) = 0;
};

// The model name of a preset id: the id trimmed must begin with "preset:"
// (case-sensitive) and the rest, trimmed, must not be empty. Anything else,
// the bare prefix included, is not a preset id.
std::optional<std::string> ParsePresetID(std::string_view id);

// No error for an id that is not a preset id; for a preset id
// ErrPresetNotAccessible wrapped as "preset models are not accessible: <id>"
// with the trimmed id.
kit::Status RejectPresetID(std::string_view id);

}  // namespace harness::settings
