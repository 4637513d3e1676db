// The destructor of the Douyin port, defined once so that its type
// information lives in this library.
#include "app/port/douyin_account.h"

namespace app::port {

DouyinAccount::~DouyinAccount() = default;

}  // namespace app::port
