// The routes' views of what the relation graph keeps: a notebook page with
// its links, and the graph read around a seed. Pure functions, safe from any
// thread.
#pragma once

#include <vector>

#include "app/graph/service.h"
#include "app/view/view.h"

namespace app::view {

kit::OrderedJSON PageLink(const graph::PageLink& l);

// A route's page; in full it carries its links, [] when it has none.
kit::OrderedJSON RoutePage(const store::NotebookPage& p, PageForm form,
                           const std::vector<graph::PageLink>& links = {});

// The nodes and edges read, and why the reading stopped short ("" when it
// did not).
kit::OrderedJSON Graph(const graph::Subgraph& g);

}  // namespace app::view
