// The settings row (which model is the default) and the free key-value
// dictionary of the agent store. Implementations are safe to share between
// threads: each call is one statement on the store's one connection.
#pragma once

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct Settings {
  std::string default_model_id;  // "" for no default model
  kit::Time updated_at;
};

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  // ErrSettingsNotFound until the first Save.
  virtual kit::Result<Settings> Get(const kit::Context& ctx) = 0;
  virtual kit::Status Save(const kit::Context& ctx, const Settings& settings) = 0;
};

struct DictEntry {
  std::string key;
  std::string value;
  kit::Time updated_at;
};

class DictRepository {
 public:
  virtual ~DictRepository() = default;
  // ErrDictKeyNotFound when the key is absent; the key is matched exactly.
  virtual kit::Result<DictEntry> Get(const kit::Context& ctx, std::string_view key) = 0;
  // Inserts the key or replaces its value and time.
  virtual kit::Status Set(const kit::Context& ctx, const DictEntry& entry) = 0;
};

}  // namespace harness::persist
