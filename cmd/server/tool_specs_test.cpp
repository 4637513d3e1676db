// Every tool declaration the model can be shown, as the composed server
// registers it, against the copy kept in testdata/tool_specs.json: a change
// to how tools are declared must leave what the model sees byte for byte
// the same.
// HALVORA_WRITE_TOOL_SPECS=1 rewrites the copy after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "harness/tool/registry.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

std::string dumpSpecs(harness::tool::Registry& tools) {
  kit::JSON out = kit::JSON::array();
  for (const auto& listed : tools.ListAll()) {
    auto spec = tools.EffectiveSpec(listed.Name);
    EXPECT_TRUE(spec) << listed.Name;
    if (!spec) continue;
    out.push_back({{"name", spec->Name},
                   {"description", spec->Description},
                   {"parameters", spec->Parameters.Get()},
                   {"permission", spec->Permission},
                   {"parallel", spec->Parallel},
                   {"timeout_ns", spec->Timeout.count()},
                   {"type", spec->Type},
                   {"source", spec->Source},
                   {"group", spec->Group},
                   {"scope", spec->Scope}});
  }
  return out.dump(1) + "\n";
}

TEST(ToolSpecsTest, WhatTheModelSeesIsTheKeptCopy) {
  testing::fixtures::TempDir dir("tool-specs");
  Closers closers;
  Services s = Compose(ComposeTestConfig(dir), closers);
  std::string got = dumpSpecs(*s.tools);
  closers.RunAll();
  const std::string path = std::string(HALVORA_CMD_SERVER_DIR) + "/testdata/tool_specs.json";
  if (const char* write = std::getenv("HALVORA_WRITE_TOOL_SPECS"); write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(got == want.str()) << "the tool specs differ from " << path;
}

}  // namespace
}  // namespace cmd::server
