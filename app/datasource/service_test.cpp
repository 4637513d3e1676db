// The datasource catalogue over a real app.db and an in-process gateway that
// keeps the manager's contract and fails at any chosen call.
#include "app/datasource/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "app/store/errors.h"
#include "app/store/store.h"
#include "kit/text.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::datasource {
namespace {

// MCP servers in memory, keyed by id, with the manager's not-found and
// taken-name answers. fail(op, n) makes the n-th call of op (1-based) fail.
class FakeGateway : public Gateway {
 public:
  // Ordered by id text, so GetByName and byName return the lowest id when names repeat. Tests also
  // read and clear it directly, which neither counts as a gateway call nor resets next_id.
  std::map<std::string, Link> servers;
  // Counts every call since construction, including those that are made to fail.
  std::map<std::string, int> calls;
  // Holds one call number per op, so arming the same op again replaces the earlier choice.
  std::map<std::string, int> fail_on;  // op -> call number that fails
  // Only ever grows, so an id is not reused after a deletion or after a test clears servers.
  int next_id = 1;

  // n counts from the gateway's construction, not from this call. To fail the next call of an op
  // that has already run, pass calls[op] + 1; a number already passed never fires.
  void fail(const std::string& op, int n = 1) { fail_on[op] = n; }

  kit::Result<std::vector<Link>> List(const kit::Context&) override {
    // As in the other overrides, the injected failure comes before the map is touched, so a failed
    // call leaves the servers as they were.
    if (auto e = injected("List")) return kit::Fail(*e);
    std::vector<Link> out;
    for (const auto& [id, l] : servers) out.push_back(l);
    return out;
  }
  kit::Result<Link> Get(const kit::Context&, std::string_view id) override {
    if (auto e = injected("Get")) return kit::Fail(*e);
    auto it = servers.find(std::string(id));
    if (it == servers.end()) return kit::Fail(notFound(id));
    return it->second;
  }
  kit::Result<Link> GetByName(const kit::Context&, std::string_view name) override {
    if (auto e = injected("GetByName")) return kit::Fail(*e);
    for (const auto& [id, l] : servers) {
      if (l.Name == name) return l;
    }
    return kit::Fail(notFound(name));
  }
  kit::Result<Link> Add(const kit::Context&, const Spec& spec) override {
    if (auto e = injected("Add")) return kit::Fail(*e);
    // Ids have the form "srvN", so the empty exception matches none and every server's name counts
    // as a conflict.
    if (taken(spec.Name, "")) return kit::Failf("mcp server {} already exists", spec.Name);
    Link l = linkOf(fmt::format("srv{}", next_id++), spec);
    servers[l.ID] = l;
    return l;
  }
  kit::Result<Link> Update(const kit::Context&, std::string_view id, const Spec& spec) override {
    if (auto e = injected("Update")) return kit::Fail(*e);
    auto it = servers.find(std::string(id));
    if (it == servers.end()) return kit::Fail(notFound(id));
    // The server's own id is left out of the check, so an update that keeps the name is accepted.
    if (taken(spec.Name, id)) return kit::Failf("mcp server {} already exists", spec.Name);
    // The whole link is replaced under the same id: headers missing from the new spec are gone,
    // not merged with the old ones.
    it->second = linkOf(it->first, spec);
    return it->second;
  }
  kit::Status Delete(const kit::Context&, std::string_view id) override {
    if (auto e = injected("Delete")) return kit::Fail(*e);
    // Erasing nothing answers not-found, which lets a caller tell a server that is already gone
    // from a deletion that failed.
    if (servers.erase(std::string(id)) == 0) return kit::Fail(notFound(id));
    return {};
  }

  // Looks past the call counting and failure injection, so assertions don't disturb the numbers
  // given to fail(). The pointer goes into the map: it stays valid through Update, which assigns
  // in place, but not once that server is erased.
  const Link* byName(std::string_view name) const {
    for (const auto& [id, l] : servers) {
      if (l.Name == name) return &l;
    }
    return nullptr;
  }
  // Throws std::out_of_range for an id that linkOf never saw, which fails the test.
  std::string transportOf(std::string_view id) const { return transports.at(std::string(id)); }

 private:
  // Kept apart from the links, since linkOf puts no transport into them. Entries are overwritten
  // by Update but stay when a server is deleted.
  std::map<std::string, std::string> transports;

  // The count goes up before the comparison, which makes call numbers 1-based. The test is
  // equality, so an armed op fails once and then works again: after fail("Add", 2), calls 1 and 3
  // succeed.
  std::optional<kit::Error> injected(const std::string& op) {
    int n = ++calls[op];
    auto it = fail_on.find(op);
    if (it != fail_on.end() && it->second == n) return kit::Errorf("gateway {} failed", op);
    return std::nullopt;
  }
  static kit::Error notFound(std::string_view what) {
    // Wraps the sentinel, which the injected failures do not carry, so the two kinds of error stay
    // distinguishable.
    return kit::Wrap(ErrGatewayServerNotFound, "mcp server {}", what);
  }
  bool taken(std::string_view name, std::string_view except) const {
    for (const auto& [id, l] : servers) {
      if (l.Name == name && id != except) return true;
    }
    return false;
  }
  // Used by both Add and Update. It records the transport as a side effect and reports the server
  // as connected straight away, with a single tool.
  Link linkOf(const std::string& id, const Spec& spec) {
    transports[id] = spec.Transport;
    Link l;
    l.ID = id;
    l.Name = spec.Name;
    l.URL = spec.URL;
    l.Headers = spec.Headers;
    l.Connected = true;
    l.Tools = {{"echo", "Echoes", false}};
    return l;
  }
};

class DatasourceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    gw_ = std::make_shared<FakeGateway>();
    // The clock is left to its default, the real one, so tests can check that times are present or
    // unchanged but not their exact value.
    auto svc = New(store_->Datasources(), store_->Categories(), gw_);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }
  void TearDown() override { (void)store_->Close(); }

  // An import document in the seeded category "news".
  static std::string doc(const std::string& servers) {
    // The blanks around the category id are deliberate: imports must trim it before the lookup.
    // The argument is pasted in as raw JSON, so it has to be one or more "name":{...} members
    // joined by commas.
    return R"({"category_id":" news ","mcpServers":{)" + servers + "}}";
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On
  // failure the caller gets an empty list, so it must assert the size before indexing.
  std::vector<LinkedDatasource> import(const std::string& servers) {
    auto views = svc_->ImportJSON(ctx_, doc(servers));
    EXPECT_TRUE(views) << views.error().message();
    return views ? *views : std::vector<LinkedDatasource>{};
  }
  // Asks the repository rather than the Service, so the count shows what was really written.
  size_t stored() {
    auto all = store_->Datasources()->List(ctx_);
    return all ? all->size() : 0;
  }

  // Declared first and so destroyed last, after the store and the service that use the database
  // file in it.
  testing::fixtures::TempDir dir_{"datasource"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<FakeGateway> gw_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(DatasourceNew, RequiresEachCollaboratorInOrder) {
  auto gw = std::make_shared<FakeGateway>();
  // With all three missing, the error names the first. The later calls supply one more
  // collaborator each time, so each check is reached in turn.
  EXPECT_EQ(New(nullptr, nullptr, nullptr).error().message(), "datasource repository is required");
  testing::fixtures::TempDir dir{"datasource-new"};
  auto s = store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(s);
  EXPECT_EQ(New((*s)->Datasources(), nullptr, gw).error().message(), "datasource category repository is required");
  EXPECT_EQ(New((*s)->Datasources(), (*s)->Categories(), nullptr).error().message(), "mcp gateway is required");
  (void)(*s)->Close();
}

TEST(DatasourceCode, FromNames) {
  struct Case {
    std::string name;
    std::string code;  // "" for a refusal
  };
  const std::string forty(40, 'a');
  // Outer blanks are trimmed while each inner one becomes its own "-", so "  a  b " gives "a--b".
  // The 31 x's plus "-" fill the 32 bytes; cutting there and dropping the trailing "-" leaves 31.
  // Outer dashes go, but a leading "_" or digit is refused, as is "Ünïcode", which is not reduced
  // to "ncode".
  const Case cases[] = {
      {"My Source 2", "my-source-2"},
      {"  a  b ", "a--b"},
      {"-Edge_Case-", "edge_case"},
      {"a.b/c", "abc"},
      {forty, std::string(32, 'a')},
      {std::string(31, 'x') + " tail", std::string(31, 'x')},  // the cut ends in "-", which goes
      {"中文数据", ""},
      {"Ünïcode", ""},  // lowered letters that are not ASCII
      {"_under", ""},
      {"2fast", ""},
  };
  for (const auto& c : cases) {
    auto code = codeFromName(c.name);
    if (c.code.empty()) {
      ASSERT_FALSE(code) << c.name;
      // The refusal quotes the name as it was given, not the partly converted code.
      EXPECT_EQ(code.error().message(), "datasource name " + kit::Quote(c.name) + " cannot be turned into a code");
    } else {
      ASSERT_TRUE(code) << c.name << ": " << code.error().message();
      EXPECT_EQ(*code, c.code) << c.name;
    }
  }
}

TEST_F(DatasourceServiceTest, ImportCreatesAndConnectsEachEntry) {
  // The first entry has blanks around its url and type and an upper-case type; the second spells
  // its key "URL" and has no type. Both forms must be accepted.
  auto views = import(R"("My Source":{"url":" https://mcp.example.test/a/mcp ","type":" SSE ","headers":{"X-Key":"k1"}},
                         "other":{"URL":"https://mcp.example.test/b"})");
  ASSERT_EQ(views.size(), 2u);
  const LinkedDatasource& v = views[0];
  EXPECT_EQ(v.Code, "my-source");
  EXPECT_EQ(v.Name, "My Source");
  // An entry carries only one name and no description, so the name fills both name fields and the
  // trimmed url serves as the description.
  EXPECT_EQ(v.NameZH, "My Source");
  EXPECT_EQ(v.Description, "https://mcp.example.test/a/mcp");
  EXPECT_EQ(v.CategoryID, "news");
  EXPECT_EQ(v.CategoryName, "资讯");
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.Headers.at("X-Key"), "k1");
  ASSERT_EQ(v.Tools.size(), 1u);
  EXPECT_FALSE(v.Featured);
  EXPECT_TRUE(v.Enabled);
  EXPECT_FALSE(v.CreatedAt.empty());
  EXPECT_EQ(gw_->transportOf(v.MCPServerID), "sse");
  // An entry without a type gets the http transport.
  EXPECT_EQ(gw_->transportOf(views[1].MCPServerID), "http");
  // An imported server takes the entry's own name, unlike one made by Connect, whose name starts
  // with "datasource-".
  ASSERT_NE(gw_->byName("My Source"), nullptr);

  auto listed = svc_->ListLinked(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].Connected);
  // The counter runs from SetUp, so a value of 1 also shows that the import itself did not list
  // the servers.
  EXPECT_EQ(gw_->calls["List"], 1);
  EXPECT_EQ(gw_->calls["Get"], 0);  // one join in memory, no call per datasource
}

TEST_F(DatasourceServiceTest, ImportRefusalsChangeNothing) {
  struct Case {
    std::string document;
    std::string message;
  };
  // Several documents break more than one rule, which pins the order of checks: a missing or
  // unknown category is reported before an empty mcpServers. A null mcpServers counts as absent,
  // while {} counts as empty. In the last case a good entry sits beside a bad one and must not be
  // created either.
  const Case cases[] = {
      {"", "parse datasource json: "},
      {R"({"mcpServers":{}})", "datasource category_id is required"},
      {R"({"category_id":"nope","mcpServers":{}})", "datasource category nope: datasource category not found"},
      {R"({"category_id":"news"})", "datasource json must contain mcpServers"},
      {R"({"category_id":"news","mcpServers":null})", "datasource json must contain mcpServers"},
      {R"({"category_id":"news","mcpServers":{}})", "mcpServers is empty"},
      {doc(R"(" ":{"url":"https://x.test/a"})"), "datasource mcp server name is required"},
      {doc(R"("cmd":{"command":"npx"})"), "datasource mcp server cmd url is required"},
      {doc(R"("ws":{"url":"https://x.test/a","type":"WebSocket"})"),
       "datasource mcp server ws transport \"WebSocket\" is not supported"},
      {doc(R"("ok":{"url":"https://x.test/a"},"bad":{"url":"https://x.test/b","type":"stdio"})"),
       "datasource mcp server bad transport \"stdio\" is not supported"},
  };
  for (const auto& c : cases) {
    auto r = svc_->ImportJSON(ctx_, c.document);
    ASSERT_FALSE(r) << c.document;
    // Only the start is compared, because a parse error continues with the parser's own text.
    EXPECT_TRUE(kit::HasPrefix(r.error().message(), c.message)) << c.document << " -> " << r.error().message();
  }
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(gw_->servers.empty());
  // Callers may test for the sentinel, so the error has to keep it and not just its wording.
  auto missing = svc_->ImportJSON(ctx_, R"({"category_id":"nope","mcpServers":{}})");
  EXPECT_TRUE(missing.error().Is(store::ErrDatasourceCategoryNotFound));
}

TEST_F(DatasourceServiceTest, AFailedEntryRollsBackTheWholeImport) {
  struct Case {
    std::string servers;
    // May be empty: the case with the unusable name fails on its own and needs no gateway fault.
    std::function<void(FakeGateway&)> arm;
    std::string message;
  };
  // The first two cases fail on one entry and expect the other to be undone. In the third the undo
  // fails as well, so its error is appended to the original one with the entry's name, and neither
  // is lost.
  const Case cases[] = {
      {R"("first":{"url":"https://x.test/a"},"second":{"url":"https://x.test/b"})",
       [](FakeGateway& g) { g.fail("Add", 2); }, "gateway Add failed"},
      {R"("first":{"url":"https://x.test/a"},"中文":{"url":"https://x.test/b"})", nullptr,
       "datasource name \"中文\" cannot be turned into a code"},
      {R"("first":{"url":"https://x.test/a"},"second":{"url":"https://x.test/b"})",
       [](FakeGateway& g) {
         g.fail("Add", 2);
         g.fail("Delete", 1);
       },
       "gateway Add failed; rollback first: gateway Delete failed"},
  };
  for (const auto& c : cases) {
    // A new gateway per case restarts the call counts, so "Add 2" is the second entry of that
    // import. The store is shared, so each case must leave it empty for the next.
    auto g = std::make_shared<FakeGateway>();
    if (c.arm) c.arm(*g);
    auto svc = *New(store_->Datasources(), store_->Categories(), g);
    auto r = svc->ImportJSON(ctx_, doc(c.servers));
    ASSERT_FALSE(r) << c.servers;
    EXPECT_EQ(r.error().message(), c.message);
    if (c.message.find("rollback first") != std::string::npos) {
      EXPECT_EQ(stored(), 1u);  // the row whose unlinking failed stays, linked again
      auto all = store_->Datasources()->List(ctx_);
      // The server survived the failed deletion, so the row must still point at it; otherwise
      // nothing would lead back to that server.
      EXPECT_FALSE((*all)[0].MCPServerID.empty());
      (void)store_->Datasources()->Delete(ctx_, (*all)[0].ID);
      // The row was removed straight from the repository, and this case's server is meant to
      // remain, so the empty-state checks below don't apply.
      continue;
    }
    EXPECT_EQ(stored(), 0u) << c.servers;
    EXPECT_TRUE(g->servers.empty()) << c.servers;
  }
  // Two names with one code: the second is refused as a taken code.
  auto r = svc_->ImportJSON(ctx_, doc(R"("dup one":{"url":"https://x.test/a"},"dup-one":{"url":"https://x.test/b"})"));
  // The space in "dup one" becomes "-", which gives both entries the code "dup-one".
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "datasource code \"dup-one\" already exists");
}

TEST_F(DatasourceServiceTest, ConnectBuildsItsServerFromTheEndpoint) {
  auto created = svc_->Create(ctx_, " Weibo ", "Weibo", "微博", "posts", "social", "https://mcp.example.test/Weibo/v1",
                              false, true);
  ASSERT_TRUE(created) << created.error().message();
  // The code is trimmed and lowered before it is stored.
  EXPECT_EQ(created->Code, "weibo");
  EXPECT_EQ(created->CategoryName, "社交");

  EXPECT_EQ(svc_->Connect(ctx_, created->ID, "  ").error().message(), "api_key is required");
  auto v = svc_->Connect(ctx_, created->ID, " sk-1 ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Connected);
  const Link* srv = gw_->byName("datasource-weibo");
  ASSERT_NE(srv, nullptr);
  // The whole map is compared, so Connect must send this one header and nothing else. The key is
  // trimmed before "Bearer " is put in front.
  EXPECT_EQ(srv->Headers, (std::map<std::string, std::string>{{"Authorization", "Bearer sk-1"}}));
  EXPECT_EQ(v->MCPServerID, srv->ID);

  // Again, with a key that already says Bearer: the same server, updated.
  v = svc_->Connect(ctx_, created->ID, "bEARER sk-2");
  ASSERT_TRUE(v);
  EXPECT_EQ(gw_->servers.size(), 1u);
  // A key that already starts with the scheme, in whatever case, is sent unchanged rather than
  // given a second prefix.
  EXPECT_EQ(gw_->servers.begin()->second.Headers.at("Authorization"), "bEARER sk-2");

  struct Case {
    std::string url;
    std::string message;
  };
  // The first has no scheme. The other two have a path of slashes only, which leaves no segment to
  // name a server after.
  const Case bad[] = {
      {"mcp.example.test/x", "datasource mcp_url must be an absolute URL"},
      {"https://mcp.example.test/", "datasource mcp_url path is required"},
      {"https://mcp.example.test//", "datasource mcp_url path is required"},
  };
  int n = 0;
  for (const auto& c : bad) {
    // Create accepts these URLs; their form is checked only on Connect. The counter gives each
    // datasource its own code, since a repeated code would be refused.
    auto d = svc_->Create(ctx_, fmt::format("bad{}", n++), "Bad", "坏", "bad", "", c.url, false, true);
    ASSERT_TRUE(d) << d.error().message();
    auto r = svc_->Connect(ctx_, d->ID, "k");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.message) << c.url;
  }
}

TEST_F(DatasourceServiceTest, ConnectSharesByEndpointAndNeverTakesAnotherEndpointsServer) {
  const std::string url = "https://mcp.example.test/news/a";
  auto a = svc_->Create(ctx_, "a", "A", "甲", "a", "news", url, false, true);
  auto b = svc_->Create(ctx_, "b", "B", "乙", "b", "news", url, false, true);
  // Same path segment, another endpoint.
  auto c = svc_->Create(ctx_, "c", "C", "丙", "c", "news", "https://other.example.test/news/a", false, true);
  ASSERT_TRUE(a && b && c);
  auto va = svc_->Connect(ctx_, a->ID, "ka");
  auto vb = svc_->Connect(ctx_, b->ID, "kb");
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(va->MCPServerID, vb->MCPServerID);  // one server for one endpoint
  // Connecting b updated the shared server, so its key now serves a as well: the last key wins.
  EXPECT_EQ(gw_->servers.at(va->MCPServerID).Headers.at("Authorization"), "Bearer kb");

  auto vc = svc_->Connect(ctx_, c->ID, "kc");
  ASSERT_TRUE(vc) << vc.error().message();
  EXPECT_NE(vc->MCPServerID, va->MCPServerID);
  // The name built from the segment "news" already belongs to another endpoint's server, so the
  // datasource's code "c" is appended to get a free one.
  EXPECT_EQ(gw_->servers.at(vc->MCPServerID).Name, "datasource-news-c");
  // The existing server must keep its URL and key, or a and b would silently be sent to c's
  // endpoint.
  EXPECT_EQ(gw_->servers.at(va->MCPServerID).URL, url);
  EXPECT_EQ(gw_->servers.at(va->MCPServerID).Headers.at("Authorization"), "Bearer kb");

  // A server of that name made by other means, used by no datasource, is taken over.
  gw_->servers.clear();
  // Clearing the map left the old ids on the rows of a, b and c. Ids are never reused, so this
  // server cannot match one of them and truly has no user.
  Spec manual{"datasource-solo", "https://elsewhere.test/solo", {}, "sse"};
  auto made = gw_->Add(ctx_, manual);
  auto solo = svc_->Create(ctx_, "solo", "Solo", "独", "s", "", "https://mcp.example.test/solo", false, true);
  auto vs = svc_->Connect(ctx_, solo->ID, "k");
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->MCPServerID, made->ID);
  // The server kept its id but changed from sse to http, which shows it was updated with the
  // datasource's spec and not merely linked.
  EXPECT_EQ(gw_->transportOf(made->ID), "http");
}

TEST_F(DatasourceServiceTest, DisconnectAndDeleteDropTheLink) {
  const std::string url = "https://mcp.example.test/news/a";
  auto a = svc_->Create(ctx_, "a", "A", "甲", "a", "news", url, false, true);
  auto b = svc_->Create(ctx_, "b", "B", "乙", "b", "news", url, false, true);
  ASSERT_TRUE(svc_->Connect(ctx_, a->ID, "k") && svc_->Connect(ctx_, b->ID, "k"));

  // Shared: the server stays for the other datasource.
  ASSERT_TRUE(svc_->Disconnect(ctx_, a->ID));
  // Only a's own link is cleared; b's row still refers to the server.
  EXPECT_EQ(gw_->servers.size(), 1u);
  auto again = svc_->Disconnect(ctx_, a->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotConnected));
  EXPECT_EQ(again.error().message(), "datasource a: datasource is not connected");

  // The last user: a failed server deletion puts the link back.
  gw_->fail("Delete", 1);
  auto failed = svc_->Disconnect(ctx_, b->ID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gateway Delete failed");
  // The link must survive, so that the still existing server can be found and the disconnect tried
  // again.
  EXPECT_FALSE(svc_->Get(ctx_, b->ID)->MCPServerID.empty());

  // A server removed elsewhere: the view says not connected and keeps the id;
  // deleting logs and clears it.
  std::string server_id = svc_->Get(ctx_, b->ID)->MCPServerID;
  gw_->servers.clear();
  // Must exist before GetLinked and Delete run, as their log lines are what is checked.
  testing::fixtures::LogCapture log;
  auto view = svc_->GetLinked(ctx_, b->ID);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->Connected);
  EXPECT_EQ(view->MCPServerID, server_id);
  EXPECT_TRUE(view->Headers.empty());
  EXPECT_TRUE(log.HasPart("datasource b mcp " + server_id + ": mcp server"));
  // The armed failure was used up above, so the gateway now answers not-found. That counts as
  // already disconnected and does not stop the row's deletion.
  ASSERT_TRUE(svc_->Delete(ctx_, b->ID));
  EXPECT_TRUE(log.HasPart("disconnect datasource b: mcp " + server_id + " already gone: "));
  EXPECT_TRUE(svc_->Get(ctx_, b->ID).error().Is(store::ErrDatasourceNotFound));
  EXPECT_EQ(svc_->Delete(ctx_, "").error().message(), "datasource id is required");
}

TEST_F(DatasourceServiceTest, AnEditReplacesTheDatasourceAndKeepsMaskedHeaders) {
  auto views = import(R"("Alpha":{"url":"https://x.test/a","headers":{"Authorization":"Bearer secret-value-1234"}})");
  ASSERT_EQ(views.size(), 1u);
  // The state before the edit, against which the kept id, times and order are compared.
  const LinkedDatasource before = views[0];

  EXPECT_EQ(svc_->UpdateJSON(ctx_, before.ID, "").error().message(), "datasource json is required");
  EXPECT_EQ(svc_->UpdateJSON(ctx_, before.ID, doc(R"("a":{"url":"https://x.test/a"},"b":{"url":"https://x.test/b"})"))
                .error()
                .message(),
            "edit datasource json must contain exactly one mcpServers entry");

  // The masked value the view shows, sent back, keeps the secret.
  auto edited = svc_->UpdateJSON(
      ctx_, before.ID,
      R"({"mcpServers":{"Beta Two":{"url":"https://x.test/b","headers":{"Authorization":"********1234","X-New":"n"}}}})");
  // The mask ends in the last four characters of the stored value, "1234", and is recognised as
  // that header unchanged. The document has no category_id, which an edit allows although an
  // import does not.
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->Code, "beta-two");
  EXPECT_EQ(edited->Name, "Beta Two");
  EXPECT_EQ(edited->NameZH, "Alpha");                 // kept
  EXPECT_EQ(edited->Description, "https://x.test/a");  // kept
  EXPECT_EQ(edited->CategoryID, "news");               // the stored category
  EXPECT_EQ(edited->MCPURL, "https://x.test/b");
  // The server is updated in place even though both name and URL changed, so the link id stays the
  // same.
  EXPECT_EQ(edited->MCPServerID, before.MCPServerID);
  EXPECT_EQ(edited->CreatedAt, before.CreatedAt);
  EXPECT_EQ(edited->SortOrder, before.SortOrder);
  // The real secret reaches the gateway, not the asterisks, and the new header is added beside it.
  EXPECT_EQ(gw_->servers.at(before.MCPServerID).Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer secret-value-1234"}, {"X-New", "n"}}));

  // A failed reconnect leaves the stored edit.
  gw_->fail("Update", gw_->calls["Update"] + 1);
  auto failed = svc_->UpdateJSON(ctx_, before.ID, doc(R"("Gamma":{"url":"https://x.test/c"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(svc_->Get(ctx_, before.ID)->Code, "gamma");
}

TEST_F(DatasourceServiceTest, CategoriesKeepUniqueNamesAndRefuseDeletionInUse) {
  EXPECT_EQ(svc_->CreateCategory(ctx_, "  ").error().message(), "datasource category name is required");
  // The name is trimmed before the comparison and clashes with a seeded category.
  EXPECT_EQ(svc_->CreateCategory(ctx_, " 视频 ").error().message(), "datasource category name \"视频\" already exists");
  auto c = svc_->CreateCategory(ctx_, " Tools ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "Tools");
  // Six seeded categories plus "Tools"; the two refused creations added nothing.
  EXPECT_EQ(svc_->ListCategories(ctx_)->size(), 7u);
  // The category being edited is left out of the uniqueness check, otherwise saving an unchanged
  // name would be refused.
  EXPECT_TRUE(svc_->UpdateCategory(ctx_, c->ID, "Tools"));  // its own name
  EXPECT_EQ(svc_->UpdateCategory(ctx_, c->ID, "社区").error().message(),
            "datasource category name \"社区\" already exists");
  EXPECT_TRUE(svc_->UpdateCategory(ctx_, "missing", "x").error().Is(store::ErrDatasourceCategoryNotFound));

  // One datasource in the category is enough to block its deletion, and the refusal reports that
  // count.
  ASSERT_TRUE(svc_->Create(ctx_, "t", "T", "T", "t", c->ID, "https://x.test/t", false, true));
  auto busy = svc_->DeleteCategory(ctx_, c->ID);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(store::ErrDatasourceCategoryInUse));
  EXPECT_EQ(busy.error().message(),
            "datasource category " + c->ID + " still has 1 sources: datasource category still has sources");
  EXPECT_EQ(svc_->DeleteCategory(ctx_, "").error().message(), "datasource category id is required");
}

TEST_F(DatasourceServiceTest, CreateChecksItsFieldsInOrder) {
  struct Case {
    std::vector<std::string> f;  // code, name, name_zh, description, category, url
    std::string message;
  };
  // Each case breaks a single field and keeps the rest acceptable, so the message can only come
  // from that field. The url "u" passes because Create requires only that it isn't blank, and an
  // empty category is allowed while an unknown one is not.
  const Case cases[] = {
      {{"", "n", "z", "d", "", "u"}, "datasource code is required"},
      {{"9x", "n", "z", "d", "", "u"},
       "datasource code \"9x\" must be 1-32 chars: start with a letter, then lowercase letters, digits, _ or -"},
      {{"x", "", "z", "d", "", "u"}, "datasource name is required"},
      {{"x", "n", "", "d", "", "u"}, "datasource name_zh is required"},
      {{"x", "n", "z", "", "", "u"}, "datasource description is required"},
      {{"x", "n", "z", "d", "", " "}, "datasource mcp_url is required"},
      {{"x", "n", "z", "d", "gone", "u"}, "datasource category gone: datasource category not found"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Create(ctx_, c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], false, true);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // "X" is stored as "x", so the next creation collides with it.
  ASSERT_TRUE(svc_->Create(ctx_, "X", "n", "z", "d", "", "u", false, true));
  EXPECT_EQ(svc_->Create(ctx_, "x", "n", "z", "d", "", "u", false, true).error().message(),
            "datasource code \"x\" already exists");
}

}  // namespace
}  // namespace app::datasource
