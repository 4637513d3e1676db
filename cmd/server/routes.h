// The route tables of the composed handlers, joined per API family for the
// router. Called once, after the composition, on the main thread.
#pragma once

#include "cmd/server/compose.h"
#include "internal/router/router.h"

namespace cmd::server {

internal::router::Tables RouteTables(const Services& s);

}  // namespace cmd::server
