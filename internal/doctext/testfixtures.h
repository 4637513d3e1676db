// Documents made by the tests themselves: zip files of XML parts and PDF
// files of a few hand-written objects.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace internal::doctext::testfix {

using ZipParts = std::vector<std::pair<std::string, std::string>>;

// Writes a zip file of the parts, deflated unless stored is set.
inline void WriteZip(const std::string& path, const ZipParts& parts, bool stored = false) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  for (const auto& [name, data] : parts) {
    void* copy = std::malloc(data.size() + 1);
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

inline std::string DocxXML(std::string_view body) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{}</w:body></w:document>)",
      body);
}

inline const ZipParts kDocxRels = {
    {"_rels/.rels",
     R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
};

// A DOCX file whose body holds the given WordprocessingML.
inline void WriteDocx(const std::string& path, std::string_view body) {
  ZipParts parts = kDocxRels;
  parts.emplace_back("[Content_Types].xml", "<Types/>");
  parts.emplace_back("word/document.xml", DocxXML(body));
  WriteZip(path, parts);
}

// An EPUB whose spine reads the chapters (XHTML) in order, as
// OEBPS/ch<n>.xhtml from 1.
inline void WriteEpubChapters(const std::string& path, const std::vector<std::string>& chapters) {
  ZipParts parts = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml", R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
  };
  std::string manifest, spine;
  for (size_t i = 1; i <= chapters.size(); ++i) {
    manifest += fmt::format(R"(<item id="c{0}" href="ch{0}.xhtml"/>)", i);
    spine += fmt::format(R"(<itemref idref="c{}"/>)", i);
    parts.emplace_back(fmt::format("OEBPS/ch{}.xhtml", i), chapters[i - 1]);
  }
  parts.emplace_back("OEBPS/content.opf",
                     fmt::format("<package><manifest>{}</manifest><spine>{}</spine></package>", manifest, spine));
  WriteZip(path, parts);
}

// Markup of n elements, each opened inside the one before, around the text.
inline std::string Nested(std::string_view open, std::string_view close, size_t n, std::string_view text) {
  std::string out;
  out.reserve((open.size() + close.size()) * n + text.size());
  for (size_t i = 0; i < n; ++i) out += open;
  out += text;
  for (size_t i = 0; i < n; ++i) out += close;
  return out;
}

// A PDF of the given page content streams. Each page can use /F1, a
// Helvetica font, and /F2, a CID font whose ToUnicode map gives CID n the
// code point of cjk[n-1].
inline std::string MakePDF(const std::vector<std::string>& page_streams, const std::u32string& cjk = U"") {
  std::vector<std::string> objs;  // object n is objs[n-1]
  const int pages = static_cast<int>(page_streams.size());
  // 1 catalog, 2 pages, 3 Helvetica, 4 Type0, 5 CIDFont, 6 descriptor, 7 ToUnicode, then page/content pairs.
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 8 + 2 * i);
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objs.push_back(
      "<< /Type /Font /Subtype /Type0 /BaseFont /TestCJK /Encoding /Identity-H /DescendantFonts [5 0 R] "
      "/ToUnicode 7 0 R >>");
  objs.push_back(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /TestCJK /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /FontDescriptor 6 0 R /DW 1000 >>");
  objs.push_back(
      "<< /Type /FontDescriptor /FontName /TestCJK /Flags 4 /FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 880 "
      "/Descent -120 /CapHeight 700 /StemV 80 >>");
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def 1 begincodespacerange <0000> "
      "<FFFF> endcodespacerange\n";
  if (!cjk.empty()) {
    cmap += fmt::format("{} beginbfchar\n", cjk.size());
    for (size_t i = 0; i < cjk.size(); ++i) cmap += fmt::format("<{:04X}> <{:04X}>\n", i + 1, uint32_t(cjk[i]));
    cmap += "endbfchar\n";
  }
  cmap += "endcmap CMapName currentdict /CMap defineresource pop end end";
  objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", cmap.size(), cmap));
  for (int i = 0; i < pages; ++i) {
    objs.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> "
        "/Contents {} 0 R >>",
        9 + 2 * i));
    const std::string& s = page_streams[static_cast<size_t>(i)];
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", s.size(), s));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

// A content stream that shows Latin text with /F1 at a height of the page.
inline std::string LatinLine(std::string_view text, int y = 700) {
  return fmt::format("BT /F1 12 Tf 72 {} Td ({}) Tj ET", y, text);
}
// A content stream that shows CIDs 1..n of /F2.
inline std::string CJKLine(size_t n, int y = 650) {
  std::string hex;
  for (size_t i = 1; i <= n; ++i) hex += fmt::format("{:04X}", i);
  return fmt::format("BT /F2 12 Tf 72 {} Td <{}> Tj ET", y, hex);
}

}  // namespace internal::doctext::testfix
