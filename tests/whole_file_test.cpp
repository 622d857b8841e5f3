// The write protocol against a fake file system that fails any one call:
// whatever fails, status and file must agree. A failure leaves the old bytes
// (unless the line says otherwise), success the new ones, and no copy is
// ever left behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal_db_switch.hpp"
#include "whole_file.hpp"

namespace {

using eidb::ByteSpans;
using eidb::FileFacts;
using eidb::FileKind;
using eidb::Handle;
using eidb::SysError;

constexpr Handle ReadHandle = 1;
constexpr Handle TargetHandle = 2;
constexpr Handle CopyHandle = 3;
constexpr std::uint32_t Failure = 5;

// One configuration file, its directory, and at most one copy beside it.
class FakeFileSystem final : public eidb::FileSystem {
 public:
  // The world.
  std::string file;
  std::uint64_t links = 1;
  std::uint64_t inode = 1;
  std::int64_t modified_ns = 0;
  std::optional<std::string> copy;
  bool keeps_names = false;      // an append-only directory
  bool rename_needs_target_closed = false;  // as a Windows rename without POSIX semantics

  // The fault: call number `fail_at` (from 0) fails, with `refuse` set
  // where the call can say the place refuses.
  int fail_at = -1;
  bool refuse = false;
  bool persistent = false;  // every write from `fail_at` on fails: a disk that takes no more
  int calls = 0;

  // What the protocol did wrong, if anything.
  std::vector<std::string> violations;
  int open_handles = 0;
  bool target_open = false;
  bool held = false;

  SysError open_for_reading(const char*, Handle& h) noexcept override {
    if (fails()) return fault();
    h = ReadHandle;
    ++open_handles;
    return {};
  }
  SysError facts(Handle, FileFacts& f) noexcept override {
    if (fails()) return fault();
    f = facts_now();
    return {};
  }
  SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept override {
    if (fails()) return fault();
    memory = new (std::nothrow) char[size];
    token = 7;
    ++allocations_;
    return memory != nullptr ? SysError{} : fault();
  }
  void release(char* memory, std::size_t token) noexcept override {
    if (token != 7) violations.emplace_back("released memory it did not allocate");
    --allocations_;
    delete[] memory;
  }
  SysError read_at(Handle h, std::uint64_t offset, char* buffer, std::size_t size,
                   std::size_t& got) noexcept override {
    if (fails()) return fault();
    const std::string& bytes = h == CopyHandle ? *copy : file;
    // Short reads, to prove they are taken as such.
    got = offset >= bytes.size() ? 0 : std::min({size, bytes.size() - offset, std::size_t{7}});
    std::memcpy(buffer, bytes.data() + offset, got);
    return {};
  }
  void close(Handle h) noexcept override {
    ++calls;
    --open_handles;
    if (h == TargetHandle) target_open = false;
  }
  std::int64_t now_ns() noexcept override { return 1'000'000'000'000; }

  void start_writing() noexcept override { ++calls; }
  SysError locate(const char*) noexcept override { return fails() ? fault() : SysError{}; }
  SysError open_for_writing(Handle& h) noexcept override {
    if (fails()) return fault();
    h = TargetHandle;
    target_open = true;
    ++open_handles;
    return {};
  }
  SysError facts_at_name(FileFacts& f) noexcept override {
    if (fails()) return fault();
    f = facts_now();
    return {};
  }
  bool directory_keeps_names() noexcept override {
    ++calls;
    return keeps_names;
  }
  SysError create_copy(Handle& h) noexcept override {
    if (fails()) return fault(refuse);
    if (copy) violations.emplace_back("a second copy");
    copy.emplace();
    h = CopyHandle;
    ++open_handles;
    return {};
  }
  SysError write_at(Handle h, std::uint64_t offset, ByteSpans pieces) noexcept override {
    std::string data;
    for (const std::string_view piece : pieces) data.append(piece);
    if (h == TargetHandle && !held) violations.emplace_back("rewrote in place with interrupts let through");
    std::string& bytes = h == CopyHandle ? *copy : file;
    if (write_fails()) {
      // The worst a failed write may do: half of it landed, unsaid.
      data.resize(data.size() / 2);
      put(bytes, offset, data);
      return fault();
    }
    put(bytes, offset, data);
    return {};
  }
  SysError truncate(Handle h, std::uint64_t size) noexcept override {
    if (write_fails()) return fault();
    if (h == TargetHandle && !held) violations.emplace_back("cut the file with interrupts let through");
    (h == CopyHandle ? *copy : file).resize(size);
    return {};
  }
  SysError carry_metadata(Handle, Handle) noexcept override {
    return fails() ? fault(true) : SysError{};
  }
  SysError flush(Handle) noexcept override { return write_fails() ? fault() : SysError{}; }
  SysError rename_copy(Handle) noexcept override {
    if (fails()) return fault(refuse);
    if (!held) violations.emplace_back("renamed with interrupts let through");
    if (rename_needs_target_closed && target_open) return {Failure, false};
    file = *copy;
    copy.reset();
    ++inode;
    return {};
  }
  void remove_copy() noexcept override {
    ++calls;
    copy.reset();
  }
  SysError flush_directory(Handle) noexcept override { return fails() ? fault() : SysError{}; }
  SysError room_to_rewrite(Handle, std::uint64_t, std::uint64_t) noexcept override {
    return fails() ? fault() : SysError{};
  }
  void hold_interrupts() noexcept override {
    ++calls;
    if (held) violations.emplace_back("held interrupts twice");
    held = true;
  }
  void release_interrupts() noexcept override {
    ++calls;
    held = false;
  }
  void describe(std::uint32_t, char* buffer, std::size_t) noexcept override { buffer[0] = '\0'; }
  std::uint32_t out_of_memory_code() noexcept override { return 12; }

  int allocations() const { return allocations_; }

 private:
  bool fails() noexcept {
    const int call = calls++;
    return call == fail_at;
  }
  bool write_fails() noexcept {
    const int call = calls++;
    return call == fail_at || (persistent && fail_at >= 0 && call > fail_at);
  }
  SysError fault(bool place_refused = false) noexcept { return {Failure, place_refused}; }
  FileFacts facts_now() const {
    FileFacts f;
    f.stamp = {1, inode, file.size(), modified_ns};
    f.kind = FileKind::regular;
    f.links = links;
    return f;
  }
  static void put(std::string& bytes, std::uint64_t offset, const std::string& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    bytes.replace(offset, data.size(), data);
  }
  int allocations_ = 0;
};

struct Scenario {
  const char* name;
  std::uint64_t links;
  bool keeps_names;
  bool rename_needs_target_closed;
  std::int64_t modified_ns;  // recent: the bytes are compared too
};

const std::string Old = std::string("a: 1\n") + std::string(eidb::DisabledText) + "\nb: 2\n";
const std::string New = std::string("a: 1\n") + std::string(eidb::EnabledText) + "\nb: 2\n";

struct Outcome {
  std::optional<eidb::FileError> error;
  bool read_failed = false;
};

Outcome run(FakeFileSystem& fs) {
  eidb::WholeFile original;
  Outcome outcome;
  if ((outcome.error = eidb::read_whole_file(fs, "../conf/tolvane.yml", original))) {
    outcome.read_failed = true;
    return outcome;
  }
  const eidb::Pieces pieces = eidb::enable_internal_db(original.bytes());
  outcome.error = eidb::replace_contents(fs, "../conf/tolvane.yml", original,
                                         {pieces.data(), pieces.size()});
  return outcome;
}

void set_up(FakeFileSystem& fs, const Scenario& s) {
  fs.file = Old;
  fs.links = s.links;
  fs.keeps_names = s.keeps_names;
  fs.rename_needs_target_closed = s.rename_needs_target_closed;
  fs.modified_ns = s.modified_ns;
}

class EveryCallFails : public testing::TestWithParam<Scenario> {};

TEST_P(EveryCallFails, StatusAndFileAgree) {
  const Scenario& s = GetParam();
  FakeFileSystem clean;
  set_up(clean, s);
  ASSERT_FALSE(run(clean).error.has_value());
  ASSERT_EQ(clean.file, New);
  ASSERT_TRUE(clean.violations.empty()) << clean.violations.front();
  const int total = clean.calls;
  int failures = 0;
  for (int at = 0; at < total; ++at) {
    for (const int mode : {0, 1, 2}) {
      const bool refuse = mode == 1;
      FakeFileSystem fs;
      set_up(fs, s);
      fs.fail_at = at;
      fs.refuse = refuse;
      fs.persistent = mode == 2;
      const Outcome outcome = run(fs);
      const std::string where = std::string(s.name) + ", call " + std::to_string(at) +
                                (mode == 0 ? " failed" : mode == 1 ? " refused" : " failed, and all after it");
      EXPECT_TRUE(fs.violations.empty()) << where << ": " << fs.violations.front();
      EXPECT_FALSE(fs.copy.has_value()) << where << ": the copy was left behind";
      EXPECT_EQ(fs.open_handles, 0) << where << ": a file was left open";
      EXPECT_EQ(fs.allocations(), 0) << where << ": memory was not released";
      EXPECT_FALSE(fs.held) << where << ": interrupts still held";
      if (!outcome.error || outcome.error->contents_replaced) {
        EXPECT_EQ(fs.file, New) << where << ": success reported without the new text";
      } else {
        ++failures;
        const bool says_not_restored =
            std::strstr(outcome.error->what, "nor put the old text back") != nullptr;
        if (!says_not_restored) {
          EXPECT_EQ(fs.file, Old) << where << ": failure (" << outcome.error->what
                                  << ") without the old text";
        } else {
          EXPECT_NE(fs.file, Old) << where << ": says the old text is not back, but it is";
        }
      }
    }
  }
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, EveryCallFails,
    testing::Values(Scenario{"rename", 1, false, false, 0},
                    Scenario{"rename, recently changed", 1, false, false, 999'000'000'000},
                    Scenario{"rename, target must be closed", 1, false, true, 999'000'000'000},
                    Scenario{"in place, hard links", 2, false, false, 0},
                    Scenario{"in place, recently changed", 2, false, false, 999'000'000'000},
                    Scenario{"in place, directory keeps names", 1, true, false, 0}),
    [](const testing::TestParamInfo<Scenario>& param_info) {
      std::string name;
      for (const char* c = param_info.param.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
      }
      return name;
    });

TEST(Protocol, ChangeWithinTheClockTickIsCaughtByTheBytes) {
  // Same size and same time: only the bytes tell the change apart.
  for (const std::uint64_t links : {std::uint64_t{1}, std::uint64_t{2}}) {
    FakeFileSystem fs;
    set_up(fs, {"", links, false, false, 999'000'000'000});
    eidb::WholeFile original;
    ASSERT_FALSE(eidb::read_whole_file(fs, "p", original));
    fs.file[0] = 'X';
    const std::string theirs = fs.file;
    const eidb::Pieces pieces = eidb::enable_internal_db(original.bytes());
    const auto error = eidb::replace_contents(fs, "p", original, {pieces.data(), pieces.size()});
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what, "changed by another program while being edited; nothing was written");
    EXPECT_EQ(fs.file, theirs);
  }
}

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
  EXPECT_EQ(tail.pieces.count, 0u);
}

TEST(CopyName, IsHiddenNamesTheFileAndFitsTheLimit) {
  char a[256];
  char b[256];
  eidb::detail::copy_name("tolvane.yml", 1, a, 255);
  eidb::detail::copy_name("tolvane.yml", 2, b, 255);
  EXPECT_EQ(std::string(a).rfind(".tolvane.yml.enable-internal-db-", 0), 0u);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::strlen(a), std::strlen(b));
  // A name near the limit is shortened, never past a character's start.
  const std::string long_name = std::string(225, 'x') + "\xc3\xa9" + std::string(20, 'y');
  const std::size_t length = eidb::detail::copy_name(long_name, 3, a, 255);
  EXPECT_LE(length, 255u);
  EXPECT_EQ(std::strlen(a), length);
  const std::string name(a, length);
  const std::size_t marker = name.rfind(".enable-internal-db-");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(name.substr(1, marker - 1), std::string(225, 'x'));
}

}  // namespace
