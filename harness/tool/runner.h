// The tool runner: every tool call of a model passes it. It looks the tool
// up in a Source, refuses unknown, disabled and denied tools, turns a call of
// a "confirm" tool into an approval pause, applies the rules of scheduled
// runs, executes the tool, masks the process's secrets in its output
// (kit/secretregistry.h) and cuts overlong output. A failure reaches the
// model as an error result; only a call without name or call id is an error.
// A Runner holds nothing but its source: calls may run concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "harness/port/tools.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool {

class Source;  // harness/tool/registry.h

// Outputs longer than this many code points are cut and marked.
inline constexpr size_t kMaxOutputRunes = 32000;
inline constexpr char kTruncatedMark[] = "\n[truncated]";

// Unchanged (byte for byte) at kMaxOutputRunes code points or fewer; else
// the first kMaxOutputRunes code points, re-encoded as valid UTF-8, and
// kTruncatedMark.
std::string CutOutput(std::string output);

// The turn loop's tool runner. A cheap handle: copies share the source.
class Runner : public port::ToolRunner {
 public:
  // A runner without a source knows no tools.
  explicit Runner(std::shared_ptr<const Source> source);

  // Runs a call the user approved: only the tool's existence and enabled
  // state are checked; the output is always cut and a pause is not filled.
  kit::Result<core::ToolResult> ExecuteApproved(const kit::Context& ctx, const core::ToolCall& call) const override;
  // Runs one call of the model. ctx carries the call's execution environment
  // (core::WithEnv); a missing one counts as a role without restrictions.
  // The runner sets no time limit: a call ends when the tool returns, and a
  // tool that needs a bound takes it from ctx.
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, const core::ToolCall& call) const override;
  // The source's Specs, unchanged.
  std::vector<core::ToolSpec> Specs() const override;

 private:
  std::shared_ptr<const Source> source_;
};

Runner NewRunner(std::shared_ptr<const Source> source);

}  // namespace harness::tool
