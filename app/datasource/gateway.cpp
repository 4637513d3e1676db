/*
 * Defines the error value that callers compare gateway failures with.
 */
#include "app/datasource/gateway.h"

namespace app::datasource {

const kit::Error ErrGatewayServerNotFound(kit::ErrorKind::kNotFound, "mcp server not found");

}  // namespace app::datasource
