/*
 * Names and types cached pictures, confines a requested path to the cache's root and writes
 * fetched pictures in two stages. For reading, openMediaUnder checks a path as text and again with
 * its links resolved, then hands back the real path with its content type. For writing,
 * stageRemoteImage streams a fetch into a pending file and returns it with its final path and
 * address. The caller then ends each staged picture with Commit or Discard. The small text helpers
 * at the top decide which addresses count as remote and which extension a path has.
 */
#include "app/douyin/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/douyin/names.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

// Used as the cause of a longer error that also names the path, while ErrInvalidMediaPath is
// returned as it stands.
const kit::Error ErrMediaNotFound = kit::Error::NotFound("douyin media not found");
const kit::Error ErrInvalidMediaPath = kit::Error::Invalid("invalid media path");

namespace {

namespace fs = std::filesystem;

// The scheme of a URL, lower-cased; "" when the text has none or holds a
// control character (no URL parser accepts those).
std::string SchemeOf(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return kit::AsciiLower(s.substr(0, colon));
}

// The extension from the last dot after the last slash or backslash, lower
// case; "" when there is none.
std::string ExtOf(std::string_view path) {
  // Looking only behind the last separator keeps a folder's dot out: "/a.png/b" has no extension.
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return kit::AsciiLower(base.substr(dot));
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

bool isRemoteImageURL(std::string_view s) {
  std::string scheme = SchemeOf(kit::TrimSpace(s));
  return scheme == "http" || scheme == "https";
}

bool isMediaURL(std::string_view s) { return kit::HasPrefix(kit::TrimSpace(s), kMediaURLPrefix); }

// Unwanted characters are dropped, not replaced. The test goes byte by byte, which is enough for
// UTF-8, as every byte of a non-ASCII character lies outside the allowed ranges: "用户x" gives "x".
kit::Result<std::string> safeMediaPart(std::string_view s) {
  std::string out;
  for (char c : kit::TrimSpace(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    }
  }
  // Tested after the filter, because dropping characters can produce these names: "/../" becomes
  // "..". The message quotes the input as it came, untrimmed.
  if (out.empty() || out == "." || out == "..") return kit::Failf(kit::ErrorKind::kInvalid, "invalid media name {}", kit::Quote(s));
  return out;
}

std::string mediaMIME(std::string_view path) {
  std::string ext = ExtOf(path);
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  // Matches the ".jpg" that imageFileExt falls back to.
  return "image/jpeg";
}

// When the links can't be resolved, the absolute path with its dots folded is returned instead of
// an error.
std::string canonicalMediaRoot(std::string_view root) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(root), ec).lexically_normal();
  auto real = internal::platform::ResolveLinks(abs.string());
  return real ? *real : abs.string();
}

kit::Result<OpenedMedia> openMediaUnder(std::string_view root_in, std::string_view path_in) {
  std::string_view rel = kit::TrimSpace(path_in);
  // Only one slash goes. "/a/b.jpg" is read under the root, but "//etc/x" stays absolute, replaces
  // the root when joined and is refused by the inside check.
  if (kit::HasPrefix(rel, "/")) rel.remove_prefix(1);
  if (rel.empty()) return kit::Fail(kit::Error::Invalid("media path is required"));
  // The system calls end a path at a NUL, so the path checked and the path opened could differ.
  if (rel.find('\0') != std::string_view::npos) return kit::Fail(ErrInvalidMediaPath);
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(root_in), ec);
  if (ec) return kit::Fail(kit::Errorf("abs media root: {}", ec.message()));
  root = root.lexically_normal();
  // Dots are folded before the comparison: under "/m", "a/../b" becomes "/m/b" and passes,
  // "a/../../x" becomes "/x" and fails.
  fs::path joined = fs::absolute((root / fs::path(rel)).lexically_normal(), ec);
  if (ec) return kit::Fail(kit::Errorf("abs media path: {}", ec.message()));
  // A lexical climb out of the root is refused before the disk is touched.
  auto inside = [](const fs::path& base, const fs::path& p) {
    auto b = base.begin(), pe = p.begin();
    // Compares whole components; a plain text prefix would let "/media2" pass for something inside
    // "/media".
    for (; b != base.end(); ++b, ++pe) {
      if (b->empty()) continue;  // the trailing "" of "dir/"
      if (pe == p.end() || *pe != *b) return false;
    }
    return true;
  };
  if (!inside(root, joined)) return kit::Fail(ErrInvalidMediaPath);
  // Links planted under the root may not lead out of it either.
  auto resolved_root = internal::platform::ResolveLinks(root.string());
  // The file's real path must be held against the real root. If the root itself is reached through
  // a link, its unresolved form would refuse every file.
  fs::path real_root = resolved_root ? fs::path(*resolved_root) : root;
  struct stat st{};
  if (internal::platform::Stat(joined.string(), st) != 0) {
    // Copied at once, as the logging below may change errno.
    int err = errno;
    kit::Log("stat media {}: {}", joined.string(), ErrnoText(err));
    // ENOTDIR means that a file stands where the path needs a folder, as in "a.jpg/b"; that counts
    // as missing too.
    if (err == ENOENT || err == ENOTDIR) {
      return kit::Fail(kit::Error(fmt::format("{}: {}", ErrMediaNotFound.message(), rel), {ErrMediaNotFound}));
    }
    return kit::Fail(kit::Errorf("stat media: {}", ErrnoText(err)));
  }
  std::string real_text;
  if (internal::platform::RealPathErrno(joined.string(), real_text) != 0) return kit::Fail(ErrInvalidMediaPath);
  fs::path real(real_text);
  if (!inside(real_root, real)) return kit::Fail(ErrInvalidMediaPath);
  if (S_ISDIR(st.st_mode)) return kit::Fail(kit::Error::Invalid("media path is a directory"));
  return OpenedMedia{real.string(), mediaMIME(real.string()), real_root.string()};
}

// The callbacks do the writing while fetch runs: on_head picks the extension and creates the file,
// on_body appends to it. On success the pending file passes to the caller, who must commit or
// discard it.
kit::Result<StagedImage> stageRemoteImage(const kit::Context& ctx, const ImageFetch& fetch, std::string_view root,
                                          std::string_view folder, std::string_view name, const std::string& url) {
  namespace platform = internal::platform;
  // The media folder and the creator's folder are opened (and made) beneath
  // the folder that holds them, never through a link.
  const std::string base = kit::DirName(root);
  const std::string top = kit::BaseName(root);
  platform::PendingFile file;
  std::string ext;
  bool failed_status = false;
  int status = 0;
  std::optional<kit::Error> local;  // an error of ours inside the callbacks
  ImageSink sink;
  sink.on_head = [&](int s, const std::string& content_type) -> kit::Status {
    // Stays 0 until a head arrives, which later tells a failed request from a broken body.
    status = s;
    if (s > 299) {
      failed_status = true;
      return kit::Fail(kit::Errorf("download image status {}", s));
    }
    ext = imageFileExt(url, content_type);
    std::string rel = kit::JoinPath(kit::JoinPath(top, folder), std::string(name) + ext);
    platform::WriteOptions opts;
    opts.make_dirs = true;
    // The result converts to true on failure, the reverse of kit::Status; CommitFD follows the
    // same rule.
    if (auto f = platform::PendingFile::CreateFD(base, rel, opts, file)) {
      kit::Error cause = platform::WriteError(f, kit::JoinPath(base, rel));
      local = kit::Wrap(cause, "{}", f.step == platform::WriteFailure::kFolder ? "mkdir media" : "create media file");
      return kit::Fail(*local);
    }
    return {};
  };
  sink.on_body = [&](std::string_view piece) -> kit::Status {
    if (int err = platform::WriteAll(file.fd(), piece); err != 0) {
      local = kit::Errorf("write media file: {}", ErrnoText(err));
      return kit::Fail(*local);
    }
    return {};
  };
  kit::Status st = fetch(ctx, url, sink);
  if (!st) {
    // Asked before Abandon gives the file up, since the choice of error below needs it.
    bool opened = file.open();
    file.Abandon();
    // The most exact cause comes first: a refused status, then an error from the callbacks, then
    // the fetch's own.
    if (failed_status) return kit::Failf("download image status {}", status);
    if (local) return kit::Fail(*local);
    if (!opened && status == 0) return kit::Fail(kit::Wrap(st.error(), "download image"));
    // A failure after the head: the body did not arrive whole.
    return kit::Fail(kit::Wrap(st.error(), "write media file"));
  }
  if (!file.open()) {  // no head came (cannot happen with a real fetch)
    return kit::Fail("download image: no answer");
  }
  // One relative path serves both the disk and the address, so they can't drift apart: folder
  // "u1", name "avatar" and ".png" give "u1/avatar.png" under each.
  std::string rel = std::string(folder) + "/" + std::string(name) + ext;
  std::string final_path = kit::JoinPath(root, rel);
  return StagedImage{std::move(file), std::move(final_path), std::string(kMediaURLPrefix) + rel};
}

kit::Status Commit(StagedImage& img) {
  if (auto f = img.file.CommitFD()) {
    if (f.step == internal::platform::WriteFailure::kWrite) return kit::Failf("close media file: {}", ErrnoText(f.err));
    return kit::Failf("rename media file: {}", ErrnoText(f.err));
  }
  return {};
}

void Discard(StagedImage& img) { img.file.Abandon(); }

}  // namespace app::douyin
