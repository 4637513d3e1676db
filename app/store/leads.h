// The legacy lead tables of app.db (lead_boards, lead_nodes, lead_edges,
// lead_categories): created at every start and kept with whatever rows an
// older database holds; nothing reads or writes them. Only the reference kind
// "lead_board" lives on, and with it this not-found value, which the
// relation graph counts among the values that mark a node as gone.
#pragma once

#include "kit/error.h"

namespace app::store {

extern const kit::Error ErrLeadBoardNotFound;  // "lead board not found"

}  // namespace app::store
