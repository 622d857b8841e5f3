// Reading the file whole, once it is known to be a file this tool edits.
#include <cstring>

#include "protocol/held.hpp"
#include "whole_file.hpp"

namespace eidb {

// NOLINTNEXTLINE(google-build-using-namespace): what the protocol holds and says
using namespace protocol;

namespace {

// --- Reading: the steps of read_whole_file ---------------------------------------

// Looked at before it is opened: opening a FIFO or a device may act. And
// whoever owns the links that lead here: overwriting the running program
// would break it, and a pseudo file's writes are commands to the kernel.
std::optional<FileError> look_before_opening(FileSystem& fs, Handle located, FileFacts& facts,
                                             FileOrigin& origin) noexcept {
  if (const SysError error = fs.facts(located, facts)) {
    return failed(text::CannotRead, error);
  }
  if (facts.kind == FileKind::directory) {
    return said(FileError::Kind::refused, text::CannotRead, text::IsADirectory);
  }
  if (facts.kind != FileKind::regular) {
    return said(FileError::Kind::refused, text::CannotRead, text::NotARegularFile);
  }
  if (const SysError error = fs.origin(located, facts.stamp, origin)) {
    return failed(text::CannotRead, error);
  }
  if (origin.this_program) {
    return this_programs_own_executable();
  }
  if (origin.pseudo_file_system) {
    return said(FileError::Kind::refused, text::RefusingToEdit,
                text::KernelPseudoFile);
  }
  return std::nullopt;
}

// Opens for reading the very file looked at (`facts`, which then are the
// open file's). Where the system could only open it by name again, it must
// be the file that was looked at.
std::optional<FileError> open_the_file_looked_at(FileSystem& fs, std::int64_t& waited_ns, const Place& place,
                                                 OpenFile& located,
                                                 FileFacts& facts, OpenFile& in) noexcept {
  if (const SysError error = wait_while_held(
          fs, waited_ns, Call::open, [&] {
            return reach_again(fs, [&](Reach way) { return fs.open_for_reading(place, located.get(), way, in.slot()); });
          })) {
    // A writer that shares nothing has kept it from us all the while.
    return held_for_now(fs, Call::open, error) ? in_use_by_another_program() : failed(text::CannotOpen, error);
  }
  located.close();
  const FileStamp seen = facts.stamp;
  if (const SysError error = fs.facts(in.get(), facts)) {
    return failed(text::CannotRead, error);
  }
  if (!same_inode(facts.stamp, seen)) {
    return changed_while_being_read();
  }
  return std::nullopt;
}

// Past a memory cgroup's limit the kernel kills the process as it touches
// the pages, without a word: that is refused before. The room keeps some
// for the run itself; a file smaller than the run's own pages cannot be
// what tips it over, and is not worth the look.
std::optional<FileError> check_memory_room(FileSystem& fs, std::uint64_t size) noexcept {
  constexpr std::uint64_t OwnNeedsBytes = std::uint64_t{8} << 20;
  constexpr std::uint64_t SmallFileBytes = std::uint64_t{1} << 20;
  if (size >= SIZE_MAX) {
    return too_large_for_memory();
  }
  if (size >= SmallFileBytes) {
    const std::uint64_t room = fs.memory_room();
    if (room < OwnNeedsBytes || size + 1 > room - OwnNeedsBytes) {
      return too_large_for_memory();
    }
  }
  return std::nullopt;
}

// Reads `size` bytes into `memory`, which has room for one more, to see
// whether the file grew meanwhile; fewer or more is another program's doing.
std::optional<FileError> read_all(FileSystem& fs, std::int64_t& waited_ns, Handle in, char* memory,
                                  std::uint64_t size) noexcept {
  std::size_t got = 0;
  while (got <= size) {
    std::size_t n = 0;
    if (const SysError error = read_waiting(fs, waited_ns, in, got, memory + got,
                                            static_cast<std::size_t>(size) + 1 - got, n)) {
      return held_for_now(fs, Call::other, error) ? in_use_by_another_program() : failed(text::CannotRead, error);
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got != size) {
    return changed_while_being_read();
  }
  return std::nullopt;
}

// This program's own executable: this very build by its first bytes, and
// a file that begins as any executable does by the names that tell which
// file the program runs from.
bool starts_as_this_program(FileSystem& fs, const FileOrigin& origin, std::string_view bytes,
                            const FileStamp& stamp) noexcept {
  const auto starts_with = [&](std::string_view start) {
    return !start.empty() && bytes.substr(0, start.size()) == start;
  };
  return starts_with(origin.program_start) || (starts_with(origin.executable_start) && fs.is_this_program(stamp));
}

}  // namespace

std::optional<FileError> read_whole_file(FileSystem& fs, const char* path, WholeFile& file) noexcept {
  file.read_started_ns_ = fs.now_ns();
  // Before a byte is read: reading moves the access time of wherever a
  // refused link leads.
  HeldPlace found(fs);
  OpenFile located(fs, NoHandle);
  if (auto error = locate(fs, path, text::CannotOpen, found.place, located)) {
    return error;
  }
  FileFacts facts;
  FileOrigin origin;
  if (auto error = look_before_opening(fs, located.get(), facts, origin)) {
    return error;
  }
  OpenFile in(fs, NoHandle);
  if (auto error = open_the_file_looked_at(fs, file.waited_ns_, found.place, located, facts, in)) {
    return error;
  }
  const std::uint64_t size = facts.stamp.size;
  if (auto error = check_memory_room(fs, size)) {
    return error;
  }
  if (fs.allocate(size + 1, file.memory_, file.token_)) {
    return too_large_for_memory();
  }
  file.file_system_ = &fs;
  if (auto error = read_all(fs, file.waited_ns_, in.get(), file.memory_, size)) {
    return error;
  }
  if (starts_as_this_program(fs, origin, {file.memory_, static_cast<std::size_t>(size)}, facts.stamp)) {
    return this_programs_own_executable();
  }
  file.size_ = static_cast<std::size_t>(size);
  file.stamp_ = facts.stamp;
  return std::nullopt;
}

}  // namespace eidb
