/*
 * Answers two requests about choosing a workspace directory: one runs the picker and replies with
 * the chosen path, the other tells whether a picker is available.
 */
#include "harness/handler/local.h"

#include "harness/handler/route.h"
#include "harness/workspace/picker.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Local::PickWorkspace(Exchange& ex) {
  auto picked = harness::workspace::PickDirectory();
  if (!picked) {
    // A cancelled pick is a normal answer, not a failure: kOk with an empty path.
    if (kit::Is(picked.error(), harness::workspace::ErrPickCancelled)) {
      ex.JSON(Code::kOk, kit::Dump(kit::JSON{{"cancelled", true}, {"path", ""}}));
      return;
    }
    fail(ex, picked.error(), kFailed);
    return;
  }
  ex.JSON(Code::kOk, kit::Dump(kit::JSON{{"cancelled", false}, {"path", *picked}}));
}

void Local::PickerState(Exchange& ex) {
  ex.JSON(Code::kOk, kit::Dump(kit::JSON{{"available", harness::workspace::PickerAvailable()}}));
}

}  // namespace harness::handler
