/*
 * Builds what a call needs in stages, environment first, then workspace folder, then path; the
 * first stage to fail ends the chain with its own error.
 */
#include "harness/tool/builtin/paths.h"

#include <algorithm>

namespace harness::tool::builtin {

kit::Result<CallWorkspace> OpenCallWorkspace(const kit::Context& ctx) {
  kit::Result<core::ExecEnv> env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());
  kit::Result<workspace::Workspace> ws = workspace::Open(env->Workspace);
  if (!ws) return kit::Fail(ws.error());
  return CallWorkspace{std::move(*env), std::move(*ws)};
}

kit::Result<ResolvedPath> ResolveCallPath(const kit::Context& ctx, std::string_view path) {
  kit::Result<CallWorkspace> cw = OpenCallWorkspace(ctx);
  if (!cw) return kit::Fail(cw.error());
  kit::Result<std::string> abs = cw->ws.Resolve(path);
  if (!abs) return kit::Fail(abs.error());
  // The parts are moved out of cw only now, because Resolve above still needed its workspace.
  return ResolvedPath{std::move(cw->env), std::move(cw->ws), std::move(*abs)};
}

std::string ForwardSlashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace harness::tool::builtin
