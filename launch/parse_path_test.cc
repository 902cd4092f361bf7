#include "launch/parse_path.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vestry {
namespace {

namespace dos_error = platform::dos_error;
namespace attribute = platform::attribute;

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return upper;
}

// A drive C: from a table: directories and files by upper-case path without the drive and the
// leading "\", and a current directory. A look-up in "IOERR" answers with an I/O error.
class TableDrive final : public PathQueries {
 public:
  std::string current = "A\\B";
  std::set<std::string> directories = {"A", "A\\B", "A\\B\\SUB", "BIN", "TEMP"};
  std::map<std::string, uint8_t> files = {{"A\\B\\FOO.COM", attribute::kArchive},
                                          {"A\\B\\README", attribute::kReadOnly},
                                          {"BIN\\TOOL.EXE", attribute::kArchive}};

  uint8_t CurrentDrive() const override { return 3; }
  uint16_t CurrentDirectory(uint8_t drive, std::string& directory) const override {
    if (drive != 3) return dos_error::kInvalidDrive;
    directory = current;
    return 0;
  }
  uint16_t CanonicalDirectory(std::string_view path, std::string& directory) const override {
    const std::optional<std::string> resolved = Resolve(path);
    if (!resolved) return dos_error::kPathNotFound;
    if (!resolved->empty() && directories.count(*resolved) == 0) return dos_error::kPathNotFound;
    directory = *resolved;
    return 0;
  }
  platform::DosResult Attributes(std::string_view path) const override {
    const std::optional<std::string> resolved = Resolve(path);
    if (!resolved) return {0, dos_error::kPathNotFound};
    if (directories.count(*resolved) != 0) return {attribute::kDirectory, 0};
    const auto file = files.find(*resolved);
    if (file == files.end()) return {0, dos_error::kFileNotFound};
    return {file->second, 0};
  }
  platform::DosResult FindFirst(std::string_view path, platform::DosFound& found) const override {
    if (Resolve(path).value_or("").starts_with("IOERR")) return {0, dos_error::kGeneralFailure};
    const platform::DosResult r = Attributes(path);
    if (!r.ok()) return {0, dos_error::kNoMoreFiles};
    const size_t slash = path.find_last_of('\\');
    found.name = Upper(path.substr(slash + 1));
    found.attributes = static_cast<uint8_t>(r.value);
    return {};
  }

 private:
  // "C:" dropped, relative to the current directory, "." and ".." worked out.
  std::optional<std::string> Resolve(std::string_view path) const {
    std::string text = Upper(path);
    if (text.size() >= 2 && text[1] == ':') {
      if (text[0] != 'C') return std::nullopt;
      text.erase(0, 2);
    }
    std::vector<std::string> parts;
    if (text.empty() || (text[0] != '\\' && text[0] != '/')) {
      for (size_t b = 0; b <= current.size() && !current.empty();) {
        const size_t e = std::min(current.find('\\', b), current.size());
        parts.push_back(current.substr(b, e - b));
        b = e + 1;
      }
    }
    std::string part;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\\' && text[i] != '/') {
        part += text[i];
        continue;
      }
      if (part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    }
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "\\") + p;
    return joined;
  }
};

struct Case {
  const char* name;
  uint8_t options;
  int result;
  const char* fullPath;
  const char* directory;
};

TEST(ParsePath, GivesTheFlagsAndPartsOfEachName) {
  using namespace path_flag;
  const Case cases[] = {
      // Dots name directories relative to the current one, C:\A\B.
      {"C:..", 0, kDrive | kDirectory | kIsDirectory, "C:\\A\\", "\\A\\"},
      {"...", 0, kDirectory | kIsDirectory, "C:\\", "\\"},
      {".", 0, kDirectory | kIsDirectory, "C:\\A\\B\\", "\\A\\B\\"},
      {"..x", 0, path_error::kBadDots, "", ""},
      {"SUB\\..x", 0, path_error::kBadDots, "", ""},
      {"1:FOO", 0, path_error::kBadDriveLetter, "", ""},
      {"D:FOO", 0, path_error::kNoDrive, "", ""},
      // A file that exists, with its attributes in the high byte.
      {"foo.com", 0, kFileName | kExtension | kExists | 0x2000, "C:\\A\\B\\foo.com", "\\A\\B\\"},
      {"  README", 0, kFileName | kExists | kReadOnly, "C:\\A\\B\\README", "\\A\\B\\"},
      {"\\bin\\tool.exe", 0, kDirectory | kFileName | kExtension | kExists | 0x2000,
       "C:\\BIN\\tool.exe", "\\BIN\\"},
      {"/bin/../bin/TOOL.EXE", 0, kDirectory | kFileName | kExtension | kExists | 0x2000,
       "C:\\BIN\\TOOL.EXE", "\\BIN\\"},
      {"missing.txt", 0, kFileName | kExtension, "C:\\A\\B\\missing.txt", "\\A\\B\\"},
      // A name that turns out to be a directory, unless options say it counts as not found.
      {"sub", 0, kDirectory | kIsDirectory, "C:\\A\\B\\SUB\\", "\\A\\B\\SUB\\"},
      {"sub", kDirectoryNotFound, kFileName, "C:\\A\\B\\sub", "\\A\\B\\"},
      {"\\TEMP", 0, kDirectory | kIsDirectory, "C:\\TEMP\\", "\\TEMP\\"},
      {"\\TEMP\\", 0, kDirectory | kIsDirectory, "C:\\TEMP\\", "\\TEMP\\"},
      // A root gives the directory bit without an attribute read.
      {"C:\\", 0, kDrive | kDirectory | kIsDirectory, "C:\\", "\\"},
      {"\\nodir\\x", 0, path_error::kNoDirectory, "", ""},
      {"*.EXE", 0, kWildcards | kFileName | kExtension, "C:\\A\\B\\*.EXE", "\\A\\B\\"},
      {"F?O", 0, kWildcards | kFileName, "C:\\A\\B\\F?O", "\\A\\B\\"},
      // A file name and an extension are kept whole.
      {"python3.11", 0, kFileName | kExtension, "C:\\A\\B\\python3.11", "\\A\\B\\"},
      {"\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\X", 0,
       path_error::kDirectoryTooLong, "", ""},
  };
  const TableDrive drive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathParts parts;
    EXPECT_EQ(ParsePath(c.name, c.options, parts, drive), c.result);
    EXPECT_EQ(parts.fullPath.view(), c.fullPath);
    if (c.result >= 0) {
      EXPECT_EQ(parts.directory.view(), c.directory);
    }
  }
}

TEST(ParsePath, AnIoErrorDuringTheChecksIsACriticalError) {
  TableDrive drive;
  drive.directories.insert("IOERR");
  PathParts parts;
  EXPECT_EQ(ParsePath("\\IOERR\\X", 0, parts, drive), path_error::kCriticalError);
  EXPECT_TRUE(parts.fullPath.empty());
}

TEST(ParsePath, NeverFailsOnAnyByteOrLength) {
  const TableDrive drive;
  std::string name;
  for (int i = 0; i < 2000; ++i) {
    name += static_cast<char>("\\/.:*?aB \t\x01\xff"[i % 13]);
    PathParts parts;
    const int16_t r = ParsePath(name, static_cast<uint8_t>(i & 1), parts, drive);
    if (r < 0) {
      EXPECT_TRUE(parts.fullPath.empty());
    }
  }
}

}  // namespace
}  // namespace vestry
