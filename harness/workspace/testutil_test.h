// Test support: a fresh temp folder per test with small file helpers, and
// the process log captured line by line.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace harness::workspace {

// Tests derive from this to work with paths relative to their own folder; the helpers pass them on
// to the fixture. The log is captured from SetUp to TearDown.
class TempDirTest : public testing::Test {
 protected:
  // The capture is created idle and starts here, so a derived class with its own SetUp must call
  // this one.
  void SetUp() override { logs_.Start(); }
  void TearDown() override { logs_.Stop(); }

  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }
  void Write(const std::string& rel, const std::string& content) const { tmp_.Write(rel, content); }
  std::string Read(const std::string& rel) const { return tmp_.Read(rel); }
  void Mkdir(const std::string& rel) const { tmp_.Mkdir(rel); }
  // The target comes first, then the place of the link itself.
  void Link(const std::string& target, const std::string& rel) const { tmp_.Link(target, rel); }
  bool Exists(const std::string& rel) const { return tmp_.Exists(rel); }
  bool IsDir(const std::string& rel) const { return tmp_.IsDir(rel); }
  bool Logged(const std::string& line) const { return logs_.Has(line); }

  ::testing::fixtures::TempDir tmp_{"workspace"};
  // Copied from tmp_, which therefore has to be declared before it.
  std::string dir_ = tmp_.path();
  ::testing::fixtures::LogCapture logs_{::testing::fixtures::LogCapture::kLater};
};

}  // namespace harness::workspace
