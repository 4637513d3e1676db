// The routes' views of customer-finding tasks and leads, keys in byte order.
// A task's error is the user's message of its stored text, and a lead's
// profile link is resolved from its platform and user. Pure functions, safe
// from any thread.
#pragma once

#include "app/store/customer_find.h"
#include "kit/json.h"

namespace app::view {

kit::JSON CustomerFindTask(const store::CustomerFindTask& t);
kit::JSON CustomerFindLead(const store::CustomerFindLead& l);

}  // namespace app::view
