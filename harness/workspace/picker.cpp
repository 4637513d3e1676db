#include "harness/workspace/picker.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <string_view>

#include "internal/platform/process.h"
#include "kit/log.h"

namespace harness::workspace {

const kit::Error ErrPickCancelled("folder pick cancelled");

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Whether an executable named name is found along PATH.
bool OnPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string full = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Runs zenity and gives its standard output; a cancelled dialog gives
// ErrPickCancelled, every other failure is logged and wrapped with what.
kit::Result<std::string> RunPicker(std::string_view what, const std::vector<std::string>& argv) {
  auto fail = [what](const kit::Error& cause) {
    kit::Log("{}: {}", what, cause);
    return kit::Fail(kit::Wrap(cause, "{}", what));
  };
  // Without a display zenity exits with the same status as a cancelled
  // dialog; that must not read as the user's choice.
  if (!HasDisplay()) return fail(kit::Error("no graphical display (DISPLAY is not set)"));
  kit::Result<internal::platform::RunResult> run = internal::platform::RunProgram(argv);
  if (!run) return fail(run.error());
  if (run->exit_code == 1) {
    if (run->err.find("cannot open display") != std::string::npos) {
      return fail(kit::Error("cannot open display"));
    }
    return kit::Fail(ErrPickCancelled);
  }
  if (!run->Success()) return fail(kit::Error(run->Describe()));
  return std::move(run->out);
}

// The lines of the output without their line ends. Blanks inside and at the
// end of a line belong to the name: file names may end in one.
std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool PickerAvailable() { return HasDisplay() && OnPath("zenity"); }

kit::Result<std::string> PickDirectory() {
  kit::Result<std::string> out =
      RunPicker("pick directory", {"zenity", "--file-selection", "--directory", "--title=选择文件夹"});
  if (!out) return out;
  std::string_view path = *out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
  if (path.empty()) return kit::Fail(ErrPickCancelled);
  return std::string(path);
}

kit::Result<std::vector<std::string>> PickFiles() {
  kit::Result<std::string> out = RunPicker(
      "pick files", {"zenity", "--file-selection", "--multiple", "--separator=\n",
                     "--title=选择要添加到工作空间的文件", "--file-filter=所有文件 (*.*) | *"});
  if (!out) return kit::Fail(out.error());
  std::vector<std::string> paths = Lines(*out);
  if (paths.empty()) return kit::Fail(ErrPickCancelled);
  return paths;
}

}  // namespace harness::workspace
