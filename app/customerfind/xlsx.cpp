/*
 * Builds an XLSX workbook in memory and returns its bytes. writeXLSX pairs four fixed XML parts
 * with the sheet that sheetXML renders row by row, adds them in order to a memoryZip, and closes
 * the archive to get the package. Cell text reaches the sheet through appendCellText, which
 * filters and escapes it. Closing ends with clearDOSTimes, which patches the finished bytes so
 * that they carry no modification times. The first failure ends the build and comes back with the
 * part or step it happened in.
 */
#include "app/customerfind/xlsx.h"

#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "kit/text.h"

namespace app::customerfind {

namespace {

// The PartName values are the entry names that writeXLSX uses, with a leading slash. Renaming an
// entry there means changing it here too.
constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>\n"
    "</Types>";

constexpr const char* kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>\n"
    "</Relationships>";

// The r:id of the sheet must equal the Id in kWorkbookRels, whose Target, relative to xl/, leads
// to the sheet part.
constexpr const char* kWorkbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
    "<sheets><sheet name=\"客户\" sheetId=\"1\" r:id=\"rId1\"/></sheets>\n"
    "</workbook>";

constexpr const char* kWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>\n"
    "</Relationships>";

constexpr const char* kSheetStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
constexpr const char* kSheetEnd = "</sheetData></worksheet>";

bool clearDOSTimes(std::string& b);

// An in-memory ZIP archive written through libzip: entries added in
// order, each with Deflate and DOS time 0, then the archive's bytes.
class memoryZip {
 public:
  // A constructor cannot return a Status, so a failed open leaves za_ null and its text in
  // open_error_, which Add then reports.
  memoryZip() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src_) {
      // The archive takes over one reference to the source and drops it on closing. This second
      // one keeps the written bytes readable in Close.
      zip_source_keep(src_);
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    }
    if (!za_) open_error_ = zip_error_strerror(&err);
    zip_error_fini(&err);
  }
  ~memoryZip() {
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  memoryZip(const memoryZip&) = delete;
  memoryZip& operator=(const memoryZip&) = delete;

  kit::Status Add(const char* name, std::string data) {
    if (!za_) return kit::Failf("xlsx {}: {}", name, open_error_);
    // libzip gets a pointer into the string, not a copy. The string sits behind its own heap
    // pointer because growing a vector of plain strings would move the bytes of short ones.
    parts_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& bytes = *parts_.back();
    zip_source_t* s = zip_source_buffer(za_, bytes.data(), bytes.size(), 0);
    if (!s) return kit::Failf("xlsx {}: {}", name, zip_strerror(za_));
    zip_int64_t idx = zip_file_add(za_, name, s, ZIP_FL_ENC_UTF_8);
    // The archive owns the source only once zip_file_add succeeds; until then it must be freed
    // here.
    if (idx < 0) {
      zip_source_free(s);
      return kit::Failf("xlsx {}: {}", name, zip_strerror(za_));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za_, i, 0, 0, 0) != 0) {
      return kit::Failf("xlsx write {}: {}", name, zip_strerror(za_));
    }
    return {};
  }

  // Call it once, after a successful Add, which shows that the archive is open.
  kit::Result<std::string> Close() {
    if (zip_close(za_) != 0) {
      std::string msg = zip_strerror(za_);
      return kit::Failf("xlsx close: {}", msg);
    }
    // A successful zip_close has freed the archive, so the destructor must not discard it. After a
    // failed one za_ stays set and the destructor does.
    za_ = nullptr;
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || zip_source_open(src_) != 0) {
      return kit::Failf("xlsx close: {}", zip_error_strerror(zip_source_error(src_)));
    }
    out.resize(static_cast<size_t>(st.size));
    zip_int64_t n = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return kit::Fail("xlsx close: short read of the archive");
    if (!clearDOSTimes(out)) return kit::Fail("xlsx close: unexpected archive layout");
    return out;
  }

 private:
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::string open_error_;
  // The entries' bytes, which libzip reads only when the archive closes.
  std::vector<std::unique_ptr<std::string>> parts_;
};

// Reads n bytes, at most 4, lowest byte first: 50 4B 05 06 gives 0x06054B50. The caller checks the
// bounds.
uint32_t readLE(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

void clearLE16(std::string& b, size_t at) { b[at] = b[at + 1] = 0; }

// Sets the DOS time and date of every entry to 0, in the central directory
// and in the local headers. libzip stores a modification time of its own
// for a date of 0, which DOS cannot express; the layout is ours and small
// (no comment, no zip64), so the fields are found directly.
bool clearDOSTimes(std::string& b) {
  // Without an archive comment the end record is exactly the last 22 bytes. With one it would
  // start earlier, and the signature test would return false.
  constexpr size_t kEnd = 22;
  if (b.size() < kEnd || readLE(b, b.size() - kEnd, 4) != 0x06054b50) return false;
  size_t end = b.size() - kEnd;
  size_t count = readLE(b, end + 10, 2);
  size_t at = readLE(b, end + 16, 4);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > end || readLE(b, at, 4) != 0x02014b50) return false;
    clearLE16(b, at + 12);
    clearLE16(b, at + 14);
    size_t local = readLE(b, at + 42, 4);
    if (local + 30 > b.size() || readLE(b, local, 4) != 0x04034b50) return false;
    clearLE16(b, local + 10);
    clearLE16(b, local + 12);
    // An entry is 46 fixed bytes plus its name, extra field and comment: "_rels/.rels" with
    // neither of the last two takes 46 + 11 = 57.
    at += 46 + readLE(b, at + 28, 2) + readLE(b, at + 30, 2) + readLE(b, at + 32, 2);
  }
  return true;
}

void appendCellText(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // DecodeRune moves i forward, so the continue below skips a character without stalling the
    // loop.
    int32_t r = kit::DecodeRune(text, i);
    if (r < 0) r = 0xFFFD;
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF) continue;
    switch (r) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: kit::AppendRune(out, r);
    }
  }
}

}  // namespace

// For 28, 27 % 26 = 1 gives B and 27 / 26 = 1 is left, which gives A in front: "AB". Column 0
// gives "".
std::string columnLetters(size_t column) {
  std::string out;
  while (column > 0) {
    size_t rem = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return out;
}

std::string cellText(std::string_view text) {
  std::string out;
  appendCellText(out, text);
  return out;
}

// An empty string still gets its cell element, so each value keeps the column of its index.
void writeRow(std::string& out, size_t row_number, const Row& cells) {
  out += fmt::format("<row r=\"{}\">", row_number);
  for (size_t i = 0; i < cells.size(); ++i) {
    out += fmt::format("<c r=\"{}{}\" t=\"inlineStr\"><is><t>", columnLetters(i + 1), row_number);
    appendCellText(out, cells[i]);
    out += "</t></is></c>";
  }
  out += "</row>";
}

std::string sheetXML(const Row& header, const std::vector<Row>& rows) {
  std::string out = kSheetStart;
  writeRow(out, 1, header);
  // Row numbers start at 1 and the header has taken it, so rows[0] becomes row 2.
  for (size_t i = 0; i < rows.size(); ++i) writeRow(out, i + 2, rows[i]);
  out += kSheetEnd;
  return out;
}

kit::Result<std::string> writeXLSX(const Row& header, const std::vector<Row>& rows) {
  memoryZip zip;
  std::array<std::pair<const char*, std::string>, 5> parts = {{
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"xl/workbook.xml", kWorkbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/worksheets/sheet1.xml", sheetXML(header, rows)},
  }};
  for (auto& [name, text] : parts) {
    if (auto st = zip.Add(name, std::move(text)); !st) return kit::Fail(st.error());
  }
  return zip.Close();
}

std::string formatExportTime(const kit::Time& t) {
  if (t.IsZero()) return "";
  return kit::FormatRFC3339(t.UTC());
}

}  // namespace app::customerfind
