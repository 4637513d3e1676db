/*
 * Stores files attached to a chat in the workspace, finds them again by id, and carries their
 * metadata inside the message text. Save finishes its checks on size, content, name and kind
 * before it touches the disk, then writes the file into a new folder named after its id. Open
 * depends on that layout: it takes only the id and expects exactly one file in the folder. Format
 * appends the records to a message as a marked JSON envelope and Parse takes them out again, so
 * the keys written by FileInfoJSON and those read by DecodeFileInfo must stay the same.
 */
#include "harness/chatfile/chatfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "harness/core/message.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace harness::chatfile {

namespace platform = internal::platform;

// Open attaches this to its error when an upload folder holds no file, so that callers can test
// for the case while the message still names the id.
const kit::Error ErrChatFileNotFound(kit::ErrorKind::kNotFound, "chat file not found");

namespace {

// The line breaks belong to the markers. JSON escapes line breaks inside strings, so no file name
// in the envelope can produce the closing marker and end it early.
constexpr std::string_view kOpenMarker = "<<<agent-files\n";
constexpr std::string_view kCloseMarker = "\n>>>";
// Tells the model that the envelope holds metadata only and that contents
// are read by path with tools.
constexpr std::string_view kEnvelopeInfo =
    "仅元数据：名称、类型、大小、路径；不含文件正文。需要内容时请按路径用工具读取。";

constexpr size_t kNameMaxRunes = 180;
constexpr size_t kNameKeepRunes = 160;
// The longest file name the file systems here store, in bytes.
constexpr size_t kNameMaxBytes = 255;
constexpr size_t kHeadBytes = 512;

// Built once, on the first call. Keys are lower case and include the dot, since Classify looks up
// the lowered extension; a key in any other form would never match.
const std::map<std::string, std::string, std::less<>>& KindsByExtension() {
  static const std::map<std::string, std::string, std::less<>> kinds = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const char* e : {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".odp",
                          ".rtf", ".epub"}) {
      m[e] = kKindDocument;
    }
    for (const char* e : {".txt", ".md", ".markdown", ".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".toml",
                          ".ini", ".conf", ".log", ".rst", ".tex", ".org"}) {
      m[e] = kKindText;
    }
    for (const char* e : {".go",    ".js",   ".mjs",   ".cjs",   ".ts",         ".tsx",  ".jsx",   ".py",
                          ".rs",    ".java", ".c",     ".h",     ".cpp",        ".cc",   ".hpp",   ".cs",
                          ".rb",    ".php",  ".swift", ".kt",    ".kts",        ".vue",  ".svelte", ".css",
                          ".scss",  ".less", ".html",  ".htm",   ".sql",        ".sh",   ".bash",  ".ps1",
                          ".lua",   ".r",    ".m",     ".mm",    ".proto",      ".graphql", ".dockerfile"}) {
      m[e] = kKindCode;
    }
    for (const char* e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".ico", ".tif", ".tiff"}) {
      m[e] = kKindImage;
    }
    return m;
  }();
  return kinds;
}

// Exactly 32 characters from 0-9 and a-f; capitals are refused. As neither a slash nor a dot can
// pass, Open may use the id as a single folder name.
bool IsLowerHexID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The backslash is not listed because SanitizeName has already turned it into a slash and kept
// only the last part.
bool Forbidden(int32_t r) {
  switch (r) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return r < 0x20;  // NUL and every other control character
  }
}

// The text from the first byte up to n bytes, not splitting a code point.
std::string_view CutBytes(std::string_view s, size_t n) {
  // With two characters of two bytes each and n = 3, the first ends at byte 2 and the second would
  // end at 4, so two bytes are kept.
  if (s.size() <= n) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    kit::DecodeRune(s, j);
    if (j > n) break;
    i = j;
  }
  return s.substr(0, i);
}

// Finds key in obj: the exact key first, else one equal without regard to
// ASCII case, as decoding into a record does.
const kit::JSON* Member(const kit::JSON& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (kit::AsciiLower(m.key()) == kit::AsciiLower(key)) return &*m;
  }
  return nullptr;
}

// A missing key or a null leaves out as it was, which for a new FileInfo is the empty string. Any
// other type is an error.
kit::Status DecodeString(const kit::JSON& obj, std::string_view key, std::string& out) {
  const kit::JSON* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return kit::Failf("cannot decode {} into field {} of type string", kit::JSONTypeName(*v), key);
  out = v->get<std::string>();
  return {};
}

// A null stands for an empty record, and keys not named here are ignored. The first field of a
// wrong type fails the record.
kit::Result<FileInfo> DecodeFileInfo(const kit::JSON& v) {
  FileInfo f;
  if (v.is_null()) return f;
  if (!v.is_object()) return kit::Failf("cannot decode {} into a file record", kit::JSONTypeName(v));
  for (auto [key, field] : {std::pair{"id", &f.ID}, {"name", &f.Name}, {"path", &f.Path}, {"rel", &f.Rel},
                            {"mime", &f.MIME}, {"kind", &f.Kind}}) {
    if (auto st = DecodeString(v, key, *field); !st) return kit::Fail(st.error());
  }
  if (const kit::JSON* s = Member(v, "size"); s != nullptr && !s->is_null()) {
    // Must come before the conversion: 9223372036854775807 still fits, while 9223372036854775808
    // would not survive the cast to int64_t.
    if (s->is_number_unsigned() && s->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return kit::Fail("number out of range for field size of type int64");
    }
    // A number with a fraction part, even 12.0, is refused, as is the string "12".
    if (!s->is_number_integer()) {
      return kit::Failf("cannot decode {} into field size of type int64", kit::JSONTypeName(*s));
    }
    f.Size = s->get<int64_t>();
  }
  return f;
}

// One bad record fails the whole envelope, and Parse then hands back the message as it came. The
// info text must be a string if present, but its content is not used.
kit::Result<std::vector<FileInfo>> DecodeEnvelope(std::string_view text) {
  auto doc = kit::ParseJSON(text);
  if (!doc) return kit::Fail(doc.error());
  std::vector<FileInfo> files;
  if (doc->is_null()) return files;
  if (!doc->is_object()) return kit::Failf("cannot decode {} into the envelope", kit::JSONTypeName(*doc));
  if (const kit::JSON* info = Member(*doc, "info"); info != nullptr && !info->is_null() && !info->is_string()) {
    return kit::Failf("cannot decode {} into field info of type string", kit::JSONTypeName(*info));
  }
  const kit::JSON* list = Member(*doc, "files");
  if (list == nullptr || list->is_null()) return files;
  if (!list->is_array()) return kit::Failf("cannot decode {} into field files of type array", kit::JSONTypeName(*list));
  for (const auto& item : *list) {
    auto f = DecodeFileInfo(item);
    if (!f) return kit::Fail(f.error());
    files.push_back(std::move(*f));
  }
  return files;
}

// Writes a new upload at rel beneath the real workspace root, so that a
// link planted as .agent or inside it takes nothing outside, through the one
// write primitive: a write that fails (a full disk) leaves no part of the
// file behind.
kit::Status WriteUpload(const std::string& real_root, const std::string& rel, const std::string& path,
                        std::string_view data) {
  platform::WriteOptions opts;
  opts.mode = platform::ProcessMode(0644);
  opts.existing = platform::Existing::kKeep;
  // The result tests true on failure, the reverse of kit::Status. path serves only the error text;
  // the write itself goes to rel beneath real_root.
  if (auto f = platform::WriteFileBeneathFD(real_root, rel, data, opts)) return kit::Fail(platform::WriteError(f, path));
  return {};
}

// The regular files among the entries of dir (folders passed over).
kit::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  auto listed = platform::ListFolder(dir);
  if (!listed) return kit::Fail(listed.error());
  std::vector<std::string> names;
  for (const platform::FolderEntry& e : *listed) {
    bool is_dir = e.type == DT_DIR;
    // Some file systems do not report the type with the entry, so it has to be asked for. Lstat
    // does not follow links, so a link to a folder counts as a file here; if the call fails, the
    // name is kept as well.
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = platform::Lstat(dir + "/" + e.name, st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(e.name);
  }
  return names;
}

}  // namespace

// The ordered JSON type keeps the keys in the order set here, so the same record always gives the
// same text.
kit::OrderedJSON FileInfoJSON(const FileInfo& f) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["path"] = f.Path;
  j["rel"] = f.Rel;
  j["size"] = f.Size;
  j["mime"] = f.MIME;
  j["kind"] = f.Kind;
  return j;
}

kit::Status RejectExecutable(std::string_view data) {
  // Only the first bytes count, so a plain text that happens to begin with MZ is refused too. The
  // second literal is split because \x7FE would otherwise be read as one escape, E being a hex
  // digit.
  if (kit::HasPrefix(data, "MZ") || kit::HasPrefix(data, "\x7F" "ELF")) {
    return kit::Fail("executable files are not allowed");
  }
  return {};
}

// Reduces a path from any system to one file name. For C:\docs\a?b.txt the slashes are turned, the
// drive and folders dropped, and the question mark replaced, which leaves a_b.txt.
kit::Result<std::string> SanitizeName(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view base = name;
  // Matters for a name such as C:report.txt, where no slash follows the drive: without this step
  // the colon would be replaced and the name become C_report.txt.
  if (base.size() >= 2 && base[1] == ':' &&
      ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'))) {
    base.remove_prefix(2);  // a drive prefix
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (size_t k = base.rfind('/'); k != std::string_view::npos) base.remove_prefix(k + 1);
  base = kit::TrimSpace(base);
  if (base.empty() || base == "." || base == "..") return kit::Fail("file name is required");

  std::string clean;
  for (size_t i = 0; i < base.size();) {
    int32_t r = kit::DecodeRune(base, i);
    // Bytes that are not valid UTF-8 become U+FFFD, so the resulting name is valid text and can go
    // into the JSON envelope.
    if (r < 0) r = 0xFFFD;
    if (Forbidden(r)) {
      clean += '_';
    } else {
      kit::AppendRune(clean, r);
    }
  }
  std::string out(kit::TrimSpace(clean));
  if (out.empty() || out == "." || out == "..") return kit::Fail("file name is required");

  // The extension runs from the last dot and includes it. It is kept apart from the stem because
  // Classify decides by it, so shortening should take from the stem first.
  size_t dot = out.rfind('.');
  std::string ext = dot == std::string::npos ? "" : out.substr(dot);
  std::string stem = dot == std::string::npos ? out : out.substr(0, dot);
  // A stem of 196 letters with .pdf is 200 characters, over the limit of 180, and becomes 160 + 4
  // = 164. A name of 170 characters stays whole.
  if (kit::RuneCount(out) > kNameMaxRunes) {
    stem = std::string(kit::CutRunes(stem, kNameKeepRunes));
    out = stem + ext;
  }
  // A file name holds at most 255 bytes here; long non-ASCII names are cut
  // further at a character boundary, the extension kept while it fits.
  if (out.size() > kNameMaxBytes) {
    // A stem of 100 three-byte characters plus .pdf passes the character limit but takes 304
    // bytes. The stem gets 255 - 4 = 251 bytes, room for 83 whole characters or 249 bytes, and the
    // name ends at 253.
    if (ext.size() < kNameMaxBytes) {
      out = std::string(CutBytes(stem, kNameMaxBytes - ext.size())) + ext;
    }
    // An extension of 255 bytes or more leaves no room for the stem, so the name is then cut as a
    // whole.
    if (out.size() > kNameMaxBytes || out == ext) out = std::string(CutBytes(out, kNameMaxBytes));
  }
  return out;
}

kit::Result<std::string> Classify(std::string_view name, std::string_view content_type) {
  std::string ext;
  // Searching stops at a separator, so the dot in v1.2/readme is not taken for an extension.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = kit::ToLower(name.substr(i - 1));
      break;
    }
  }
  const auto& kinds = KindsByExtension();
  if (auto it = kinds.find(ext); it != kinds.end()) return it->second;

  // Drops parameters: "text/plain; charset=utf-8" is compared as text/plain.
  std::string_view ct = content_type.substr(0, content_type.find(';'));
  std::string mt = kit::ToLower(kit::TrimSpace(ct));
  if (kit::HasPrefix(mt, "image/") && mt != "image/svg+xml") {
    return kit::Failf("unsupported file type {} (extension {})", kit::Quote(mt), kit::Quote(ext));
  }
  if (mt == "image/svg+xml") return std::string(kKindImage);
  if (!ext.empty()) return kit::Failf("only document, text, code and image files are allowed, got {}", kit::Quote(ext));
  return kit::Fail("file type is required");
}

kit::Result<FileInfo> Service::Save(std::string_view workspace, std::string_view name, std::string_view data) const {
  if (kit::TrimSpace(workspace).empty()) return kit::Fail("workspace is required");
  if (data.empty()) return kit::Fail("file is required");
  if (int64_t(data.size()) > kMaxUploadBytes) return kit::Failf("file must be at most {} bytes", kMaxUploadBytes);
  if (auto st = RejectExecutable(data); !st) return kit::Fail(st.error());
  auto clean = SanitizeName(name);
  if (!clean) return kit::Fail(clean.error());
  // The type is detected from the bytes, as the caller passes none. It is used by Classify and
  // also recorded in the result.
  std::string mime = kit::DetectContentType(data);
  auto kind = Classify(*clean, mime);
  if (!kind) return kit::Fail(kind.error());
  // Each upload gets its own folder, so two files of the same name do not meet, and Open can find
  // a file without knowing its name.
  std::string id = core::NewID();

  std::string dir = kit::JoinPath(workspace, ".agent/uploads/" + id);
  const std::string rel_dir = ".agent/uploads/" + id;
  // The workspace folder may be new; what goes below it is made beneath
  // its real path.
  auto made = internal::platform::MakeFolders(workspace, internal::platform::ProcessMode(0755));
  // The real path can be resolved only once the folder exists, hence the order. If creating it
  // failed, real takes over that error and the one branch below reports either failure.
  auto real = made ? platform::RealPath(std::string(workspace)) : kit::Result<std::string>(kit::Fail(made.error()));
  if (real) made = platform::MkdirAllBeneath(*real, rel_dir, 0755);
  if (!real || !made) {
    const kit::Error& err = real ? made.error() : real.error();
    kit::Log("mkdir chat upload {}: {}", dir, err);
    return kit::Fail(kit::Wrap(err, "mkdir chat upload"));
  }
  std::string path = kit::JoinPath(dir, *clean);
  if (auto st = WriteUpload(*real, rel_dir + "/" + *clean, path, data); !st) {
    kit::Log("write chat upload {}: {}", path, st.error());
    // The upload's own folder goes with it.
    (void)platform::UnlinkBeneathFD(*real, rel_dir, true);
    return kit::Fail(kit::Wrap(st.error(), "write chat upload"));
  }
  FileInfo f;
  f.ID = id;
  f.Name = *clean;
  // Path keeps the workspace as the caller wrote it; the resolved root is used only for writing.
  f.Path = path;
  f.Rel = ".agent/uploads/" + id + "/" + *clean;
  f.Size = int64_t(data.size());
  f.MIME = mime;
  f.Kind = *kind;
  return f;
}

// Returns the resolved path and a content type detected again from the file on disk, since Save
// leaves no record beside the file.
kit::Result<OpenedFile> Service::Open(std::string_view workspace, std::string_view id) const {
  if (kit::TrimSpace(workspace).empty()) return kit::Fail("workspace is required");
  if (!IsLowerHexID(id)) return kit::Fail("chat file id is invalid");

  std::string uploads = kit::JoinPath(workspace, ".agent/uploads");
  std::string dir = kit::JoinPath(uploads, id);
  auto abs_dir = platform::AbsPath(dir);
  if (!abs_dir) {
    kit::Log("abs chat upload dir {}: {}", dir, abs_dir.error());
    return kit::Fail(kit::Wrap(abs_dir.error(), "abs chat upload dir"));
  }
  auto abs_root = platform::AbsPath(uploads);
  if (!abs_root) {
    kit::Log("abs chat upload root: {}", abs_root.error());
    return kit::Fail(kit::Wrap(abs_root.error(), "abs chat upload root"));
  }
  // Compares the paths as text only. Links are dealt with further down, once the file is known and
  // can be resolved.
  if (!kit::PathWithin(*abs_root, *abs_dir)) return kit::Fail("chat file path escapes uploads");

  auto names = ListFiles(*abs_dir);
  if (!names) {
    kit::Log("read chat upload {}: {}", *abs_dir, names.error());
    return kit::Fail(kit::Wrap(names.error(), "read chat upload"));
  }
  // With several files there is no telling which one the id means, so none is chosen. Subfolders
  // do not count, as ListFiles leaves them out.
  if (names->size() > 1) return kit::Failf("chat upload {} has multiple files", id);
  if (names->empty()) return kit::Fail(kit::Error(fmt::format("chat file not found: {}", id), {ErrChatFileNotFound}));
  std::string path = kit::JoinPath(*abs_dir, names->front());

  // A link in the uploads folder is followed only while it stays inside it.
  auto real = platform::RealPath(path);
  if (!real) {
    kit::Log("open chat upload file {}: {}", path, real.error());
    return kit::Fail(kit::Wrap(real.error(), "open chat upload file"));
  }
  // The root is resolved as well: if the workspace is itself reached through a link, comparing the
  // real file with the unresolved root would refuse every upload.
  auto real_root = platform::RealPath(*abs_root);
  if (!real_root || !kit::PathWithin(*real_root, *real)) return kit::Fail("chat file path escapes uploads");

  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a pipe; the
  // check for a regular file then refuses it.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    kit::Error err = platform::PathError("open", *real, errno);
    kit::Log("open chat upload file {}: {}", *real, err);
    return kit::Fail(kit::Wrap(err, "open chat upload file"));
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that is
  // read next.
  if (internal::platform::StatFD(fd, st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    kit::Error err = kit::Errorf("open {}: not a regular file", *real);
    kit::Log("open chat upload file {}: {}", *real, err);
    return kit::Fail(kit::Wrap(err, "open chat upload file"));
  }
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  int read_err = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until 512 bytes or the end
  // of the file. A call interrupted by a signal is repeated.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = errno;
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // An error after some bytes is let pass, because detection can work with what was read. An empty
  // file has got = 0 and no error, so it goes on with an empty head.
  if (got == 0 && read_err != 0) {
    kit::Error err = platform::PathError("read", *real, read_err);
    kit::Log("read chat upload head {}: {}", *real, err);
    return kit::Fail(kit::Wrap(err, "read chat upload head"));
  }
  // Cuts off the unused zero bytes, which would otherwise count as content and could make a short
  // text look binary.
  head.resize(got);
  return OpenedFile{*real, kit::DetectContentType(head)};
}

// Line breaks at the end of the text are dropped even when there are no files, in which case no
// envelope is added.
kit::Result<std::string> Format(std::string_view text, const std::vector<FileInfo>& files) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (files.empty()) return std::string(text);
  std::string json;
  try {
    kit::OrderedJSON list = kit::OrderedJSON::array();
    for (const auto& f : files) list.push_back(FileInfoJSON(f));
    kit::OrderedJSON env = kit::OrderedJSON::object();
    env["info"] = kEnvelopeInfo;
    env["files"] = std::move(list);
    json = kit::Dump(env);
  } catch (const std::exception& e) {
    kit::Log("marshal chat files: {}", e.what());
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "marshal chat files"));
  }
  std::string out(text);
  // The blank line appears only between text and envelope; a message made of files alone starts
  // with the marker.
  if (!out.empty()) out += "\n\n";
  out += kOpenMarker;
  out += json;
  out += kCloseMarker;
  return out;
}

// On a missing marker or an envelope that does not decode, the whole message comes back as text
// with no files, so nothing the user wrote is lost.
Parsed Parse(std::string_view message) {
  Parsed unchanged{std::string(message), {}};
  // Takes the last opening marker, since Format appends its envelope at the end and the text
  // before it may contain the marker too.
  size_t open = message.rfind(kOpenMarker);
  if (open == std::string_view::npos) return unchanged;
  size_t body = open + kOpenMarker.size();
  size_t close = message.find(kCloseMarker, body);
  if (close == std::string_view::npos) return unchanged;
  auto files = DecodeEnvelope(message.substr(body, close - body));
  if (!files) {
    kit::Log("parse chat files: {}", files.error());
    return unchanged;
  }
  // Text on either side is trimmed and kept: hi before the envelope and bye after it give hi, a
  // blank line, bye.
  std::string_view before = kit::TrimSpace(message.substr(0, open));
  std::string_view after = kit::TrimSpace(message.substr(close + kCloseMarker.size()));
  Parsed out;
  if (before.empty()) {
    out.text = after;
  } else if (after.empty()) {
    out.text = before;
  } else {
    out.text = std::string(before) + "\n\n" + std::string(after);
  }
  out.files = std::move(*files);
  return out;
}

// Prefers the text, then the name of the first file, then the trimmed message itself. An upload
// sent without words is thus titled report.pdf and not with the raw envelope.
std::string PreviewTitle(std::string_view message) {
  Parsed p = Parse(message);
  std::string_view text = kit::TrimSpace(p.text);
  if (!text.empty()) return std::string(text);
  if (!p.files.empty() && !p.files.front().Name.empty()) return p.files.front().Name;
  return std::string(kit::TrimSpace(message));
}

}  // namespace harness::chatfile
