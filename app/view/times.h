// The time texts of the views, for the view files alone.
#pragma once

#include <string>

#include "kit/timefmt.h"

namespace app::view {

// A time that may be unset: "" for the zero time.
inline std::string OptionalTime(const kit::Time& t) { return t.IsZero() ? std::string() : kit::FormatStored(t); }

}  // namespace app::view
