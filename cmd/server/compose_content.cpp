// The notebooks, the plan items, the relation graph over them and the file
// library, and the text AI of the workspace features, with the adapters
// through which the graph reads the other services.
#include "app/archive/service.h"
#include "app/graph/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/textai.h"
#include "kit/path.h"

namespace cmd::server {

namespace {

class graphNotes : public app::graph::Notes {
 public:
  explicit graphNotes(std::shared_ptr<app::note::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override {
    return s_->GetNotebook(ctx, id);
  }
  kit::Result<app::store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                                std::string_view page_id) override {
    return s_->GetPage(ctx, notebook_id, page_id);
  }

 private:
  std::shared_ptr<app::note::Service> s_;
};

class graphArchives : public app::graph::Archives {
 public:
  explicit graphArchives(std::shared_ptr<app::archive::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }

 private:
  std::shared_ptr<app::archive::Service> s_;
};

class graphPlans : public app::graph::Plans {
 public:
  explicit graphPlans(std::shared_ptr<app::plan::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::PlanItem> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<std::vector<app::store::PlanItemRef>> ListAllRefs(const kit::Context& ctx) override {
    return s_->ListAllRefs(ctx);
  }
  kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                           std::string_view old_aux, std::string_view new_aux) override {
    return s_->RetargetRefs(ctx, kind, id, old_aux, new_aux);
  }

 private:
  std::shared_ptr<app::plan::Service> s_;
};

}  // namespace

NoteServices ComposeNotes(const internal::config::Config& cfg, const StorageServices& storage,
                          const EngineServices& engine, const LibraryServices& library) {
  NoteServices s;
  // The notebooks, with their images in notebook-images.
  s.notes = Must(app::note::Service::New(storage.app_store->Notes(), kit::JoinPath(cfg.DataDir, "notebook-images")),
                 "create notes");
  // The plan items.
  s.plans = Must(app::plan::Service::New(storage.app_store->Plans()), "create plans");
  // The relation graph.
  s.graph = Must(app::graph::Service::New(storage.app_store->Graph(), std::make_shared<graphNotes>(s.notes),
                                          std::make_shared<graphArchives>(library.archives),
                                          std::make_shared<graphPlans>(s.plans)),
                 "create graph");
  // The text AI of the workspace features.
  s.text_ai = Must(newMainTextAI(storage.model_settings, engine.history), "create text AI");
  return s;
}

}  // namespace cmd::server
