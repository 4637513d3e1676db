// The relation graph: the workspace objects that take part in a relation
// (page links and plan references), whole or around one seed object.
#include <vector>

#include "app/graph/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/note.h"
#include "kit/strconv.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

class GraphHandler {
 public:
  explicit GraphHandler(std::shared_ptr<graph::Service> graph) : graph_(std::move(graph)) {}

  void GetGraph(Exchange& ex);  // GET /graph

 private:
  std::shared_ptr<graph::Service> graph_;
};

}  // namespace

void GraphHandler::GetGraph(Exchange& ex) {
  int hops = 0;
  std::string raw_hops(kit::TrimSpace(ex.req.Query("hops").value_or("")));
  if (!raw_hops.empty()) {
    auto n = kit::Atoi(raw_hops);
    if (!n) {
      fail(ex, n.error(), kRefused);
      return;
    }
    // Anything beyond an int is as far out of range as the service's limit.
    hops = *n > 1000 ? 1000 : (*n < -1000 ? -1000 : int(*n));
  }
  std::vector<std::string> kinds;
  std::string raw_kinds(kit::TrimSpace(ex.req.Query("kinds").value_or("")));
  if (!raw_kinds.empty()) {
    size_t start = 0;
    while (start <= raw_kinds.size()) {
      size_t comma = raw_kinds.find(',', start);
      if (comma == std::string::npos) comma = raw_kinds.size();
      std::string piece(kit::TrimSpace(std::string_view(raw_kinds).substr(start, comma - start)));
      if (!piece.empty()) kinds.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  auto view = graph_->Read(ex.req.ctx, ex.req.Query("seed_kind").value_or(""),
                                ex.req.Query("seed_id").value_or(""), ex.req.Query("seed_aux").value_or(""), hops,
                                kinds);
  if (!view) {
    fail(ex, view.error(), kAppStatuses);
    return;
  }
  reply(ex, app::view::Graph(*view));
}

internal::httpx::Routes GraphRoutes(std::shared_ptr<graph::Service> graph) {
  using internal::httpx::Bind;
  auto h = std::make_shared<GraphHandler>(graph);
  return {
      {"GET", "/graph", Bind(h, &GraphHandler::GetGraph)},
  };
}

}  // namespace app::handler
