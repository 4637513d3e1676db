// The document road's worker process: the parent side that starts the
// running program again as a worker for one document and reads its answer,
// and the worker side behind RunWorkerIfAsked.
#pragma once

#include <string>

#include "kit/context.h"
#include "kit/error.h"

namespace internal::doctext {

// The argument that makes a program a document worker.
inline constexpr const char* kWorkerArg = "--halvora-doctext-worker";

// extractDocument for path, run in a worker: the Markdown of the document,
// "extract <path>: <cause>" (logged) when the worker fails, crashes, runs
// out of time or is cancelled, "no extractable text in <path>" when the
// document holds none.
kit::Result<std::string> ExtractInWorker(const kit::Context& ctx, const std::string& path);

}  // namespace internal::doctext
