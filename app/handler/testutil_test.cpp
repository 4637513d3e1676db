#include "app/handler/testutil_test.h"

#include "app/archive/service.h"
#include "app/briefing/service.h"
#include "app/datasource/gateway.h"
#include "app/datasource/service.h"
#include "app/discover/service.h"
#include "app/douyin/douyin.h"
#include "app/fts/service.h"
#include "app/fts/store.h"
#include "app/graph/service.h"
#include "app/handler/handler.h"
#include "app/kanban/service.h"
#include "app/knowledge/service.h"
#include "app/localpath/localpath.h"
#include "app/note/service.h"
#include "app/note/textai.h"
#include "app/plan/service.h"
#include "app/profile/service.h"
#include "app/store/store.h"
#include "internal/config/config.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "internal/platform/disk.h"
#include "internal/router/router.h"
#include "internal/shopauth/service.h"
#include "testing/httptest/process.h"

namespace app::handler::testutil {

namespace {

// An MCP manager that holds no server: nothing is listed or found.
class NoMCPServers : public datasource::Gateway {
 public:
  // Succeeds with an empty list, so callers see a working manager and not a broken one.
  kit::Result<std::vector<datasource::Link>> List(const kit::Context&) override {
    return std::vector<datasource::Link>{};
  }
  // Answers with the gateway's own not-found error, so callers take the same path as for an
  // unknown server.
  kit::Result<datasource::Link> Get(const kit::Context&, std::string_view) override {
    return kit::Fail(datasource::ErrGatewayServerNotFound);
  }
  kit::Result<datasource::Link> GetByName(const kit::Context&, std::string_view) override {
    return kit::Fail(datasource::ErrGatewayServerNotFound);
  }
  kit::Result<datasource::Link> Add(const kit::Context&, const datasource::Spec&) override {
    return kit::Fail("no MCP servers in the workspace route tests");
  }
  kit::Result<datasource::Link> Update(const kit::Context&, std::string_view, const datasource::Spec&) override {
    return kit::Fail(datasource::ErrGatewayServerNotFound);
  }
  kit::Status Delete(const kit::Context&, std::string_view) override {
    return kit::Fail(datasource::ErrGatewayServerNotFound);
  }
};

// Fails at once and never calls the delta function, so routes that need a model can only be tested
// up to its error.
class NoModel : public note::TextAI {
 public:
  kit::Result<std::string> Stream(const kit::Context&, const note::Call&, const note::DeltaFunc&) override {
    return kit::Fail("no model in the workspace route tests");
  }
};

// What no route matches, as the agent handler answers it.
void NotFound(internal::httpx::Exchange& ex) {
  ex.JSON(internal::httpx::Code::kNotFound, kit::Dump(kit::JSON{{"error", "Not Found"}, {"path", ex.req.path}}));
}

// The value of a step, or the calling test fails with the step's name.
template <typename T>
bool Take(kit::Result<T> r, T& out, const char* step) {
  // EXPECT records the failure but doesn't stop the test, so the caller must act on the false that
  // follows. On failure out is left as it was.
  EXPECT_TRUE(r) << step << ": " << (r ? "" : r.error().message());
  if (!r) return false;
  out = std::move(*r);
  return true;
}

}  // namespace

// The server is owned by s from the start, so every early return runs the destructor, which closes
// whatever was opened by then and removes the directory.
std::unique_ptr<Server> Server::Start(Options options) {
  auto s = std::unique_ptr<Server>(new Server());
  s->dir_ = testing::httptest::TempDir();
  EXPECT_FALSE(s->dir_.empty());
  if (s->dir_.empty()) return nullptr;
  s->data_dir_ = kit::JoinPath(s->dir_, "data");
  std::filesystem::create_directories(s->data_dir_);
  s->archive_dir_ = kit::JoinPath(s->dir_, "library");
  std::filesystem::create_directories(s->archive_dir_);
  // Chosen early, since both the router's port callback and the listener use it.
  s->port_ = testing::httptest::FreePort();

  const std::string& data = s->data_dir_;
  Services& w = s->services_;
  // The && chain stops at the first failure and runs left to right, so each index service is
  // created only after its store has been opened.
  bool ok = Take(store::Open("sqlite", kit::JoinPath(data, "app.db")), w.app_store, "open app store") &&
            Take(fts::Store::OpenKind(kit::JoinPath(data, "app_fts.db"), fts::kArchiveKind), s->content_store_,
                 "open fts") &&
            Take(fts::Store::OpenKind(kit::JoinPath(data, "knowledge_fts.db"), fts::kKnowledgeKind),
                 s->knowledge_store_, "open knowledge fts") &&
            Take(fts::Service::New(s->content_store_), w.content_index, "create fts") &&
            Take(fts::Service::New(s->knowledge_store_), w.knowledge_index, "create knowledge fts");
  if (!ok) return nullptr;
  store::Store& db = *w.app_store;
  // The two pickers return different result types. Each wrapper below names its own type, and this
  // shared failure converts to either.
  auto no_dialog = [] { return kit::Fail("no desktop dialog in the workspace route tests"); };
  ok = Take(datasource::New(db.Datasources(), db.Categories(), std::make_shared<NoMCPServers>()), w.datasources,
            "create datasources") &&
       Take(archive::Service::New(
                db.Archive(),
                std::make_shared<archive::FuncPicker>([no_dialog]() -> kit::Result<archive::PickResult> {
                  return no_dialog();
                }),
                std::make_shared<archive::FuncFilePicker>([no_dialog]() -> kit::Result<archive::FilePickResult> {
                  return no_dialog();
                }),
                std::chrono::minutes(30), internal::platform::RealDisk()),
            w.archive, "create archives") &&
       Take(knowledge::Service::New(db.Knowledge(), kit::JoinPath(data, "knowledge")), w.knowledge,
            "create knowledge");
  if (!ok) return nullptr;
  // Each service gets its own index, the archive's and the knowledge's; they live in separate
  // files and must not be swapped.
  w.knowledge->SetContentIndex(w.knowledge_index);
  w.archive->SetContentIndex(w.content_index);
  // The graph has to come last: it takes the notes and plans that earlier steps of this chain fill
  // in, and the archive created above.
  ok = Take(profile::Service::New(db.Profiles()), w.profile, "create profile") &&
       Take(note::Service::New(db.Notes(), kit::JoinPath(data, "notebook-images")), w.notes, "create notes") &&
       Take(plan::Service::New(db.Plans()), w.plans, "create plans") &&
       Take(kanban::Service::New(db.Kanban()), w.kanban, "create kanban") &&
       Take(discover::Service::New(db.Discover()), w.discover, "create discover") &&
       Take(briefing::Service::New(db.Briefings()), w.briefings, "create briefing") &&
       Take(graph::Service::New(db.Graph(), w.notes, w.archive, w.plans), w.graph, "create graph");
  if (!ok) return nullptr;
  w.text_ai = std::make_shared<NoModel>();
  w.local_paths = std::make_shared<localpath::Service>(localpath::Service{localpath::Open, localpath::Reveal});
  // Named initializers must follow the order in which the struct declares its members, so a new
  // service has to be put in its proper place here.
  ok = Take(Handler::New({
                .datasources = w.datasources,
                .archive = w.archive,
                .knowledge = w.knowledge,
                .notes = w.notes,
                .plans = w.plans,
                .kanban = w.kanban,
                .profiles = w.profile,
                .discovers = w.discover,
                .briefings = w.briefings,
                .graph = w.graph,
                .local_paths = w.local_paths,
                .onboarding = std::make_shared<NoOnboarding>(),
                .text_ai = w.text_ai,
                .data_dir = data,
            }),
            w.app_handler, "create app handler");
  if (!ok) return nullptr;

  // Only these three settings are filled in; the rest keep their defaults. The options let a test
  // point the shop service at an API of its own.
  internal::config::Config cfg;
  cfg.DataDir = data;
  cfg.NodeAPIBase = options.node_api_base;
  cfg.APISignSecret = options.api_sign_secret;
  if (!Take(internal::shopauth::Service::NewService(cfg), w.shop, "create shop auth")) return nullptr;
  // Local copies for the callbacks to capture by value, so that they share ownership of the
  // services and don't depend on a reference into this server.
  auto local_paths = w.local_paths;
  auto archive = w.archive;
  ok = Take(douyin::New(
                db.DouyinDownloads(), db.DouyinAnalyses(), db.DouyinHotCache(), w.shop,
                [local_paths](const std::string& path) { return local_paths->Open(path); },
                kit::JoinPath(data, "downloads"),
                [archive](const kit::Context& ctx) { return archive->RootPath(ctx); }),
            w.douyin, "create douyin");
  if (!ok) return nullptr;
  // Both must be set before APIRoutes runs below, because it reads them while it builds the table.
  w.app_handler->SetDouyin(w.douyin);
  w.app_handler->SetShop(w.shop);

  // The router needs every family; these stand in for the other two.
  internal::router::Tables tables;
  tables.app = APIRoutes(w.app_handler);
  tables.agent = {{"GET", "/agent-placeholder", NotFound}};
  tables.shop = {{"GET", "/shop-placeholder", NotFound}};
  tables.not_found = NotFound;
  // A plain pointer is enough: returning s moves the unique_ptr and not the Server, so the address
  // stays the same, and the engine is a member of that Server.
  Server* self = s.get();
  auto engine = internal::router::New(std::move(tables), nullptr, kToken, {.port = [self] { return self->port_; }});
  if (!Take(std::move(engine), s->engine_, "create router")) return nullptr;
  s->http_ = std::make_unique<internal::httpx::Server>(*s->engine_);
  // Listens on the loopback address only, so the test server can't be reached from other machines.
  auto st = s->http_->Start("127.0.0.1", s->port_);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return nullptr;
  return s;
}

// The HTTP server stops first, so that no request is still using a store when it closes, and the
// directory goes last, after the files in it are closed. The null checks matter when Start gave up
// halfway. Errors are dropped, and remove_all gets an error_code so that it reports failure there
// instead of throwing from a destructor.
Server::~Server() {
  if (http_) (void)http_->Shutdown(std::chrono::seconds(10));
  if (knowledge_store_) (void)knowledge_store_->Close();
  if (content_store_) (void)content_store_->Close();
  if (services_.app_store) (void)services_.app_store->Close();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Sends the body unchanged, which lets a test post an empty or malformed one.
testing::httptest::Response Server::Do(const std::string& method, const std::string& target, const std::string& body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  return testing::httptest::DoWithToken(port_, kToken, method, target, body, std::move(headers));
}

// Serializes the body to JSON and returns the status with the parsed answer.
std::pair<int, kit::JSON> Server::Call(const std::string& method, const std::string& target, const kit::JSON& body) {
  return testing::httptest::StatusAndJSON(Do(method, target, kit::Dump(body)));
}

// Leaves the body to Do's default; passing an empty kit::JSON to the other overload would send a
// serialized value instead.
std::pair<int, kit::JSON> Server::Call(const std::string& method, const std::string& target) {
  return testing::httptest::StatusAndJSON(Do(method, target));
}

}  // namespace app::handler::testutil
