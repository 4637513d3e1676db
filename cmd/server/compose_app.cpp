// The workspace HTTP handler over the workspace
// services, built after the local-path service.
#include "app/handler/handler.h"
#include "cmd/server/compose_groups.h"
#include "harness/core/codec.h"
#include "harness/runtime/runtime.h"

namespace cmd::server {

namespace {

// The instance manager as the profile onboarding route's sessions; the
// instance summaries go out in their JSON form.
class OnboardingOf : public app::handler::OnboardingSessions {
 public:
  explicit OnboardingOf(std::shared_ptr<harness::runtime::Runtime> rt) : rt_(std::move(rt)) {}
  // The flag tells whether a session exists; when it is false the JSON is only a default value and
  // carries no information.
  std::pair<kit::OrderedJSON, bool> ActiveOnboarding() override {
    auto [snap, found] = rt_->ActiveOnboarding();
    if (!found) return {kit::OrderedJSON(), false};
    return {harness::core::ToJSON(snap), true};
  }
  // Passes the runtime's error on unchanged and converts only a successful snapshot, so the
  // handler never has to know the runtime's types.
  kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                std::string_view title, std::string_view kickoff) override {
    auto snap = rt_->StartOnboarding(workspace, model_id, title, kickoff);
    if (!snap) return kit::Fail(snap.error());
    return harness::core::ToJSON(*snap);
  }

 private:
  // Shared ownership keeps the runtime alive for as long as the handler holds this adapter.
  std::shared_ptr<harness::runtime::Runtime> rt_;
};

}  // namespace

// Gathers the handler's dependencies from four groups, so each field read here must already be set
// when this is called. The designated initializers must follow the order in which Deps declares
// its fields; a new one goes in at its declared place, and a field left out silently takes its
// default value.
std::shared_ptr<app::handler::Handler> ComposeAppHandler(const internal::config::Config& cfg,
                                                         const EngineServices& engine,
                                                         const LibraryServices& library, const NoteServices& notes,
                                                         const WorkspaceServices& workspace) {
  app::handler::Deps deps{
      .datasources = engine.datasources,
      .archives = library.archives,
      .knowledge = library.knowledge,
      .notes = notes.notes,
      .plans = notes.plans,
      .kanban = workspace.kanban,
      .profiles = workspace.profile,
      .discovers = workspace.discover,
      .briefings = workspace.briefings,
      .graph = notes.graph,
      .local_paths = library.local_paths,
      .onboarding = std::make_shared<OnboardingOf>(engine.runtime),
      .text_ai = notes.text_ai,
      .data_dir = cfg.DataDir,
  };
  // The record is moved in, so deps must not be used after this line.
  return Must(app::handler::Handler::New(std::move(deps)), "create app handler");
}

}  // namespace cmd::server
