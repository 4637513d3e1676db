// The configuration of a server composed inside a test: every store and
// the key file in the test's temp folder, nothing of the real user's.
#pragma once

#include "internal/config/config.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {

inline internal::config::Config ComposeTestConfig(testing::fixtures::TempDir& dir) {
  dir.Mkdir("data");
  internal::config::Config cfg;
  cfg.Port = 1;
  cfg.GinMode = "release";
  cfg.MaxSteps = 40;
  cfg.DataDir = dir.Path("data");
  cfg.DBDriver = "sqlite";
  cfg.DBDSN = cfg.DataDir + "/agent.db";
  cfg.AppDBDSN = cfg.DataDir + "/app.db";
  cfg.AppFTSDBDSN = cfg.DataDir + "/app_fts.db";
  cfg.KnowledgeFTSDBDSN = cfg.DataDir + "/knowledge_fts.db";
  cfg.SecretKeyFile = dir.Path("config/Halvora/secret.key");
  return cfg;
}

}  // namespace cmd::server
