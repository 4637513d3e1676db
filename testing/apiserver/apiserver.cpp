/*
 * Runs the composed agent server on a loopback port over a temporary folder and sends it requests
 * for tests. Start builds in order of need: folders, configuration, services, preview origin,
 * router, HTTP server. The destructor goes the other way, ending runs and both servers before the
 * closers run and the folder is deleted. Both Call forms go through Do, which adds the port and
 * token kept by Start, while AddModel skips HTTP and writes to the model settings service
 * directly.
 */
#include "testing/apiserver/apiserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/core/instance.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "internal/config/config.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "cmd/server/routes.h"
#include "internal/router/router.h"
#include "kit/path.h"
#include "testing/httptest/process.h"

namespace testing::apiserver {

std::unique_ptr<Server> Server::Start(Options options) {
  auto s = std::unique_ptr<Server>(new Server());
  s->dir_ = httptest::TempDir();
  // EXPECT records a failure without leaving the function, so each check needs its own return.
  // That return destroys a half-built Server, which is why the destructor tests its pointers
  // first.
  EXPECT_FALSE(s->dir_.empty());
  if (s->dir_.empty()) return nullptr;
  s->data_dir_ = kit::JoinPath(s->dir_, "data");
  std::filesystem::create_directories(s->data_dir_);
  s->archive_dir_ = kit::JoinPath(s->dir_, "library");
  std::filesystem::create_directories(s->archive_dir_);

  ::internal::config::Config cfg;
  // The environment snapshot reports the port, so it is chosen first.
  s->port_ = httptest::FreePort();
  cfg.Port = s->port_;
  cfg.GinMode = options.gin_mode;
  cfg.DataDir = s->data_dir_;
  cfg.MaxSteps = options.max_steps;
  cfg.DBDriver = "sqlite";
  cfg.DBDSN = kit::JoinPath(s->data_dir_, "agent.db");
  cfg.AppDBDSN = kit::JoinPath(s->data_dir_, "app.db");
  cfg.AppFTSDBDSN = kit::JoinPath(s->data_dir_, "app_fts.db");
  cfg.KnowledgeFTSDBDSN = kit::JoinPath(s->data_dir_, "knowledge_fts.db");
  // Beside the data folder rather than in it, but still under dir_, so it is removed with the
  // rest.
  cfg.SecretKeyFile = kit::JoinPath(s->dir_, "config/Halvora/secret.key");
  cfg.LocalAPIToken = options.token;
  cfg.NodeAPIBase = options.node_api_base;
  cfg.APISignSecret = options.api_sign_secret;
  s->token_ = options.token;
  s->services_ = cmd::server::Compose(cfg, s->closers_);

  auto origin = cmd::server::StartPreviewOrigin(s->services_);
  EXPECT_TRUE(origin) << (origin ? "" : origin.error().message());
  if (!origin) return nullptr;
  s->preview_origin_ = std::move(*origin);

  // The router outlives this function: it holds the server itself, not the
  // local pointer that is moved out on return.
  Server* self = s.get();
  auto engine = ::internal::router::New(cmd::server::RouteTables(s->services_), nullptr, options.token,
                                      {.port = [self] { return self->port_; }});
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
  if (!engine) return nullptr;
  s->engine_ = std::move(*engine);
  // Built from *engine_ while engine_ keeps ownership; members are destroyed in reverse order of
  // declaration, so engine_ outlasts http_.
  s->http_ = std::make_shared<::internal::httpx::Server>(*s->engine_);
  auto st = s->http_->Start("127.0.0.1", s->port_);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return nullptr;
  // The stored instances load once the server listens, as at a real start;
  // the tests begin with them in memory.
  s->services_.runtime->AwaitLoad();
  return s;
}

Server::~Server() {
  using namespace std::chrono_literals;
  // Runs end before the services go away.
  if (auto rt = services_.runtime) {
    if (auto list = rt->List(1000)) {
      // One pause covers all cancellations: three running instances cost 200 ms, not 600, and none
      // running costs nothing.
      bool waited = false;
      for (const auto& inst : *list) {
        if (inst.Status != harness::core::kStatusRunning) continue;
        (void)rt->Cancel(inst.ID);
        waited = true;
      }
      // Cancelled workers notice at their next step.
      if (waited) std::this_thread::sleep_for(200ms);
    }
  }
  // Both servers shut down before closers_ runs, because their routes work on the services being
  // closed.
  if (http_) (void)http_->Shutdown(std::chrono::seconds(10));
  if (preview_origin_.server) (void)preview_origin_.server->Shutdown(std::chrono::seconds(10));
  closers_.RunAll();
  // With an error_code, remove_all reports a failed deletion instead of throwing, and an exception
  // leaving a destructor would end the test process.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Server::AddModel(const std::string& base_url, int64_t max_steps, const std::string& chat_mode) {
  harness::persist::LLMModel m;
  m.name = "Fake";
  m.openai_api_key = kModelKey;
  m.openai_model = "fake-model";
  m.openai_base_url = base_url;
  m.chat_mode = chat_mode;
  m.max_steps = max_steps;
  m.context_window = 128000;
  m.extra_body = "{}";
  auto created = services_.model_settings->CreateModel(kit::Context::Background(), m);
  EXPECT_TRUE(created) << (created ? "" : created.error().message());
  // A refused model yields an empty id and the test carries on, so callers may receive "".
  return created ? created->id : "";
}

httptest::Response Server::Do(const std::string& method, const std::string& target, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  return httptest::DoWithToken(port_, token_, method, target, body, std::move(headers));
}

std::pair<int, kit::JSON> Server::Call(const std::string& method, const std::string& target, const kit::JSON& body) {
  return httptest::StatusAndJSON(Do(method, target, kit::Dump(body)));
}

std::pair<int, kit::JSON> Server::Call(const std::string& method, const std::string& target) {
  // Do's default leaves the body empty here, whereas a null JSON given to the other overload still
  // goes through Dump.
  return httptest::StatusAndJSON(Do(method, target));
}

}  // namespace testing::apiserver
