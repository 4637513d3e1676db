// DOCX, PPTX, ODT and OOXML workbooks as Markdown, read from their zipped
// XML: paragraphs apart by blank lines, headings as "#", list items as
// "- " or with their numbers ("1.", "a)"), indented by their depth, tables
// as pipe tables with merged cells kept under their columns, footnotes and
// endnotes as "[^n]" with their list after the body, a slide's speaker
// notes quoted under it, and workbook cells as their number formats show
// them. Running text is not escaped, so that a search for "a_b" or "50%"
// still finds it.
#include <algorithm>
#include <array>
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
  // Only the end of a block is trimmed. Leading spaces must survive because ListItem expresses
  // nesting depth with them.
  void Add(std::string block) {
    while (!block.empty() && (block.back() == ' ' || block.back() == '\n' || block.back() == '\t')) block.pop_back();
    // Blank blocks are dropped here, so callers can pass the empty result of a paragraph or table
    // without checking it, and no run of extra blank lines builds up.
    if (kit::TrimSpace(block).empty()) return;
    if (!out_.empty()) out_ += "\n\n";
    out_ += block;
  }
  // A rule separates what is already there from what follows, so on empty output it writes nothing
  // and the first slide gets no leading rule.
  void Rule() {
    if (!out_.empty()) out_ += "\n\n---";
  }
  // Moves the text out, so call it once, after the last Add.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The main part that the package relationships name, or the fallback.
std::string OfficeMainPart(ZipReader& zip, std::string_view fallback) {
  // Relationships that cannot be read are no error at this point: the caller gets the conventional
  // path and fails later if that part cannot be read either.
  auto rels = ReadRelationships(zip, "");
  if (rels) {
    for (const auto& [id, rel] : *rels) {
      // Only the end of the type is compared, since the strict and transitional forms of OOXML use
      // different URI prefixes. A target absent from the zip is passed over.
      if (kit::HasSuffix(rel.type, "/officeDocument") && zip.Has(rel.target)) return rel.target;
    }
  }
  return std::string(fallback);
}

std::string Heading(int level, std::string_view text) {
  // Markdown has six heading levels, so an outline level of 9 becomes 6, and 0 or less becomes 1.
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
    // A repeated citation returns the first number and never renders the body again.
    if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
    int n = static_cast<int>(numbers_.size()) + 1;
    // The number is stored before the body runs. A note that cites itself then finds its own
    // number here instead of recursing, and notes cited inside the body take the numbers after it.
    numbers_.emplace(key, n);
    std::string text;
    // While one body is being rendered, a new note met inside it is not rendered, which bounds the
    // recursion to one level however notes refer to each other.
    if (!in_body_) {
      in_body_ = true;
      text = body();
      in_body_ = false;
    }
    // The note is listed as a single "[^n]: text" line, so line breaks between its paragraphs
    // become spaces.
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
  // The size of this map is also the source of the next number, so entries must never be removed.
  std::map<std::string, int> numbers_;
  std::vector<std::pair<int, std::string>> texts_;
  bool in_body_ = false;
};

// The numbering of DOCX lists (numbering.xml): each list instance (numId)
// shares the counters of its abstract list, restarting a level where it
// overrides that level's start; a level's label is its lvlText with "%k"
// the count of level k in that level's numbering.
class DocxNumbering {
 public:
  // Nine levels match the placeholders "%1" to "%9", which Next maps to indexes 0 to 8.
  static constexpr int kLevels = 9;

  kit::Status Read(ZipReader& zip, const std::string& part) {
    // A document without a numbering part is valid. Nothing is loaded, Next then returns "" for
    // every list, and the items show as "-".
    if (!zip.Has(part)) return {};
    auto doc = zip.ReadXML(part);
    if (!doc) return kit::Fail(doc.error());
    pugi::xml_node root = (*doc)->document_element();
    for (pugi::xml_node a : root.children()) {
      if (LocalName(a) != "abstractNum") continue;
      auto& levels = abstracts_[std::string(AttrLocal(a, "abstractNumId"))];
      for (pugi::xml_node lvl : a.children()) {
        if (LocalName(lvl) != "lvl") continue;
        int i = Level(AttrLocal(lvl, "ilvl"));
        Lvl& l = levels[static_cast<size_t>(i)];
        l.numbering = ListNumberingNamed(AttrLocal(ChildLocal(lvl, "numFmt"), "val"));
        // The template is cut because Next expands it again for each item, so its length
        // multiplies with the number of items.
        l.text = std::string(AttrLocal(ChildLocal(lvl, "lvlText"), "val")).substr(0, kMaxLabel);
        l.start = Count(AttrLocal(ChildLocal(lvl, "start"), "val"), 1);
      }
    }
    for (pugi::xml_node n : root.children()) {
      if (LocalName(n) != "num") continue;
      Num& num = nums_[std::string(AttrLocal(n, "numId"))];
      // Only the id of the abstract list is kept. Next looks it up, so a dangling id yields an
      // empty label rather than an error here.
      num.abstract = AttrLocal(ChildLocal(n, "abstractNumId"), "val");
      for (pugi::xml_node o : n.children()) {
        if (LocalName(o) != "lvlOverride") continue;
        pugi::xml_node start = ChildLocal(o, "startOverride");
        if (start) num.restarts.push_back({Level(AttrLocal(o, "ilvl")), Count(AttrLocal(start, "val"), 1), false});
      }
    }
    return {};
  }

  // The label of the next item of list numId at level ilvl: "1.", "a)",
  // "2.1."; "" for a bullet or an unknown list.
  std::string Next(const std::string& num_id, std::string_view ilvl) {
    // Each call advances the counters, so it must be called exactly once per list item and in
    // document order.
    auto n = nums_.find(num_id);
    if (n == nums_.end()) return "";
    auto a = abstracts_.find(n->second.abstract);
    if (a == abstracts_.end()) return "";
    // Counters belong to the abstract list. If list 1 has counted to 2 and list 2 names the same
    // abstract list without an override, its first item is 3.
    Counters& c = counters_[n->second.abstract];
    const auto& levels = a->second;
    size_t level = static_cast<size_t>(Level(ilvl));
    // A level's restart takes effect at the list's first item at that level.
    for (auto& [lvl, start, done] : n->second.restarts) {
      // A restart is used once per list instance; without the done flag every item at this level
      // would get the start number again.
      if (static_cast<size_t>(lvl) != level || done) continue;
      done = true;
      // One below the start, because the shared increment further down adds it back: a start of 5
      // stores 4 and the item shows 5. Marking the level as started keeps the next step from
      // replacing this with the level's own start.
      c.count[level] = start - 1;
      c.started[level] = true;
    }
    if (!c.started[level]) {
      c.count[level] = levels[level].start - 1;
      c.started[level] = true;
    }
    ++c.count[level];
    // An item closes the levels below it, so after "2.3" and then "3" the next deeper item begins
    // at its level's start again.
    for (size_t deeper = level + 1; deeper < kLevels; ++deeper) c.started[deeper] = false;
    const Lvl& l = levels[level];
    // Bullets leave only after the counters have moved, so a bullet item still restarts the
    // numbered levels under it.
    if (l.numbering == ListNumbering::kBullet || l.numbering == ListNumbering::kNone) return "";
    std::string label;
    for (size_t i = 0; i < l.text.size(); ++i) {
      // With the template "%1.%2." and counts 2 and 1 the loop yields "2.1.". A "%" without a
      // digit from 1 to 9 after it is copied as it stands.
      if (l.text[i] == '%' && i + 1 < l.text.size() && l.text[i + 1] >= '1' && l.text[i + 1] <= '9') {
        size_t k = static_cast<size_t>(l.text[i + 1] - '1');
        // A placeholder may point at a bullet level, for which ListNumber would return nothing;
        // its count is shown as a decimal instead.
        label += ListNumber(levels[k].numbering == ListNumbering::kBullet ? ListNumbering::kDecimal : levels[k].numbering,
                            c.count[k]);
        ++i;
      } else {
        label += l.text[i];
      }
    }
    return std::string(kit::TrimSpace(label));
  }

  // Turns an ilvl into an index that always fits the level arrays: text that is no number gives 0,
  // and "12" gives 8. DocxParagraph uses the same result for the indent, so label and depth agree.
  static int Level(std::string_view v) {
    int n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return std::clamp(n, 0, kLevels - 1);
  }

 private:
  static constexpr size_t kMaxLabel = 64;
  static long long Count(std::string_view v, long long fallback) {
    long long n = fallback;
    // from_chars leaves n untouched when it fails, so garbage or an overflowing number keeps the
    // fallback. The clamp then holds the result between 0 and 1000000000, so the counters have
    // ample room to grow from any start.
    if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), n);
    return std::clamp<long long>(n, 0, 1000000000);
  }
  struct Lvl {
    // The levels of an abstract list exist from the start with these defaults, so a level the part
    // does not define behaves as a bullet.
    ListNumbering numbering = ListNumbering::kBullet;
    std::string text;
    long long start = 1;
  };
  struct Restart {
    int level;
    long long start;
    bool done;
  };
  struct Num {
    std::string abstract;
    std::vector<Restart> restarts;
  };
  struct Counters {
    std::array<long long, kLevels> count{};
    std::array<bool, kLevels> started{};
  };
  std::map<std::string, std::array<Lvl, kLevels>> abstracts_;
  std::map<std::string, Num> nums_;
  std::map<std::string, Counters> counters_;
};

// What DOCX rendering reads beside the body: the note parts and the
// numbering of lists.
struct DocxParts {
  DocxNumbering numbering;
  // The nodes are handles into parsed documents that the caller must keep alive, as RenderDOCX
  // does with its keep vector.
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
    // Text counts only inside "t" elements, so white space between tags never reaches the output.
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "p") {
      // The check avoids an empty first line and a doubled break when the text already ends in
      // one.
      if (!out.empty() && out.back() != '\n') out += '\n';
      DocxInline(c, out, parts);
    } else if (name == "footnoteReference" || name == "endnoteReference") {
      bool foot = name == "footnoteReference";
      std::string id(AttrLocal(c, "id"));
      auto& part = foot ? parts.footnotes : parts.endnotes;
      auto it = part.find(id);
      // A reference to an unknown note, or to a separator that ReadDocxNotes left out, produces no
      // mark and uses up no number.
      if (it == part.end()) continue;
      pugi::xml_node note = it->second;
      // Footnote and endnote ids overlap, so the prefix keeps footnote 2 ("f2") and endnote 2
      // ("e2") apart in the one shared list.
      out += NoteList::Mark(parts.notes.Cite((foot ? "f" : "e") + id, [&] { return DocxNoteText(note, parts); }));
    } else if (name == "delText" || name == "instrText" || name == "Fallback" || name == "pPr" || name == "rPr") {
      // Deleted text and field instructions are not visible text, and a Fallback repeats the
      // content of the alternative before it, so walking into it would print a text box twice.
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
    // Separators are notes with a type of their own. An absent type means a normal note.
    if (!type.empty() && type != "normal") continue;
    out.emplace(std::string(AttrLocal(n, "id")), n);
  }
  // The map holds handles into this document, so it must outlive them. Moving the pointer leaves
  // the document itself in place, and the handles stay valid.
  keep.push_back(std::move(*doc));
  return {};
}

int DocxHeadingLevel(const pugi::xml_node& p) {
  // The level comes from the paragraph's style id alone. "Heading2" and "heading 2" both reduce to
  // "heading2" and give 2; "Heading7" and custom styles give 0, which means body text.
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
  // Blank paragraphs return before the numbering is consulted.
  if (kit::TrimSpace(text).empty()) return "";
  // The heading test comes before the list test, so a numbered heading is written with "#" and
  // without its list label.
  if (int level = DocxHeadingLevel(p); level > 0) return Heading(level, kit::TrimSpace(text));
  if (pugi::xml_node num = ChildLocal(ChildLocal(p, "pPr"), "numPr")) {
    std::string id(AttrLocal(ChildLocal(num, "numId"), "val"));
    // List 0 takes a paragraph out of its style's list.
    if (id == "0") return text;
    std::string_view ilvl = AttrLocal(ChildLocal(num, "ilvl"), "val");
    return ListItem(DocxNumbering::Level(ilvl), parts.numbering.Next(id, ilvl), text);
  }
  return text;
}

std::string DocxCellText(const pugi::xml_node& cell, DocxParts& parts) {
  std::string out;
  for (auto xp : cell.select_nodes(".//*[local-name()='p']")) {
    std::string t;
    DocxInline(xp.node(), t, parts);
    if (kit::TrimSpace(t).empty()) continue;
    // A pipe table row is one line, so the paragraphs of a cell are joined by single spaces, and
    // blank ones leave no gap.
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
  // With 5 grid columns and a cell starting at column 1, at most 4 remain, so a span of 3 stays 3
  // and a span of 9 becomes 4. When the row has already reached the end of the grid, the limit for
  // tables without a grid applies.
  long long most = grid > col ? grid - col : kMaxSpanWithoutGrid;
  // The upper bound is raised to at_least because std::clamp requires its bounds in order.
  return static_cast<int>(std::clamp<long long>(n, at_least, std::max<long long>(at_least, most)));
}

// A table with each cell under its grid columns: a cell merged across
// columns (gridSpan) is followed by empty cells for the columns it covers,
// a cell that continues a vertical merge (vMerge) is empty, and the
// columns a row skips (gridBefore) are empty too.
std::string DocxTable(const pugi::xml_node& tbl, DocxParts& parts) {
  int grid = 0;
  // Adds one for each gridCol. A table without a tblGrid leaves the grid at 0, which GridCount
  // treats as unknown.
  for (pugi::xml_node c : ChildLocal(tbl, "tblGrid").children()) grid += LocalName(c) == "gridCol";
  std::vector<std::vector<std::string>> rows;
  for (pugi::xml_node tr : tbl.children()) {
    if (LocalName(tr) != "tr") continue;
    std::vector<std::string> row;
    row.resize(static_cast<size_t>(GridCount(ChildLocal(ChildLocal(tr, "trPr"), "gridBefore"), 0, 0, grid)));
    for (pugi::xml_node tc : tr.children()) {
      if (LocalName(tc) != "tc") continue;
      pugi::xml_node props = ChildLocal(tc, "tcPr");
      // The row's size is the grid column where this cell starts, which holds only because skipped
      // and merged columns are filled with empty cells as the row grows.
      int col = static_cast<int>(row.size());
      pugi::xml_node span = ChildLocal(props, "gridSpan");
      int width = span ? GridCount(span, 1, col, grid) : 1;
      pugi::xml_node merge = ChildLocal(props, "vMerge");
      // A vMerge without a value means "continue"; only "restart" marks the cell that owns the
      // text.
      bool continues = merge && AttrLocal(merge, "val") != "restart";
      row.push_back(continues ? std::string() : DocxCellText(tc, parts));
      // The cell itself takes one column and the rest are padding: a width of 3 adds two empty
      // strings.
      row.resize(row.size() + static_cast<size_t>(width - 1));
    }
    rows.push_back(std::move(row));
  }
  return PipeTable(std::move(rows));
}

// Walks the block level in document order, which matters because list counters and note numbers
// advance as paragraphs are rendered. Containers such as content controls and tracked insertions
// are transparent; elements not named here, such as section properties, are passed over.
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
      // Only "t" carries text in DrawingML; the property subtrees are left out and unknown
      // wrappers are walked into, so runs and fields need no case of their own.
      out += '\n';
    } else if (name != "rPr" && name != "pPr" && name != "endParaRPr") {
      DrawingInline(c, out);
    }
  }
}

std::string DrawingCellText(const pugi::xml_node& cell) {
  std::string out;
  // Collects paragraphs at whatever depth they sit in the cell, then joins the non-blank ones with
  // spaces so the row stays on one line.
  for (auto xp : cell.select_nodes(".//*[local-name()='p']")) {
    std::string t;
    DrawingInline(xp.node(), t);
    if (kit::TrimSpace(t).empty()) continue;
    if (!out.empty()) out += ' ';
    out += kit::TrimSpace(t);
  }
  return out;
}

// Descends through shapes, groups and frames until it meets a paragraph or a table, and hands over
// each as a block. Text follows the order of the XML, not the position on the slide. NotesText
// uses it for single shapes too.
void SlideBlocks(const pugi::xml_node& node, MarkdownBlocks& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    // A Fallback repeats the preferred alternative, so its text would appear twice.
    if (name == "Fallback") continue;
    if (name == "tbl") {
      std::vector<std::vector<std::string>> rows;
      for (pugi::xml_node tr : c.children()) {
        if (LocalName(tr) != "tr") continue;
        std::vector<std::string> row;
        for (pugi::xml_node tc : tr.children()) {
          // Cells covered by a merge are still present as elements of their own in DrawingML, so
          // one entry per "tc" keeps the columns aligned without reading spans.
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
    // A shape that is no placeholder gives an empty type here and is kept, so text boxes added to
    // the notes page are quoted too.
    std::string_view type = AttrLocal(ChildLocal(ChildLocal(ChildLocal(shape, "nvSpPr"), "nvPr"), "ph"), "type");
    if (type == "sldImg" || type == "sldNum" || type == "hdr" || type == "ftr" || type == "dt") continue;
    // Each shape is collected on its own and added as one block, so a shape without text leaves no
    // trace.
    MarkdownBlocks one;
    SlideBlocks(shape, one);
    out.Add(one.Take());
  }
  std::string text = out.Take();
  if (text.empty()) return "";
  // Every line needs its own marker, so one follows each line break. The text "a", a blank line
  // and "b" first becomes "> a", "> ", "> b", and the loop after it shortens the middle line to
  // ">".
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
    // ODF keeps text directly between the tags, so unlike the DOCX and PPTX walks this one takes
    // character data wherever it occurs.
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
      // One element stands for a run of spaces: a count of 3 gives three. The upper limit keeps a
      // huge count from filling memory, and a missing or unreadable one gives a single space.
      out.append(static_cast<size_t>(std::clamp(n, 1, 1000)), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name == "note") {
      std::string key(AttrLocal(c, "id"));
      // Without an id the node's offset in the source serves as the key; it differs for each note,
      // so two such notes are not merged into one number.
      if (key.empty()) key = fmt::format("@{}", c.offset_debug());
      out += NoteList::Mark(notes.Cite(key, [&] {
        std::string text;
        // Cite runs this at once and only for a new note, so capturing the loop's node by
        // reference is sound. Paragraphs are joined with spaces because the note becomes one line.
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
      // The citation holds the document's own note number, which the mark replaces. Annotations
      // and tracked changes are not part of the running text.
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
        // Cells covered by a merge are written out in ODF, so taking both kinds keeps later cells
        // under their columns.
        if (cn == "table-cell" || cn == "covered-table-cell") row.push_back(OdtCellText(cell, notes));
      }
      rows.push_back(std::move(row));
    } else if (name == "table-header-rows" || name == "table-rows" || name == "table-row-group") {
      // Header and body groups only wrap rows; their rows join the same list in order, so the
      // first header row becomes the header of the pipe table.
      OdtTableRows(c, rows, notes);
    }
  }
}

// The list styles of an ODF document (text:list-style, in content.xml's
// automatic styles and in styles.xml), by name: how each level numbers.
class OdtListStyles {
 public:
  static constexpr int kLevels = 10;
  struct Level {
    ListNumbering numbering = ListNumbering::kBullet;
    std::string prefix, suffix;
    long long start = 1;
    int display = 1;  // how many levels the label shows ("1.2.")
  };
  using Levels = std::array<Level, kLevels>;

  void Read(const pugi::xml_node& root) {
    for (pugi::xml_node group : root.children()) {
      std::string_view g = LocalName(group);
      if (g != "automatic-styles" && g != "styles") continue;
      for (pugi::xml_node st : group.children()) {
        if (LocalName(st) != "list-style") continue;
        Levels& levels = styles_[std::string(AttrLocal(st, "name"))];
        for (pugi::xml_node lv : st.children()) {
          std::string_view kind = LocalName(lv);
          if (kind != "list-level-style-number" && kind != "list-level-style-bullet") continue;
          Level& l = levels[static_cast<size_t>(Index(AttrLocal(lv, "level")))];
          // Resetting first means that a level defined twice does not keep a prefix or start from
          // the earlier definition, and it leaves a bullet level at plain defaults.
          l = Level{};
          if (kind == "list-level-style-bullet") continue;
          // An empty num-format means that the level shows no number; it maps to kNone, and the
          // item is later written with "-".
          l.numbering = ListNumberingNamed(AttrLocal(lv, "num-format"));
          l.prefix = std::string(AttrLocal(lv, "num-prefix")).substr(0, kMaxAffix);
          l.suffix = std::string(AttrLocal(lv, "num-suffix")).substr(0, kMaxAffix);
          l.start = Count(AttrLocal(lv, "start-value"), 1);
          // At least the level itself is shown, and never more levels than exist.
          l.display = static_cast<int>(std::clamp<long long>(Count(AttrLocal(lv, "display-levels"), 1), 1, kLevels));
        }
      }
    }
  }
  // Returns null for an unknown name. The pointer refers into the map and stays valid while this
  // object lives.
  const Levels* Find(std::string_view name) const {
    auto it = styles_.find(std::string(name));
    return it == styles_.end() ? nullptr : &it->second;
  }
  // Level "1" is index 0.
  static int Index(std::string_view v) { return static_cast<int>(std::clamp<long long>(Count(v, 1), 1, kLevels)) - 1; }
  static long long Count(std::string_view v, long long fallback) {
    // The same rule as for DOCX counts: unreadable text keeps the fallback, and the result is held
    // between 0 and 1000000000.
    long long n = fallback;
    if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), n);
    return std::clamp<long long>(n, 0, 1000000000);
  }

 private:
  static constexpr size_t kMaxAffix = 16;
  std::map<std::string, Levels> styles_;
};

// The counters of one outermost ODF list, shared by the lists nested in it.
struct OdtCounters {
  std::array<long long, OdtListStyles::kLevels> count{};
  // False makes the next item at that level take its start number instead of counting on.
  std::array<bool, OdtListStyles::kLevels> started{};
};

// Where a block of an ODF list stands.
struct OdtListState {
  // Null when the style is unknown; OdtLabel then treats each level as a bullet.
  const OdtListStyles::Levels* style = nullptr;
  int depth = 0;  // 0 for the outermost list
  // Not owned: it points into OdtContext, either at a map entry or at a separately allocated
  // object.
  OdtCounters* counters = nullptr;
  bool labelled = false;  // the item's first paragraph has its label
  // Negative means that the item sets none, which works because parsed values are never below 0.
  long long start_value = -1;  // text:start-value of the item
};

struct OdtContext {
  const OdtListStyles& lists;
  NoteList& notes;
  // Nested lists and their items hold pointers to these entries while more are inserted. std::map
  // does not move its elements, so replacing it with a vector or a hash table with open addressing
  // would leave them dangling.
  std::map<std::string, OdtCounters> continued;  // the last outermost list's counters, by style
  std::vector<std::unique_ptr<OdtCounters>> owned;
};

// The label of the item that starts at this paragraph.
std::string OdtLabel(OdtListState& list) {
  // Lists nested deeper than the styles describe share the last level, so the index stays within
  // the arrays.
  size_t level = static_cast<size_t>(std::min(list.depth, OdtListStyles::kLevels - 1));
  OdtCounters& c = *list.counters;
  OdtListStyles::Level style = list.style ? (*list.style)[level] : OdtListStyles::Level{};
  // An explicit start value wins over both the style's start and the running count. The count
  // holds the number shown, so a start of 4 is stored as 4, unlike in DocxNumbering::Next, which
  // stores one less and then increments.
  if (list.start_value >= 0) {
    c.count[level] = list.start_value;
    c.started[level] = true;
  } else if (!c.started[level]) {
    c.count[level] = style.start;
    c.started[level] = true;
  } else {
    ++c.count[level];
  }
  // Deeper levels begin afresh after an item at this one: "1", "1.1", "1.2", "2" is followed by
  // "2.1".
  for (size_t deeper = level + 1; deeper < c.started.size(); ++deeper) c.started[deeper] = false;
  if (style.numbering == ListNumbering::kBullet || style.numbering == ListNumbering::kNone) return "";
  std::string number;
  // At level index 2 with two levels to display, first is 3 - 2 = 1, so levels 1 and 2 are joined,
  // as in "3.1". The inner minimum stops the unsigned subtraction from wrapping when more levels
  // are asked for than lie above.
  size_t first = level + 1 - std::min<size_t>(static_cast<size_t>(style.display), level + 1);
  for (size_t k = first; k <= level; ++k) {
    ListNumbering n = list.style ? (*list.style)[k].numbering : ListNumbering::kDecimal;
    // A bullet or unnumbered level has no digits of its own, so inside a longer label its count is
    // shown as a decimal.
    if (n == ListNumbering::kBullet || n == ListNumbering::kNone) n = ListNumbering::kDecimal;
    if (!number.empty()) number += '.';
    number += ListNumber(n, c.count[k]);
  }
  return style.prefix + number + style.suffix;
}

// Walks the body recursively. A "list" passes down a state one level deeper, each "list-item" a
// copy of that state for itself, and the first paragraph with text takes the label. The counters
// stay shared through the pointer, so the copies still count together.
void OdtBlocks(const pugi::xml_node& parent, MarkdownBlocks& out, OdtListState* list, OdtContext& ctx) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "h") {
      std::string t;
      OdtInline(c, t, ctx.notes);
      int level = 1;
      std::string_view lv = AttrLocal(c, "outline-level");
      // A missing or unreadable outline level leaves 1, and Heading limits the rest.
      if (!lv.empty()) std::from_chars(lv.data(), lv.data() + lv.size(), level);
      if (!kit::TrimSpace(t).empty()) out.Add(Heading(level, kit::TrimSpace(t)));
    } else if (name == "p") {
      std::string t;
      OdtInline(c, t, ctx.notes);
      // A blank paragraph does not use up the label; the next one with text in the same item gets
      // it. Later paragraphs of the item are added as plain blocks.
      if (list != nullptr && !list->labelled && !kit::TrimSpace(t).empty()) {
        list->labelled = true;
        out.Add(ListItem(list->depth, OdtLabel(*list), t));
      } else {
        out.Add(std::move(t));
      }
    } else if (name == "list") {
      OdtListState inner;
      inner.depth = list == nullptr ? 0 : list->depth + 1;
      std::string_view style = AttrLocal(c, "style-name");
      // A nested list without a style name inherits the style of the list around it, from which
      // OdtLabel picks the entry for the deeper level.
      inner.style = style.empty() && list != nullptr ? list->style : ctx.lists.Find(style);
      if (list != nullptr) {
        inner.counters = list->counters;
      } else if (AttrLocal(c, "continue-numbering") == "true" || !AttrLocal(c, "continue-list").empty()) {
        // Continuing reuses the counters last used by an outermost list of this style; if there
        // are none yet, the map creates fresh ones and the list starts normally.
        inner.counters = &ctx.continued[std::string(style)];
      } else {
        // Assigning over the entry clears the count but keeps its address, so a later list that
        // continues this style picks up from here.
        ctx.continued[std::string(style)] = OdtCounters{};
        inner.counters = &ctx.continued[std::string(style)];
      }
      OdtBlocks(c, out, &inner, ctx);
    } else if (name == "list-item" || name == "list-header") {
      OdtListState item = list != nullptr ? *list : OdtListState{};
      if (item.counters == nullptr) {
        // An item found outside any list still needs counters, since OdtLabel dereferences them.
        // They live in the context because the item's state holds only a pointer.
        ctx.owned.push_back(std::make_unique<OdtCounters>());
        item.counters = ctx.owned.back().get();
      }
      // A header has no number: it counts as labelled already.
      item.labelled = name == "list-header";
      std::string_view start = AttrLocal(c, "start-value");
      item.start_value = start.empty() ? -1 : OdtListStyles::Count(start, 1);
      OdtBlocks(c, out, &item, ctx);
    } else if (name == "table") {
      std::vector<std::vector<std::string>> rows;
      OdtTableRows(c, rows, ctx.notes);
      out.Add(PipeTable(std::move(rows)));
    } else if (name == "sequence-decls" || name == "variable-decls" || name == "user-field-decls" ||
               name == "tracked-changes" || name == "forms") {
      continue;
    } else {
      // Sections and other wrappers are walked with the same list state, so a paragraph inside one
      // can still take its item's label.
      OdtBlocks(c, out, list, ctx);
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
    // Reads the letters as a number in base 26 without a zero: for "AA7", A gives 1, the second A
    // gives 1 * 26 + 1 = 27, and the result is 26.
    col = col * 26 + (ch - 'A' + 1);
    // 16384 is the widest sheet Excel allows (column XFD). Testing inside the loop also keeps a
    // long run of letters from overflowing col and stops such a reference from asking for an
    // enormous row.
    if (col > 16384) return -1;
  }
  return i == 0 ? -1 : col - 1;
}

// Joins plain text and the text of formatted runs. Other children, such as phonetic hints, are
// left out, as they would repeat the text in another script.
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
    // A cell refers to its style by position in this list, so an xf without a format id must still
    // add an entry, or each later style would shift.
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
    // A missing, unreadable or out of range index gives an empty cell rather than an error for the
    // whole workbook.
    if (ec != std::errc() || idx >= shared.size()) return "";
    return shared[idx];
  }
  if (type == "inlineStr") return RichText(ChildLocal(c, "is"));
  if (type == "b") return value == "1" ? "TRUE" : (value.empty() ? "" : "FALSE");
  if (type == "str" || type == "e" || type == "d" || value.empty()) return value;  // texts, errors, ISO dates
  // A number, a formula's cached one included, through its cell's format.
  double v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The whole value must parse. With trailing characters, or a number outside the range of double,
  // the stored text is shown unchanged.
  if (ec != std::errc() || p != value.data() + value.size()) return value;
  size_t style = c.attribute("s").as_uint(0);
  // A style index past the end falls back to format 0, so a workbook without a styles part still
  // renders.
  int id = style < styles.style_formats.size() ? styles.style_formats[style] : 0;
  return FormatNumber(v, NumberFormatCode(id, styles.formats), styles.date1904);
}

}  // namespace

// Accepts both the names DOCX uses ("lowerRoman") and the sample characters ODF uses ("i"), so the
// two list readers share one mapping. An empty name means no number, which differs from an unknown
// name.
ListNumbering ListNumberingNamed(std::string_view name) {
  if (name == "decimal" || name == "1" || name == "decimalZero") return ListNumbering::kDecimal;
  if (name == "lowerLetter" || name == "a") return ListNumbering::kLowerLetter;
  if (name == "upperLetter" || name == "A") return ListNumbering::kUpperLetter;
  if (name == "lowerRoman" || name == "i") return ListNumbering::kLowerRoman;
  if (name == "upperRoman" || name == "I") return ListNumbering::kUpperRoman;
  if (name == "none" || name.empty()) return ListNumbering::kNone;
  if (name == "bullet") return ListNumbering::kBullet;
  // Other numberings (ordinals, CJK counting) show as decimals.
  return ListNumbering::kDecimal;
}

std::string ListNumber(ListNumbering numbering, long long n) {
  switch (numbering) {
    case ListNumbering::kBullet:
    case ListNumbering::kNone:
      return "";
    case ListNumbering::kLowerLetter:
    case ListNumbering::kUpperLetter: {
      // a..z, then aa..zz, as word processors count; past that, decimals.
      if (n < 1 || n > 26 * 26) break;
      char base = numbering == ListNumbering::kLowerLetter ? 'a' : 'A';
      // The letter repeats instead of counting in base 26: 27 has the length 26 / 26 + 1 = 2 and
      // the letter "a", giving "aa", and 28 gives "bb".
      return std::string(static_cast<size_t>((n - 1) / 26 + 1), static_cast<char>(base + (n - 1) % 26));
    }
    case ListNumbering::kLowerRoman:
    case ListNumbering::kUpperRoman: {
      if (n < 1 || n > 3999) break;
      static constexpr std::pair<int, std::string_view> kRoman[] = {
          {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
          {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},   {4, "iv"},  {1, "i"}};
      std::string out;
      // The table descends and includes the subtractive pairs, so taking the largest value that
      // fits is enough: 1994 gives "m", "cm", "xc", "iv". Numbers outside 1 to 3999 leave the
      // switch and print as decimals.
      for (const auto& [value, digits] : kRoman) {
        for (; n >= value; n -= value) out += digits;
      }
      if (numbering == ListNumbering::kUpperRoman) {
        for (char& ch : out) ch = static_cast<char>(ch - 'a' + 'A');
      }
      return out;
    }
    case ListNumbering::kDecimal:
      break;
  }
  return fmt::format("{}", n);
}

std::string ListItem(int depth, std::string_view label, std::string_view text) {
  // Four spaces per level, so depth 2 indents by eight; the cap keeps deep nesting from producing
  // ever longer lines.
  std::string out(static_cast<size_t>(std::clamp(depth, 0, kMaxListIndent)) * 4, ' ');
  out += label.empty() ? "-" : label;
  out += ' ';
  out += text;
  return out;
}

std::string TableRow(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& cell : cells) {
    out += ' ';
    for (char ch : cell) {
      if (ch == '|') {
        // An unescaped bar would end the cell early and shift the rest of the row; a line break
        // would end the row itself.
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
    // Short rows are padded to the widest one, so each row has as many cells as the separator
    // line.
    rows[i].resize(width);
    out += TableRow(rows[i]);
    out += '\n';
    // A pipe table needs a header with a separator under it, so the first row takes that role
    // whatever it holds.
    if (i == 0) {
      out += '|';
      for (size_t k = 0; k < width; ++k) out += " --- |";
      out += '\n';
    }
  }
  // Drops the last line break. The text cannot be empty here, since a width above zero means that
  // there was at least one row.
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
  // These conventional names are the starting point; a relationship of the matching type replaces
  // them, whatever the part is called.
  std::string footnotes = ResolvePartPath(PartDir(main), "footnotes.xml");
  std::string endnotes = ResolvePartPath(PartDir(main), "endnotes.xml");
  std::string numbering = ResolvePartPath(PartDir(main), "numbering.xml");
  for (const auto& [id, rel] : *rels) {
    if (kit::HasSuffix(rel.type, "/footnotes")) footnotes = rel.target;
    if (kit::HasSuffix(rel.type, "/endnotes")) endnotes = rel.target;
    if (kit::HasSuffix(rel.type, "/numbering")) numbering = rel.target;
  }
  DocxParts parts;
  if (auto st = parts.numbering.Read(**zip, numbering); !st) return kit::Fail(st.error());
  // Owns the parsed note parts and must stay alive until the body has been rendered, because the
  // note maps only hold handles into them.
  std::vector<std::unique_ptr<pugi::xml_document>> keep;
  if (auto st = ReadDocxNotes(**zip, footnotes, "footnote", keep, parts.footnotes); !st) return kit::Fail(st.error());
  if (auto st = ReadDocxNotes(**zip, endnotes, "endnote", keep, parts.endnotes); !st) return kit::Fail(st.error());
  MarkdownBlocks out;
  DocxBlocks(ChildLocal((*doc)->document_element(), "body"), out, parts);
  // Must follow the body, since notes are numbered and rendered only when the text cites them. A
  // note that is never cited does not appear.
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
  // This list gives the order of the slides; part names and the order of relationships do not.
  pugi::xml_node list = ChildLocal((*pres)->document_element(), "sldIdLst");
  for (pugi::xml_node sld : list.children()) {
    if (LocalName(sld) != "sldId") continue;
    // The relationship id is the attribute "id" of the relationships
    // namespace, whatever its prefix ("r:id").
    auto it = targets.end();
    for (pugi::xml_attribute a : sld.attributes()) {
      std::string_view n = a.name();
      // The colon matters: a sldId also has a plain "id" with a number of its own, which is not a
      // relationship.
      if (n.ends_with(":id") && (it = targets.find(a.value())) != targets.end()) break;
    }
    if (it == targets.end()) {
      r.warnings.push_back("slide without a relationship");
      continue;
    }
    auto slide = (*zip)->ReadXML(it->second);
    if (!slide) {
      // One unreadable slide costs only a warning, and the remaining slides are still rendered.
      // The rule is added after this point, so a skipped slide leaves no separator.
      r.warnings.push_back(slide.error().message());
      continue;
    }
    out.Rule();
    SlideBlocks(ChildLocal((*slide)->document_element(), "cSld"), out);
    auto slide_rels = ReadRelationships(**zip, it->second);
    if (!slide_rels) {
      r.warnings.push_back(slide_rels.error().message());
      // Only the speaker notes are lost here; the slide's text has already been added.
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
      // One notes page per slide is enough, so the search ends at the first whose part exists.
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
      // Checked before content.xml is read, so an encrypted document gets its own message and not
      // an XML parse error.
      if (ChildLocal(entry, "encryption-data")) return kit::Fail(std::string(kEncryptedDocument));
    }
  }
  auto doc = (*zip)->ReadXML("content.xml");
  if (!doc) return kit::Fail(doc.error());
  MarkdownBlocks out;
  pugi::xml_node body = ChildLocal((*doc)->document_element(), "body");
  // The styles must be complete before the body is walked, as OdtBlocks looks them up when it
  // enters a list.
  OdtListStyles lists;
  lists.Read((*doc)->document_element());
  if ((*zip)->Has("styles.xml")) {
    auto styles = (*zip)->ReadXML("styles.xml");
    if (!styles) return kit::Fail(styles.error());
    lists.Read((*styles)->document_element());
  }
  NoteList notes;
  OdtContext ctx{lists, notes, {}, {}};
  OdtBlocks(ChildLocal(body, "text"), out, nullptr, ctx);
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
    // As for DOCX, a conventional path that a relationship may replace. A workbook without shared
    // strings or styles is still accepted.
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
        // Cells refer to strings by position, so an empty string must be stored as well.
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
      // Unlike a missing slide, a sheet that cannot be located fails the whole workbook, so no
      // caller takes a partial result for a complete one.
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
          // A cell without a usable reference stands right after the previous one: after "C7" the
          // next is column 3.
          if (col < 0) col = next;
          next = col + 1;
          std::string v = CellValue(c, shared, styles);
          // Skipping empty cells before the resize keeps formatted but blank cells at the end of a
          // row from widening the table; next has already moved past them.
          if (v.empty()) continue;
          if (static_cast<size_t>(col) >= cells.size()) cells.resize(static_cast<size_t>(col) + 1);
          cells[static_cast<size_t>(col)] = std::move(v);
        }
        // Rows without a value are left out, so the row numbers of the sheet cannot be read off
        // the output.
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
      std::string block = "## " + name;
      // An empty sheet still shows its heading, so the reader learns that it exists.
      if (std::string table = PipeTable(std::move(rows)); !table.empty()) block += "\n\n" + table;
      out.Add(std::move(block));
    }
    return out.Take();
  }();
  // A failed close becomes a log line and does not discard text that was read successfully. It
  // runs before the render result is checked, so the archive is also closed when rendering failed.
  if (auto st = (*zip)->Close(); !st) r.log_lines.push_back(fmt::format("close {}: {}", path, st.error().message()));
  if (!render) return kit::Fail(render.error());
  r.markdown = std::move(*render);
  return r;
}

// Chooses the renderer by file extension alone, without looking at the content. Workbooks are
// tested first because IsWorkbook decides which extensions belong to them; an extension that
// matches nothing is an error that names it.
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
