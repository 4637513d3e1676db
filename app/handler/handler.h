// The workspace HTTP API: the composition of its features (file library,
// knowledge base, datasources, notebooks and pages, images, mind map,
// plans, kanban boards, briefings, the relation graph, discover, profile,
// welcome guide, local paths, the live change sockets and, attached after
// New, the Douyin downloads). New checks the services once; APIRoutes joins the route tables of the features, each
// answered by a small handler of its own (features.h). Status maps and the
// helpers the routes share are in http.h. A Handler is fixed before serving
// starts and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/douyin/douyin.h"
#include "app/handler/features.h"
#include "internal/httpx/route.h"
#include "kit/error.h"
#include "kit/json.h"

namespace app::handler {

// The instance manager as the profile onboarding route uses it. Instance
// summaries come as their JSON records. Called from many request threads.
class OnboardingSessions {
 public:
  virtual ~OnboardingSessions() = default;
  // The onboarding instance under way, and whether there is one.
  virtual std::pair<kit::OrderedJSON, bool> ActiveOnboarding() = 0;
  virtual kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                        std::string_view title, std::string_view kickoff) = 0;
};

// The services the workspace routes answer from, in the order New checks
// them. Each one is required.
struct Deps {
  std::shared_ptr<datasource::Service> datasources;
  std::shared_ptr<archive::Service> archive;
  std::shared_ptr<knowledge::Service> knowledge;
  std::shared_ptr<note::Service> notes;
  std::shared_ptr<plan::Service> plans;
  std::shared_ptr<kanban::Service> kanban;
  std::shared_ptr<profile::Service> profiles;
  std::shared_ptr<discover::Service> discovers;
  std::shared_ptr<briefing::Service> briefings;
  std::shared_ptr<graph::Service> graph;
  std::shared_ptr<localpath::Service> local_paths;
  std::shared_ptr<OnboardingSessions> onboarding;
  std::shared_ptr<note::TextAI> text_ai;
  std::string data_dir;
};

class Handler {
 public:
  // The members of deps are checked in their declared order and the first
  // missing one is named in the error ("archive service is required").
  static kit::Result<std::shared_ptr<Handler>> New(Deps deps);

  const Deps& deps() const { return deps_; }

  // Services built after the handler, attached once before the routes are
  // taken; their routes answer 503 while they are missing.
  void SetDouyin(douyin::Services douyin) { douyin_ = std::move(douyin); }
  const douyin::Services& douyin() const { return douyin_; }
  // The account service, for the Douyin routes that transcribe; set once
  // while the server is composed, like SetDouyin.
  void SetShop(std::shared_ptr<internal::shopauth::Service> shop) { shop_ = std::move(shop); }
  const std::shared_ptr<internal::shopauth::Service>& shop() const { return shop_; }
  // Attached by the composition once customer finding is built, before the
  // routes are made; the routes answer 503 without it.
  void SetCustomerFind(std::shared_ptr<customerfind::Service> customer_find) {
    customer_find_ = std::move(customer_find);
  }
  const std::shared_ptr<customerfind::Service>& customer_find() const { return customer_find_; }

 private:
  explicit Handler(Deps deps) : deps_(std::move(deps)) {}

  Deps deps_;
  douyin::Services douyin_;
  std::shared_ptr<internal::shopauth::Service> shop_;
  std::shared_ptr<customerfind::Service> customer_find_;
};

// The routes under /api that the workspace answers: the tables of its
// features joined in their fixed order; none for a null h.
internal::httpx::Routes APIRoutes(const std::shared_ptr<Handler>& h);

}  // namespace app::handler
