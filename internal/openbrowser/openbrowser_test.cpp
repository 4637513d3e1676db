#include "internal/openbrowser/openbrowser.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/wait/wait.h"

namespace internal::openbrowser {
namespace {

TEST(ParseHTTPURL, Validation) {
  struct Case {
    std::string in;
    std::string want;  // canonical text, or the error message
    bool ok;
  } cases[] = {
      {"  https://example.com/a?x=1&y=2  ", "https://example.com/a?x=1&y=2", true},
      {"HTTPS://Example.com/", "https://Example.com/", true},
      {"Http://127.0.0.1:3000", "http://127.0.0.1:3000", true},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", true},
      {"", "url is empty", false},
      {" \t\r\n ", "url is empty", false},
      {"ftp://example.com/f", "url scheme must be http or https: ftp", false},
      {"FILE:///etc/passwd", "url scheme must be http or https: file", false},
      {"mailto:someone@example.com", "url scheme must be http or https: mailto", false},
      {"javascript:alert(1)", "url scheme must be http or https: javascript", false},
      {"example.com/path", "url scheme must be http or https: ", false},
      {"//example.com/x", "url scheme must be http or https: ", false},
      {"http:///path", "url host is empty", false},
      {"https:example.com", "url host is empty", false},
      {"http://user@/x", "url host is empty", false},
      {":foo", "parse url: parse \":foo\": missing protocol scheme", false},
      {"http://exa mple.com/", "parse url: parse \"http://exa mple.com/\": invalid character \" \" in host name", false},
      {"http://a.com/%zz", "parse url: parse \"http://a.com/%zz\": invalid URL escape \"%zz\"", false},
      {"http://a.com/#x%g", "parse url: parse \"http://a.com/#x%g\": invalid URL escape \"%g\"", false},
      {"http://a.com:port/", "parse url: parse \"http://a.com:port/\": invalid port \":port\" after host", false},
      {"http://[::1/x", "parse url: parse \"http://[::1/x\": missing ']' in host", false},
      {"http://a.com/\x01", "parse url: parse \"http://a.com/\\x01\": net/url: invalid control character in URL", false},
      {"http://a b@c.com/", "parse url: parse \"http://a b@c.com/\": net/url: invalid userinfo", false},
      {"a:b/c:d", "url scheme must be http or https: a", false},
      {"1a:b", "parse url: parse \"1a:b\": first path segment in URL cannot contain colon", false},
  };
  for (const Case& c : cases) {
    auto u = parseHTTPURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(u) << c.in << ": " << u.error().message();
      EXPECT_EQ(u->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().message(), c.want) << c.in;
    }
  }
}

TEST(ParseHTTPURL, CanonicalText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://a.com/a b?q=x y#f g", "http://a.com/a%20b?q=x y#f%20g"},
      {"https://例子.测试/路径?q=中#章",
       "https://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/%E8%B7%AF%E5%BE%84?q=中#%E7%AB%A0"},
      {"http://a.com/%41b/c%2Fd", "http://a.com/%41b/c%2Fd"},
      {"http://user:p%40ss@a.com/", "http://user:p%40ss@a.com/"},
      {"http://a.com?", "http://a.com?"},
      {"http://a.com", "http://a.com"},
      {"http://a.com/x?a=1&b=2;c='3'&d=$(id)#top", "http://a.com/x?a=1&b=2;c='3'&d=$(id)#top"},
      {"http://a.com/x#a/b?c!", "http://a.com/x#a/b?c!"},
  };
  for (const Case& c : cases) {
    auto u = parseHTTPURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->String(), c.want) << c.in;
  }
  auto u = parseHTTPURL("http://user:pw@[::1]:9/p%20q?x#y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "[::1]:9");
  EXPECT_EQ(u->path, "/p q");
  EXPECT_EQ(u->raw_query, "x");
  EXPECT_EQ(u->fragment, "y");
}

TEST(OwnPageLinkTest, AddsTheTokenOnlyToTheServersOwnPages) {
  const std::string t = "tok";
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/?token=tok"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080?token=tok"},
      {"http://localhost:8080/notebook/a?x=1#top", "http://localhost:8080/notebook/a?x=1&token=tok#top"},
      {"http://LOCALHOST:8080/p", "http://LOCALHOST:8080/p?token=tok"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p?token=tok"},
      {"http://127.0.0.1:8080/?token=old&b=2", "http://127.0.0.1:8080/?b=2&token=tok"},
      // Not this server's pages: as given.
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8081/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"https://127.0.0.1:8080/", "https://127.0.0.1:8080/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"http://127.0.0.1.example.com:8080/", "http://127.0.0.1.example.com:8080/"},
      {"http://u@127.0.0.1:8080/", "http://u@127.0.0.1:8080/"},
      {"http://127.0.0.1:8080/api/health", "http://127.0.0.1:8080/api/health"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnPageLink(c.url, 8080, t), c.want) << c.url;
  }
  EXPECT_EQ(OwnPageLink("http://127.0.0.1:8080/", 8080, ""), "http://127.0.0.1:8080/");
  EXPECT_EQ(OwnPageLink("http://127.0.0.1:8080/", 8080, "a b&c"), "http://127.0.0.1:8080/?token=a+b%26c");
}

// Puts a fake xdg-open first on PATH that records its arguments.
class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "frame-openbrowser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* path = ::getenv("PATH");
    old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
  }
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::filesystem::remove_all(dir_);
  }
  void InstallFakeOpener() {
    std::string script = dir_ + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" << dir_ << "/args.tmp'\n"
                          << "mv '" << dir_ << "/args.tmp' '" << dir_ << "/args'\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_ + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  // The recorded argument count and first argument, waiting a bounded time.
  std::optional<std::pair<int, std::string>> Recorded() {
    std::string file = dir_ + "/args";
    ::testing::wait::WaitUntil([&] { return std::filesystem::exists(file); });
    std::ifstream in(file);
    if (!in) return std::nullopt;
    int argc = 0;
    in >> argc;
    in.get();
    std::stringstream rest;
    rest << in.rdbuf();
    return std::pair{argc, rest.str()};
  }

  std::string dir_;
  std::optional<std::string> old_path_;
};

TEST_F(OpenTest, HandsTheWholeURLOverAsOneArgument) {
  InstallFakeOpener();
  ASSERT_TRUE(Open("  https://example.com/s?q=a b&lang=zh;x='1'&y=$(id)#frag  "));
  auto got = Recorded();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1);
  EXPECT_EQ(got->second, "https://example.com/s?q=a b&lang=zh;x='1'&y=$(id)#frag");
}

TEST_F(OpenTest, InvalidAddressIsNotHandedOver) {
  InstallFakeOpener();
  auto st = Open("file:///etc/passwd");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "url scheme must be http or https: file");
}

TEST_F(OpenTest, MissingOpenerIsAnError) {
  ::setenv("PATH", dir_.c_str(), 1);
  auto st = Open("http://127.0.0.1:1/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open url in browser: exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace internal::openbrowser
