// The workspace of a tool call and the path resolution that every
// file-handling built-in tool shares: the call's execution environment,
// its workspace folder opened anew (created with the system's folders where
// missing), and a path argument resolved against it. Errors pass unchanged.
// Plain functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/workspace/workspace.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

struct CallWorkspace {
  core::ExecEnv env;
  workspace::Workspace ws;
};

struct ResolvedPath {
  core::ExecEnv env;
  workspace::Workspace ws;
  std::string abs;  // absolute; relative arguments stay inside the root
};

// p with every backslash turned into a slash.
std::string ForwardSlashes(std::string_view p);

// EnvFrom of ctx, then Open of the environment's workspace folder.
kit::Result<CallWorkspace> OpenCallWorkspace(const kit::Context& ctx);

// OpenCallWorkspace, then Resolve of path: an absolute path is accepted
// wherever it points, a relative one must stay inside the root, an empty
// one is refused ("path is required").
kit::Result<ResolvedPath> ResolveCallPath(const kit::Context& ctx, std::string_view path);

}  // namespace harness::tool::builtin
