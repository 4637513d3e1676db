/*
 * Maps an instance id and a page name to an absolute path below one root folder, and maps written
 * paths back to an instance and name. A name first passes a check of its text in NormalizeRel,
 * then File checks it on disk with links resolved; ResolveHTML adds the ending rule on top. The
 * way back, Match through RelOf, works on path text alone, so the file need not exist. Apart from
 * the store, the tags put into a page ask for scripts by name, and ScriptFile answers those names
 * from the embedded files.
 */
#include "harness/preview/preview.h"

#include "harness/workspace/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "internal/platform/syserror.h"
#include "kit/embed.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace harness::preview {

namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace platform = internal::platform;

namespace {

// The colon alone decides, with or without a slash after it: "C:x" counts, and so does a name such
// as "a:b.html".
bool HasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

using harness::workspace::AbsPath;

// The absolute path with the links of its existing part resolved and the
// missing rest appended. nullopt when a link on the way leads nowhere: what
// it names would be created wherever it points.
std::optional<std::string> ResolveExisting(const std::string& abs) {
  // head joined with tail names the same path in each round. With only /d/preview/i present,
  // /d/preview/i/sub/x.html moves "x.html" and then "sub" into tail, and the real path of
  // /d/preview/i gets "sub/x.html" appended.
  std::string head = abs;
  std::string tail;
  for (;;) {
    std::string out;
    int err = internal::platform::RealPathErrno(head, out);
    if (err == 0) return tail.empty() ? out : kit::JoinPath(out, tail);
    // Only a missing element, or a plain file where a folder is needed, lets the walk climb. After
    // other errors, such as a link loop or a folder that may not be searched, the real place is
    // unknown.
    if (err != ENOENT && err != ENOTDIR) return std::nullopt;
    // Lstat sees the link itself, not its target. Without this test the link's name would move
    // into tail like that of a missing file, and its target would go unchecked.
    struct stat st {};
    if (internal::platform::Lstat(head, st) == 0) return std::nullopt;  // a dangling link
    if (head == "/") return std::nullopt;
    std::string base = kit::BaseName(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = kit::DirName(head);
  }
}

// Offset of the last occurrence of tag (lower case) in page, ASCII letters
// compared without regard to case.
size_t FindLastTag(std::string_view page, std::string_view tag) {
  // Lowering ASCII letters changes no length, so the offset found in the lowered copy fits the
  // original page, UTF-8 text included.
  return kit::AsciiLower(page).rfind(tag);
}

struct ScriptEntry {
  std::string_view name;
  std::string_view embedded_path;
};

// Public name to path among the embedded files. The names are those that kCaptureBlock asks for,
// so a rename has to be made in both places; an embedded file not listed here cannot be fetched.
constexpr ScriptEntry kScripts[] = {
    {"capture.js", "capture.js"},
    {"html2canvas.min.js", "node_modules/html2canvas/dist/html2canvas.min.js"},
    {"jspdf.umd.min.js", "node_modules/jspdf/dist/jspdf.umd.min.js"},
};

}  // namespace

kit::Status ValidateInstanceID(std::string_view raw) {
  std::string_view id = kit::TrimSpace(raw);
  if (id.empty()) return kit::Fail("instance id is required");
  // One path element of its own: no separator of either kind, no drive, and
  // nothing that names the preview root itself or climbs out of it.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos || HasDrivePrefix(id) ||
      id.find("..") != std::string_view::npos || id == ".") {
    return kit::Fail("invalid instance id");
  }
  return {};
}

// Backslashes are turned before the checks, so both kinds of separator meet the same rules:
// "a\..\..\x.html" becomes "a/../../x.html", cleans to "../x.html" and is refused.
kit::Result<std::string> NormalizeRel(std::string_view raw, bool require_html) {
  std::string name(kit::TrimSpace(raw));
  // Filling in the default here also keeps name[0] below valid.
  if (name.empty()) name = kDefaultPage;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name[0] == '/' || HasDrivePrefix(name)) return kit::Failf("preview path must be relative: {}", name);
  std::string clean = kit::CleanPath(name);
  if (clean == "." || kit::HasPrefix(clean, "../") || clean.find("/../") != std::string::npos) {
    return kit::Failf("preview path escapes directory: {}", name);
  }
  // Lower case serves the comparison alone; the result keeps its capitals, as in "Q1.HTML".
  if (require_html && !kit::HasSuffix(kit::AsciiLower(clean), ".html")) {
    return kit::Fail("preview path must be an .html file");
  }
  return clean;
}

// The root is made absolute once, so a later change of the working directory does not move the
// store.
kit::Result<Store> Store::New(std::string_view data_dir) {
  if (kit::TrimSpace(data_dir).empty()) return kit::Fail("preview data dir is required");
  auto root = AbsPath(kit::JoinPath(data_dir, "preview"));
  if (!root) {
    kit::Log("preview root abs: {}", root.error());
    return kit::Fail(kit::Wrap(root.error(), "preview root abs"));
  }
  if (auto st = internal::platform::MakeFolders(*root, internal::platform::ProcessMode(0755)); !st) {
    kit::Log("preview mkdir {}: {}", *root, st.error());
    return kit::Fail(kit::Wrap(st.error(), "preview mkdir {}", *root));
  }
  return Store(std::move(*root));
}

// Computes a path and creates nothing; EnsureDir makes the folder.
kit::Result<std::string> Store::File(std::string_view instance_id, std::string_view rel) const {
  if (auto st = ValidateInstanceID(instance_id); !st) return kit::Fail(st.error());
  auto clean = NormalizeRel(rel, false);
  if (!clean) return kit::Fail(clean.error());
  // root_ is absolute, so both paths are too.
  std::string dir = kit::JoinPath(root_, instance_id);
  std::string candidate = kit::JoinPath(dir, *clean);
  // Textual containment, which also turns away a bare "..": that passes NormalizeRel, but joined
  // to dir it names the root.
  if (!kit::PathWithin(dir, candidate)) return kit::Failf("preview path escapes instance dir: {}", *clean);
  // The page is served and written through links: they must stay inside.
  auto real_root = ResolveExisting(root_);
  // The root is resolved too, since the data folder may itself lie behind a link and would then
  // share no prefix with the resolved page. The id is appended after that, unresolved, so an
  // instance folder that is a link to another instance's folder is refused.
  auto real = ResolveExisting(candidate);
  if (!real_root || !real || !kit::PathWithin(kit::JoinPath(*real_root, instance_id), *real)) {
    return kit::Failf("preview path escapes instance dir: {}", *clean);
  }
  // The unresolved path is returned: it still begins with root_, which RelOf needs to recognise
  // it.
  return candidate;
}

// The name is checked before the id, so a bad name is the error reported when both are bad. File
// cleans the name again, which leaves a clean name as it is.
kit::Result<HTMLPath> Store::ResolveHTML(std::string_view instance_id, std::string_view rel) const {
  auto clean = NormalizeRel(rel, true);
  if (!clean) return kit::Fail(clean.error());
  auto abs = File(instance_id, *clean);
  if (!abs) return kit::Fail(abs.error());
  return HTMLPath{std::move(*abs), std::move(*clean)};
}

kit::Result<std::string> Store::EnsureDir(std::string_view instance_id) const {
  if (auto st = ValidateInstanceID(instance_id); !st) return kit::Fail(st.error());
  std::string dir = kit::JoinPath(root_, instance_id);
  if (auto st = internal::platform::MakeFolders(dir, internal::platform::ProcessMode(0755)); !st) {
    kit::Log("preview ensure dir {}: {}", dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "preview ensure dir"));
  }
  return dir;
}

std::optional<PreviewRef> Store::RelOf(std::string_view path) const {
  if (kit::TrimSpace(path).empty()) return std::nullopt;
  auto abs = AbsPath(path);
  if (!abs) {
    kit::Log("preview rel abs: {}", abs.error());
    return std::nullopt;
  }
  // Within the root but not the root itself means that a "/" and at least one more character
  // follow root_, which the substr below relies on.
  if (!kit::PathWithin(root_, *abs) || *abs == root_) return std::nullopt;
  std::string_view rel = std::string_view(*abs).substr(root_.size() + 1);
  size_t slash = rel.find('/');
  // No slash means an entry directly in the root, which belongs to no instance. "i/sub/x.html"
  // splits at 1 into "i" and "sub/x.html".
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return PreviewRef{std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

std::optional<core::PreviewHint> Store::Match(std::string_view instance_id, std::string_view workspace,
                                              std::string_view path) const {
  std::string_view p = kit::TrimSpace(path);
  if (p.empty() || instance_id.empty()) return std::nullopt;
  std::string abs;
  if (p[0] == '/') {
    abs = kit::CleanPath(p);
  } else {
    // A relative path has no base without a workspace; AbsPath alone would take the process's
    // working directory.
    if (kit::TrimSpace(workspace).empty()) return std::nullopt;
    auto a = AbsPath(kit::JoinPath(workspace, p));
    if (!a) {
      kit::Log("preview match abs path={}: {}", p, a.error());
      return std::nullopt;
    }
    abs = std::move(*a);
  }
  auto ref = RelOf(abs);
  // The instance is compared after cleaning, so a path that passes through one instance's folder
  // and climbs into another's counts for the one it ends in.
  if (!ref || ref->instance_id != instance_id) return std::nullopt;
  return core::PreviewHint{ref->rel, abs};
}

std::string InjectCaptureScripts(std::string_view page) {
  // The block itself contains this address, so injecting twice adds it once.
  if (page.find("/api/preview/script/capture.js") != std::string_view::npos) return std::string(page);
  // The last tag is taken because an earlier "</body>" may stand inside a script or a comment. In
  // "<p>x</p>" neither tag occurs, so at becomes 8, the page's length, and the block goes to the
  // end.
  size_t at = FindLastTag(page, "</body>");
  if (at == std::string_view::npos) at = FindLastTag(page, "</html>");
  if (at == std::string_view::npos) at = page.size();
  std::string out;
  out.reserve(page.size() + kCaptureBlock.size());
  out.append(page.substr(0, at));
  out.append(kCaptureBlock);
  out.append(page.substr(at));
  return out;
}

kit::Result<Script> ScriptFile(std::string_view raw) {
  std::string_view name = kit::TrimSpace(raw);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are gone by now, so "/api/preview/script/capture.js/" gives "capture.js" and
  // not an empty name.
  if (size_t k = name.rfind('/'); k != std::string_view::npos) name.remove_prefix(k + 1);
  for (const auto& s : kScripts) {
    if (s.name != name) continue;
    for (const auto& f : embedded::EmbeddedFiles()) {
      if (f.path == s.embedded_path) return Script{f.data, kScriptContentType};
    }
    // A listed name without its embedded file wraps ErrNotExist, which callers can tell apart from
    // the plain error for an unknown name.
    return kit::Fail(kit::Wrap(platform::ErrNotExist, "read preview script {}", name));
  }
  return kit::Failf("unknown preview script: {}", name);
}

}  // namespace harness::preview
