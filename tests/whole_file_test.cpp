#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "whole_file.hpp"

namespace {

TEST(ChangedTail, StartsAtTheFirstPieceThatIsNotTheOriginalsOwnBytes) {
  const std::string original = "0123456789";
  const std::string_view text = original;
  const std::array<std::string_view, 3> pieces{text.substr(0, 4), "xy", text.substr(6)};
  const auto tail = eidb::detail::changed_tail(text, {pieces.data(), pieces.size()});
  EXPECT_EQ(tail.offset, 4u);
  ASSERT_EQ(tail.pieces.count, 2u);
  EXPECT_EQ(tail.pieces.data[0], "xy");
}

TEST(ChangedTail, EqualBytesElsewhereAreStillWritten) {
  // Same bytes, other memory: not known to be in place, so written.
  const std::string original = "abcabc";
  const std::string copy = "abc";
  const std::array<std::string_view, 2> pieces{copy, std::string_view(original).substr(3)};
  const auto tail = eidb::detail::changed_tail(original, {pieces.data(), pieces.size()});
  EXPECT_EQ(tail.offset, 0u);
  EXPECT_EQ(tail.pieces.count, 2u);
}

TEST(ChangedTail, UnchangedTextLeavesNothingToWrite) {
  const std::string original = "abc";
  const std::array<std::string_view, 3> pieces{original, {}, {}};
  const auto tail = eidb::detail::changed_tail(original, {pieces.data(), pieces.size()});
  EXPECT_EQ(tail.offset, 3u);
  EXPECT_EQ(tail.pieces.total_size(), 0u);
}

TEST(TemporaryName, IsHiddenNamesTheFileAndDiffersByRandom) {
  const std::string a = eidb::detail::temporary_name("tolvane.yml", 1);
  const std::string b = eidb::detail::temporary_name("tolvane.yml", 2);
  EXPECT_EQ(a.rfind(".tolvane.yml.enable-internal-db-", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), b.size());
}

}  // namespace
