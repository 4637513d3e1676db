/*
 * Reads entries of a zip archive, as bytes or as parsed XML, and follows the relationship files
 * that link one part to another. Open hands out a reader that owns the libzip handle; Has, Read
 * and ReadXML work on it until Close or the destructor gives it up. Read inflates and counts the
 * bytes, and ReadXML adds a parse and a depth check on top. ReadRelationships goes through ReadXML
 * and turns targets into entry names that can be passed back to Read.
 */
#include "internal/doctext/zipxml.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <vector>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"
#include "kit/text.h"

namespace internal::doctext::detail {

namespace {

// A failed zip_open leaves only a code, so a temporary error object makes the text. It owns that
// text, hence the copy before zip_error_fini.
std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Reads until the buffer is full or the file ends; the bytes read.
size_t ReadFull(int fd, std::vector<unsigned char>& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Whether the file is a compound file (CFB) that holds an
// "EncryptedPackage" stream: an OOXML package saved with a password. The
// directory entries, 128 bytes each, sit at multiples of 128 in the file;
// each begins with its UTF-16LE name, its byte length at offset 64.
bool IsEncryptedPackage(const std::string& path) {
  static constexpr unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  static constexpr std::u16string_view kName = u"EncryptedPackage";
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(64 * 1024);  // a multiple of 128
  bool cfb = false;
  bool found = false;
  // The signature is checked once, at the start of the first buffer; the scan then goes on through
  // the file, since the directory may lie anywhere in it.
  for (size_t n; !found && (n = ReadFull(fd, buf)) > 0;) {
    if (!cfb) {
      if (n < sizeof kMagic || std::memcmp(buf.data(), kMagic, sizeof kMagic) != 0) break;
      cfb = true;
    }
    for (size_t at = 0; at + 128 <= n && !found; at += 128) {
      const unsigned char* e = buf.data() + at;
      // The length counts bytes with the closing null: 16 letters give (16 + 1) * 2 = 34, so e[64]
      // must be 34 and the high byte e[65] zero. Longer names with the same start drop out here.
      if (e[64] != (kName.size() + 1) * 2 || e[65] != 0) continue;
      found = true;
      for (size_t i = 0; i < kName.size() && found; ++i) {
        found = e[2 * i] == static_cast<unsigned char>(kName[i]) && e[2 * i + 1] == 0;
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

kit::Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // Only a file that libzip does not take for a zip is probed; a missing one keeps libzip's own
  // error text.
  if (z == nullptr && code == ZIP_ER_NOZIP && IsEncryptedPackage(path)) return kit::Fail(std::string(kEncryptedDocument));
  if (z == nullptr) return kit::Failf("open zip: {}", ZipErrorText(code));
  return std::unique_ptr<ZipReader>(new ZipReader(z));
}

ZipReader::~ZipReader() {
  if (zip_ != nullptr) zip_discard(zip_);
}

kit::Status ZipReader::Close() {
  if (zip_ == nullptr) return {};
  zip_t* z = zip_;
  // Cleared before the close, so that the destructor cannot free the handle a second time and
  // later calls of Has and Read find the archive closed. A second Close returns success.
  zip_ = nullptr;
  // A failed zip_close leaves the archive allocated, so it must still be discarded, after its
  // error text has been copied out of it.
  if (zip_close(z) != 0) {
    std::string text = zip_strerror(z);
    zip_discard(z);
    return kit::Fail(text);
  }
  return {};
}

bool ZipReader::Has(const std::string& name) const {
  return zip_ != nullptr && zip_name_locate(zip_, name.c_str(), 0) >= 0;
}

kit::Result<std::string> ZipReader::Read(const std::string& name) {
  if (zip_ == nullptr) return kit::Failf("read {}: zip is closed", name);
  zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
  if (index < 0) return kit::Failf("read {}: no such entry", name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return kit::Failf("read {}: {}", name, zip_strerror(zip_));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) &&
      st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return kit::Failf("read {}: unsupported compression method {}", name, st.comp_method);
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return kit::Failf("read {}: entry is encrypted", name);
  }
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) return kit::Failf("read {}: {}", name, zip_strerror(zip_));
  std::string out;
  // The stated size only saves reallocations. A claim at or above the cap reserves nothing, and
  // the loop below decides.
  if ((st.valid & ZIP_STAT_SIZE) && st.size < kMaxEntryBytes) out.reserve(st.size);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return kit::Failf("read {}: {}", name, text);
    }
    if (n == 0) break;
    // The real inflated bytes count, whatever the entry's header claims.
    inflated_ += static_cast<uint64_t>(n);
    // Both checks come before the append, so out never grows past kMaxEntryBytes; an entry of
    // exactly that size passes. inflated_ is never reset: reading an entry twice counts it twice.
    if (out.size() + static_cast<uint64_t>(n) > kMaxEntryBytes) {
      zip_fclose(f);
      return kit::Failf("read {}: entry inflates beyond {} bytes", name, kMaxEntryBytes);
    }
    if (inflated_ > kMaxDocumentBytes) {
      zip_fclose(f);
      return kit::Failf("read {}: document inflates beyond {} bytes", name, kMaxDocumentBytes);
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

namespace {

// pugixml parses without recursion, but the renderers walk the tree by
// recursion: a tree deeper than the bound is refused before they start.
kit::Status CheckXmlDepth(const pugi::xml_document& doc) {
  // Walks the tree by child, sibling and parent links, without a stack. Top-level nodes have depth
  // 0 and text nodes count too: for an element holding an element holding text, the depths are 0,
  // 1 and 2.
  size_t depth = 0;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (pugi::xml_node child = node.first_child()) {
      if (++depth > kMaxTreeDepth) return kit::Failf("elements nest deeper than {}", kMaxTreeDepth);
      node = child;
      continue;
    }
    // Climbs until a node has a next sibling. Reaching the document ends the walk, and that last
    // step has no depth to take back, so the return precedes the decrement.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == doc) return {};
      --depth;
    }
    if (node) node = node.next_sibling();
  }
  return {};
}

}  // namespace

kit::Result<std::unique_ptr<pugi::xml_document>> ZipReader::ReadXML(const std::string& name) {
  auto bytes = Read(name);
  if (!bytes) return kit::Fail(bytes.error());
  auto doc = std::make_unique<pugi::xml_document>();
  // No parse_doctype: the declaration is skipped, and pugixml never loads
  // external entities; only the predefined and character entities expand.
  unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype;
  // With parse_ws_pcdata_single, text of only white space survives where it is its parent's sole
  // child, while indentation between elements is dropped. load_buffer copies its input, so the
  // tree does not depend on bytes after the return.
  pugi::xml_parse_result r = doc->load_buffer(bytes->data(), bytes->size(), options, pugi::encoding_auto);
  if (!r) return kit::Failf("parse {}: {} at offset {}", name, r.description(), r.offset);
  if (auto st = CheckXmlDepth(*doc); !st) return kit::Fail(kit::Wrap(st.error(), "parse {}", name));
  return doc;
}

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first match in document order wins. A missing attribute and an empty one both give an empty
// view, and the view is valid only while the document lives.
std::string_view AttrLocal(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view name = a.name();
    size_t colon = name.find(':');
    std::string_view l = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (l == local) return a.value();
  }
  return {};
}

pugi::xml_node ChildLocal(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

std::string PartDir(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

std::string ResolvePartPath(std::string_view base_dir, std::string_view target) {
  // Targets are URIs: undo percent escapes.
  std::string decoded;
  for (size_t i = 0; i < target.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape needs two hex digits: "%20" gives 2 * 16 + 0 = 32, a space. Anything else, such as
    // a percent sign at the very end, is kept as it stands.
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 && hex(target[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2])));
      i += 2;
    } else {
      decoded.push_back(target[i]);
    }
  }
  if (size_t hash = decoded.find('#'); hash != std::string::npos) decoded.resize(hash);
  std::vector<std::string> parts;
  std::string_view rest = decoded;
  // A leading slash counts from the top of the archive, so the base is left out. Otherwise its
  // segments go first: base "word" and target "../media/a.png" start with word, lose it to ".."
  // and give "media/a.png". At the top, a further ".." has no effect.
  if (!kit::HasPrefix(rest, "/")) {
    std::string_view base = base_dir;
    while (!base.empty()) {
      size_t slash = base.find('/');
      std::string_view seg = base.substr(0, slash);
      if (!seg.empty()) parts.emplace_back(seg);
      if (slash == std::string_view::npos) break;
      base.remove_prefix(slash + 1);
    }
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

kit::Result<std::vector<std::pair<std::string, Relationship>>> ReadRelationships(ZipReader& zip,
                                                                                 const std::string& part) {
  std::string dir = PartDir(part);
  std::string base = part.substr(dir.empty() ? 0 : dir.size() + 1);
  // "word/document.xml" gives "word/_rels/document.xml.rels"; an empty part name gives
  // "_rels/.rels", the relationships of the whole package. A part without such a file gets an
  // empty list, not an error.
  std::string rels = (dir.empty() ? "" : dir + "/") + "_rels/" + base + ".rels";
  std::vector<std::pair<std::string, Relationship>> out;
  if (!zip.Has(rels)) return out;
  auto doc = zip.ReadXML(rels);
  if (!doc) return kit::Fail(doc.error());
  for (pugi::xml_node r : (*doc)->document_element().children()) {
    if (LocalName(r) != "Relationship") continue;
    Relationship rel;
    rel.type = r.attribute("Type").value();
    std::string_view mode = r.attribute("TargetMode").value();
    // External targets lie outside the archive, so they must not be turned into entry names.
    if (mode == "External") continue;
    rel.target = ResolvePartPath(dir, r.attribute("Target").value());
    out.emplace_back(r.attribute("Id").value(), std::move(rel));
  }
  return out;
}

}  // namespace internal::doctext::detail
