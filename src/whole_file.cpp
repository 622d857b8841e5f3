// The pure pieces of the file layer: the changed tail of a new text, and the
// hidden copy's name. The protocol itself is in protocol/ (edit.hpp lists
// its steps).
#include "whole_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace eidb {

std::uint64_t ByteSpans::total_size() const noexcept {
  return std::accumulate(begin(), end(), std::uint64_t{0},
                         [](std::uint64_t sum, std::string_view piece) { return sum + piece.size(); });
}

namespace detail {

ChangedTail changed_tail(std::string_view original, ByteSpans contents) noexcept {
  // A piece that is the very memory the original holds at the same offset is
  // unchanged; pieces point into the buffer that was read, so no bytes need
  // comparing.
  std::uint64_t offset = 0;
  std::size_t first = 0;
  while (first < contents.count && offset <= original.size() &&
         contents.data[first].data() == original.data() + offset) {
    offset += contents.data[first].size();
    ++first;
  }
  // Empty pieces after the last changed one change nothing either.
  std::size_t count = contents.count - first;
  while (count > 0 && contents.data[first + count - 1].empty()) {
    --count;
  }
  return {offset, {contents.data + first, count}};
}

std::size_t copy_name(std::string_view base_name, std::uint64_t random, char* out,
                      std::size_t max_length) noexcept {
  static constexpr std::string_view Marker = ".enable-internal-db-";
  static constexpr std::string_view Alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t RandomLength = 8;
  const std::size_t fixed = 1 + Marker.size() + RandomLength;
  std::size_t keep = max_length > fixed ? std::min(base_name.size(), max_length - fixed) : 0;
  // Never end on half a UTF-8 character.
  while (keep > 0 && keep < base_name.size() &&
         (static_cast<unsigned char>(base_name[keep]) & 0xC0U) == 0x80U) {
    --keep;
  }
  std::size_t at = 0;
  out[at++] = '.';
  std::memcpy(out + at, base_name.data(), keep);
  at += keep;
  std::memcpy(out + at, Marker.data(), Marker.size());
  at += Marker.size();
  for (std::size_t i = 0; i < RandomLength; ++i) {
    out[at++] = Alphabet[static_cast<std::size_t>(random % Alphabet.size())];
    random /= Alphabet.size();
  }
  out[at] = '\0';
  return at;
}

}  // namespace detail

}  // namespace eidb
