#include "launch/parse_path.h"

namespace vestry {

namespace {

using platform::DosResult;
namespace dos_error = platform::dos_error;

constexpr size_t kMaxDirectory = 66;
constexpr uint8_t kFindAttributes = 0x16;  // hidden, system, directory
constexpr uint8_t kAttributeMask = 0x7F;

class DosQueries final : public PathQueries {
 public:
  uint8_t CurrentDrive() const override { return 3; }
  uint16_t CurrentDirectory(uint8_t drive, std::string& directory) const override {
    return platform::DosCurrentDirectory(drive, directory).error;
  }
  uint16_t CanonicalDirectory(std::string_view path, std::string& directory) const override {
    return platform::DosCanonicalDirectory(path, directory).error;
  }
  DosResult Attributes(std::string_view path) const override {
    return platform::DosGetAttributes(path);
  }
  DosResult FindFirst(std::string_view path, platform::DosFound& found) const override {
    platform::DosFindState state;
    return platform::DosFindFirst(path, kFindAttributes, state, found);
  }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsWildcard(char c) {
  return c == '?' || c == '*';
}

ShortStr DirectoryText(const std::string& read) {
  return read.empty() ? ShortStr("\\") : ShortStr("\\") + read + "\\";
}

// Drive and directory joined without the closing "\" unless the directory is the root.
ShortStr Joined(const PathParts& parts) {
  ShortStr joined = parts.drive + parts.directory.view();
  if (parts.directory.size() > 1) joined.Truncate(joined.size() - 1);
  return joined;
}

uint16_t WithAttributes(uint16_t flags, uint32_t attributes) {
  return static_cast<uint16_t>((flags & 0xFF) | ((attributes & kAttributeMask) << 8));
}

}  // namespace

const PathQueries& DosPathQueries() {
  static const DosQueries kQueries;
  return kQueries;
}

int16_t ParsePath(std::string_view name, uint8_t options, PathParts& parts,
                  const PathQueries& queries) {
  parts = PathParts{};
  bool critical = false;
  const auto note = [&critical](uint16_t error) {
    if (error == dos_error::kGeneralFailure) critical = true;
    return error;
  };
  const auto fail = [&parts](int16_t error) {
    parts.fullPath.clear();
    return error;
  };

  size_t start = 0;
  while (start < name.size() && IsBlank(name[start])) ++start;
  std::string_view rest = name.substr(start);

  uint16_t flags = 0;
  char letter;
  if (rest.size() >= 2 && rest[1] == ':') {
    letter = static_cast<char>(static_cast<uint8_t>(rest[0]) & ~0x20);
    if (static_cast<uint8_t>(letter) < 65 || static_cast<uint8_t>(letter) > 96) {
      return fail(path_error::kBadDriveLetter);
    }
    flags |= path_flag::kDrive;
    rest.remove_prefix(2);
  } else {
    letter = static_cast<char>('A' + queries.CurrentDrive() - 1);
  }
  parts.drive = ShortStr(std::string_view(&letter, 1)) + ":";
  const auto driveNumber = static_cast<uint8_t>(letter & 0x1F);

  std::string current;
  if (note(queries.CurrentDirectory(driveNumber, current)) != 0 || critical) {
    return fail(path_error::kNoDrive);
  }
  parts.directory = DirectoryText(current);

  if (!rest.empty()) {
    const size_t separator = rest.find_last_of("/\\");
    std::string_view last = rest;
    size_t written = 0;
    if (separator != std::string_view::npos) {
      const std::string_view directory = rest.substr(0, separator + 1);
      if (directory.size() > kMaxDirectory) return fail(path_error::kDirectoryTooLong);
      parts.directory = directory;
      flags |= path_flag::kDirectory;
      written = directory.size();
      last = rest.substr(separator + 1);
    }
    if (!last.empty() && last[0] == '.' && (last.size() == 1 || last[1] == '.')) {
      // Only dots: "." this directory, ".." the one above, each further dot one more up.
      flags |= path_flag::kDirectory;
      size_t dots = 0;
      while (dots < last.size() && last[dots] == '.') ++dots;
      if (dots < last.size()) return fail(path_error::kBadDots);
      std::string added = dots == 1 ? ".\\" : "..\\";
      for (size_t k = 2; k < dots; ++k) added += "..\\";
      if (written + added.size() > kMaxDirectory) return fail(path_error::kDirectoryTooLong);
      parts.directory += added;
    } else {
      const size_t dot = last.find('.');
      const std::string_view file = last.substr(0, dot);
      for (const char c : file) {
        flags |= path_flag::kFileName;
        if (IsWildcard(c)) flags |= path_flag::kWildcards;
      }
      parts.fileName = file;
      if (dot != std::string_view::npos) {
        flags |= path_flag::kExtension;
        parts.extension = last.substr(dot);
        for (const char c : parts.extension.view()) {
          if (IsWildcard(c)) flags |= path_flag::kWildcards;
        }
      }
    }
  }

  if ((flags & path_flag::kDirectory) != 0) {
    std::string canonical;
    if (note(queries.CanonicalDirectory(Joined(parts), canonical)) != 0 || critical) {
      return fail(path_error::kNoDirectory);
    }
    parts.directory = DirectoryText(canonical);
  }

  if ((flags & path_flag::kWildcards) == 0) {
    if ((flags & (path_flag::kFileName | path_flag::kExtension)) == 0) {
      // A directory or a drive alone.
      flags |= path_flag::kIsDirectory;
      if (parts.directory.size() > 1) {
        const DosResult attributes = queries.Attributes(Joined(parts));
        note(attributes.error);
        if (!attributes.ok() || critical) return fail(path_error::kNoDirectory);
        flags = WithAttributes(flags, attributes.value);
      }
    } else {
      platform::DosFound found;
      const ShortStr full =
          parts.drive + parts.directory.view() + parts.fileName.view() + parts.extension.view();
      const DosResult r = queries.FindFirst(full, found);
      note(r.error);
      if (r.ok() && !critical) {
        if ((found.attributes & platform::attribute::kDirectory) == 0) {
          flags = WithAttributes(flags | path_flag::kExists, found.attributes);
        } else if ((options & kDirectoryNotFound) == 0) {
          parts.directory += found.name;
          parts.directory += "\\";
          parts.fileName.clear();
          parts.extension.clear();
          flags &= static_cast<uint16_t>(~(path_flag::kExtension | path_flag::kFileName));
          flags = WithAttributes(flags | path_flag::kDirectory, found.attributes);
        }
      }
    }
  }

  parts.fullPath =
      parts.drive + parts.directory.view() + parts.fileName.view() + parts.extension.view();
  if (critical) return fail(path_error::kCriticalError);
  return static_cast<int16_t>(flags);
}

}  // namespace vestry
