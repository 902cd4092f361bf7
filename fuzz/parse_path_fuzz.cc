// ParsePath on any name with any answers from the file system: the result is a set of flags or
// one of the path errors, and on success the full path is the four parts joined.

#include <cstdlib>
#include <string>

#include "launch/parse_path.h"

namespace {

/// File-system answers taken from the fuzzer's bytes, one byte a question (0 once used up).
class FuzzedQueries final : public vestry::PathQueries {
 public:
  FuzzedQueries(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t CurrentDrive() const override { return static_cast<uint8_t>(1 + Next() % 26); }
  uint16_t CurrentDirectory(uint8_t, std::string& directory) const override {
    directory = Name();
    return Error();
  }
  uint16_t CanonicalDirectory(std::string_view path, std::string& directory) const override {
    directory = Next() & 1 ? std::string(path) : Name();
    return Error();
  }
  vestry::platform::DosResult Attributes(std::string_view) const override {
    return {Next(), Error()};
  }
  vestry::platform::DosResult FindFirst(std::string_view,
                                        vestry::platform::DosFound& found) const override {
    found.name = Name();
    found.attributes = Next();
    return {0, Error()};
  }

 private:
  uint8_t Next() const {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  /// 0 most of the time, else one of the DOS errors the services give.
  uint16_t Error() const {
    static constexpr uint16_t kErrors[] = {2, 3, 5, 15, 18, 31};
    const uint8_t b = Next();
    return b < 192 ? 0 : kErrors[b % 6];
  }
  std::string Name() const {
    std::string name;
    for (uint8_t n = Next() % 80; n > 0; --n) name.push_back(static_cast<char>(Next()));
    return name;
  }
  mutable const uint8_t* data_;
  mutable size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the options and the length of the name; the rest, the name and the answers.
  const uint8_t options = data[0] & 1;
  size_t nameLength = data[0] >> 1;
  if (nameLength > size - 1) nameLength = size - 1;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), nameLength);
  FuzzedQueries queries(data + 1 + nameLength, size - 1 - nameLength);
  vestry::PathParts parts;
  const int16_t result = vestry::ParsePath(name, options, parts, queries);
  if (result < vestry::path_error::kCriticalError) std::abort();
  if (result >= 0) {
    vestry::ShortStr joined = parts.drive;
    joined.Append(parts.directory.view())
        .Append(parts.fileName.view())
        .Append(parts.extension.view());
    if (!(joined == parts.fullPath)) std::abort();
  }
  return 0;
}
