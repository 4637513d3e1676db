// The routes' views of a notebook page with the links the graph keeps for
// it. Pure functions, safe from any thread.
#pragma once

#include <vector>

#include "app/graph/service.h"
#include "app/view/view.h"

namespace app::view {

kit::OrderedJSON PageLink(const graph::PageLink& l);

// A route's page; in full it carries its links, [] when it has none.
kit::OrderedJSON RoutePage(const store::NotebookPage& p, PageForm form,
                           const std::vector<graph::PageLink>& links = {});

}  // namespace app::view
