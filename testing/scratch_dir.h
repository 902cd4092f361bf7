#pragma once
// For tests: a scratch directory of its own (made with mkdtemp under a short name, so paths stay
// within the kit's 79 characters) that is removed with everything in it when the test is done,
// a scratch copy of the sample BBS, and whole-file reads and writes.

#include <filesystem>
#include <string>

namespace vestry::test_support {

/// A file's bytes, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
/// Replaces the file with bytes (creating it).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The host path of name inside the directory.
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A scratch directory holding a copy of the sample BBS (sample/bbs).
class ScratchBbs : public ScratchDir {
 public:
  ScratchBbs();
  const std::filesystem::path& dir() const { return path(); }
};

}  // namespace vestry::test_support
