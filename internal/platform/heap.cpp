/*
 * Trims glibc's heap with a pad of 0, keeping no extra slack.
 */
#include "internal/platform/heap.h"

#include <malloc.h>

namespace internal::platform {

void ReturnFreeHeap() { ::malloc_trim(0); }

}  // namespace internal::platform
