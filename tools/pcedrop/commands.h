#pragma once
// pcedrop's two actions on a record file: set fields (creating the file, or updating it in
// place) and show every named field.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pcedrop/fields.h"

namespace pcedrop {

/// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  ///< a file could not be read or written
constexpr int kExitUsage = 2;   ///< the command line was wrong

struct Assignment {
  const Field* field;
  std::string value;
};

/// Sets the fields of record index (0 for all but the conference file). A missing file is
/// created with zero bytes everywhere else; in an existing file only the named fields of that
/// record change, and a conference file too short for the record is padded with empty records.
/// Every value is checked before the file is touched.
[[nodiscard]] int WriteFields(const RecordType& type, const std::string& path, uint32_t index,
                              const std::vector<Assignment>& assignments);

/// Prints every named field of the file's records (a conference file's every record) to
/// standard output, and how the file's size compares with the record's.
[[nodiscard]] int ShowFields(const RecordType& type, const std::string& path);

}  // namespace pcedrop
