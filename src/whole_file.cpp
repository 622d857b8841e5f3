// The write protocol, once for every platform. Its one promise: when it
// reports failure, the file holds exactly the old bytes (or the line says
// otherwise); when it reports success, the new ones.
#include "whole_file.hpp"

#include <algorithm>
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
    out[at++] = Alphabet[random % Alphabet.size()];
    random /= Alphabet.size();
  }
  out[at] = '\0';
  return at;
}

}  // namespace detail

namespace {

FileError failed(const char* what, SysError error) noexcept { return {what, error.code, nullptr, false}; }

FileError changed_by_another_program() noexcept {
  return {"changed by another program while being edited; nothing was written", 0, nullptr, false};
}

// A file changed less than this long before we began reading may change
// again without its stamp showing it: timestamps are only as fine as the
// clock's tick (two seconds on FAT).
constexpr std::int64_t ClockSlackNs = 2'000'000'000;

// Closes a file when it goes out of scope.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) noexcept : fs_(fs), handle_(handle) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  Handle get() const noexcept { return handle_; }
  void close() noexcept {
    if (handle_ != NoHandle) {
      fs_.close(handle_);
      handle_ = NoHandle;
    }
  }

 private:
  FileSystem& fs_;
  Handle handle_;
};

// The new copy: removed when it goes out of scope, unless it took the
// file's place.
class Copy {
 public:
  Copy(FileSystem& fs, Handle handle) noexcept : fs_(fs), file_(fs, handle) {}
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() { remove(); }
  Handle get() const noexcept { return file_.get(); }
  void placed() noexcept { placed_ = true; }
  void remove() noexcept {
    file_.close();
    if (!placed_) {
      fs_.remove_copy();
      placed_ = true;
    }
  }

 private:
  FileSystem& fs_;
  OpenFile file_;
  bool placed_ = false;
};

class InterruptsHeld {
 public:
  explicit InterruptsHeld(FileSystem& fs) noexcept : fs_(fs) { fs_.hold_interrupts(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() { fs_.release_interrupts(); }

 private:
  FileSystem& fs_;
};

// Whether `file` holds exactly `original`.
SysError holds_exactly(FileSystem& fs, Handle file, std::string_view original, bool& same) noexcept {
  static char buffer[std::size_t{1} << 18];
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (const SysError error = fs.read_at(file, offset, buffer, sizeof buffer, got)) {
      return error;
    }
    if (got == 0) {
      same = offset == original.size();
      return {};
    }
    if (offset + got > original.size() ||
        std::memcmp(buffer, original.data() + offset, got) != 0) {
      same = false;
      return {};
    }
    offset += got;
  }
}

// Whether the file at the located name, open as `target`, is still the one
// that was read.
std::optional<FileError> check_unchanged(FileSystem& fs, Handle target,
                                         const WholeFile& original) noexcept {
  FileFacts now;
  if (const SysError error = fs.facts_at_name(now)) {
    return failed("cannot find the file again", error);
  }
  if (now.stamp != original.stamp()) {
    return changed_by_another_program();
  }
  // A same-size write within the clock's tick leaves the stamp as it was:
  // then only the bytes tell.
  if (original.stamp().modified_ns + ClockSlackNs >= original.read_started_ns()) {
    bool same = false;
    if (const SysError error = holds_exactly(fs, target, original.bytes(), same)) {
      return failed("cannot read it again", error);
    }
    if (!same) {
      return changed_by_another_program();
    }
  }
  return std::nullopt;
}

// Rewrites the file through `target` from the first byte that changes. Not
// atomic, so interrupts wait until the file is whole again, and on any
// failure the old bytes, still in memory, are put back.
std::optional<FileError> rewrite_in_place(FileSystem& fs, Handle target, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  const std::string_view old = original.bytes();
  const detail::ChangedTail tail = detail::changed_tail(old, contents);
  const std::uint64_t new_size = contents.total_size();
  const bool resized = new_size != old.size();
  if (tail.pieces.count != 0 || resized) {
    if (const SysError error = fs.room_to_rewrite(target, tail.offset, old.size() - tail.offset)) {
      return failed("cannot rewrite in place", error);
    }
  }
  InterruptsHeld held(fs);
  if (auto changed = check_unchanged(fs, target, original)) {
    return changed;
  }
  bool truncated = false;
  SysError error = fs.write_at(target, tail.offset, tail.pieces);
  if (!error && resized) {
    error = fs.truncate(target, new_size);
    truncated = !error;
  }
  const char* what = "cannot rewrite in place";
  const char* what_not_restored = "cannot rewrite in place, nor put the old text back";
  if (!error) {
    error = fs.flush(target);
    if (!error) {
      return std::nullopt;
    }
    // The new bytes are there but may not be on disk: put the old ones back
    // and flush those, so that a failure leaves the file as it was.
    what = "cannot flush to disk";
    what_not_restored = "cannot flush to disk, nor put the old text back";
  }
  // Old bytes go back wherever new ones were meant to go, not only where a
  // write said it landed: a failed write may still have changed some. Where
  // the file was cut short, all of its old tail, which gives back its length.
  const std::string_view old_tail = old.substr(static_cast<std::size_t>(tail.offset));
  const std::string_view to_restore =
      truncated ? old_tail
                : old_tail.substr(0, static_cast<std::size_t>(tail.pieces.total_size()));
  bool back = !fs.write_at(target, tail.offset, {&to_restore, 1});
  if (!back) {
    // Even a failed restore may have mended it: say only what is so.
    bool same = false;
    back = !holds_exactly(fs, target, old, same) && same;
  }
  // The old bytes are what readers see now; a failing flush cannot change
  // that, only whether they outlive a power cut.
  (void)fs.flush(target);
  return failed(back ? what : what_not_restored, error);
}

// Opens the located file for writing, which settles whether we may change
// it at all, and checks that it is still the one that was read.
std::optional<FileError> open_target(FileSystem& fs, const WholeFile& original, Handle& handle,
                                     FileFacts& facts) noexcept {
  if (const SysError error = fs.open_for_writing(handle)) {
    return failed("cannot open for writing", error);
  }
  if (const SysError error = fs.facts(handle, facts)) {
    return failed("cannot open for writing", error);
  }
  if (facts.stamp != original.stamp()) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// For when the rename path gave up after closing the file: open it again.
std::optional<FileError> reopen_and_rewrite_in_place(FileSystem& fs, const WholeFile& original,
                                                     ByteSpans contents) noexcept {
  Handle handle = NoHandle;
  FileFacts facts;
  const auto error = open_target(fs, original, handle, facts);
  OpenFile target(fs, handle);
  if (error) {
    return error;
  }
  return rewrite_in_place(fs, target.get(), original, contents);
}

}  // namespace

std::optional<FileError> read_whole_file(FileSystem& fs, const char* path, WholeFile& file) noexcept {
  file.read_started_ns_ = fs.now_ns();
  Handle handle = NoHandle;
  if (const SysError error = fs.open_for_reading(path, handle)) {
    return failed("cannot open", error);
  }
  OpenFile in(fs, handle);
  FileFacts facts;
  if (const SysError error = fs.facts(in.get(), facts)) {
    return failed("cannot read", error);
  }
  if (facts.kind == FileKind::directory) {
    return FileError{"cannot read", 0, "Is a directory", false};
  }
  if (facts.kind != FileKind::regular) {
    return FileError{"cannot read", 0, "not a regular file", false};
  }
  const std::uint64_t size = facts.stamp.size;
  if (size >= SIZE_MAX) {
    return FileError{"cannot hold the file in memory", fs.out_of_memory_code(), nullptr, false};
  }
  // One byte more than the file holds, to see whether it grew meanwhile.
  if (const SysError error = fs.allocate(size + 1, file.memory_, file.token_)) {
    return failed("cannot hold the file in memory", error);
  }
  file.file_system_ = &fs;
  std::size_t got = 0;
  while (got <= size) {
    std::size_t n = 0;
    if (const SysError error = fs.read_at(in.get(), got, file.memory_ + got,
                                          static_cast<std::size_t>(size) + 1 - got, n)) {
      return failed("cannot read", error);
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got != size) {
    return FileError{"changed by another program while being read; nothing was written", 0, nullptr,
                     false};
  }
  file.size_ = static_cast<std::size_t>(size);
  file.stamp_ = facts.stamp;
  return std::nullopt;
}

std::optional<FileError> replace_contents(FileSystem& fs, const char* path, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  fs.start_writing();
  // Through a symbolic link, the file it points to is edited, beside itself;
  // the link stays as it is.
  if (const SysError error = fs.locate(path)) {
    return failed("cannot find the file again", error);
  }
  // The file itself must be writable: a writable directory would let a
  // rename replace a file that we may not write.
  Handle handle = NoHandle;
  FileFacts facts;
  const auto opened = open_target(fs, original, handle, facts);
  OpenFile target(fs, handle);
  if (opened) {
    return opened;
  }
  // A rename would split the file from its other names; a directory that
  // keeps every name would keep our copy too.
  if (facts.links > 1 || fs.directory_keeps_names()) {
    return rewrite_in_place(fs, target.get(), original, contents);
  }

  Handle copy_handle = NoHandle;
  if (const SysError error = fs.create_copy(copy_handle)) {
    if (error.place_refused) {
      return rewrite_in_place(fs, target.get(), original, contents);
    }
    return failed("cannot create a new copy beside it", error);
  }
  Copy copy(fs, copy_handle);
  if (const SysError error = fs.write_at(copy.get(), 0, contents)) {
    return failed("cannot write the new copy", error);
  }
  // A copy that cannot be what the original is (its owner, its ACL, its
  // capabilities) must not take its place.
  if (fs.carry_metadata(target.get(), copy.get())) {
    copy.remove();
    return rewrite_in_place(fs, target.get(), original, contents);
  }
  if (const SysError error = fs.flush(copy.get())) {
    return failed("cannot flush the new copy to disk", error);
  }
  if (auto changed = check_unchanged(fs, target.get(), original)) {
    return changed;
  }
  // Some systems refuse to rename over a file that is open.
  target.close();
  SysError renamed;
  {
    InterruptsHeld held(fs);
    renamed = fs.rename_copy(copy.get());
    if (!renamed) {
      copy.placed();
    }
  }
  if (renamed) {
    copy.remove();
    // A bind-mounted file or a sticky directory cannot be renamed over; the
    // file itself can still be rewritten.
    if (renamed.place_refused) {
      return reopen_and_rewrite_in_place(fs, original, contents);
    }
    return failed("cannot put the new copy in its place", renamed);
  }
  if (const SysError error = fs.flush_directory(copy.get())) {
    return FileError{"the new contents are in place, but flushing the directory failed", error.code,
                     nullptr, true};
  }
  return std::nullopt;
}

}  // namespace eidb
