// Preview store: the HTML pages that agents show beside the chat live in
// <data>/preview/<instance id>/<relative name>. Store maps names to paths with
// their checks and recognises written files as previews; the capture scripts
// that export a page as PNG or PDF are embedded here. Store holds only its
// root and is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/core/message.h"
#include "kit/error.h"

namespace harness::preview {

inline constexpr char kDefaultPage[] = "index.html";
inline constexpr char kScriptContentType[] = "application/javascript; charset=utf-8";
// Put into served pages so that they load the capture scripts.
inline constexpr std::string_view kCaptureBlock =
    "<!--preview-capture-->\n"
    "<script src=\"/api/preview/script/html2canvas.min.js\"></script>\n"
    "<script src=\"/api/preview/script/jspdf.umd.min.js\"></script>\n"
    "<script src=\"/api/preview/script/capture.js\"></script>";

// The policies a served page runs under. A page is what a model wrote: it
// reaches no address by script, sends no form, navigates nothing above it
// and draws only inline styles, data and blob images and what its own
// server gives. On the API's origin it runs in an opaque origin (no
// allow-same-origin), so the user's cookie never rides along and it reads
// nothing of the app, as a tab of its own too. On the preview origin (a
// port that serves previews and no API) it keeps that origin, which the
// capture needs for its copy of the page.
#define HALVORA_PREVIEW_POLICY                                                                                \
  "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "              \
  "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "                       \
  "frame-src 'self' data: blob:; connect-src 'none'; form-action 'none'; base-uri 'none'"
inline constexpr char kPageSecurityPolicy[] = "sandbox allow-scripts allow-downloads; " HALVORA_PREVIEW_POLICY;
inline constexpr char kFramedPageSecurityPolicy[] =
    "sandbox allow-scripts allow-same-origin allow-downloads; " HALVORA_PREVIEW_POLICY;
#undef HALVORA_PREVIEW_POLICY

struct PreviewRef {
  std::string instance_id;
  std::string rel;  // "/"-separated
};

struct HTMLPath {
  std::string abs;
  std::string rel;
};

class Store {
 public:
  // The store over <data_dir>/preview, made absolute and created.
  static kit::Result<Store> New(std::string_view data_dir);

  const std::string& Root() const { return root_; }

  // The absolute path of a preview file (which need not exist). Links on the
  // way are followed only while they stay in the instance's folder.
  kit::Result<std::string> File(std::string_view instance_id, std::string_view rel) const;
  // As File, for a name that must end in ".html" (empty: "index.html").
  kit::Result<HTMLPath> ResolveHTML(std::string_view instance_id, std::string_view rel) const;
  // Creates the instance's folder when missing and gives its path.
  kit::Result<std::string> EnsureDir(std::string_view instance_id) const;
  // The instance and name of a path inside some instance's preview folder.
  std::optional<PreviewRef> RelOf(std::string_view path) const;
  // The hint of the page when path (as a tool got it, relative ones taken
  // below workspace) is one of the instance's previews.
  std::optional<core::PreviewHint> Match(std::string_view instance_id, std::string_view workspace,
                                         std::string_view path) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// The page with the capture block before its last </body> (else before its
// last </html>, else at its end); a page that already loads capture.js is
// returned unchanged.
std::string InjectCaptureScripts(std::string_view page);

struct Script {
  std::string_view data;
  std::string_view content_type;
};
// One of the embedded scripts by its name (a path's last element counts).
kit::Result<Script> ScriptFile(std::string_view name);

kit::Status ValidateInstanceID(std::string_view id);
// The cleaned "/"-separated name, or why it cannot name a preview file.
kit::Result<std::string> NormalizeRel(std::string_view rel, bool require_html);

}  // namespace harness::preview
