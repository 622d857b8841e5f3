// The file layer: reads a file whole and puts new contents in its place
// without ever leaving it empty or cut short. It knows bytes and paths only.
// One implementation per platform sits behind this header; the steps that do
// not depend on the platform are in whole_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace eidb {

// What failed and the system's reason for it; the caller adds the path.
struct FileError {
  std::string what;    // e.g. "cannot open for writing"
  std::string reason;  // e.g. "Permission denied"; empty where none applies
  // Set when the new contents did take the file's place and only a later
  // step failed, so the caller must not report the edit as not done.
  bool contents_replaced = false;
};

// Tells whether the file at a path is still the one that was read: another
// program may replace or rewrite it while we work.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
  }
  friend bool operator!=(const FileStamp& a, const FileStamp& b) noexcept { return !(a == b); }
};

// Frees what the platform allocated for a file's bytes.
struct ReleaseFileMemory {
  std::size_t mapped_length = 0;  // 0: from the heap
  void operator()(char* memory) const noexcept;
};

struct WholeFile {
  std::unique_ptr<char, ReleaseFileMemory> memory;
  std::size_t size = 0;
  FileStamp stamp;
  std::string_view bytes() const noexcept { return {memory.get(), size}; }
};

// A read-only view of byte pieces that are written one after another.
struct ByteSpans {
  const std::string_view* data = nullptr;
  std::size_t count = 0;
  const std::string_view* begin() const noexcept { return data; }
  const std::string_view* end() const noexcept { return data + count; }
  std::uint64_t total_size() const noexcept;
};

// Reads the regular file at `path` whole. Refuses anything else (a
// directory, a FIFO, a device) rather than hang or read without end.
std::optional<FileError> read_whole_file(const std::string& path, WholeFile& file);

// Puts `contents` in place of `original`, which was read from `path`: written
// to a new file beside it, flushed, and renamed over it, so the file holds
// either the old bytes or the new ones at any moment. Where a rename cannot
// keep what an in-place write keeps (hard links, a bind-mounted file, a
// directory we may not create files in, an owner we cannot give), the file is
// rewritten in place instead. Nothing is written if the file is no longer
// the one that was read.
std::optional<FileError> replace_contents(const std::string& path, const WholeFile& original,
                                          ByteSpans contents);

// Shared steps, used by each platform's implementation.
namespace detail {

// The pieces of `contents` from the first one that is not already at its own
// offset in `original`, and that offset: an in-place rewrite starts there.
struct ChangedTail {
  std::uint64_t offset = 0;
  ByteSpans pieces;
};
ChangedTail changed_tail(std::string_view original, ByteSpans contents) noexcept;

// ".NAME.enable-internal-db-XXXXXX": says what left it, should it survive a crash.
std::string temporary_name(std::string_view base_name, std::uint64_t random);

FileError changed_by_another_program();

}  // namespace detail
}  // namespace eidb
