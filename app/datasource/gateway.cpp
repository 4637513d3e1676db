#include "app/datasource/gateway.h"

namespace app::datasource {

const kit::Error ErrGatewayServerNotFound("mcp server not found");

}  // namespace app::datasource
