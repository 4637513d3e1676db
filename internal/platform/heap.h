// Handing freed heap back to the system. The allocator keeps what a burst
// of work freed in the arenas of the threads that did it, resident until
// the same sizes are asked for again; after such a burst the free pages of
// every arena can be returned. Safe to call from any thread; it takes each
// arena's lock in turn, so callers pick a moment when little else allocates.
#pragma once

namespace internal::platform {

// Returns the free pages of every allocator arena to the system.
void ReturnFreeHeap();

}  // namespace internal::platform
