// The looks both ways share: is it still the file that was read, with the
// bytes and stamp it had, reached by the same path?
#include "protocol/edit.hpp"

#include <algorithm>
#include <cstring>

namespace eidb::protocol {

// Whether `file`, `size` bytes long, has the new size and, read back, the
// first switched bytes: what tells a write that was said done from one
// that was done.
Compared Edit::read_back(Handle file, std::uint64_t size) noexcept {
  Compared written;
  written.same = size == new_size_;
  const std::string_view first = tail_.pieces.count > 0 ? tail_.pieces.data[0] : std::string_view{};
  char buffer[256];
  const std::string_view span = first.substr(0, std::min(first.size(), sizeof buffer));
  for (std::size_t done = 0; written.same && done < span.size();) {
    std::size_t got = 0;
    written.error = fs_.read_at(file, tail_.offset + done, buffer + done, span.size() - done, got);
    if (written.error) {
      return written;
    }
    written.same = got > 0 && std::memcmp(buffer + done, span.data() + done, got) == 0;
    done += got;
  }
  return written;
}

// The path must still lead to the file `seen`: a directory on the way
// moved or replaced meanwhile would leave the edit where nobody looks.
std::optional<FileError> Edit::check_path_leads_to(const FileStamp& seen) noexcept {
  FileFacts at_path;
  RefusedLink refused;
  if (const SysError error = fs_.facts_at_path(path_, place(), at_path, refused)) {
    return refused.link != nullptr ? refused_link(refused) : failed(text::CannotFindAgain, error);
  }
  if (!same_inode(at_path.stamp, seen)) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

Edit::Writable Edit::check_writable(FileFacts& facts) noexcept {
  OpenFile pinned(fs_, NoHandle);
  if (auto error = pin_unchanged(text::CannotOpenForWriting, pinned, facts)) {
    return {error};
  }
  if (const SysError error = wait_while_held(fs_, waited_ns_, Call::other,
                                             [&] { return fs_.may_write(place(), pinned.get()); })) {
    if (sandbox_refused(fs_, error)) {
      return {std::nullopt, false};
    }
    return {held_by_another(Call::other, error) ? in_use_by_another_program() : failed(text::CannotOpenForWriting, error)};
  }
  return {};
}

// Pins whatever is at the located name, never following a link, if it is
// still the file that was read; `what` names a failure to look at it.
std::optional<FileError> Edit::pin_unchanged(const char* what, OpenFile& pinned, FileFacts& facts) noexcept {
  if (const SysError error = fs_.pin(place(), pinned.slot())) {
    return failed(text::CannotFindAgain, error);
  }
  if (const SysError error = fs_.facts(pinned.get(), facts)) {
    return failed(what, error);
  }
  if (facts.stamp != stamp_) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// Opens the file at the located name, but only if it is still the very
// one that was read: nothing else is ever opened for writing, not even
// for a moment. Another program's lease is waited out a bounded time.
std::optional<FileError> Edit::open_unchanged(Access access, OpenFile& file, FileFacts& facts) noexcept {
  const char* what = access == Access::write ? text::CannotOpenForWriting : text::CannotReadAgain;
  Waiting waiting(fs_, waited_ns_);
  FileFacts before;
  for (;;) {
    OpenFile pinned(fs_, NoHandle);
    if (auto error = pin_unchanged(what, pinned, before)) {
      return error;
    }
    const SysError error = reach_again(
        fs_, [&](Reach way) { return fs_.reopen(place(), pinned.get(), way, access, file.slot()); });
    if (!error) {
      break;
    }
    if (!held_by_another(Call::open, error)) {
      // A link or another file put in its place meanwhile is a change.
      FileFacts now;
      if (!fs_.facts_at_name(place(), now) && now.stamp != stamp_) {
        return changed_by_another_program();
      }
      return failed(what, error);
    }
    if (!waiting.again()) {
      return in_use_by_another_program();
    }
  }
  // Where the system cannot reopen a handle, the name was followed again.
  if (const SysError error = fs_.facts(file.get(), facts)) {
    return failed(what, error);
  }
  if (facts.stamp != stamp_) {
    if (access != Access::write) {
      return changed_by_another_program();
    }
    if (auto changed = check_copied_up(file.get(), before, facts)) {
      return changed;
    }
    // From here on, the copy is the file read.
    stamp_ = facts.stamp;
  }
  return std::nullopt;
}

// Whether a stamp that moved as we opened the file for writing shows our
// own open copying it up (overlayfs, fuse-overlayfs: a new change time,
// often a new inode), not another program's change: what a copy-up keeps
// is as it was, every byte too.
std::optional<FileError> Edit::check_copied_up(Handle file, const FileFacts& before, const FileFacts& after) noexcept {
  if (!fs_.open_may_copy_up(file) || !same_contents_and_access(before, after)) {
    return changed_by_another_program();
  }
  const ByteSpans whole{&old_, 1};
  const Compared compared = holds_exactly(file, whole, Longer::refused, Waits::allowed);
  if (compared.error) {
    return held_by_another(Call::other, compared.error) ? in_use_by_another_program()
                                              : failed(text::CannotReadAgain, compared.error);
  }
  if (!compared.same) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// Opens the file for reading with a lease that tells when any other
// program opens it for writing, once no other program has it open for
// writing: a writer's later bytes would otherwise go to a file we
// replace, or between ours. No lease where the system offers none here.
std::optional<FileError> Edit::open_without_writers(OpenFile& file) noexcept {
  FileFacts facts;
  if (auto error = open_unchanged(Access::read, file, facts)) {
    return error;
  }
  const SysError refused = wait_while_held(
      fs_, waited_ns_, Call::lease, [&] { return file.take_lease(Lease::shared); }, file.get());
  if (held_by_another(Call::lease, refused, file.get())) {
    return in_use_by_another_program();
  }
  // A writer that was waited out may have changed it.
  if (const SysError error = fs_.facts(file.get(), facts)) {
    return failed(text::CannotReadAgain, error);
  }
  if (facts.stamp != stamp_) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

Edit::Looked Edit::look_unchanged(Handle file, const FileStamp& expected, Bytes compare, FileFacts& now,
                                  Waits waits) noexcept {
  // A same-size write within the clock's tick leaves the stamp as it was:
  // then only the bytes tell.
  if (compare == Bytes::always || changed_within_a_tick_of_the_read()) {
    const ByteSpans whole{&old_, 1};
    const Compared compared = holds_exactly(file, whole, Longer::refused, waits);
    if (compared.error) {
      const bool held_up = held_by_another(Call::other, compared.error);
      return {held_up ? in_use_by_another_program() : failed(text::CannotReadAgain, compared.error), held_up};
    }
    if (!compared.same) {
      return {changed_by_another_program()};
    }
  }
  if (const SysError error = fs_.facts_at_name(place(), now)) {
    return {failed(text::CannotFindAgain, error)};
  }
  if (now.stamp != expected) {
    return {changed_by_another_program()};
  }
  return {};
}

// Whether the file was changed within the clock's tick before we began
// to read it, by the file system's clock where our copy told it.
bool Edit::changed_within_a_tick_of_the_read() const noexcept {
  return original_.stamp().modified_ns + ClockSlackNs >= original_.read_started_ns() + clock_offset_ns_;
}

std::optional<FileError> Edit::check_unchanged(Handle file, FileFacts& now) noexcept {
  return look_unchanged(file, stamp_, Bytes::when_recent, now, Waits::allowed).error;
}

std::optional<FileError> Edit::check_unchanged(Handle file) noexcept {
  FileFacts now;
  return check_unchanged(file, now);
}

// Whether `file` holds exactly `expected`, or begins with it where
// `longer` allows more after it.
Compared Edit::holds_exactly(Handle file, ByteSpans expected, Longer longer, Waits waits) noexcept {
  static char buffer[std::size_t{1} << 18];
  // Where the comparison is: piece `index`, byte `in_piece` of it.
  std::size_t index = 0;
  std::size_t in_piece = 0;
  std::uint64_t offset = 0;
  for (;;) {
    while (index < expected.count && in_piece == expected.data[index].size()) {
      ++index;
      in_piece = 0;
    }
    const bool all_compared = index == expected.count;
    if (all_compared && longer == Longer::allowed) {
      return {{}, true};
    }
    std::size_t got = 0;
    const SysError error =
        waits == Waits::allowed
            ? read_waiting(fs_, waited_ns_, file, offset, buffer, sizeof buffer, got)
            : fs_.read_at(file, offset, buffer, sizeof buffer, got);
    if (error) {
      return {error};
    }
    if (got == 0 || all_compared) {
      return {{}, got == 0 && all_compared};
    }
    // Within what was read, up to the end of the current piece.
    const std::string_view piece = expected.data[index];
    const std::size_t n = std::min(got, piece.size() - in_piece);
    if (std::memcmp(buffer, piece.data() + in_piece, n) != 0) {
      return {};
    }
    in_piece += n;
    offset += n;
  }
}

}  // namespace eidb::protocol
