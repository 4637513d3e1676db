// The relation graph: the workspace objects that take part in a relation
// (page links and plan references), whole or around one seed object.
#include <vector>

#include "app/graph/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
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
  kit::OrderedJSON nodes = kit::OrderedJSON::array();
  for (const auto& n : view->Nodes) {
    kit::OrderedJSON j;
    j["id"] = n.ID;
    j["kind"] = n.Kind;
    j["ref_id"] = n.RefID;
    j["aux"] = n.Aux;
    j["title"] = n.Title;
    j["sub"] = n.Sub;
    j["stale"] = n.Stale;
    j["degree"] = n.Degree;
    nodes.push_back(std::move(j));
  }
  kit::OrderedJSON edges = kit::OrderedJSON::array();
  for (const auto& e : view->Edges) {
    kit::OrderedJSON j;
    j["id"] = e.ID;
    j["from"] = e.From;
    j["to"] = e.To;
    j["edge_source"] = e.Source;
    j["label"] = e.Label;
    edges.push_back(std::move(j));
  }
  kit::OrderedJSON out;
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["truncated"] = view->Truncated;
  out["truncate_reason"] = view->Truncated ? view->Reason : std::string();
  reply(ex, out);
}

internal::httpx::Routes GraphRoutes(std::shared_ptr<graph::Service> graph) {
  using internal::httpx::Bind;
  auto h = std::make_shared<GraphHandler>(graph);
  return {
      {"GET", "/graph", Bind(h, &GraphHandler::GetGraph)},
  };
}

}  // namespace app::handler
