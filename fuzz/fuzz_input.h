#pragma once
// What every fuzz target shares: the fuzzer's bytes cut into texts of at most 255 bytes, the
// longest a kit text holds.

#include <cstddef>
#include <cstdint>

#include "util/short_str.h"

namespace vestry::fuzz {

/// Walks the input in texts: each starts with a length byte, then that many bytes (fewer at the
/// end of the input).
class TextSplitter {
 public:
  TextSplitter(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  /// The next text; false once the input is used up.
  bool Next(ShortStr& text) {
    if (size_ == 0) return false;
    size_t length = data_[0];
    ++data_;
    --size_;
    if (length > size_) length = size_;
    text = ShortStr(std::string_view(reinterpret_cast<const char*>(data_), length));
    data_ += length;
    size_ -= length;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace vestry::fuzz
