/*
 * Opens an HTML preview page for one agent instance and tells the model how to fill it. A call
 * passes through argument decoding, the title check, the environment lookup, path resolution, the
 * page file and last the catalogue; each step returns its error at once, so a page that could not
 * be made gets no catalogue entry. The skeleton is written only where nothing exists yet, while
 * the entry is upserted on every call that gets that far. The two markers tie the parts together:
 * the skeleton plants them and the returned instructions name them as the StrReplace targets.
 */
#include "harness/tool/builtin/showpreview.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "harness/tool/builtin/args.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

using ::internal::platform::PathError;

// Omitted members stay empty strings, and Run relies on it: an empty title is refused by
// parsePreviewTitle, an empty path is passed on to ResolveHTML.
struct ShowPreviewArgs {
  std::string title;
  std::string path;
  void Fields(ArgFields& f) {
    f("title", title);
    f("path", path);
  }
};

// What the model is told after the panel opened. Filled with the title,
// the absolute path, the relative name, the style marker and the body
// marker, in this order.
constexpr char kInstructions[] =
    "预览「{}」已打开，页面骨架已写好。\n"
    "页面文件的绝对路径：\n"
    "{}\n"
    "预览名：{}\n"
    "禁止一次写入或覆盖整个页面。\n"
    "第一步写样式：用 StrReplace，old_string 必须是 {}，把 CSS 分成几小段依次写入，"
    "每段都放在标记前面并保留标记，最后一段再把标记去掉。\n"
    "第二步写正文：多次调用 StrReplace，old_string 必须是 {}，每次只写一个区块（卡片、表格或小节），"
    "放在标记前面并保留标记，最后一次再把标记去掉。\n"
    "样式要先写，或与第一个区块同时写。不要往用户的工作区写任何文件。";

// Works byte by byte, which keeps UTF-8 intact because the bytes of multi-byte characters are all
// above 0x7F and match no case. Each input byte is handled once, so A&B becomes A&amp;B and the
// new ampersand is not escaped again.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes a new file with the content; fails with EEXIST when something
// (also a link) is already at path. The file takes its name only once it is
// whole, so that a half page is never taken for a finished one.
internal::platform::WriteFailure CreateExclusive(const std::string& path, std::string_view content) {
  internal::platform::WriteOptions opts;
  opts.mode = internal::platform::ProcessMode(0644);
  opts.existing = internal::platform::Existing::kKeep;
  return internal::platform::WriteFileBeneathFD(kit::DirName(path), kit::BaseName(path), content, opts);
}

}  // namespace

std::shared_ptr<ShowPreviewTool> NewShowPreview(std::shared_ptr<const preview::Store> store,
                                                std::shared_ptr<PreviewCatalog> catalog) {
  return std::make_shared<ShowPreviewTool>(std::move(store), std::move(catalog));
}

kit::Result<std::string> parsePreviewTitle(std::string_view title, std::string_view path) {
  std::string_view t = kit::TrimSpace(title);
  if (t.empty()) return kit::Fail("preview title is required");
  // The limit counts characters, not bytes: 40 Chinese characters pass although they take 120
  // bytes in UTF-8.
  if (kit::RuneCount(t) > kPreviewTitleMaxRunes) {
    return kit::Failf("preview title must be at most {} characters", kPreviewTitleMaxRunes);
  }
  // Lowered for the suffix test only, so Report.HTM is refused too while an accepted title keeps
  // its case.
  std::string lower = kit::ToLower(t);
  if (kit::HasSuffix(lower, ".html") || kit::HasSuffix(lower, ".htm")) {
    return kit::Fail("preview title must be a short label, not a filename");
  }
  // An omitted path can't match here, since t is known to be non-empty.
  if (t == kit::TrimSpace(path)) return kit::Fail("preview title must be a short label, not a file path");
  // t is a view into the caller's text, so the result has to be a copy.
  return std::string(t);
}

std::string previewSkeleton(std::string_view title) {
  std::string page;
  page += "<!DOCTYPE html>\n";
  page += "<html lang=\"zh-CN\">\n";
  page += "<head>\n";
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Only the page gets the escaped title; Run hands the plain one to the catalogue and the
  // instructions.
  page += "<title>" + EscapeHTML(title) + "</title>\n";
  page += "<style>\n";
  page += std::string(kPreviewStyleMarker) + "\n";
  page += "</style>\n";
  page += "</head>\n";
  page += "<body>\n";
  page += std::string(kPreviewBodyMarker) + "\n";
  // Kept below the body marker, so sections inserted in front of the marker land above the capture
  // scripts.
  page += std::string(preview::kCaptureBlock) + "\n";
  page += "</body>\n";
  page += "</html>\n";
  return page;
}

kit::JSON ShowPreviewTool::Schema() {
  return ObjectSchema(
      {{"title", "string",
        "给用户看的短标题，例如「本周简报」「竞品对比」。必填，最多 40 字。不要用 index.html 这类文件名。"},
       {"path", "string", "临时预览目录中的相对路径，必须是 .html。省略则为 index.html"}},
      {"title"});
}

kit::Result<core::ToolResult> ShowPreviewTool::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("preview store is required");
  if (!catalog_) return kit::Fail("preview catalog is required");
  ShowPreviewArgs in;
  // Empty arguments leave every member absent; the title check refuses them.
  if (!args.empty()) {
    if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  }
  kit::Result<std::string> title = parsePreviewTitle(in.title, in.path);
  if (!title) return kit::Fail(title.error());
  kit::Result<core::ExecEnv> env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());

  if (auto dir = store_->EnsureDir(env->InstanceID); !dir) return kit::Fail(dir.error());
  // Gives two forms of one path: abs for the disk work, rel for the catalogue, the hint and the
  // error texts.
  kit::Result<preview::HTMLPath> page = store_->ResolveHTML(env->InstanceID, in.path);
  if (!page) return kit::Fail(page.error());

  // The path may name subfolders, as in reports/2025/week.html, and they must exist before the
  // page is created.
  if (auto st = internal::platform::MakeFolders(kit::DirName(page->abs), internal::platform::ProcessMode(0755)); !st) {
    kit::Log("mkdir preview {}: {}", page->rel, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir preview {}", page->rel));
  }
  struct stat st;
  if (internal::platform::Stat(page->abs, st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err != ENOENT) {
      kit::Error cause = PathError("stat", page->abs, err);
      kit::Log("stat preview {}: {}", page->rel, cause);
      return kit::Fail(kit::Wrap(cause, "stat preview {}", page->rel));
    }
    // EEXIST: the page appeared meanwhile (or a link sits there); it is
    // left as it is, like any page that exists.
    if (auto w = CreateExclusive(page->abs, previewSkeleton(*title)); w.err != 0 && w.err != EEXIST) {
      kit::Error cause = internal::platform::WriteError(w, page->abs);
      kit::Log("create preview {}: {}", page->rel, cause);
      return kit::Fail(kit::Wrap(cause, "create preview {}", page->rel));
    }
  }

  // Runs for existing pages as well, so a new title replaces the old one. If it fails, the page
  // stays on disk and the next call finds it and tries the entry again.
  if (auto up = catalog_->Upsert(ctx, env->InstanceID, page->rel, *title); !up) return kit::Fail(up.error());

  core::ToolResult r;
  r.Output = fmt::format(kInstructions, *title, page->abs, page->rel, kPreviewStyleMarker, kPreviewBodyMarker);
  // Set only here, after every step has succeeded; a failed call carries no hint.
  r.Preview = core::PreviewHint{page->rel, page->abs};
  return r;
}

}  // namespace harness::tool::builtin
