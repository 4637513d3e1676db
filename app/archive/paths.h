// The path and name rules of the file library: library paths ("/" between
// segments, "" for the workspace folder), the names that scans leave out and
// operations refuse, entry names chosen by callers, the lexical containment
// of absolute paths, and the resolution of disk paths beneath the real root
// so that no link leads an operation outside it. Pure functions apart from
// the file-system reads that their comments name; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "app/filetree/disk.h"
#include "kit/error.h"
#include "kit/log.h"
#include "kit/timefmt.h"

namespace app::archive {

using filetree::wrapDetail;

// The library path on disk below root.
inline std::string absOf(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::string(root);
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  if (root != "/") out.append(root);
  out.push_back('/');
  out.append(rel);
  return out;
}

// True when a scan leaves the name out and an operation refuses it: empty,
// beginning with ".", or exactly bin, tmp, dist or node_modules.
bool skipName(std::string_view name);
// The cleaned library path of a caller's text ("" for the workspace folder).
kit::Result<std::string> normalizeRel(std::string_view text);
// "archive path is not allowed: %s" when any segment is excluded ("" too).
kit::Status assertAllowedRel(std::string_view rel);
std::string joinRel(std::string_view parent, std::string_view name);
// The folder part of a library path ("" at the top) and its last segment.
std::string parentRel(std::string_view rel);
std::string baseRel(std::string_view rel);

// A name chosen by a caller for a new entry, trimmed, or its refusal.
kit::Result<std::string> validateEntryName(std::string_view name);

// True when path is root or lies below it, both cleaned lexically.
bool pathInsideRoot(std::string_view root, std::string_view path);
// The root joined with the library path, cleaned, and refused with
// "archive path escapes workspace: %s" when it leaves the root.
kit::Result<std::string> absInsideRoot(std::string_view root, std::string_view rel);
// The same path apart from letter case, both cleaned.
bool samePathFold(std::string_view a, std::string_view b);
// One folder, by identity when both exist, else by the exact cleaned path.
bool sameFolder(std::string_view a, std::string_view b);

// The stem and extension of a name: the extension runs from the last ".".
std::pair<std::string, std::string> splitExt(std::string_view name);

// How much of a disk path must stay beneath the real root.
enum class Beneath {
  kParent,  // the folders leading to the last element; the last is not followed
  kFull,    // the whole path, links inside it followed
};
// Checks, on disk, that the library path resolves beneath the real root:
// the deepest existing ancestor (kParent) or the path itself (kFull) is
// opened with RESOLVE_BENEATH (or, where the kernel lacks it, resolved with
// realpath and compared). A link that leads outside gives "archive path
// escapes workspace: %s". Missing paths pass; the caller's own step fails.
kit::Status checkBeneath(std::string_view real_root, std::string_view rel, Beneath mode);
// The root with every link resolved (a failure: "abs archive workspace %s: %w").
kit::Result<std::string> realRoot(std::string_view root);

// Copies one regular file into a new file with the source's permission bits;
// never leaves a partial destination behind.
kit::Status copyRegularFile(const std::string& src, const std::string& dst);

// The same for a source the user picked, into the library path dst_rel:
// the new file is created in its folder opened beneath the real root, so a
// link planted on the way leads nothing outside.
kit::Status copyInto(const std::string& src, std::string_view root, std::string_view dst_rel);

// The same beneath the real root, for library paths on both ends: the
// source is opened beneath it, links inside followed, and read from that
// descriptor; the new file is created in its folder opened beneath it. A
// link that leads outside, at either end: "archive path escapes workspace:
// %s" (the destination's as the create failure).
kit::Status copyBeneath(std::string_view real_root, std::string_view src_rel, std::string_view dst_rel);

// "archive path escapes workspace: %s" of rel.
kit::Error escapesError(std::string_view rel);

// A failure of the platform's beneath-the-root steps, with a link that
// leads outside read as "archive path escapes workspace: %s" of rel.
kit::Error beneathError(const kit::Error& err, std::string_view rel);

// The modification time of stat information, in UTC.
kit::Time modTimeOf(const struct stat& st);

}  // namespace app::archive
