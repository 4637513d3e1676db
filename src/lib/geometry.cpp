/*
 * Limits each side of a window independently.
 */
#include "src/lib/geometry.h"

#include <algorithm>

namespace src::lib {

Size FitWithin(Size wanted, Size area, Size frame) {
  // The lower bound is applied last: room 0 with border 30 gives -30, then 1.
  auto side = [](int want, int room, int border) { return std::max(1, std::min(want, room - border)); };
  return {side(wanted.width, area.width, frame.width), side(wanted.height, area.height, frame.height)};
}

}  // namespace src::lib
