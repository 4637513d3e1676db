// The text AI over the default model and the instance history.
#include "cmd/server/textai.h"

#include <chrono>

#include "harness/history/service.h"
#include "harness/provider/textchat/textchat.h"
#include "harness/settings/service.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace cmd::server {

namespace {

// Stored as the instance's title when the call's title is empty or only blanks.
constexpr const char* kAppTitle = "应用会话";
constexpr const char* kAppWorkspace = "app:ai";

}  // namespace

// The settings check comes first, so with both arguments null the message names the settings
// service. Stream dereferences both pointers without looking, so a null has to be turned away
// here.
kit::Result<std::shared_ptr<mainTextAI>> newMainTextAI(std::shared_ptr<harness::settings::Service> models,
                                                       std::shared_ptr<harness::history::Service> hist) {
  if (!models) return kit::Fail("settings service is required");
  if (!hist) return kit::Fail("history service is required");
  return std::make_shared<mainTextAI>(std::move(models), std::move(hist));
}

// The title parameter is unnamed because nothing reads it. The values go in exactly as given,
// surrounding blanks included, and an exception thrown while the object is built or dumped comes
// back as an error result instead of leaving the function.
kit::Result<std::string> marshalAppRequest(std::string_view task, std::string_view /*title*/,
                                           std::string_view instructions, std::string_view user_text,
                                           std::string_view model_id, std::string_view model,
                                           std::string_view chat_mode) {
  try {
    kit::JSON j = kit::JSON::object();
    j["chat_mode"] = std::string(chat_mode);
    j["instructions"] = std::string(instructions);
    j["model"] = std::string(model);
    j["model_id"] = std::string(model_id);
    j["task"] = std::string(task);
    j["user_text"] = std::string(user_text);
    return kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "marshal app request json"));
  }
}

// Works in a fixed order: check the call, find the default model, open a history instance, stream
// the answer, close the instance, and only then report the outcome. A refusal before BeginApp
// therefore leaves nothing in the history.
kit::Result<std::string> mainTextAI::Stream(const kit::Context& ctx, const app::note::Call& call,
                                            const app::note::DeltaFunc& on_delta) {
  // The task is used trimmed from here on. Instructions and user text are trimmed only for the
  // emptiness test and reach the model and the history as the caller wrote them.
  std::string_view task = kit::TrimSpace(call.Task);
  if (task.empty()) return kit::Fail("app AI task is required");
  if (kit::TrimSpace(call.Instructions).empty()) return kit::Fail("instructions are required");
  if (kit::TrimSpace(call.UserText).empty()) return kit::Fail("user text is required");

  auto settings = models_->Require(ctx);
  if (!settings) {
    kit::Log("text ai default model: {}", settings.error());
    return kit::Fail(settings.error());
  }
  auto model = models_->Resolve(ctx, settings->default_model_id);
  if (!model) {
    kit::Log("text ai resolve model {}: {}", settings->default_model_id, model.error());
    return kit::Fail(model.error());
  }
  std::string title(kit::TrimSpace(call.Title));
  if (title.empty()) title = kAppTitle;
  auto instance = hist_->BeginApp(ctx, title, task, model->ID, model->Model, kAppWorkspace, call.UserText);
  if (!instance) {
    kit::Log("text ai begin history: {}", instance.error());
    return kit::Fail(instance.error());
  }
  auto request = marshalAppRequest(task, title, call.Instructions, call.UserText, model->ID, model->Model,
                                   model->ChatMode);
  if (!request) {
    kit::Log("text ai request json: {}", request.error());
    return kit::Fail(request.error());
  }

  // The steady clock does not jump when the system time is set. The span covers the model call
  // alone, not the history writes around it.
  auto started = std::chrono::steady_clock::now();
  harness::provider::textchat::FragmentFunc fragments;
  // Without a callback, fragments stays empty and the caller gets the answer only as the return
  // value.
  if (on_delta) fragments = on_delta;
  auto answer = harness::provider::textchat::Stream(ctx, call.Instructions, call.UserText, fragments, *model);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  // Only the returned and recorded text is trimmed: the fragments "<h2>", "A</h2>" and " " give
  // "<h2>A</h2>", although the callback has already seen the last blank.
  std::string output(kit::TrimSpace(answer.text));
  harness::history::AppCallEnd end;
  end.Output = output;
  end.RequestJSON = *request;
  end.Usage = answer.usage;
  end.DurationMs = elapsed.count();
  std::optional<kit::Error> failure = answer.err;
  // An error from the stream takes precedence; an answer of nothing but blanks becomes a failure
  // only when the stream itself reported none.
  if (!failure && output.empty()) failure = kit::Error("model returned empty text");
  if (failure) {
    end.Failed = true;
    end.ErrText = failure->message();
    end.StopReason = "error";
  } else {
    end.StopReason = "end_turn";
  }

  // The record is closed even when the caller's context has ended (a client
  // that went away, the caller's deadline): otherwise the call would stay
  // "running" in the history for good.
  if (auto st = hist_->EndApp(kit::Context::Background(), *instance, end); !st) {
    kit::Log("text ai end history {}: {}", *instance, st.error());
    // A good answer is withheld when its record cannot be closed. If the model call failed as
    // well, its message comes first and the history error follows in brackets.
    if (!failure) return kit::Fail(st.error());
    return kit::Fail(kit::Error(failure->message() + " (also persist history: " + st.error().message() + ")",
                                {*failure}));
  }
  if (failure) {
    kit::Log("text ai stream: {}", *failure);
    return kit::Fail(*failure);
  }
  return output;
}

}  // namespace cmd::server
