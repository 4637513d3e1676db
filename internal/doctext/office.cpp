// DOCX, PPTX, ODT and OOXML workbooks as Markdown, read from their zipped
// XML: paragraphs apart by blank lines, headings as "#", list items as
// "- ", tables as pipe tables. Running text is not escaped, so that a
// search for "a_b" or "50%" still finds it.
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "internal/doctext/detail.h"
#include "internal/doctext/zipxml.h"
#include "kit/text.h"

namespace internal::doctext::detail {

namespace {

// Blocks of Markdown, joined by blank lines.
class MarkdownBlocks {
 public:
  void Add(std::string block) {
    while (!block.empty() && (block.back() == ' ' || block.back() == '\n' || block.back() == '\t')) block.pop_back();
    if (kit::TrimSpace(block).empty()) return;
    if (!out_.empty()) out_ += "\n\n";
    out_ += block;
  }
  void Rule() {
    if (!out_.empty()) out_ += "\n\n---";
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The main part that the package relationships name, or the fallback.
std::string OfficeMainPart(ZipReader& zip, std::string_view fallback) {
  auto rels = ReadRelationships(zip, "");
  if (rels) {
    for (const auto& [id, rel] : *rels) {
      if (kit::HasSuffix(rel.type, "/officeDocument") && zip.Has(rel.target)) return rel.target;
    }
  }
  return std::string(fallback);
}

std::string Heading(int level, std::string_view text) {
  level = std::clamp(level, 1, 6);
  return std::string(static_cast<size_t>(level), '#') + " " + std::string(text);
}

// ---- DOCX ----

// Footnotes and endnotes, numbered in the order the text first cites
// them, as a reader counts them; each is rendered once after the body as
// "[^n]: text", its citation in the text as "[^n]".
class NoteList {
 public:
  // The number of the note with this key, citing it when it is new. The
  // body is asked for only then; a note cited inside a note's body gets
  // its number but no body.
  int Cite(const std::string& key, const std::function<std::string()>& body) {
    if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
    int n = static_cast<int>(numbers_.size()) + 1;
    numbers_.emplace(key, n);
    std::string text;
    if (!in_body_) {
      in_body_ = true;
      text = body();
      in_body_ = false;
    }
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    texts_.emplace_back(n, std::string(kit::TrimSpace(text)));
    return n;
  }
  static std::string Mark(int n) { return fmt::format("[^{}]", n); }
  // The list of the notes cited, in their order.
  void AddTo(MarkdownBlocks& out) const {
    for (const auto& [n, text] : texts_) out.Add(Mark(n) + ": " + text);
  }

 private:
  std::map<std::string, int> numbers_;
  std::vector<std::pair<int, std::string>> texts_;
  bool in_body_ = false;
};

// What DOCX rendering reads beside the body: the note parts.
struct DocxParts {
  std::map<std::string, pugi::xml_node> footnotes;  // by w:id
  std::map<std::string, pugi::xml_node> endnotes;
  NoteList notes;
};

std::string DocxNoteText(const pugi::xml_node& note, DocxParts& parts);

// The text of a WordprocessingML subtree: runs, tabs and breaks; the
// paragraphs of text boxes inside it start new lines; note references
// become their marks.
void DocxInline(const pugi::xml_node& node, std::string& out, DocxParts& parts) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "p") {
      if (!out.empty() && out.back() != '\n') out += '\n';
      DocxInline(c, out, parts);
    } else if (name == "footnoteReference" || name == "endnoteReference") {
      bool foot = name == "footnoteReference";
      std::string id(AttrLocal(c, "id"));
      auto& part = foot ? parts.footnotes : parts.endnotes;
      auto it = part.find(id);
      if (it == part.end()) continue;
      pugi::xml_node note = it->second;
      out += NoteList::Mark(parts.notes.Cite((foot ? "f" : "e") + id, [&] { return DocxNoteText(note, parts); }));
    } else if (name == "delText" || name == "instrText" || name == "Fallback" || name == "pPr" || name == "rPr") {
      continue;
    } else {
      DocxInline(c, out, parts);
    }
  }
}

std::string DocxNoteText(const pugi::xml_node& note, DocxParts& parts) {
  std::string text;
  DocxInline(note, text, parts);
  return text;
}

// The notes of a footnotes or endnotes part by id, less the separators.
kit::Status ReadDocxNotes(ZipReader& zip, const std::string& part, std::string_view element,
                          std::vector<std::unique_ptr<pugi::xml_document>>& keep,
                          std::map<std::string, pugi::xml_node>& out) {
  if (!zip.Has(part)) return {};
  auto doc = zip.ReadXML(part);
  if (!doc) return kit::Fail(doc.error());
  for (pugi::xml_node n : (*doc)->document_element().children()) {
    if (LocalName(n) != element) continue;
    std::string_view type = AttrLocal(n, "type");
    if (!type.empty() && type != "normal") continue;
    out.emplace(std::string(AttrLocal(n, "id")), n);
  }
  keep.push_back(std::move(*doc));
  return {};
}

int DocxHeadingLevel(const pugi::xml_node& p) {
  std::string style(AttrLocal(ChildLocal(ChildLocal(p, "pPr"), "pStyle"), "val"));
  std::string lower = kit::AsciiLower(style);
  if (lower == "title") return 1;
  std::erase(lower, ' ');
  if (kit::HasPrefix(lower, "heading") && lower.size() == 8 && lower[7] >= '1' && lower[7] <= '6') {
    return lower[7] - '0';
  }
  return 0;
}

std::string DocxParagraph(const pugi::xml_node& p, DocxParts& parts) {
  std::string text;
  DocxInline(p, text, parts);
  if (kit::TrimSpace(text).empty()) return "";
  if (int level = DocxHeadingLevel(p); level > 0) return Heading(level, kit::TrimSpace(text));
  if (ChildLocal(ChildLocal(p, "pPr"), "numPr")) return "- " + text;
  return text;
}

std::string DocxCellText(const pugi::xml_node& cell, DocxParts& parts) {
  std::string out;
  for (auto xp : cell.select_nodes(".//*[local-name()='p']")) {
    std::string t;
    DocxInline(xp.node(), t, parts);
    if (kit::TrimSpace(t).empty()) continue;
    if (!out.empty()) out += ' ';
    out += kit::TrimSpace(t);
  }
  return out;
}

// A count of grid columns from a w:val ("gridSpan", "gridBefore"), at
// least one (zero for gridBefore) and never past the grid's last column,
// so that a hostile count cannot widen the table: without a grid, at most
// kMaxSpanWithoutGrid.
constexpr int kMaxSpanWithoutGrid = 64;
int GridCount(const pugi::xml_node& node, int at_least, int col, int grid) {
  std::string_view v = AttrLocal(node, "val");
  long long n = at_least;
  if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), n);
  long long most = grid > col ? grid - col : kMaxSpanWithoutGrid;
  return static_cast<int>(std::clamp<long long>(n, at_least, std::max<long long>(at_least, most)));
}

// A table with each cell under its grid columns: a cell merged across
// columns (gridSpan) is followed by empty cells for the columns it covers,
// a cell that continues a vertical merge (vMerge) is empty, and the
// columns a row skips (gridBefore) are empty too.
std::string DocxTable(const pugi::xml_node& tbl, DocxParts& parts) {
  int grid = 0;
  for (pugi::xml_node c : ChildLocal(tbl, "tblGrid").children()) grid += LocalName(c) == "gridCol";
  std::vector<std::vector<std::string>> rows;
  for (pugi::xml_node tr : tbl.children()) {
    if (LocalName(tr) != "tr") continue;
    std::vector<std::string> row;
    row.resize(static_cast<size_t>(GridCount(ChildLocal(ChildLocal(tr, "trPr"), "gridBefore"), 0, 0, grid)));
    for (pugi::xml_node tc : tr.children()) {
      if (LocalName(tc) != "tc") continue;
      pugi::xml_node props = ChildLocal(tc, "tcPr");
      int col = static_cast<int>(row.size());
      pugi::xml_node span = ChildLocal(props, "gridSpan");
      int width = span ? GridCount(span, 1, col, grid) : 1;
      pugi::xml_node merge = ChildLocal(props, "vMerge");
      bool continues = merge && AttrLocal(merge, "val") != "restart";
      row.push_back(continues ? std::string() : DocxCellText(tc, parts));
      row.resize(row.size() + static_cast<size_t>(width - 1));
    }
    rows.push_back(std::move(row));
  }
  return PipeTable(std::move(rows));
}

void DocxBlocks(const pugi::xml_node& parent, MarkdownBlocks& out, DocxParts& parts) {
  for (pugi::xml_node c : parent.children()) {
    std::string_view name = LocalName(c);
    if (name == "p") {
      out.Add(DocxParagraph(c, parts));
    } else if (name == "tbl") {
      out.Add(DocxTable(c, parts));
    } else if (name == "sdt" || name == "sdtContent" || name == "customXml" || name == "ins" || name == "smartTag") {
      DocxBlocks(c, out, parts);
    }
  }
}

// ---- PPTX ----

void DrawingInline(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "br") {
      out += '\n';
    } else if (name != "rPr" && name != "pPr" && name != "endParaRPr") {
      DrawingInline(c, out);
    }
  }
}

std::string DrawingCellText(const pugi::xml_node& cell) {
  std::string out;
  for (auto xp : cell.select_nodes(".//*[local-name()='p']")) {
    std::string t;
    DrawingInline(xp.node(), t);
    if (kit::TrimSpace(t).empty()) continue;
    if (!out.empty()) out += ' ';
    out += kit::TrimSpace(t);
  }
  return out;
}

void SlideBlocks(const pugi::xml_node& node, MarkdownBlocks& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "Fallback") continue;
    if (name == "tbl") {
      std::vector<std::vector<std::string>> rows;
      for (pugi::xml_node tr : c.children()) {
        if (LocalName(tr) != "tr") continue;
        std::vector<std::string> row;
        for (pugi::xml_node tc : tr.children()) {
          if (LocalName(tc) == "tc") row.push_back(DrawingCellText(tc));
        }
        rows.push_back(std::move(row));
      }
      out.Add(PipeTable(std::move(rows)));
    } else if (name == "p") {
      std::string t;
      DrawingInline(c, t);
      out.Add(std::move(t));
    } else {
      SlideBlocks(c, out);
    }
  }
}

// The speaker notes of a notes slide, each line quoted ("> "): the text of
// its shapes but the placeholders of the slide's image, number, header,
// footer and date.
std::string NotesText(const pugi::xml_node& notes) {
  MarkdownBlocks out;
  for (pugi::xml_node shape : ChildLocal(ChildLocal(notes, "cSld"), "spTree").children()) {
    if (shape.type() != pugi::node_element) continue;
    std::string_view type = AttrLocal(ChildLocal(ChildLocal(ChildLocal(shape, "nvSpPr"), "nvPr"), "ph"), "type");
    if (type == "sldImg" || type == "sldNum" || type == "hdr" || type == "ftr" || type == "dt") continue;
    MarkdownBlocks one;
    SlideBlocks(shape, one);
    out.Add(one.Take());
  }
  std::string text = out.Take();
  if (text.empty()) return "";
  std::string quoted = "> ";
  for (char ch : text) {
    quoted += ch;
    if (ch == '\n') quoted += "> ";
  }
  // A blank line inside the quote stays one: ">" without the space.
  for (size_t at; (at = quoted.find("> \n")) != std::string::npos;) quoted.erase(at + 1, 1);
  if (kit::HasSuffix(quoted, "> ")) quoted.pop_back();
  return quoted;
}

// ---- ODT ----

// The text of an ODF paragraph's content; notes become their marks.
void OdtInline(const pugi::xml_node& node, std::string& out, NoteList& notes) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "s") {
      int n = 1;
      std::string_view count = AttrLocal(c, "c");
      if (!count.empty()) std::from_chars(count.data(), count.data() + count.size(), n);
      out.append(static_cast<size_t>(std::clamp(n, 1, 1000)), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name == "note") {
      std::string key(AttrLocal(c, "id"));
      if (key.empty()) key = fmt::format("@{}", c.offset_debug());
      out += NoteList::Mark(notes.Cite(key, [&] {
        std::string text;
        for (pugi::xml_node p : ChildLocal(c, "note-body").children()) {
          std::string t;
          OdtInline(p, t, notes);
          if (kit::TrimSpace(t).empty()) continue;
          if (!text.empty()) text += ' ';
          text += kit::TrimSpace(t);
        }
        return text;
      }));
    } else if (name == "note-citation" || name == "annotation" || name == "tracked-changes") {
      continue;
    } else {
      OdtInline(c, out, notes);
    }
  }
}

std::string OdtCellText(const pugi::xml_node& cell, NoteList& notes) {
  std::string out;
  for (pugi::xml_node c : cell.children()) {
    std::string t;
    OdtInline(c, t, notes);
    if (kit::TrimSpace(t).empty()) continue;
    if (!out.empty()) out += ' ';
    out += kit::TrimSpace(t);
  }
  return out;
}

void OdtTableRows(const pugi::xml_node& node, std::vector<std::vector<std::string>>& rows, NoteList& notes) {
  for (pugi::xml_node c : node.children()) {
    std::string_view name = LocalName(c);
    if (name == "table-row") {
      std::vector<std::string> row;
      for (pugi::xml_node cell : c.children()) {
        std::string_view cn = LocalName(cell);
        if (cn == "table-cell" || cn == "covered-table-cell") row.push_back(OdtCellText(cell, notes));
      }
      rows.push_back(std::move(row));
    } else if (name == "table-header-rows" || name == "table-rows" || name == "table-row-group") {
      OdtTableRows(c, rows, notes);
    }
  }
}

void OdtBlocks(const pugi::xml_node& parent, MarkdownBlocks& out, bool in_list, NoteList& notes) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "h") {
      std::string t;
      OdtInline(c, t, notes);
      int level = 1;
      std::string_view lv = AttrLocal(c, "outline-level");
      if (!lv.empty()) std::from_chars(lv.data(), lv.data() + lv.size(), level);
      if (!kit::TrimSpace(t).empty()) out.Add(Heading(level, kit::TrimSpace(t)));
    } else if (name == "p") {
      std::string t;
      OdtInline(c, t, notes);
      out.Add(in_list && !kit::TrimSpace(t).empty() ? "- " + t : t);
    } else if (name == "list") {
      OdtBlocks(c, out, true, notes);
    } else if (name == "list-item" || name == "list-header") {
      OdtBlocks(c, out, true, notes);
    } else if (name == "table") {
      std::vector<std::vector<std::string>> rows;
      OdtTableRows(c, rows, notes);
      out.Add(PipeTable(std::move(rows)));
    } else if (name == "sequence-decls" || name == "variable-decls" || name == "user-field-decls" ||
               name == "tracked-changes" || name == "forms") {
      continue;
    } else {
      OdtBlocks(c, out, in_list, notes);
    }
  }
}

// ---- workbooks ----

// The 0-based column of a cell reference ("C7" gives 2), or -1.
int CellColumn(std::string_view ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    col = col * 26 + (ch - 'A' + 1);
    if (col > 16384) return -1;
  }
  return i == 0 ? -1 : col - 1;
}

std::string RichText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c : node.children()) {
    std::string_view name = LocalName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      out += ChildLocal(c, "t").text().get();
    }
  }
  return out;
}

// What a workbook's cells show through: the number format of each cell
// style, and the date system.
struct CellStyles {
  std::map<int, std::string> formats;  // the workbook's own, by id
  std::vector<int> style_formats;      // cellXfs: the format id of each style
  bool date1904 = false;
};

kit::Status ReadCellStyles(ZipReader& zip, const std::string& part, CellStyles& out) {
  if (part.empty() || !zip.Has(part)) return {};
  auto doc = zip.ReadXML(part);
  if (!doc) return kit::Fail(doc.error());
  pugi::xml_node root = (*doc)->document_element();
  for (pugi::xml_node f : ChildLocal(root, "numFmts").children()) {
    if (LocalName(f) != "numFmt") continue;
    out.formats[f.attribute("numFmtId").as_int(-1)] = f.attribute("formatCode").value();
  }
  for (pugi::xml_node xf : ChildLocal(root, "cellXfs").children()) {
    if (LocalName(xf) == "xf") out.style_formats.push_back(xf.attribute("numFmtId").as_int(0));
  }
  return {};
}

std::string CellValue(const pugi::xml_node& c, const std::vector<std::string>& shared, const CellStyles& styles) {
  std::string_view type = c.attribute("t").value();
  std::string value = ChildLocal(c, "v").text().get();
  if (type == "s") {
    size_t idx = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), idx);
    if (ec != std::errc() || idx >= shared.size()) return "";
    return shared[idx];
  }
  if (type == "inlineStr") return RichText(ChildLocal(c, "is"));
  if (type == "b") return value == "1" ? "TRUE" : (value.empty() ? "" : "FALSE");
  if (type == "str" || type == "e" || type == "d" || value.empty()) return value;  // texts, errors, ISO dates
  // A number, a formula's cached one included, through its cell's format.
  double v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || p != value.data() + value.size()) return value;
  size_t style = c.attribute("s").as_uint(0);
  int id = style < styles.style_formats.size() ? styles.style_formats[style] : 0;
  return FormatNumber(v, NumberFormatCode(id, styles.formats), styles.date1904);
}

}  // namespace

std::string TableRow(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& cell : cells) {
    out += ' ';
    for (char ch : cell) {
      if (ch == '|') {
        out += "\\|";
      } else if (ch == '\n' || ch == '\r') {
        out += ' ';
      } else {
        out += ch;
      }
    }
    out += " |";
  }
  return out;
}

std::string PipeTable(std::vector<std::vector<std::string>> rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return "";
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].resize(width);
    out += TableRow(rows[i]);
    out += '\n';
    if (i == 0) {
      out += '|';
      for (size_t k = 0; k < width; ++k) out += " --- |";
      out += '\n';
    }
  }
  out.pop_back();
  return out;
}

kit::Result<Rendered> RenderDOCX(const std::string& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return kit::Fail(zip.error());
  std::string main = OfficeMainPart(**zip, "word/document.xml");
  auto doc = (*zip)->ReadXML(main);
  if (!doc) return kit::Fail(doc.error());
  auto rels = ReadRelationships(**zip, main);
  if (!rels) return kit::Fail(rels.error());
  std::string footnotes = ResolvePartPath(PartDir(main), "footnotes.xml");
  std::string endnotes = ResolvePartPath(PartDir(main), "endnotes.xml");
  for (const auto& [id, rel] : *rels) {
    if (kit::HasSuffix(rel.type, "/footnotes")) footnotes = rel.target;
    if (kit::HasSuffix(rel.type, "/endnotes")) endnotes = rel.target;
  }
  DocxParts parts;
  std::vector<std::unique_ptr<pugi::xml_document>> keep;
  if (auto st = ReadDocxNotes(**zip, footnotes, "footnote", keep, parts.footnotes); !st) return kit::Fail(st.error());
  if (auto st = ReadDocxNotes(**zip, endnotes, "endnote", keep, parts.endnotes); !st) return kit::Fail(st.error());
  MarkdownBlocks out;
  DocxBlocks(ChildLocal((*doc)->document_element(), "body"), out, parts);
  parts.notes.AddTo(out);
  return Rendered{out.Take(), {}, {}};
}

kit::Result<Rendered> RenderPPTX(const std::string& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return kit::Fail(zip.error());
  std::string main = OfficeMainPart(**zip, "ppt/presentation.xml");
  auto pres = (*zip)->ReadXML(main);
  if (!pres) return kit::Fail(pres.error());
  auto rels = ReadRelationships(**zip, main);
  if (!rels) return kit::Fail(rels.error());
  std::map<std::string, std::string> targets;
  for (const auto& [id, rel] : *rels) targets[id] = rel.target;

  Rendered r;
  MarkdownBlocks out;
  pugi::xml_node list = ChildLocal((*pres)->document_element(), "sldIdLst");
  for (pugi::xml_node sld : list.children()) {
    if (LocalName(sld) != "sldId") continue;
    // The relationship id is the attribute "id" of the relationships
    // namespace, whatever its prefix ("r:id").
    auto it = targets.end();
    for (pugi::xml_attribute a : sld.attributes()) {
      std::string_view n = a.name();
      if (n.ends_with(":id") && (it = targets.find(a.value())) != targets.end()) break;
    }
    if (it == targets.end()) {
      r.warnings.push_back("slide without a relationship");
      continue;
    }
    auto slide = (*zip)->ReadXML(it->second);
    if (!slide) {
      r.warnings.push_back(slide.error().message());
      continue;
    }
    out.Rule();
    SlideBlocks(ChildLocal((*slide)->document_element(), "cSld"), out);
    auto slide_rels = ReadRelationships(**zip, it->second);
    if (!slide_rels) {
      r.warnings.push_back(slide_rels.error().message());
      continue;
    }
    for (const auto& [id, rel] : *slide_rels) {
      if (!kit::HasSuffix(rel.type, "/notesSlide") || !(*zip)->Has(rel.target)) continue;
      auto notes = (*zip)->ReadXML(rel.target);
      if (!notes) {
        r.warnings.push_back(notes.error().message());
        break;
      }
      out.Add(NotesText((*notes)->document_element()));
      break;
    }
  }
  r.markdown = out.Take();
  if (kit::HasPrefix(r.markdown, "---")) r.markdown.erase(0, 3);
  return r;
}

kit::Result<Rendered> RenderODT(const std::string& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return kit::Fail(zip.error());
  // A document saved with a password keeps its manifest in the clear and
  // says there which entries are encrypted.
  if ((*zip)->Has("META-INF/manifest.xml")) {
    auto manifest = (*zip)->ReadXML("META-INF/manifest.xml");
    if (!manifest) return kit::Fail(manifest.error());
    for (pugi::xml_node entry : (*manifest)->document_element().children()) {
      if (LocalName(entry) != "file-entry" || AttrLocal(entry, "full-path") != "content.xml") continue;
      if (ChildLocal(entry, "encryption-data")) return kit::Fail(std::string(kEncryptedDocument));
    }
  }
  auto doc = (*zip)->ReadXML("content.xml");
  if (!doc) return kit::Fail(doc.error());
  MarkdownBlocks out;
  pugi::xml_node body = ChildLocal((*doc)->document_element(), "body");
  NoteList notes;
  OdtBlocks(ChildLocal(body, "text"), out, false, notes);
  notes.AddTo(out);
  return Rendered{out.Take(), {}, {}};
}

kit::Result<Rendered> RenderWorkbook(const std::string& path) {
  // Open the workbook.
  auto zip = ZipReader::Open(path);
  if (!zip) return kit::Fail(zip.error());
  Rendered r;
  // Render, then close on every road.
  auto render = [&]() -> kit::Result<std::string> {
    std::string main = OfficeMainPart(**zip, "xl/workbook.xml");
    auto book = (*zip)->ReadXML(main);
    if (!book) return kit::Fail(book.error());
    auto rels = ReadRelationships(**zip, main);
    if (!rels) return kit::Fail(rels.error());
    std::map<std::string, std::string> targets;
    std::string shared_part = ResolvePartPath(PartDir(main), "sharedStrings.xml");
    std::string styles_part = ResolvePartPath(PartDir(main), "styles.xml");
    for (const auto& [id, rel] : *rels) {
      targets[id] = rel.target;
      if (kit::HasSuffix(rel.type, "/sharedStrings")) shared_part = rel.target;
      if (kit::HasSuffix(rel.type, "/styles")) styles_part = rel.target;
    }
    CellStyles styles;
    if (auto st = ReadCellStyles(**zip, styles_part, styles); !st) return kit::Fail(st.error());
    std::string_view date1904 = ChildLocal((*book)->document_element(), "workbookPr").attribute("date1904").value();
    styles.date1904 = date1904 == "1" || date1904 == "true";
    std::vector<std::string> shared;
    if ((*zip)->Has(shared_part)) {
      auto sst = (*zip)->ReadXML(shared_part);
      if (!sst) return kit::Fail(sst.error());
      for (pugi::xml_node si : (*sst)->document_element().children()) {
        if (LocalName(si) == "si") shared.push_back(RichText(si));
      }
    }
    MarkdownBlocks out;
    for (pugi::xml_node sheet : ChildLocal((*book)->document_element(), "sheets").children()) {
      if (LocalName(sheet) != "sheet") continue;
      std::string name = sheet.attribute("name").value();
      std::string target;
      for (pugi::xml_attribute a : sheet.attributes()) {
        std::string_view n = a.name();
        if (n.ends_with(":id")) {
          if (auto it = targets.find(a.value()); it != targets.end()) target = it->second;
        }
      }
      if (target.empty()) return kit::Failf("sheet {}: no part", name);
      auto ws = (*zip)->ReadXML(target);
      if (!ws) return kit::Fail(ws.error());
      std::vector<std::vector<std::string>> rows;
      for (pugi::xml_node row : ChildLocal((*ws)->document_element(), "sheetData").children()) {
        if (LocalName(row) != "row") continue;
        std::vector<std::string> cells;
        int next = 0;
        for (pugi::xml_node c : row.children()) {
          if (LocalName(c) != "c") continue;
          int col = CellColumn(c.attribute("r").value());
          if (col < 0) col = next;
          next = col + 1;
          std::string v = CellValue(c, shared, styles);
          if (v.empty()) continue;
          if (static_cast<size_t>(col) >= cells.size()) cells.resize(static_cast<size_t>(col) + 1);
          cells[static_cast<size_t>(col)] = std::move(v);
        }
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
      std::string block = "## " + name;
      if (std::string table = PipeTable(std::move(rows)); !table.empty()) block += "\n\n" + table;
      out.Add(std::move(block));
    }
    return out.Take();
  }();
  if (auto st = (*zip)->Close(); !st) r.log_lines.push_back(fmt::format("close {}: {}", path, st.error().message()));
  if (!render) return kit::Fail(render.error());
  r.markdown = std::move(*render);
  return r;
}

kit::Result<Rendered> RenderDocument(const std::string& path) {
  std::string ext = Extension(path);
  if (IsWorkbook(ext)) return RenderWorkbook(path);
  if (ext == ".pdf") return RenderPDF(path);
  if (ext == ".docx") return RenderDOCX(path);
  if (ext == ".pptx") return RenderPPTX(path);
  if (ext == ".odt") return RenderODT(path);
  if (ext == ".epub") return RenderEPUB(path);
  return kit::Failf("no renderer for {}", ext);
}

}  // namespace internal::doctext::detail
