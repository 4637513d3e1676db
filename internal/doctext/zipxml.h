// The zip and XML reading that the office, EPUB and workbook renderers
// share. Only stored and deflated entries are read, and the inflated bytes
// are counted against a cap per entry and per document. XML is parsed
// without its document type declaration, so no DTD and no external entity
// is ever loaded.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

struct zip;

namespace internal::doctext::detail {

class ZipReader {
 public:
  // Opens the zip file at path.
  static kit::Result<std::unique_ptr<ZipReader>> Open(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool Has(const std::string& name) const;
  // The inflated bytes of the entry; errors name the entry.
  kit::Result<std::string> Read(const std::string& name);
  // The entry parsed as XML.
  kit::Result<std::unique_ptr<pugi::xml_document>> ReadXML(const std::string& name);
  // Closes the archive; the error of a failed close.
  kit::Status Close();

 private:
  explicit ZipReader(zip* z) : zip_(z) {}
  zip* zip_ = nullptr;
  uint64_t inflated_ = 0;  // bytes inflated so far, against kMaxDocumentBytes
};

// The local name of an element ("w:p" gives "p").
std::string_view LocalName(const pugi::xml_node& node);
// The value of the attribute with this local name, whatever its prefix.
std::string_view AttrLocal(const pugi::xml_node& node, std::string_view local);
// The first child element with this local name.
pugi::xml_node ChildLocal(const pugi::xml_node& node, std::string_view local);

// Relationship targets of a part's .rels file, by id, resolved against the
// folder of the part ("word/document.xml" and "media/a.png" give
// "word/media/a.png").
struct Relationship {
  std::string type;
  std::string target;
};
kit::Result<std::vector<std::pair<std::string, Relationship>>> ReadRelationships(ZipReader& zip,
                                                                                 const std::string& part);
// Resolves a relative target against a base folder ("" for the top).
std::string ResolvePartPath(std::string_view base_dir, std::string_view target);
std::string PartDir(std::string_view part);

}  // namespace internal::doctext::detail
