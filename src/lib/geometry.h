// Window sizes against the room a monitor offers.
#pragma once

namespace src::lib {

struct Size {
  int width = 0;
  int height = 0;
};

// The size of a window's inner area that keeps the window, with a frame of
// that size around it, inside the area: each side the wanted one, or the
// room left beside the frame when that is less (never below 1).
Size FitWithin(Size wanted, Size area, Size frame = {});

}  // namespace src::lib
