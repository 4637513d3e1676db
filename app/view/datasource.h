// The routes' view of a datasource with its link state; its header values
// are shown masked. Pure functions, safe from any thread.
#pragma once

#include "app/datasource/service.h"
#include "kit/json.h"

namespace app::view {

kit::OrderedJSON Datasource(const datasource::LinkedDatasource& d);

}  // namespace app::view
