#include "whole_file.hpp"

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
  return {offset, {contents.data + first, contents.count - first}};
}

std::string temporary_name(std::string_view base_name, std::uint64_t random) {
  static constexpr char Alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".";
  name += base_name;
  name += ".enable-internal-db-";
  for (int i = 0; i < 8; ++i) {
    name += Alphabet[random % (sizeof Alphabet - 1)];
    random /= sizeof Alphabet - 1;
  }
  return name;
}

FileError changed_by_another_program() {
  return {"changed by another program while being edited; nothing was written", {}, false};
}

}  // namespace detail
}  // namespace eidb
