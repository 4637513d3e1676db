// The masked form of stored secrets, as the agent API answers them; the
// functions live in kit so that the workspace services mask the same way.
#pragma once

#include "kit/secretmask.h"

namespace harness::handler {

using kit::IsMaskOf;
using kit::KeepMasked;
using kit::kMaskStars;
using kit::MaskSecret;

}  // namespace harness::handler
