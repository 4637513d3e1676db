// EPUB files: the container names the package document, whose spine gives
// the order of the XHTML chapters; gumbo parses each chapter (broken markup
// included) and the tree becomes Markdown. Scripts and styles are dropped.
// A chapter that nests deeper than kMaxTreeDepth is skipped unparsed.
#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"
#include "internal/doctext/zipxml.h"
#include "kit/text.h"

namespace internal::doctext::detail {

namespace {

// Turns the chapters of an EPUB into one Markdown string. RenderEPUB gives each chapter it can
// read and parse a new EpubMarkdown, calls Walk on the tree and then Take for the text. Walk
// gathers inline text in line_, and block elements close it off as a block that Add appends to
// out_. The lists_ and pre_ members carry context down the recursion, so a case that changes one
// must undo it before it returns. Table cells go through an instance of their own, which keeps
// their text apart from the block around the table.
class EpubMarkdown {
 public:
  void Walk(const GumboNode* node) {
    // White space nodes count as text: in "<b>a</b> <i>b</i>" the space between the words is a
    // node of its own.
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
      AppendText(node->v.text.text);
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) {
      return;
    }
    // The node's data is a union, so the type decides which member may be read. A template node
    // uses the element member, as elements do.
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      WalkChildren(children);
      return;
    }
    GumboTag tag = node->v.element.tag;
    switch (tag) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_TEMPLATE:
        return;
      case GUMBO_TAG_BR:
        line_ += '\n';
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        Flush();
        WalkChildren(children);
        std::string text(kit::TrimSpace(line_));
        line_.clear();
        // The heading tags are consecutive in gumbo's enum, so the distance from H1 gives the
        // level: H3 is 2 + 1, which makes "###".
        if (!text.empty()) Add(std::string(static_cast<size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + text);
        return;
      }
      case GUMBO_TAG_LI: {
        Flush();
        // The item's own text, then any list nested in it.
        std::vector<const GumboNode*> nested;
        for (unsigned i = 0; i < children.length; ++i) {
          auto* c = static_cast<const GumboNode*>(children.data[i]);
          if (c->type == GUMBO_NODE_ELEMENT && (c->v.element.tag == GUMBO_TAG_UL || c->v.element.tag == GUMBO_TAG_OL)) {
            nested.push_back(c);
          } else {
            Walk(c);
          }
        }
        std::string text(kit::TrimSpace(line_));
        line_.clear();
        std::string label;
        if (!lists_.empty()) {
          EpubList& list = lists_.back();
          // The number advances even when the item turns out to have no text. The reference into
          // lists_ must be gone before the nested lists are walked, since their push_back can move
          // the vector's elements.
          label = ListNumber(list.numbering, list.next++);
          if (!label.empty()) label += '.';
        }
        // The level is the count of open lists less one: 0 in an outermost list, 1 in a list
        // inside it.
        if (!text.empty()) Add(ListItem(static_cast<int>(lists_.size()) - 1, label, text));
        // The outer list is still on lists_ here, so a nested list's items come out one level
        // deeper.
        for (const GumboNode* c : nested) Walk(c);
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        Flush();
        EpubList list;
        if (tag == GUMBO_TAG_OL) {
          const GumboAttribute* type = gumbo_get_attribute(&node->v.element.attributes, "type");
          list.numbering = ListNumberingNamed(type != nullptr ? type->value : "1");
          if (const GumboAttribute* start = gumbo_get_attribute(&node->v.element.attributes, "start")) {
            std::string_view v = start->value;
            // A start that is not a number or does not fit leaves next at its default of 1, so the
            // result needs no check. The clamp then leaves ample room for the increment per item:
            // 5000000000 becomes 1000000000.
            std::from_chars(v.data(), v.data() + v.size(), list.next);
            list.next = std::clamp<long long>(list.next, -1000000000, 1000000000);
          }
        }
        lists_.push_back(list);
        WalkChildren(children);
        lists_.pop_back();
        Flush();
        return;
      }
      case GUMBO_TAG_PRE: {
        Flush();
        bool was = pre_;
        pre_ = true;
        WalkChildren(children);
        pre_ = was;
        Flush();
        return;
      }
      case GUMBO_TAG_TABLE: {
        Flush();
        std::vector<std::vector<std::string>> rows;
        CollectRows(node, rows);
        Add(PipeTable(std::move(rows)));
        return;
      }
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_HR:
      case GUMBO_TAG_BODY:
        Flush();
        WalkChildren(children);
        Flush();
        return;
      default:
        // Inline and unlisted elements do not flush, so their text joins the current line:
        // "a<b>b</b>c" gives "abc".
        WalkChildren(children);
    }
  }

  // Flushes first, because text after the last block element is still in line_. It moves out_
  // away, so call it once, when the walk is done.
  std::string Take() {
    Flush();
    return std::move(out_);
  }

 private:
  void WalkChildren(const GumboVector& children) {
    for (unsigned i = 0; i < children.length; ++i) Walk(static_cast<const GumboNode*>(children.data[i]));
  }

  void AppendText(std::string_view text) {
    if (pre_) {
      line_ += text;
      return;
    }
    // HTML white space collapses to one space.
    for (char ch : text) {
      bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\f';
      if (space) {
        // Looking at the end of line_ rather than at the previous character makes the collapse
        // work across nodes: "a " followed by " b" in another element gives "a b". Nothing is
        // added at the start of a line or after a BR's newline.
        if (!line_.empty() && line_.back() != ' ' && line_.back() != '\n') line_ += ' ';
      } else {
        line_ += ch;
      }
    }
  }

  void Flush() {
    std::string text = pre_ ? line_ : std::string(kit::TrimSpace(line_));
    line_.clear();
    Add(std::move(text));
  }

  void Add(std::string block) {
    // Blank blocks stop here, so callers may flush at every boundary without piling up separators.
    if (kit::TrimSpace(block).empty()) return;
    if (!out_.empty()) out_ += "\n\n";
    out_ += block;
  }

  // Descends only into the table's row groups, not into cells, so the rows of a table nested in a
  // cell do not mix with the outer ones. Rows keep document order and may differ in length.
  void CollectRows(const GumboNode* node, std::vector<std::vector<std::string>>& rows) {
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      auto* c = static_cast<const GumboNode*>(children.data[i]);
      if (c->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag tag = c->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        std::vector<std::string> row;
        for (unsigned k = 0; k < c->v.element.children.length; ++k) {
          auto* cell = static_cast<const GumboNode*>(c->v.element.children.data[k]);
          if (cell->type != GUMBO_NODE_ELEMENT) continue;
          if (cell->v.element.tag != GUMBO_TAG_TD && cell->v.element.tag != GUMBO_TAG_TH) continue;
          EpubMarkdown inner;
          inner.WalkChildren(cell->v.element.children);
          std::string text = inner.Take();
          for (char& ch : text) {
            // A pipe table row has to stay on one line. Each newline becomes a space, so two
            // blocks in a cell, "a" and "b", end up with two spaces between them.
            if (ch == '\n') ch = ' ';
          }
          row.push_back(std::move(text));
        }
        rows.push_back(std::move(row));
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        CollectRows(c, rows);
      }
    }
  }

  // The lists the walk is in, innermost last.
  struct EpubList {
    ListNumbering numbering = ListNumbering::kBullet;
    long long next = 1;
  };

  std::string out_;
  // Text of the block still being read, not yet in out_.
  std::string line_;
  bool pre_ = false;
  std::vector<EpubList> lists_;
};

}  // namespace

// A container or package document that can't be read fails the whole call. A chapter that can't be
// read, or is missing from the manifest, only adds a warning, and the rest still renders.
kit::Result<Rendered> RenderEPUB(const std::string& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return kit::Fail(zip.error());
  auto container = (*zip)->ReadXML("META-INF/container.xml");
  if (!container) return kit::Fail(container.error());
  std::string opf;
  // Matching on the local name finds the element whatever namespace or prefix it has. The first
  // entry that resolves to a path wins.
  for (auto xp : (*container)->select_nodes("//*[local-name()='rootfile']")) {
    opf = ResolvePartPath("", xp.node().attribute("full-path").value());
    if (!opf.empty()) break;
  }
  if (opf.empty()) return kit::Fail("no package document in META-INF/container.xml");
  auto package = (*zip)->ReadXML(opf);
  if (!package) return kit::Fail(package.error());
  // Manifest hrefs are relative to the package document's folder, while full-path above starts
  // from the root of the archive.
  std::string dir = PartDir(opf);
  pugi::xml_node root = (*package)->document_element();
  std::map<std::string, std::string> manifest;
  for (pugi::xml_node item : ChildLocal(root, "manifest").children()) {
    // When an id occurs twice, the later item replaces the earlier one.
    if (LocalName(item) == "item") manifest[item.attribute("id").value()] = ResolvePartPath(dir, item.attribute("href").value());
  }
  Rendered r;
  std::string out;
  // The first chapter refused for its nesting: the document's error when
  // no other chapter gives text.
  std::optional<kit::Error> too_deep;
  for (pugi::xml_node ref : ChildLocal(root, "spine").children()) {
    if (LocalName(ref) != "itemref") continue;
    auto it = manifest.find(ref.attribute("idref").value());
    if (it == manifest.end()) {
      r.warnings.push_back(fmt::format("spine item {} is not in the manifest", ref.attribute("idref").value()));
      continue;
    }
    auto chapter = (*zip)->Read(it->second);
    if (!chapter) {
      r.warnings.push_back(chapter.error().message());
      continue;
    }
    // This has to come before the parse: Walk calls itself for each level of the tree, so the
    // nesting decides how much stack it takes.
    if (auto st = CheckHtmlDepth(*chapter); !st) {
      kit::Error err = kit::Wrap(st.error(), "chapter {}", it->second);
      // The message is taken before err may be moved from on the next line.
      r.warnings.push_back(err.message());
      if (!too_deep) too_deep = std::move(err);
      continue;
    }
    GumboOptions options = kGumboDefaultOptions;
    // Parse errors are not used; recording one copies the stack of open
    // elements.
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, chapter->data(), chapter->size());
    EpubMarkdown one;
    one.Walk(parsed->document);
    // The text has been copied into the strings of "one" by now, so the tree can go before Take is
    // called. The options must be the ones used for the parse.
    gumbo_destroy_output(&options, parsed);
    std::string text = one.Take();
    // A chapter without text, such as one that holds just an image, adds no separator.
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  // If there is no text and no chapter was refused for its depth, the call still succeeds, with
  // empty Markdown and any warnings gathered.
  if (out.empty() && too_deep) return kit::Fail(*too_deep);
  r.markdown = std::move(out);
  return r;
}

}  // namespace internal::doctext::detail
