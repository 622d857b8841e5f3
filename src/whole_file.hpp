// The file layer: reads a file whole and puts new contents in its place
// without ever leaving it empty, cut short or mixed. It knows bytes and paths
// only. The steps are written once, in protocol/ (protocol/edit.hpp lists
// them), over the primitives of file_system.hpp, so every platform follows
// the same protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "file_system.hpp"

namespace eidb {

// What failed and why; the caller adds the path. Plain static texts and a
// code, so that building one never allocates.
struct FileError {
  enum class Kind {
    system,        // a call failed; `code` says why
    refused,       // not a file this tool edits
    link_refused,  // a link on the way that is not followed
    changed,       // another program changed it meanwhile
    in_use,        // another program held it all the while we waited
    not_whole,     // it holds neither text whole; the line says what
  };
  Kind kind = Kind::system;
  const char* what = "";         // e.g. "cannot open for writing"
  std::uint32_t code = 0;        // the system's code for the reason; 0: none
  const char* reason = nullptr;  // a reason of our own, in place of the code's
  // Set when the new contents did take the file's place and only a later
  // step failed, so the caller must not report the edit as not done.
  bool contents_replaced = false;
  // The hidden copy could not be removed again.
  bool copy_left = false;
  // Our second name for the old file could not be removed again.
  bool second_name_left = false;
  // A link that was not followed: the line names it after `what`.
  const char* link = nullptr;
};

class WholeFile {
 public:
  WholeFile() = default;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  ~WholeFile() {
    if (memory_ != nullptr) {
      file_system_->release(memory_, token_);
    }
  }
  std::string_view bytes() const noexcept { return {memory_, size_}; }
  const FileStamp& stamp() const noexcept { return stamp_; }
  // When reading began: a file changed shortly before may change again
  // within one tick of its clock, unseen by the stamp.
  std::int64_t read_started_ns() const noexcept { return read_started_ns_; }
  // How long the read waited for other programs to let go of the file:
  // reading and writing draw on one limit, the edit counting on from here.
  std::int64_t waited_ns() const noexcept { return waited_ns_; }

 private:
  friend std::optional<FileError> read_whole_file(FileSystem&, const char*, WholeFile&) noexcept;
  FileSystem* file_system_ = nullptr;
  char* memory_ = nullptr;
  std::size_t token_ = 0;
  std::size_t size_ = 0;
  FileStamp stamp_;
  std::int64_t read_started_ns_ = 0;
  std::int64_t waited_ns_ = 0;
};

// Reads the regular file at `path` whole. Refuses anything else (a
// directory, a FIFO, a device) rather than hang or read without end, and
// what no run may edit: a link that another account could use to lead it
// elsewhere, this program's own executable, a kernel pseudo file.
std::optional<FileError> read_whole_file(FileSystem& fs, const char* path, WholeFile& file) noexcept;

// Puts `contents` in place of `original`, which was read from `path`:
// written to a new file beside it, flushed, and renamed over it, so the file
// holds either the old bytes or the new ones at any moment. Where a rename
// cannot keep what the file is (other hard links, a bind-mounted file, a
// directory that takes no new files or renames, metadata that cannot be
// carried), the file is rewritten in place instead: everything that could
// refuse it halfway is asked first, the parts that differ are written with
// interrupts held, and exactly what landed is put back on failure. Nothing
// is written if the file is no longer the one that was read. An error means
// the file holds the old bytes, unless contents_replaced is set or its kind
// is not_whole, whose text says what it holds.
std::optional<FileError> replace_contents(FileSystem& fs, const char* path, const WholeFile& original,
                                          ByteSpans contents) noexcept;

namespace detail {

// The pieces of `contents` from the first one that is not already at its own
// offset in `original`, and that offset: an in-place rewrite starts there.
struct ChangedTail {
  std::uint64_t offset = 0;
  ByteSpans pieces;
};
ChangedTail changed_tail(std::string_view original, ByteSpans contents) noexcept;

// ".NAME.enable-internal-db-XXXXXXXX" into `out`, NAME shortened (at a
// character boundary) so that the whole fits `max_length` bytes: it says
// what left it, should it survive a crash. Returns the length.
std::size_t copy_name(std::string_view base_name, std::uint64_t random, char* out,
                      std::size_t max_length) noexcept;

}  // namespace detail
}  // namespace eidb
