// RunBounded: runs a known number of jobs with at most a given number at
// once and returns when they have ended. Jobs are taken in index order and
// each writes its own result by index, so the results read in input order
// whatever order the jobs end in. Safe to call from any thread; job must
// not throw and must be safe to run on several threads at once.
#pragma once

#include <cstddef>
#include <functional>

#include "kit/context.h"

namespace kit {

// Runs job(0) … job(n-1), at most limit at a time: the calling thread takes
// jobs beside up to limit-1 threads of an executor of its own. Once ctx has
// ended no further job is taken; a job once taken always runs to its end,
// so every job before the first one not taken has ended. When no thread can
// be made the calling thread runs the jobs alone.
void RunBounded(size_t n, size_t limit, const Context& ctx, const std::function<void(size_t)>& job);

}  // namespace kit
