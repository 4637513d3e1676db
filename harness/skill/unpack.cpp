// Reading skill packages: the zip archive into its files, and the front
// matter of SKILL.md. Kept apart from the service so that the readers build
// on their own.
#include <sys/stat.h>

#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "harness/skill/packagepath.h"
#include "harness/skill/service.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::skill {

namespace {

// One byte more than the whole package may hold, so that an oversized entry
// shows without being read to its end.
constexpr size_t kPackageEntryReadCap = kMaxUnpackedBytes + 1;

// Compares whole path elements at any depth: "a/__MACOSX/b" is skipped, "a/__MACOSX2/b" is not.
// The loop also looks at the element after the last slash, even an empty one, and ends when start
// passes the size.
bool shouldSkipZipPath(std::string_view p) {
  std::string s = packageSlashes(p);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view el(s.data() + start, end - start);
    if (el == "__MACOSX" || el == ".DS_Store") return true;
    start = end + 1;
  }
  return false;
}

bool isSkillMDName(std::string_view element) { return kit::AsciiEqualFold(element, "skill.md"); }

// A name that leaves the package: a rooted path or one with a drive prefix.
bool isRootedPackagePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  // A letter and a colon are enough, so "C:notes.md" counts as rooted even without a slash.
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// Returns a copy, because libzip's text lives no longer than the error object and callers finish
// that object right after.
std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

// An open archive, discarded when it goes.
struct ZipArchive {
  // Once opened, the archive also owns its source, and zip_discard releases both without writing
  // anything.
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

// Closes the entry on the early returns of readZipEntry; the normal path takes the handle out and
// closes it itself.
struct ZipEntryFile {
  zip_file_t* f = nullptr;
  ~ZipEntryFile() {
    if (f) zip_fclose(f);
  }
};

kit::Error loggedPackageError(const kit::Error& cause, std::string_view what, std::string_view name) {
  kit::Log("{} {}: {}", what, name, cause);
  return kit::Wrap(cause, "{} {}", what, name);
}

// Reads one entry completely, never more than the cap.
kit::Result<std::string> readZipEntry(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) {
    return kit::Fail(loggedPackageError(kit::Error(zipErrorText(zip_get_error(za))), "open zip entry", name));
  }
  // Only stored and deflated entries are read: libzip would decode other
  // methods too, and the format allows no others.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return kit::Fail(loggedPackageError(kit::Errorf("unsupported compression method {}", st.comp_method),
                                        "open zip entry", name));
  }
  ZipEntryFile file;
  file.f = zip_fopen_index(za, index, 0);
  if (!file.f) {
    return kit::Fail(loggedPackageError(kit::Error(zipErrorText(zip_get_error(za))), "open zip entry", name));
  }
  std::string data;
  // The declared size is only a hint for the first allocation. It is capped because the archive
  // can state any number; the loop below goes by the bytes it really gets.
  size_t hint = (st.valid & ZIP_STAT_SIZE) ? std::min<zip_uint64_t>(st.size, kPackageEntryReadCap) : 0;
  data.reserve(hint);
  char buf[64 * 1024];
  // An entry that fills the cap is one byte over the package limit, so the total check in
  // unpackZip refuses it and the cut data never reaches a caller.
  while (data.size() < kPackageEntryReadCap) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kPackageEntryReadCap - data.size());
    zip_int64_t n = zip_fread(file.f, buf, want);
    if (n < 0) {
      return kit::Fail(
          loggedPackageError(kit::Error(zipErrorText(zip_file_get_error(file.f))), "read zip entry", name));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  // Closed by hand because zip_fclose returns an error code that a destructor could not pass on.
  // The guard is emptied first, or the handle would be closed twice.
  zip_file_t* f = file.f;
  file.f = nullptr;
  if (int code = zip_fclose(f); code != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    kit::Error cause(zipErrorText(&err));
    zip_error_fini(&err);
    return kit::Fail(loggedPackageError(cause, "close zip entry", name));
  }
  return data;
}

bool isSymlinkEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // Unix archivers keep the file mode in the upper 16 bits. A link with mode 0777 has the
  // attributes 0xA1FF0000; shifted down that is 0xA1FF, and the type mask leaves 0xA000, which is
  // S_IFLNK.
  return ((attr >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

// Goes over the entries twice: first by name alone to find the folder of SKILL.md, then to check
// and read the files relative to it. The result is a whole package or an error, never a part of
// one.
kit::Result<Package> unpackZip(std::string_view bytes) {
  if (bytes.empty()) return kit::Fail("zip file is required");
  if (bytes.size() > kMaxZipBytes) return kit::Failf("zip larger than {} bytes", kMaxZipBytes);
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The zero says that libzip neither copies nor frees the buffer, so the caller's bytes must stay
  // in place while the archive is open.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  ZipArchive archive;
  if (src) {
    archive.za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    // A failed open leaves the source with us; after a successful one the archive owns it, and
    // freeing it here would be a double free.
    if (!archive.za) zip_source_free(src);
  }
  if (!archive.za) {
    kit::Error cause(zipErrorText(&zerr));
    zip_error_fini(&zerr);
    kit::Log("open skill zip: {}", cause);
    return kit::Fail(kit::Wrap(cause, "open skill zip"));
  }
  zip_error_fini(&zerr);
  zip_t* za = archive.za;
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count <= 0) return kit::Fail("zip is empty");

  // Kept as the archive spells them, for the error messages; both passes normalize their own copy.
  std::vector<std::string> names(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za, zip_uint64_t(i), 0);
    names[size_t(i)] = n ? n : "";
  }

  // The package root: the folder of the one SKILL.md.
  std::vector<std::string> found;
  for (const auto& raw : names) {
    std::string n = packageSlashes(raw);
    if (shouldSkipZipPath(n) || kit::HasSuffix(n, "/")) continue;
    if (isSkillMDName(lastElement(n))) found.push_back(n);
  }
  if (found.empty()) return kit::Fail("zip must contain SKILL.md");
  if (found.size() > 1) return kit::Fail("zip contains multiple SKILL.md files");
  // Keeps the trailing slash: "pdf/skill.md" gives "pdf/", and a SKILL.md at the top gives an
  // empty root.
  std::string root = found[0].substr(0, found[0].size() - lastElement(found[0]).size());

  Package pkg;
  size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& raw = names[size_t(i)];
    std::string n = packageSlashes(raw);
    if (kit::HasSuffix(n, "/")) continue;
    if (shouldSkipZipPath(n)) continue;
    if (isRootedPackagePath(n) || isSymlinkEntry(za, zip_uint64_t(i))) {
      return kit::Failf("zip path escapes: {}", raw);
    }
    std::string rel = n;
    // An entry outside the root keeps its full path: with root "pdf/", "pdf/a.md" becomes "a.md"
    // and "docs/b.md" stays as it is.
    if (kit::HasPrefix(rel, root)) rel = rel.substr(root.size());
    if (kit::HasPrefix(rel, "/")) rel = rel.substr(1);
    if (rel.empty()) continue;
    // Two dots are refused anywhere in the path, so a plain name such as "a..b.md" fails as well.
    if (rel.find("..") != std::string::npos) return kit::Failf("zip path escapes: {}", raw);
    // A path that is already present replaces its entry and does not grow the map, so it may still
    // come when the limit is reached.
    if (pkg.files.size() >= kMaxZipFiles && !pkg.files.contains(rel)) {
      return kit::Failf("zip has more than {} files", kMaxZipFiles);
    }
    auto data = readZipEntry(za, zip_uint64_t(i), raw);
    if (!data) return kit::Fail(data.error());
    // Replaced entries still count. The sum cannot run away, as one entry adds at most the cap and
    // the loop ends once the limit is passed.
    total += data->size();
    if (total > kMaxUnpackedBytes) return kit::Failf("uncompressed zip larger than {} bytes", kMaxUnpackedBytes);
    pkg.files[rel] = std::move(*data);
  }

  // SKILL.md under its one spelling.
  std::vector<std::string> md;
  for (const auto& [rel, data] : pkg.files) {
    if (isSkillMDName(rel)) md.push_back(rel);
  }
  if (md.size() > 1) return kit::Fail("zip contains multiple SKILL.md files");
  if (md.empty()) return kit::Fail("zip must contain SKILL.md");
  if (md[0] != "SKILL.md") {
    // A map key cannot be changed in place; moving the node out and back renames the file without
    // copying its contents.
    auto node = pkg.files.extract(md[0]);
    node.key() = "SKILL.md";
    pkg.files.insert(std::move(node));
  }
  pkg.root = trimSlashes(root);
  return pkg;
}

kit::Result<SkillMD> parseSkillMD(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // The markers below are searched with a bare "\n", so CRLF is folded first. A lone carriage
    // return stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  // A byte order mark would hide the opening "---".
  if (kit::HasPrefix(text, "\xef\xbb\xbf")) text.erase(0, 3);
  if (!kit::HasPrefix(text, "---\n")) return kit::Fail("SKILL.md must start with YAML frontmatter (---)");
  std::string_view rest = std::string_view(text).substr(4);
  // The first line that begins with "---" closes the front matter; later ones belong to the body.
  // For "---\nname: a\n---\nBody" rest starts at "name", close is 7, the front matter is "name:
  // a", and the body starts at 11 and trims to "Body".
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return kit::Fail("SKILL.md frontmatter is not closed");
  SkillMD md;
  md.body = std::string(kit::TrimSpace(rest.substr(close + 4)));
  if (md.body.empty()) return kit::Fail("SKILL.md body is empty");
  std::string front(rest.substr(0, close));
  try {
    const YAML::Node doc = YAML::Load(front);
    // Front matter with nothing but YAML comments loads as null; both fields then stay empty and
    // the name check below refuses it.
    if (doc.IsDefined() && !doc.IsNull()) {
      if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "front matter is not a mapping");
      for (const char* key : {"name", "description"}) {
        const YAML::Node v = doc[key];
        if (!v.IsDefined() || v.IsNull()) continue;
        // Thrown rather than returned, so that a wrong type is logged and wrapped in the same way
        // as a syntax error. Keys other than the two are ignored.
        if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("{} is not a text", key));
        (std::string_view(key) == "name" ? md.name : md.description) = v.Scalar();
      }
    }
  } catch (const YAML::Exception& e) {
    kit::Error cause(e.what());
    kit::Log("parse SKILL.md frontmatter: {}", cause);
    return kit::Fail(kit::Wrap(cause, "parse SKILL.md frontmatter"));
  }
  // Trimmed before the checks, so that a quoted blank does not pass as a name or description.
  md.name = std::string(kit::TrimSpace(md.name));
  md.description = std::string(kit::TrimSpace(md.description));
  if (md.name.empty()) return kit::Fail("SKILL.md frontmatter name is required");
  if (md.description.empty()) return kit::Fail("SKILL.md frontmatter description is required");
  return md;
}

}  // namespace harness::skill
