#include "harness/tool/builtin/webfetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "testing/fixtures/logcapture.h"

namespace harness::tool::builtin {
namespace {

using namespace std::chrono_literals;

struct Page {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer goes out
};

struct Seen {
  std::string path;
  std::string host;
  std::string user_agent;
  std::string accept;
};

// A plain HTTP/1.1 server on 127.0.0.1 that answers each request with the
// page its handler gives for the path, then closes the connection.
class PageServer {
 public:
  explicit PageServer(std::function<Page(const std::string& path)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1 failed";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~PageServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  static std::string HeaderOf(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      size_t colon = head.find(':', at);
      size_t end = head.find("\r\n", at);
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      std::string key = head.substr(at, colon - at);
      bool same = key.size() == name.size();
      for (size_t i = 0; same && i < key.size(); ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
      if (same) return head.substr(colon + 2, end - colon - 2);
    }
    return "";
  }

  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stopping_ || ::poll(&p, 1, 20) < 0) break;
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      ::close(c);
      return;
    }
    Seen s{head.substr(sp1 + 1, sp2 - sp1 - 1), HeaderOf(head, "Host"), HeaderOf(head, "User-Agent"),
           HeaderOf(head, "Accept")};
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    Page page = handler_(s.path);
    for (auto waited = 0ms; waited < page.delay && !stopping_; waited += 10ms) std::this_thread::sleep_for(10ms);
    std::string out = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n";
    for (const auto& [k, v] : page.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n" + page.body;
    for (size_t sent = 0; sent < out.size() && !stopping_;) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }

  std::function<Page(const std::string&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;           // guards workers_ and seen_
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// The network of the tests: a few made-up names, and 127.0.0.1 allowed so
// that the page server can be reached. Every other rule is the real one.
WebFetchNet TestNet() {
  WebFetchNet net;
  net.lookup = [](const std::string& host) -> kit::Result<std::vector<std::string>> {
    if (host == "site.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "mixed.test") return std::vector<std::string>{"93.184.216.34", "10.1.2.3", "192.168.0.1"};
    if (host == "empty.test") return std::vector<std::string>{};
    return kit::Fail("no such host");
  };
  net.denied = [](const std::string& a) { return a != "127.0.0.1" && DeniedAddress(a); };
  return net;
}

Page Html(std::string body) { return Page{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)}; }
Page Text(std::string type, std::string body, int status = 200) {
  return Page{status, {{"Content-Type", std::move(type)}}, std::move(body)};
}

std::string Args(const std::string& url) { return kit::JSON{{"url", url}}.dump(); }

using ::testing::fixtures::LogCapture;

TEST(WebFetchTest, SpecIsParallelAuto) {
  core::ToolSpec s = WebFetch().Spec();
  EXPECT_EQ(s.Name, "WebFetch");
  EXPECT_FALSE(s.Description.empty());
  EXPECT_EQ(s.Permission, "auto");
  EXPECT_TRUE(s.Parallel);
  EXPECT_EQ(s.Parameters.Get().dump(),
            R"({"properties":{"url":{"description":"要打开的网址","type":"string"}},"required":["url"],"type":"object"})");
}

TEST(WebFetchTest, RefusesAddressesBeforeAnyRequest) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://example.com/x", "only http(s) urls are allowed: ftp://example.com/x"},
      {"example.com/page", "only http(s) urls are allowed: example.com/page"},
      {"http://user@example.com/", "urls with credentials are denied"},
      {"https://user:secret@example.com/", "urls with credentials are denied"},
      {"http://localhost:8080/", "private host denied: localhost"},
      {"http://api.localhost/", "private host denied: api.localhost"},
      {"http://127.0.0.1/", "private host denied: 127.0.0.1 (127.0.0.1)"},
      {"HTTPS://127.0.0.1/", "private host denied: 127.0.0.1 (127.0.0.1)"},
      {"http://[::1]:80/", "private host denied: ::1 (::1)"},
      {"http://0.0.0.0:9/", "private host denied: 0.0.0.0 (0.0.0.0)"},
      {"http://[::ffff:10.0.0.1]/", "private host denied: ::ffff:10.0.0.1 (::ffff:10.0.0.1)"},
      {"http://2130706433/", "private host denied: 127.0.0.1 (127.0.0.1)"},
      {"http://169.254.169.254/latest/meta-data", "private host denied: 169.254.169.254 (169.254.169.254)"},
      {"http://mixed.test/", "private host denied: mixed.test (10.1.2.3)"},
      {"http://empty.test/", "host empty.test resolved to no addresses"},
      {"http://nosuch.test/", "lookup host nosuch.test: no such host"},
  };
  // The test names with the real address rule: nothing here is allowed.
  WebFetchNet strict = TestNet();
  strict.denied = [](const std::string& a) { return DeniedAddress(a); };
  WebFetch tool(strict);
  for (const auto& c : cases) {
    auto r = tool.Execute(kit::Context::Background(), Args(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
  // The real rules: a name that differs from "localhost" in case passes
  // the name test and is refused for its loopback address.
  auto r = WebFetch().Execute(kit::Context::Background(), Args("http://LOCALHOST:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("private host denied: ", 0), 0u) << r.error().message();

  for (const char* no_host : {"http:///path", "http:example.com", "https://"}) {
    r = tool.Execute(kit::Context::Background(), Args(no_host));
    ASSERT_FALSE(r) << no_host;
    std::string msg = r.error().message();
    EXPECT_TRUE(msg == "url host is required" || msg.rfind("parse url: ", 0) == 0) << no_host << ": " << msg;
  }
  r = tool.Execute(kit::Context::Background(), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only http(s) urls are allowed: ");
}

TEST(WebFetchTest, DeniedAddressClasses) {
  const char* denied[] = {"127.0.0.1", "127.255.0.9", "10.0.0.1",    "172.16.0.1",       "172.31.255.255",
                          "192.168.1.1", "169.254.1.1", "224.0.0.251", "0.0.0.0",          "0.1.2.3",
                          "::",          "::1",         "fc00::1",     "fd12:3456::1",     "fe80::1",
                          "ff02::1",     "::ffff:127.0.0.1", "::127.0.0.1", "64:ff9b::a00:1", "not an address"};
  const char* allowed[] = {"8.8.8.8", "172.32.0.1", "224.0.1.1", "93.184.216.34", "2001:4860::8888", "ff05::1"};
  for (const char* a : denied) EXPECT_TRUE(DeniedAddress(a)) << a;
  for (const char* a : allowed) EXPECT_FALSE(DeniedAddress(a)) << a;
}

TEST(WebFetchTest, ReadsAPageAsTitleAddressAndText) {
  PageServer server([](const std::string& path) {
    return Html("<html><head><title> Hello page </title><style>p{}</style></head>"
                "<body><h1>Hi</h1><p>first&amp;<b>bold</b></p><script>var x=1;</script><p>second</p></body></html>");
  });
  WebFetch tool(TestNet());
  auto r = tool.Execute(kit::Context::Background(), Args(server.url("/page?q=1")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Output, "title: Hello page\nurl: " + server.url("/page?q=1") + "\n\nHi\nfirst&bold\nsecond");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/page?q=1");
  EXPECT_EQ(seen[0].user_agent, "Mozilla/5.0 (compatible; Halvora-WebFetch)");
  EXPECT_EQ(seen[0].accept,
            "text/html,application/xhtml+xml,text/plain,application/json,text/xml,application/xml;q=0.9,*/*;q=0.8");
}

TEST(WebFetchTest, ConnectsToTheCheckedAddressOfAName) {
  PageServer server([](const std::string&) { return Text("text/plain", "pinned"); });
  WebFetch tool(TestNet());
  std::string url = "http://site.test:" + std::to_string(server.port()) + "/x";
  auto r = tool.Execute(kit::Context::Background(), Args(url));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: \nurl: " + url + "\n\npinned");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].host, "site.test:" + std::to_string(server.port()));
}

TEST(WebFetchTest, RedirectChains) {
  PageServer server([](const std::string& path) {
    if (path.rfind("/r/", 0) == 0) {
      int n = std::stoi(path.substr(3));
      if (n == 0) return Text("text/plain", "arrived");
      return Page{302, {{"Location", "/r/" + std::to_string(n - 1)}}, "moved"};
    }
    if (path == "/to-private") return Page{301, {{"Location", "http://10.0.0.1/x"}}, ""};
    if (path == "/to-ftp") return Page{307, {{"Location", "ftp://files.example/x"}}, ""};
    return Page{404, {}, ""};
  });
  WebFetch tool(TestNet());

  auto r = tool.Execute(kit::Context::Background(), Args(server.url("/r/9")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: \nurl: " + server.url("/r/0") + "\n\narrived");

  r = tool.Execute(kit::Context::Background(), Args(server.url("/r/10")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "get " + server.url("/r/10") + ": GET \"" + server.url("/r/0") + "\": too many redirects");

  LogCapture log;
  r = tool.Execute(kit::Context::Background(), Args(server.url("/to-private")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "get " + server.url("/to-private") + ": GET \"http://10.0.0.1/x\": private host denied: 10.0.0.1 (10.0.0.1)");
  bool logged = false;
  for (const auto& line : log.Lines()) {
    logged |= line == "webfetch redirect denied http://10.0.0.1/x: private host denied: 10.0.0.1 (10.0.0.1)";
  }
  EXPECT_TRUE(logged);

  r = tool.Execute(kit::Context::Background(), Args(server.url("/to-ftp")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get " + server.url("/to-ftp") +
                                     ": GET \"ftp://files.example/x\": only http(s) urls are allowed: ftp://files.example/x");
}

TEST(WebFetchTest, AnswersByStatusSizeAndType) {
  const std::string big(2097152, 'a');
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  PageServer server([&](const std::string& path) -> Page {
    if (path == "/missing") return Text("text/plain", "  Not Found  ", 404);
    if (path == "/big") return Text("text/plain", big);
    if (path == "/too-big") return Text("text/plain", big + "a", 500);
    if (path == "/json") return Text("application/json", "  {\"a\":1}\n");
    if (path == "/png") return Text("image/png", png);
    if (path == "/scripts") return Html("<html><script>a()</script><style>b{}</style></html>");
    if (path == "/blank") return Text("text/plain", " \n\t ");
    if (path == "/untyped") return Page{200, {}, "<!DOCTYPE html><html><title>Sniffed</title><p>body text</p></html>"};
    if (path == "/bad-type") return Text("text/html; charset", "<p>x</p>");
    if (path == "/gbk") return Text("text/plain", "\xd6\xd0\xce\xc4\xca\xe4\xb3\xf6\xb2\xe2\xca\xd4\xa3\xac\xd5\xe2\xca\xc7"
                                                   "\xd2\xbb\xb6\xce\xb1\xc8\xbd\xcf\xb3\xa4\xb5\xc4\xce\xc4\xb1\xbe");
    return Page{404, {}, ""};
  });
  WebFetch tool(TestNet());
  auto fetch = [&](const std::string& path) { return tool.Execute(kit::Context::Background(), Args(server.url(path))); };

  auto r = fetch("/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http status 404 from " + server.url("/missing") + ": Not Found");

  r = fetch("/big");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output.size(), ("title: \nurl: " + server.url("/big") + "\n\n").size() + big.size());

  r = fetch("/too-big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body exceeds 2097152 bytes: " + server.url("/too-big"));

  r = fetch("/json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: \nurl: " + server.url("/json") + "\n\n{\"a\":1}");

  r = fetch("/png");
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.rfind("decode body " + server.url("/png") + ": ", 0) == 0 ||
              msg == "unsupported content type image/png from " + server.url("/png"))
      << msg;

  r = fetch("/scripts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "convert html " + server.url("/scripts") + ": page text is empty");

  r = fetch("/blank");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "page text is empty: " + server.url("/blank"));

  // A page without a type is sniffed, and sniffed HTML is read as HTML.
  r = fetch("/untyped");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: Sniffed\nurl: " + server.url("/untyped") + "\n\nbody text");

  r = fetch("/bad-type");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse content-type \"text/html; charset\": mime: invalid media parameter");

  r = fetch("/gbk");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: \nurl: " + server.url("/gbk") + "\n\n中文输出测试，这是一段比较长的文本");
}

TEST(WebFetchTest, APageHoldingASecretOfTheProcessComesBackMasked) {
  const std::string secret = "webfetch-canary-0123456789";
  kit::Secrets().Add(secret);
  PageServer server([&](const std::string& path) -> Page {
    if (path == "/refused") return Text("text/plain", "bad key " + secret, 401);
    if (path == "/plain") return Text("text/plain", "key: " + secret);
    return Html("<html><title>" + secret + "</title><p>the key " + secret + " again</p></html>");
  });
  WebFetch tool(TestNet());
  auto fetch = [&](const std::string& path) { return tool.Execute(kit::Context::Background(), Args(server.url(path))); };
  auto r = fetch("/html");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: ********\nurl: " + server.url("/html") + "\n\nthe key ******** again");
  r = fetch("/plain");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "title: \nurl: " + server.url("/plain") + "\n\nkey: ********");
  r = fetch("/refused");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http status 401 from " + server.url("/refused") + ": bad key ********");
}

TEST(WebFetchTest, EndsWithItsContext) {
  PageServer server([](const std::string&) {
    Page p = Text("text/plain", "late");
    p.delay = 5s;
    return p;
  });
  WebFetch tool(TestNet());

  auto [past, cancel_past] = kit::WithDeadline(kit::Context::Background(), kit::Clock::now() - 1s);
  auto r = tool.Execute(past, Args(server.url("/slow")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(server.seen().empty());

  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && server.seen().empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = kit::Clock::now();
  r = tool.Execute(ctx, Args(server.url("/slow")));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(kit::Clock::now() - start, 4s);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("get " + server.url("/slow") + ": ", 0), 0u) << r.error().message();
  cancel_past();
}

TEST(HtmlToReadableTest, Walk) {
  struct Case {
    std::string html;
    std::string title;
    std::string text;
  };
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "", "a\nb"},
      {"one<br>two", "", "one\ntwo"},
      {"<header>top</header>next", "", "topnext"},
      {"<div>top</div>next", "", "top\nnext"},
      {"x<footer>end</footer>", "", "x\nend"},
      {"a&nbsp;&nbsp;b", "", "a b"},
      {"<title></title><title>News</title><p>body</p>", "News", "body"},
      {"<p>t</p><svg><title>Icon</title></svg>", "Icon", "t"},
      {"<ul><li>1</li><li>2</li></ul><table><tr><td>c</td><td>d</td></tr></table>", "", "1\n2\ncd"},
      {"<p>x</p><noscript>no</noscript><template><p>tpl</p></template><pre>  keep   one </pre>", "", "x\nkeep one"},
      {"<!-- note --><p>&lt;tag&gt; &amp; &#x4e2d;</p>", "", "<tag> & 中"},
  };
  for (const auto& c : cases) {
    auto page = htmlToReadable(c.html);
    ASSERT_TRUE(page) << c.html << ": " << page.error().message();
    EXPECT_EQ(page->title, c.title) << c.html;
    EXPECT_EQ(page->text, c.text) << c.html;
  }
  auto empty = htmlToReadable("<title>only</title><script>x</script>");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "page text is empty");
}

TEST(HtmlToReadableTest, DeeplyNestedPageIsRead) {
  // 6,000 elements deep, and a page of the largest size nested throughout
  // (400,000 elements deep), which the parser alone takes minutes over.
  for (int n : {3000, 200000}) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<div><b>";
    html += "deep";
    auto page = htmlToReadable(html);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->text, "deep");
  }
}

TEST(CollapseReadableTest, Lines) {
  EXPECT_EQ(collapseReadable(" a  b \n\n\t c\u3000d \r\n\u00a0\n e\u2028f"), "a b\nc d\ne f");
  EXPECT_EQ(collapseReadable(""), "");
  EXPECT_EQ(collapseReadable("\n\n"), "");
}

}  // namespace
}  // namespace harness::tool::builtin
