// The server binary under hostile input: each attack runs against the real
// server, and afterwards the server still answers and still holds what it
// held before.
#include <gtest/gtest.h>

#include <string>

#include "cmd/server/devserver_test.h"
#include "testing/httptest/client.h"

namespace {

const std::string kHostileToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

class HostileInputTest : public cmd::server::DevServerTest {
 protected:
  HostileInputTest() : DevServerTest(kHostileToken) {}

  testing::httptest::Response Raw(const std::string& method, const std::string& target, std::string body) {
    testing::httptest::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kHostileToken}}, std::move(body)};
    spec.headers.emplace_back("Content-Type", "application/json");
    return testing::httptest::Do(port_, spec);
  }
};

// Arrays and objects nested n deep around a number.
std::string Nested(int n) {
  std::string s;
  s.reserve(size_t(n) * 6 + 1);
  for (int i = 0; i < n; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += "1";
  for (int i = n - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST_F(HostileInputTest, DeeplyNestedBodiesAreRefusedAndTheServerStaysUp) {
  Start();
  if (HasFatalFailure()) return;
  std::string model = NewModel();
  ASSERT_FALSE(model.empty());

  const std::string deep = Nested(100000);
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/api/models",
       R"({"name":"deep","model":"m","base_url":"http://127.0.0.1:1","api_key":"k","extra_body":)" + deep + "}"},
      {"PUT", "/api/models/" + model, R"({"name":"deep","extra_body":)" + deep + "}"},
      {"POST", "/api/mcp", R"({"config":)" + deep + "}"},
      {"PUT", "/api/general", deep},
      {"POST", "/api/notebooks", deep},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("nested deeper than 256 levels"), std::string::npos) << r.body.substr(0, 200);
    ASSERT_EQ(Call("GET", "/api/health").first, 200) << c.target;
  }
  // The model stored before the attack is untouched.
  auto [st, models] = Call("GET", "/api/models");
  ASSERT_EQ(st, 200);
  EXPECT_NE(models.dump().find(model), std::string::npos);
}

}  // namespace
