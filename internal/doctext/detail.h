// The pieces of text extraction that the package's files share with each
// other and with its tests. Not for use outside internal/doctext.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace internal::doctext::detail {

// The extension of a path: from its last dot to the end, lower-cased, when
// no "/" or "\" follows that dot; "" otherwise.
std::string Extension(std::string_view path);

bool IsLegacySpreadsheet(std::string_view ext);  // .xls .xlt .xlsb
bool IsDocument(std::string_view ext);           // .pdf .odt .docx .epub .pptx and the workbooks
bool IsWorkbook(std::string_view ext);           // .xlsx .xlsm .xltx .xltm

// The sniffed MIME type of the bytes (libmagic, one handle per thread), in
// lower case without parameters; "" when nothing could be told.
std::string SniffContentType(std::string_view data);
// Whether the type is the target or has it as an alias.
bool TypeIs(std::string_view type, std::string_view target);
// The refusal of non-text content on the text road, or nothing.
kit::Status RejectNonText(const std::string& path, std::string_view type);
// "no extractable text in <path>" when the text is blank.
kit::Result<std::string> RequireText(const std::string& path, std::string text);

// One reading of the charset detector.
struct Candidate {
  std::string name;
  std::string language;
  int confidence = 0;
};
Candidate PickCharset(const std::vector<Candidate>& candidates);
bool LatinCharset(std::string_view name);
bool CJKCharset(std::string_view name);

// A decoder for a charset name: the ICU converter to use, "" for the
// replacement encoding, "x-user-defined" for that encoding.
kit::Result<std::string> EncodingForCharset(const std::string& name);
// Decodes with the converter that EncodingForCharset gave.
kit::Result<std::string> Decode(std::string_view data, const std::string& converter);

// What a document renderer gives: the Markdown and its warnings.
struct Rendered {
  std::string markdown;
  std::vector<std::string> warnings;
  std::vector<std::string> log_lines;  // written to the caller's log
};

// The cause of every document that opens only with a password.
inline constexpr std::string_view kEncryptedDocument = "the document is encrypted";

// The document renderers, run inside the worker. Each opens the file at
// path; an error is the cause that "extract <path>: ..." wraps.
kit::Result<Rendered> RenderPDF(const std::string& path);
kit::Result<Rendered> RenderDOCX(const std::string& path);
kit::Result<Rendered> RenderPPTX(const std::string& path);
kit::Result<Rendered> RenderODT(const std::string& path);
kit::Result<Rendered> RenderEPUB(const std::string& path);
kit::Result<Rendered> RenderWorkbook(const std::string& path);
// The renderer for the extension.
kit::Result<Rendered> RenderDocument(const std::string& path);

// A spreadsheet's number as it shows through a format code ("0.00%",
// "yyyy-mm-dd", "[$€-407]#,##0.00"), in the 1900 or the 1904 date system.
std::string FormatNumber(double v, std::string_view code, bool date1904);
// A number in the General format: up to 15 significant digits.
std::string GeneralNumber(double v);
// The format code of a number format id: a workbook's own, or built in.
std::string_view NumberFormatCode(int id, const std::map<int, std::string>& custom);

// List items, one way for every format: numbered items keep their number
// as the document shows it, and each level of nesting indents by four
// spaces (at most kMaxListIndent levels).
enum class ListNumbering { kBullet, kNone, kDecimal, kLowerLetter, kUpperLetter, kLowerRoman, kUpperRoman };
inline constexpr int kMaxListIndent = 8;
// The numbering of a format name: OOXML's ("decimal", "lowerRoman",
// "bullet"), or ODF's and HTML's ("1", "a", "A", "i", "I").
ListNumbering ListNumberingNamed(std::string_view name);
// Item n of a numbering ("3", "c", "iii"); "" for bullets and none.
std::string ListNumber(ListNumbering numbering, long long n);
// The item's line: indent, label ("-" when empty), a space, the text.
std::string ListItem(int depth, std::string_view label, std::string_view text);

// Limits of the zip reader: inflated bytes per entry and per document.
inline constexpr uint64_t kMaxEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxDocumentBytes = 1ull << 30;

// A Markdown table row: cells joined by " | ", "|" escaped, line breaks
// turned into spaces.
std::string TableRow(const std::vector<std::string>& cells);
// A whole pipe table, first row as header, rows padded to the widest.
std::string PipeTable(std::vector<std::vector<std::string>> rows);

}  // namespace internal::doctext::detail
