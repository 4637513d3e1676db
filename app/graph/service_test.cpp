// The relation graph: its composition (seeds, hops, kinds, caps, degrees and
// resolved titles) over in-memory collaborators, and a page's links, their
// replacement and their retargeting over a real app.db with the real notebook
// and plan services.
#include "app/graph/service.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/store/errors.h"
#include "app/store/store.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::graph {
namespace {

// ---- in-memory collaborators

class MemLinks : public store::GraphRepository {
 public:
  // Hands out a copy in insertion order, so Read may move strings out of it without emptying the
  // stored links.
  kit::Result<std::vector<store::EntityLink>> ListLinks(const kit::Context&) override {
    ++lists;
    return links;
  }
  kit::Result<std::vector<store::EntityLink>> ListLinksForNode(const kit::Context&, std::string_view,
                                                               std::string_view, std::string_view) override {
    // Read needs only the full list. The methods for a single node fail here, so a test that
    // strayed into them would notice.
    return kit::Fail("not used");
  }
  kit::Status ReplaceLinksForNode(const kit::Context&, std::string_view, std::string_view, std::string_view,
                                  const std::vector<store::EntityLink>&) override {
    return kit::Fail("not used");
  }
  kit::Status RetargetAux(const kit::Context&, std::string_view, std::string_view, std::string_view,
                          std::string_view) override {
    return kit::Fail("not used");
  }
  // The aux values come last, after both ends, so most calls can leave them out; a page end needs
  // its notebook there.
  void Add(const std::string& ak, const std::string& aid, const std::string& bk, const std::string& bid,
           const std::string& aaux = "", const std::string& baux = "") {
    store::EntityLink l;
    // The id is the position at insertion: the first link is "l0", the next "l1". Tests name edges
    // by these ids, so adding a link in the middle of a setup shifts the later ones.
    l.ID = "l" + std::to_string(links.size());
    l.AKind = ak, l.AID = aid, l.AAux = aaux, l.BKind = bk, l.BID = bid, l.BAux = baux;
    links.push_back(l);
  }
  std::vector<store::EntityLink> links;
  int lists = 0;
};

class MemNotes : public Notes {
 public:
  kit::Result<store::Notebook> GetNotebook(const kit::Context&, std::string_view id) override {
    auto it = notebooks.find(std::string(id));
    if (it == notebooks.end()) return kit::Fail(store::ErrNotebookNotFound);
    return it->second;
  }
  // A page found under another notebook counts as missing, so the notebook id passed by the graph
  // matters here too.
  kit::Result<store::NotebookPage> GetPage(const kit::Context&, std::string_view nb, std::string_view id) override {
    auto it = pages.find(std::string(id));
    if (it == pages.end() || it->second.NotebookID != nb) return kit::Fail(store::ErrNoteNotFound);
    return it->second;
  }
  std::map<std::string, store::Notebook> notebooks;
  std::map<std::string, store::NotebookPage> pages;
};

// Needs no setup: an id resolves to "file-" plus itself under "docs", except for two reserved ids
// that fail.
class MemArchive : public Archive {
 public:
  kit::Result<store::ArchiveEntry> Get(const kit::Context&, std::string_view id) override {
    // Counted before the id is looked at, so failing calls count as well; a test uses it to prove
    // that no title was looked up.
    ++gets;
    // A plain error, not a not-found one, to reach the neutral placeholder title.
    if (id == "broken") return kit::Fail("disk on fire");
    // Wrapped on purpose, so the graph must recognise the not-found error beneath the added text.
    if (id == "gone") return kit::Fail(kit::Wrap(store::ErrArchiveEntryNotFound, "get entry"));
    store::ArchiveEntry e;
    e.ID = std::string(id);
    e.Name = "file-" + std::string(id);
    e.ParentPath = "docs";
    return e;
  }
  int gets = 0;
};

// Items and references are independent here: a reference may name a plan item that was never
// added, which then resolves as deleted.
class MemPlans : public Plans {
 public:
  kit::Result<store::PlanItem> Get(const kit::Context&, std::string_view id) override {
    auto it = items.find(std::string(id));
    if (it == items.end()) return kit::Fail(store::ErrPlanItemNotFound);
    return it->second;
  }
  kit::Result<std::vector<store::PlanItemRef>> ListAllRefs(const kit::Context&) override {
    if (failRefs) return kit::Fail("refs broke");
    return refs;
  }
  kit::Status RetargetRefs(const kit::Context&, std::string_view, std::string_view, std::string_view,
                           std::string_view) override {
    return {};
  }
  void AddRef(const std::string& item, const std::string& kind, const std::string& id, const std::string& aux = "") {
    // Numbered like the links, but with "r": the first reference appears in the graph as the edge
    // "plan_ref:r0".
    refs.push_back(store::PlanItemRef{"r" + std::to_string(refs.size()), item, kind, id, aux, {}});
  }
  std::map<std::string, store::PlanItem> items;
  std::vector<store::PlanItemRef> refs;
  // Set by a test to make the second of Read's two lists fail after the first has succeeded.
  bool failRefs = false;
};

// Runs the service over the in-memory fakes. The service shares them with the fixture, so a test
// can add links or items between two reads and see the change at once.
class GraphRead : public ::testing::Test {
 protected:
  void SetUp() override {
    links_ = std::make_shared<MemLinks>();
    notes_ = std::make_shared<MemNotes>();
    archive_ = std::make_shared<MemArchive>();
    plans_ = std::make_shared<MemPlans>();
    svc_ = *Service::New(links_, notes_, archive_, plans_);
  }
  // Reports a failed read but lets the test go on with an empty graph. The seed aux is always
  // blank, so it suits kinds that need no notebook. Zero hops stands for the default of 2.
  Subgraph MustRead(const std::string& kind = "", const std::string& id = "", int hops = 0,
                const std::vector<std::string>& kinds = {}) {
    auto v = svc_->Read(ctx_, kind, id, "", hops, kinds);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : Subgraph{};
  }
  static std::set<std::string> NodeIDs(const Subgraph& v) {
    std::set<std::string> out;
    for (const auto& n : v.Nodes) out.insert(n.ID);
    return out;
  }
  // Keeps the order of the result, which is explicit links first and then plan references, so
  // tests can compare whole lists. NodeIDs compares as a set instead.
  static std::vector<std::string> EdgeIDs(const Subgraph& v) {
    std::vector<std::string> out;
    for (const auto& e : v.Edges) out.push_back(e.ID);
    return out;
  }
  // Points into the graph passed in, which must outlive the result; null when the id isn't there.
  static const Node* Find(const Subgraph& v, const std::string& id) {
    for (const auto& n : v.Nodes) {
      if (n.ID == id) return &n;
    }
    return nullptr;
  }

  std::shared_ptr<MemLinks> links_;
  std::shared_ptr<MemNotes> notes_;
  std::shared_ptr<MemArchive> archive_;
  std::shared_ptr<MemPlans> plans_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(GraphNew, NeedsEveryCollaborator) {
  auto l = std::make_shared<MemLinks>();
  auto n = std::make_shared<MemNotes>();
  auto a = std::make_shared<MemArchive>();
  auto p = std::make_shared<MemPlans>();
  // All four are missing, and only the repository is named: the checks run in order and stop at
  // the first.
  EXPECT_EQ(Service::New(nullptr, nullptr, nullptr, nullptr).error().message(), "graph repository is required");
  EXPECT_EQ(Service::New(l, nullptr, a, p).error().message(), "note service is required");
  EXPECT_EQ(Service::New(l, n, nullptr, p).error().message(), "archive service is required");
  EXPECT_EQ(Service::New(l, n, a, nullptr).error().message(), "plan service is required");
}

// Covers the two smallest results: no edges and no seed gives nothing, while a seed with no edges
// gives itself.
TEST_F(GraphRead, EmptyAndLoneSeeds) {
  Subgraph empty = MustRead();
  EXPECT_TRUE(empty.Nodes.empty());
  EXPECT_TRUE(empty.Edges.empty());
  EXPECT_FALSE(empty.Truncated);
  EXPECT_EQ(empty.Reason, "");
  // The spaces around the id are trimmed before the node is made, so the id below has none.
  Subgraph lone = MustRead("archive_entry", " e1 ");
  ASSERT_EQ(lone.Nodes.size(), 1u);
  EXPECT_EQ(lone.Nodes[0].ID, "archive_entry:e1");
  EXPECT_EQ(lone.Nodes[0].Title, "file-e1");
  EXPECT_EQ(lone.Nodes[0].Sub, "docs");
  EXPECT_EQ(lone.Nodes[0].Degree, 0);
}

// A bad seed is refused by kind first, then id, then hops. Zero and negative hops are accepted and
// mean 2.
TEST_F(GraphRead, SeedAndHopRules) {
  struct Case {
    std::string kind, id;
    int hops;
    std::string err;
  } cases[] = {
      {"plan_item", "", 1, "seed_id is required"},
      {"", "x", 1, "unsupported node kind \"\""},
      {"task", "x", 1, "unsupported node kind \"task\""},
      {"plan_item", "x", 4, "hops must be at most 3"},
      {"plan_item", "x", 3, ""},
      {"plan_item", "x", 0, ""},
      {"plan_item", "x", -5, ""},
      {"", "", 9, ""},
  };
  // The last case has no seed, so its 9 hops pass unchecked. The plan item "x" doesn't exist
  // either, yet those reads succeed, since a missing object only makes a stale node.
  for (const auto& c : cases) {
    auto v = svc_->Read(ctx_, c.kind, c.id, "ignored", c.hops, {});
    if (c.err.empty()) {
      EXPECT_TRUE(v) << c.kind << "/" << c.id;
    } else {
      ASSERT_FALSE(v) << c.kind << "/" << c.id;
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
}

TEST_F(GraphRead, HopsAndKinds) {
  // a - b - c - d - e as archive entries, a chord b - x, and a plan item
  // referring to a.
  links_->Add("archive_entry", "a", "archive_entry", "b");
  links_->Add("archive_entry", "b", "archive_entry", "c");
  links_->Add("archive_entry", "c", "archive_entry", "d");
  links_->Add("archive_entry", "d", "archive_entry", "e");
  links_->Add("archive_entry", "b", "archive_entry", "x");
  links_->Add("archive_entry", "x", "archive_entry", "a");
  plans_->AddRef("p1", "archive_entry", "a");
  plans_->items["p1"] = store::PlanItem{.ID = "p1", .Title = "plan one"};

  Subgraph all = MustRead();
  // Six archive entries, a to e and x, plus the plan item.
  EXPECT_EQ(all.Nodes.size(), 7u);
  EXPECT_EQ(EdgeIDs(all), (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4", "l5", "plan_ref:r0"}));
  // a is an end of l0, l5 and the plan reference, hence 3.
  EXPECT_EQ(Find(all, "archive_entry:a")->Degree, 3);
  EXPECT_EQ(Find(all, "plan_item:p1")->Title, "plan one");
  EXPECT_EQ(Find(all, "plan_item:p1")->Sub, "计划");
  EXPECT_EQ(all.Edges.back().Source, "plan_ref");
  EXPECT_EQ(all.Edges.back().From, "plan_item:p1");
  EXPECT_EQ(all.Edges[0].Source, "explicit");

  // One hop from a: b, x and the plan item, and the edge b - x among them.
  Subgraph one = MustRead("archive_entry", "a", 1);
  EXPECT_EQ(NodeIDs(one), (std::set<std::string>{"archive_entry:a", "archive_entry:b", "archive_entry:x",
                                                 "plan_item:p1"}));
  // l4 joins b and x, both one hop away, so it stays although the walk never has to cross it. l1
  // leads on to c, two hops away, and is dropped.
  EXPECT_EQ(EdgeIDs(one), (std::vector<std::string>{"l0", "l4", "l5", "plan_ref:r0"}));
  // Zero hops is read as 2.
  Subgraph two = MustRead("archive_entry", "a", 0);
  EXPECT_EQ(NodeIDs(two).size(), 5u);  // c joins
  // d is three hops from a and joins; e is four away, beyond the largest walk allowed.
  EXPECT_EQ(MustRead("archive_entry", "a", 3).Nodes.size(), 6u);

  // The blank is ignored and the unknown kind matches nothing, so the six archive links remain.
  // The plan reference goes, because its plan end isn't in the filter.
  Subgraph pagesOnly = MustRead("", "", 0, {"archive_entry", " ", "unknown"});
  EXPECT_EQ(pagesOnly.Edges.size(), 6u);
  // Blanks alone don't fall back to all kinds; the filter ends up empty and lets no edge through.
  Subgraph blanks = MustRead("", "", 0, {" ", ""});
  EXPECT_TRUE(blanks.Edges.empty());
  // The filter removes every edge of the seed, but the seed itself is added back after it.
  Subgraph seedLeftOut = MustRead("archive_entry", "a", 1, {"plan_item"});
  ASSERT_EQ(seedLeftOut.Nodes.size(), 1u);
  EXPECT_EQ(seedLeftOut.Nodes[0].ID, "archive_entry:a");
}

// A plan reference may name a kind the graph doesn't know. Such a kind can be filtered for but not
// used as a seed, and its node is stale with the raw kind as subtitle.
TEST_F(GraphRead, UnknownRefKindsMatchOnlyWithPlanItems) {
  plans_->AddRef("p1", "task", "t1");
  // The plan item at the other end isn't wanted here, so the edge falls out.
  EXPECT_TRUE(MustRead("", "", 0, {"task"}).Edges.empty());
  Subgraph v = MustRead("", "", 0, {"task", "plan_item"});
  ASSERT_EQ(v.Edges.size(), 1u);
  const Node* task = Find(v, "task:t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Title, "无法解析");
  EXPECT_EQ(task->Sub, "task");
  EXPECT_TRUE(task->Stale);
}

TEST_F(GraphRead, CapsAt300Nodes) {
  // The hub and its 299 neighbours make exactly 300 nodes, the largest graph that stays whole.
  for (int i = 0; i < 299; ++i) links_->Add("archive_entry", "hub", "archive_entry", "n" + std::to_string(i));
  Subgraph at300 = MustRead();
  EXPECT_EQ(at300.Nodes.size(), 300u);
  EXPECT_FALSE(at300.Truncated);
  // A 301st node: truncated; the edge that brings it is skipped, a later edge
  // between known nodes is kept.
  links_->Add("archive_entry", "hub", "archive_entry", "extra");
  // This is l300, added after the edge to "extra", which is l299. It is kept only if the cap skips
  // l299 and goes on instead of stopping there.
  links_->Add("archive_entry", "n0", "archive_entry", "n1");
  Subgraph at301 = MustRead();
  EXPECT_TRUE(at301.Truncated);
  EXPECT_EQ(at301.Reason, "超过 300 个关联对象或 500 条边，请筛选类型或从某一项打开图谱");
  EXPECT_EQ(at301.Nodes.size(), 300u);
  // 299 links from the hub plus the late one between n0 and n1; the skipped edge isn't counted.
  EXPECT_EQ(at301.Edges.size(), 300u);
  EXPECT_EQ(at301.Edges.back().ID, "l300");
  EXPECT_FALSE(Find(at301, "archive_entry:extra"));
  // One edge from the hub and one to n1: degrees follow the kept edges.
  EXPECT_EQ(Find(at301, "archive_entry:n0")->Degree, 2);
}

TEST_F(GraphRead, CapsAt500Edges) {
  // 300 nodes in a ring with chords: exactly 500 edges stay whole.
  for (int i = 0; i < 300; ++i) {
    links_->Add("archive_entry", "n" + std::to_string(i), "archive_entry", "n" + std::to_string((i + 1) % 300));
  }
  // The step of 7 gives pairs that the ring, with its step of 1, doesn't have. 300 ring edges and
  // 200 chords add up to 500 without a new node.
  for (int i = 0; i < 200; ++i) {
    links_->Add("archive_entry", "n" + std::to_string(i), "archive_entry", "n" + std::to_string((i + 7) % 300));
  }
  Subgraph whole = MustRead();
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(whole.Edges.size(), 500u);
  // The 501st edge joins known nodes, so only the edge limit is passed. All 300 nodes survive,
  // because the ring comes first in the list.
  links_->Add("archive_entry", "n0", "archive_entry", "n100");
  Subgraph cut = MustRead();
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Edges.size(), 500u);
  EXPECT_EQ(cut.Nodes.size(), 300u);
}

// One read that walks the branches of title resolution: blank title, lost notebook, missing
// notebook id, deleted objects and a plain failure.
TEST_F(GraphRead, Resolution) {
  notes_->notebooks["nb"] = store::Notebook{.ID = "nb", .Title = "工作"};
  // The title is only a space, which trims to nothing and must give the "unnamed page" text.
  notes_->pages["p1"] = store::NotebookPage{.ID = "p1", .NotebookID = "nb", .Title = " "};
  // Its notebook was never added. The page itself is found, so it keeps its title and isn't stale;
  // only the subtitle falls back to the generic one.
  notes_->pages["p2"] = store::NotebookPage{.ID = "p2", .NotebookID = "orphan", .Title = "孤页"};
  links_->Add("notebook_page", "p1", "plan_item", "deleted", "nb");
  links_->Add("notebook_page", "p2", "lead_board", "b1", "orphan");
  // The blank aux leaves p3 without a notebook id. p4 below has one but doesn't exist, which gives
  // a different title: "can't resolve" against "deleted".
  links_->Add("notebook_page", "p3", "archive_entry", "gone", "");
  links_->Add("notebook_page", "p4", "archive_entry", "broken", "nb");
  // Must exist before the read, or the lines checked at the end wouldn't be caught.
  testing::fixtures::LogCapture log;
  Subgraph v = MustRead();
  struct Want {
    std::string id, title, sub;
    bool stale;
  } wants[] = {
      {"notebook_page:p1", "未命名页", "工作", false},
      {"notebook_page:p2", "孤页", "笔记", false},
      {"notebook_page:p3", "无法解析", "笔记", true},
      {"notebook_page:p4", "已删除的笔记", "", true},
      {"plan_item:deleted", "已删除的计划", "", true},
      {"lead_board:b1", "已删除的思维画布", "思维画布", true},
      {"archive_entry:gone", "已删除的工作空间文件", "", true},
      {"archive_entry:broken", "无法解析", "", true},
  };
  for (const auto& w : wants) {
    const Node* n = Find(v, w.id);
    ASSERT_TRUE(n) << w.id;
    EXPECT_EQ(n->Title, w.title) << w.id;
    EXPECT_EQ(n->Sub, w.sub) << w.id;
    EXPECT_EQ(n->Stale, w.stale) << w.id;
  }
  EXPECT_TRUE(log.Has("graph resolve notebook_page p3: notebook id is missing"));
  EXPECT_TRUE(log.Has("graph resolve plan_item deleted: plan item not found"));
  EXPECT_TRUE(log.Has("graph resolve archive_entry broken: disk on fire"));
}

// The links load and the plan references fail. The read must return that error as a whole, not a
// graph made of the links alone.
TEST_F(GraphRead, AFailedListFailsTheWhole) {
  plans_->failRefs = true;
  links_->Add("archive_entry", "a", "archive_entry", "b");
  auto v = svc_->Read(ctx_, "", "", "", 0, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "refs broke");
  // No archive lookup took place, so the failure came before any title was resolved.
  EXPECT_EQ(archive_->gets, 0);
}

// ---- the real services

class GraphPages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s);
    store_ = *s;
    notes_ = *note::Service::New(store_->Notes(), dir_.Path("images"));
    plans_ = *plan::Service::New(store_->Plans());
    svc_ = *Service::New(store_->Graph(), notes_, std::make_shared<MemArchive>(), plans_);
    // Two notebooks, with both pages in the first; the second serves as the wrong notebook in one
    // test and as the target of a move in another.
    nb_ = *notes_->CreateNotebook(ctx_, note::NotebookInput{.Title = "nb", .Bare = true});
    other_ = *notes_->CreateNotebook(ctx_, note::NotebookInput{.Title = "other", .Bare = true});
    p_ = *notes_->CreatePage(ctx_, nb_.ID, note::PageInput{.Title = "P"});
    q_ = *notes_->CreatePage(ctx_, nb_.ID, note::PageInput{.Title = "Q"});
  }
  void TearDown() override { (void)store_->Close(); }

  // Declared before the store and the services, so it is destroyed after them; the database is
  // closed in TearDown, before its folder goes.
  testing::fixtures::TempDir dir_{"graph"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<note::Service> notes_;
  std::shared_ptr<plan::Service> plans_;
  std::shared_ptr<Service> svc_;
  store::Notebook nb_, other_;
  store::NotebookPage p_, q_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST_F(GraphPages, ReplaceChecksEverythingFirst) {
  // This link must outlive every refused call below; the end of the test reads it back. Its padded
  // label also shows the trimming.
  ASSERT_TRUE(svc_->ReplacePageLinks(ctx_, nb_.ID, p_.ID, {{"archive_entry", "e1", "", " keep "}}));
  struct Case {
    std::vector<PageLinkInput> links;
    std::string err;
  } cases[] = {
      {{{"task", "t", "", ""}}, "unsupported node kind \"task\""},
      {{{"notebook_page", p_.ID, nb_.ID, ""}}, "entity link cannot connect an object to itself"},
      {{{" ", "x", "", ""}}, "entity link ends are required"},
      {{{"archive_entry", "e2", "", "a"}, {" archive_entry ", "e2 ", "", "b"}}, "duplicate link to archive_entry e2"},
  };
  // Both entry points must refuse each list with the same message. The last case differs only by
  // spaces and label, so it proves that ends are trimmed before comparison and that labels don't
  // count.
  for (const auto& c : cases) {
    auto st = svc_->ReplacePageLinks(ctx_, nb_.ID, p_.ID, c.links);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    auto check = svc_->CheckPageLinks(nb_.ID, p_.ID, c.links);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), c.err);
  }
  EXPECT_EQ(svc_->ReplacePageLinks(ctx_, nb_.ID, " ", {}).error().message(), "page id is required");
  // The page exists, but not in this notebook, and the list is empty. Without the page lookup this
  // call would pass.
  EXPECT_TRUE(svc_->ReplacePageLinks(ctx_, other_.ID, p_.ID, {}).error() == store::ErrNoteNotFound);
  // The plan item "x" doesn't exist and still passes: the check looks at the form of a link, not
  // at whether its target is there.
  EXPECT_TRUE(svc_->CheckPageLinks(nb_.ID, p_.ID, {{"plan_item", "x", "", ""}}));
  auto links = svc_->PageLinks(ctx_, nb_.ID, p_.ID);
  ASSERT_TRUE(links);
  // Still the single link from the start, so none of the refused replacements reached the
  // database.
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Label, "keep");
  EXPECT_EQ((*links)[0].Title, "file-e1");
  EXPECT_FALSE((*links)[0].Stale);
}

// The links are stored once, from P, and read from either end; the page asked for must never be
// returned as its own neighbour.
TEST_F(GraphPages, LinksShowFromBothEnds) {
  auto plan = plans_->Create(ctx_, plan::ItemInput{.Title = "todo"});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(svc_->ReplacePageLinks(
      ctx_, nb_.ID, p_.ID, {{"notebook_page", q_.ID, nb_.ID, "see"}, {"plan_item", plan->ID, "", ""}}));
  // The leading space is trimmed. Otherwise the notebook wouldn't match and the link wouldn't be
  // found.
  auto fromQ = svc_->PageLinks(ctx_, " " + nb_.ID, q_.ID);
  ASSERT_TRUE(fromQ);
  ASSERT_EQ(fromQ->size(), 1u);
  EXPECT_EQ((*fromQ)[0].ID, p_.ID);
  EXPECT_EQ((*fromQ)[0].Aux, nb_.ID);
  EXPECT_EQ((*fromQ)[0].Title, "P");
  // Deleting the plan item leaves the link in place, so P still lists two links, one of them
  // stale.
  ASSERT_TRUE(plans_->Delete(ctx_, plan->ID));
  auto fromP = svc_->PageLinks(ctx_, nb_.ID, p_.ID);
  ASSERT_TRUE(fromP);
  ASSERT_EQ(fromP->size(), 2u);
  for (const auto& l : *fromP) {
    if (l.Kind == "plan_item") {
      EXPECT_EQ(l.Title, "已删除的计划");
      EXPECT_TRUE(l.Stale);
    }
  }
  // An empty list clears P's links, and Q loses its view of them too, since both read the same
  // row.
  ASSERT_TRUE(svc_->ReplacePageLinks(ctx_, nb_.ID, p_.ID, {}));
  EXPECT_TRUE(svc_->PageLinks(ctx_, nb_.ID, q_.ID)->empty());
  EXPECT_EQ(svc_->PageLinks(ctx_, nb_.ID, "").error().message(), "page id is required");
}

TEST_F(GraphPages, AMovedPageTakesItsLinksAndPlanReferences) {
  auto plan = plans_->Create(ctx_, plan::ItemInput{.Title = "todo"});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plans_->AddRef(ctx_, plan->ID, plan::RefInput{"notebook_page", p_.ID, nb_.ID}));
  // The link is set from Q, so the moved page is the far end here; retargeting has to reach P
  // wherever it stands in the row.
  ASSERT_TRUE(svc_->ReplacePageLinks(ctx_, nb_.ID, q_.ID, {{"notebook_page", p_.ID, nb_.ID, ""}}));
  // The move comes first and the retarget follows with the old and the new notebook. Until then
  // the link and the plan reference still name the old one.
  ASSERT_TRUE(notes_->MovePage(ctx_, nb_.ID, p_.ID, other_.ID));
  ASSERT_TRUE(svc_->RetargetPage(ctx_, p_.ID, nb_.ID, other_.ID));
  EXPECT_EQ(svc_->RetargetPage(ctx_, "", nb_.ID, other_.ID).error().message(), "page id is required");

  auto view = svc_->Read(ctx_, "", "", "", 0, {});
  ASSERT_TRUE(view);
  // P, Q and the plan item. If only the link or only the plan reference had followed the move, P
  // would appear under two notebooks and there would be 4 nodes.
  EXPECT_EQ(view->Nodes.size(), 3u);
  for (const auto& n : view->Nodes) {
    // A node left with the old notebook would fail its page lookup and show as deleted.
    EXPECT_FALSE(n.Stale) << n.ID << " " << n.Title;
    if (n.RefID == p_.ID) {
      EXPECT_EQ(n.Aux, other_.ID);
      EXPECT_EQ(n.Sub, "other");
    }
  }
  auto links = svc_->PageLinks(ctx_, other_.ID, p_.ID);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].ID, q_.ID);
  // Read from the plan service itself, to show that the stored reference changed and not just the
  // graph's view of it.
  EXPECT_EQ(plans_->Get(ctx_, plan->ID)->Refs[0].RefAux, other_.ID);
}

}  // namespace
}  // namespace app::graph
