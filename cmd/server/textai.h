// The text AI of the workspace features: one plain-text streamed call on the
// user's default model, outside any agent instance, recorded in the history
// as an instance of role "app" with its request, answer, token usage and
// duration. Keeps only its two services: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/note/textai.h"
#include "kit/error.h"

namespace harness::history {
class Service;
}
namespace harness::settings {
class Service;
}

namespace cmd::server {

class mainTextAI : public app::note::TextAI {
 public:
  mainTextAI(std::shared_ptr<harness::settings::Service> models, std::shared_ptr<harness::history::Service> hist)
      : models_(std::move(models)), hist_(std::move(hist)) {}

  kit::Result<std::string> Stream(const kit::Context& ctx, const app::note::Call& call,
                                  const app::note::DeltaFunc& on_delta) override;

 private:
  std::shared_ptr<harness::settings::Service> models_;
  std::shared_ptr<harness::history::Service> hist_;
};

// "settings service is required", "history service is required".
kit::Result<std::shared_ptr<mainTextAI>> newMainTextAI(std::shared_ptr<harness::settings::Service> models,
                                                       std::shared_ptr<harness::history::Service> hist);

// The request of an app call as the history keeps it: a JSON object of six
// strings with its keys in alphabetical order. The title and the API key are
// not part of it.
kit::Result<std::string> marshalAppRequest(std::string_view task, std::string_view title,
                                           std::string_view instructions, std::string_view user_text,
                                           std::string_view model_id, std::string_view model,
                                           std::string_view chat_mode);

}  // namespace cmd::server
