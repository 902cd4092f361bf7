#pragma once
// For the file tests: a test with a scratch directory of its own, with the share mode at its
// start value around each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/scratch_dir.h"
#include "util/share_mode.h"

namespace vestry {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetShareMode(); }
  void TearDown() override { ResetShareMode(); }

  std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
  void Put(const std::string& name, const std::string& bytes) const {
    test_support::WriteFile(PathOf(name), bytes);
  }
  std::string Get(const std::string& name) const { return test_support::ReadFile(PathOf(name)); }

  test_support::ScratchDir scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
};

}  // namespace vestry
