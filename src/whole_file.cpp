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
    out[at++] = Alphabet[static_cast<std::size_t>(random % Alphabet.size())];
    random /= Alphabet.size();
  }
  out[at] = '\0';
  return at;
}

}  // namespace detail

namespace {

FileError failed(const char* what, SysError error) noexcept { return {what, error.code, nullptr, false}; }

FileError refused_link(const RefusedLink& refused) noexcept {
  FileError error{"not following the link", 0, refused.why, false};
  error.link = refused.link;
  return error;
}

// Finds the file behind `path`, held as `located`; `what` names a failure
// of the system's.
std::optional<FileError> locate(FileSystem& fs, const char* path, const char* what,
                                Handle& located) noexcept {
  RefusedLink refused;
  const SysError error = fs.locate(path, located, refused);
  if (refused.link != nullptr) {
    return refused_link(refused);
  }
  if (error) {
    return failed(what, error);
  }
  return std::nullopt;
}

FileError changed_while_being_read() noexcept {
  return {"changed by another program while being read; nothing was written", 0, nullptr, false};
}

FileError changed_by_another_program() noexcept {
  return {"changed by another program while being edited; nothing was written", 0, nullptr, false};
}

FileError in_use_by_another_program() noexcept {
  return {"in use by another program; nothing was written", 0, nullptr, false};
}

// A file changed less than this long before we began reading may change
// again without its stamp showing it: timestamps are only as fine as the
// clock's tick (two seconds on FAT).
constexpr std::int64_t ClockSlackNs = 2'000'000'000;

// How long, in all, a run waits out other programs' holds on the file (a
// writer that has it open, a lease it is asked to give up, a mapping), and
// how often it looks again. One limit for the whole run: two programs in
// the way are not waited out one after the other.
constexpr std::int64_t WaitLimitNs = 2'000'000'000;
constexpr std::int64_t WaitStepNs = 20'000'000;

// One wait: an attempt repeated while another program holds the file,
// counted against the run's limit from its first refusal until it ends. A
// wait inside another (a locked read while a rewrite is retried) is counted
// once, within the outer one.
class Waiting {
 public:
  Waiting(FileSystem& fs, std::int64_t& waited_ns) noexcept : fs_(fs), waited_ns_(waited_ns) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (since_ns_ >= 0) {
      waited_ns_ = before_ns_ + (fs_.steady_ns() - since_ns_);
    }
  }
  // After an attempt found the file held: pauses and says to try again, or
  // says to give up once the run has waited its limit.
  bool again() noexcept {
    const std::int64_t now = fs_.steady_ns();
    if (since_ns_ < 0) {
      since_ns_ = now;
      before_ns_ = waited_ns_;
    }
    if (before_ns_ + (now - since_ns_) >= WaitLimitNs) {
      return false;
    }
    fs_.pause(WaitStepNs);
    return true;
  }

 private:
  FileSystem& fs_;
  std::int64_t& waited_ns_;
  std::int64_t since_ns_ = -1;
  std::int64_t before_ns_ = 0;
};

// Closes a file when it goes out of scope.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) noexcept : fs_(fs), handle_(handle) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  Handle get() const noexcept { return handle_; }
  Handle& slot() noexcept { return handle_; }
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

// The new copy: what lies under its name is removed when it goes out of
// scope, unless it took the file's place.
class Copy {
 public:
  Copy(FileSystem& fs, Handle handle) noexcept : fs_(fs), file_(fs, handle) {}
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() { remove(); }
  Handle get() const noexcept { return file_.get(); }
  void placed() noexcept { placed_ = true; }
  // Removed while still open: some systems remove a file only through a
  // handle of its own, never by a name another file may have taken.
  void remove() noexcept {
    if (!placed_) {
      left_ = static_cast<bool>(fs_.remove_copy());
      placed_ = true;
    }
    file_.close();
  }
  // It could not be removed: the line must say so.
  bool left() const noexcept { return left_; }

 private:
  FileSystem& fs_;
  OpenFile file_;
  bool placed_ = false;
  bool left_ = false;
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

// Calls `attempt` again while another program holds the file, within the
// run's limit; its last error then.
template <class Attempt>
SysError wait_while_busy(FileSystem& fs, std::int64_t& waited_ns, Attempt attempt) noexcept {
  Waiting waiting(fs, waited_ns);
  for (;;) {
    const SysError error = attempt();
    if (!error.busy || !waiting.again()) {
      return error;
    }
  }
}

// read_at, waiting out another program's byte-range lock within the limit.
SysError read_waiting(FileSystem& fs, std::int64_t& waited_ns, Handle file, std::uint64_t offset,
                      char* buffer, std::size_t size, std::size_t& got) noexcept {
  return wait_while_busy(fs, waited_ns, [&] { return fs.read_at(file, offset, buffer, size, got); });
}

// Whether a step may wait for another program. Never while interrupts are
// held: Ctrl+C would wait with it.
enum class Waits { allowed, never };

// Whether `file` holds exactly the bytes `original` read.
SysError holds_exactly(FileSystem& fs, Handle file, const WholeFile& original, bool& same,
                       Waits waits) noexcept {
  static char buffer[std::size_t{1} << 18];
  const std::string_view old = original.bytes();
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (const SysError error =
            waits == Waits::allowed
                ? read_waiting(fs, original.waited_ns(), file, offset, buffer, sizeof buffer, got)
                : fs.read_at(file, offset, buffer, sizeof buffer, got)) {
      return error;
    }
    if (got == 0) {
      same = offset == old.size();
      return {};
    }
    if (offset + got > old.size() || std::memcmp(buffer, old.data() + offset, got) != 0) {
      same = false;
      return {};
    }
    offset += got;
  }
}

// The same file, with the same bytes and the same permissions and owner: the
// change time cannot tell, since a rename moves it.
bool same_file_as_seen(const FileFacts& a, const FileFacts& b) noexcept {
  return a.stamp.device == b.stamp.device && a.stamp.inode == b.stamp.inode &&
         a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&
         a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;
}

// Whether the file at the located name, open as `file`, still holds what was
// read and has the stamp `expected`. The name is looked at last, so that
// nothing but the step the caller takes next comes between it and that step.
// `held_up`: with `waits` never, another program held the bytes for now.
std::optional<FileError> check_unchanged(FileSystem& fs, Handle file, const WholeFile& original,
                                         const FileStamp& expected, bool compare_bytes,
                                         FileFacts& now, Waits waits, bool& held_up) noexcept {
  // A same-size write within the clock's tick leaves the stamp as it was:
  // then only the bytes tell.
  if (compare_bytes || original.stamp().modified_ns + ClockSlackNs >= original.read_started_ns()) {
    bool same = false;
    if (const SysError error = holds_exactly(fs, file, original, same, waits)) {
      held_up = error.busy;
      return error.busy ? in_use_by_another_program() : failed("cannot read it again", error);
    }
    if (!same) {
      return changed_by_another_program();
    }
  }
  if (const SysError error = fs.facts_at_name(now)) {
    return failed("cannot find the file again", error);
  }
  if (now.stamp != expected) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

std::optional<FileError> check_unchanged(FileSystem& fs, Handle file, const WholeFile& original,
                                         FileFacts& now) noexcept {
  bool held_up = false;
  return check_unchanged(fs, file, original, original.stamp(), false, now, Waits::allowed, held_up);
}

std::optional<FileError> check_unchanged(FileSystem& fs, Handle file,
                                         const WholeFile& original) noexcept {
  FileFacts now;
  return check_unchanged(fs, file, original, now);
}

// Pins whatever is at the located name, never following a link, if it is
// still the file that was read; `what` names a failure to look at it.
std::optional<FileError> pin_unchanged(FileSystem& fs, const WholeFile& original, const char* what,
                                       OpenFile& pinned, FileFacts& facts) noexcept {
  if (const SysError error = fs.pin(pinned.slot())) {
    return failed("cannot find the file again", error);
  }
  if (const SysError error = fs.facts(pinned.get(), facts)) {
    return failed(what, error);
  }
  if (facts.stamp != original.stamp()) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// Opens the file at the located name, but only if it is still the very one
// that was read: nothing else is ever opened for writing, not even for a
// moment. Another program's lease is waited out a bounded time.
std::optional<FileError> open_unchanged(FileSystem& fs, const WholeFile& original, bool for_writing,
                                        OpenFile& file, FileFacts& facts) noexcept {
  const char* what = for_writing ? "cannot open for writing" : "cannot read it again";
  Waiting waiting(fs, original.waited_ns());
  for (;;) {
    OpenFile pinned(fs, NoHandle);
    if (auto error = pin_unchanged(fs, original, what, pinned, facts)) {
      return error;
    }
    const SysError error = fs.reopen(pinned.get(), for_writing, file.slot());
    if (!error) {
      break;
    }
    if (!error.busy) {
      // A link or another file put in its place meanwhile is a change.
      FileFacts now;
      if (!fs.facts_at_name(now) && now.stamp != original.stamp()) {
        return changed_by_another_program();
      }
      return failed(what, error);
    }
    if (!waiting.again()) {
      return in_use_by_another_program();
    }
  }
  // Where the system cannot reopen a handle, the name was followed again.
  if (const SysError error = fs.facts(file.get(), facts)) {
    return failed(what, error);
  }
  if (facts.stamp != original.stamp()) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// Whether the file at the located name is still the one that was read, and
// we may write it: settled without opening it, which would keep the lease
// below away and break other programs' leases.
std::optional<FileError> check_writable(FileSystem& fs, const WholeFile& original,
                                        FileFacts& facts) noexcept {
  OpenFile pinned(fs, NoHandle);
  if (auto error = pin_unchanged(fs, original, "cannot open for writing", pinned, facts)) {
    return error;
  }
  if (const SysError error = wait_while_busy(fs, original.waited_ns(), [&] { return fs.may_write(pinned.get()); })) {
    return error.busy ? in_use_by_another_program() : failed("cannot open for writing", error);
  }
  return std::nullopt;
}

// Opens the file for reading with a lease that tells when any other program
// opens it for writing, once no other program has it open for writing: a
// writer's later bytes would otherwise go to a file we replace, or between
// ours. `leased` false where the system offers no leases here.
std::optional<FileError> open_without_writers(FileSystem& fs, const WholeFile& original,
                                              OpenFile& file, bool& leased) noexcept {
  FileFacts facts;
  if (auto error = open_unchanged(fs, original, false, file, facts)) {
    return error;
  }
  const SysError refused =
      wait_while_busy(fs, original.waited_ns(), [&] { return fs.take_lease(file.get(), false); });
  if (refused.busy) {
    return in_use_by_another_program();
  }
  leased = !refused;
  // A writer that was waited out may have changed it.
  if (const SysError error = fs.facts(file.get(), facts)) {
    return failed("cannot read it again", error);
  }
  if (facts.stamp != original.stamp()) {
    return changed_by_another_program();
  }
  return std::nullopt;
}

// One attempt at rewriting the file through `target` from the first byte
// that changes, with interrupts held; on any failure the old bytes, still in
// memory, are put back. `busy`: another program held part of the file and
// the old bytes are back, so it may be tried again.
std::optional<FileError> rewrite_in_place_once(FileSystem& fs, Handle target, const WholeFile& original,
                                               const FileStamp& expected, bool compare_bytes,
                                               const detail::ChangedTail& tail,
                                               std::uint64_t new_size, bool& busy) noexcept {
  const std::string_view old = original.bytes();
  const bool resized = new_size != old.size();
  InterruptsHeld held(fs);
  FileFacts now;
  // Nothing is waited for here: a lock on the bytes sends the caller back to
  // wait with nothing written and nothing held.
  bool held_up = false;
  if (auto changed = check_unchanged(fs, target, original, expected, compare_bytes, now,
                                     Waits::never, held_up)) {
    busy = held_up;
    return changed;
  }
  bool truncated = false;
  // One piece at a time, so that the old bytes go back over only what may
  // have changed: a piece refused for another program's lock changed
  // nothing, and writing over that range again would be refused too.
  std::uint64_t changed_end = tail.offset;
  SysError error;
  for (const std::string_view piece : tail.pieces) {
    error = fs.write_at(target, changed_end, {&piece, 1});
    if (error) {
      changed_end += error.busy ? 0 : piece.size();
      break;
    }
    changed_end += piece.size();
  }
  if (!error && resized) {
    error = fs.truncate(target, new_size);
    truncated = !error;
  }
  if (!error) {
    error = fs.restore_privileges(target);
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
  // Old bytes go back wherever new ones may have landed, not only where a
  // write said they did: a failed write may still have changed some. Where
  // the file was cut short, all of its old tail, which gives back its length.
  const std::string_view old_tail = old.substr(static_cast<std::size_t>(tail.offset));
  const std::string_view to_restore =
      truncated ? old_tail
                : old_tail.substr(0, static_cast<std::size_t>(
                                         std::min<std::uint64_t>(changed_end - tail.offset,
                                                                 old_tail.size())));
  bool back = to_restore.empty() || !fs.write_at(target, tail.offset, {&to_restore, 1});
  if (!back) {
    // Even a failed restore may have mended it: say only what is so.
    bool same = false;
    back = !holds_exactly(fs, target, original, same, Waits::never) && same;
  }
  const bool privileges_back = !fs.restore_privileges(target);
  // Its modification time too, where we may set it: backups and build tools
  // that go by it must not take the file for changed.
  (void)fs.set_modified(target, original.stamp().modified_ns);
  // The old bytes are what readers see now; a failing flush cannot change
  // that, only whether they outlive a power cut.
  (void)fs.flush(target);
  if (back && !privileges_back) {
    return failed("cannot rewrite in place; the old text is back, but not its set-id bits or "
                  "file capability",
                  error);
  }
  busy = back && error.busy;
  return failed(back ? what : what_not_restored, error);
}

// Rewrites the file from the first byte that changes. Not atomic, so no
// other program may open it meanwhile where the system can promise that,
// and each attempt holds interrupts until the file is whole again. `target`
// is open for writing and may be reopened.
std::optional<FileError> rewrite_in_place(FileSystem& fs, OpenFile& target, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  const std::string_view old = original.bytes();
  const detail::ChangedTail tail = detail::changed_tail(old, contents);
  if (const SysError error = fs.room_to_rewrite(target.get(), tail.offset, old.size() - tail.offset)) {
    return failed("cannot rewrite in place", error);
  }
  // An exclusive lease makes every other program's open wait until we are
  // done. Others having it open rule that out: readers may stay, but a
  // writer must be gone first, which only a descriptor of ours that is not
  // open for writing can tell.
  if (fs.take_lease(target.get(), true).busy) {
    target.close();
    {
      OpenFile reader(fs, NoHandle);
      bool leased = false;
      if (auto error = open_without_writers(fs, original, reader, leased)) {
        return error;
      }
    }
    FileFacts facts;
    if (auto error = open_unchanged(fs, original, true, target, facts)) {
      return error;
    }
    (void)fs.take_lease(target.get(), true);
  }
  if (const SysError error = fs.note_privileges(target.get())) {
    return failed("cannot rewrite in place", error);
  }
  // Another program holding part of the file (a byte-range lock, a mapping
  // that keeps it from being cut short) is waited out, with the old bytes
  // back in between and nothing held, so an interrupt is never kept waiting
  // long.
  Waiting waiting(fs, original.waited_ns());
  FileStamp expected = original.stamp();
  bool retried = false;
  for (;;) {
    bool busy = false;
    auto result = rewrite_in_place_once(fs, target.get(), original, expected, retried, tail,
                                        contents.total_size(), busy);
    if (!busy) {
      return result;
    }
    FileFacts facts;
    if (const SysError error = fs.facts(target.get(), facts)) {
      return failed("cannot rewrite in place", error);
    }
    if (!waiting.again()) {
      return in_use_by_another_program();
    }
    // Our own writes moved the stamp; the bytes are the old ones again.
    expected = facts.stamp;
    retried = true;
  }
}

// For when the rename path gave up after closing the file: open it again.
std::optional<FileError> reopen_and_rewrite_in_place(FileSystem& fs, const WholeFile& original,
                                                     ByteSpans contents) noexcept {
  OpenFile target(fs, NoHandle);
  FileFacts facts;
  if (auto error = open_unchanged(fs, original, true, target, facts)) {
    return error;
  }
  return rewrite_in_place(fs, target, original, contents);
}

// After the swap: the file that went out must be the one read, left alone
// by others, or it goes back. The new name is made durable before the old
// file goes, and the old file looked at once more then: a change already on
// its way to it (a chmod that found the name just before the swap) has
// landed by that time, and is not lost. `made`: the copy as we left it.
// `flushed`: the directory is flushed.
std::optional<FileError> finish_swap(FileSystem& fs, Copy& copy, OpenFile& source, bool leased,
                                     const FileFacts& seen, const FileFacts& made,
                                     bool& flushed) noexcept {
  // `looked`: the look that failed, if one did; the line names it then.
  const auto turn_back = [&](bool in_use, SysError looked = {}) -> FileError {
    bool swapped = false;
    if (const SysError back = fs.swap_copy(swapped); back || !swapped) {
      // Their file is under the hidden name now: it must stay there, also
      // if we are interrupted.
      fs.keep_copy();
      copy.placed();
      return {"changed by another program while being edited; the name holds our edit of the "
              "text read, and the changed file is left under the hidden name",
              back.code, nullptr, false};
    }
    (void)fs.flush_directory(NoHandle);
    // While our copy held the name, another program's change there went to
    // it (the setfacl after a chmod that went to the file): it must not be
    // removed with the copy. A copy that cannot be looked at shows nothing.
    FileFacts ours;
    if (!fs.facts(copy.get(), ours) && !same_file_as_seen(ours, made)) {
      fs.keep_copy();
      copy.placed();
      return {"changed by another program while being edited; nothing was written, but a change "
              "it made meanwhile went to the hidden copy, left beside it",
              0, nullptr, false};
    }
    if (looked) {
      return failed("cannot find the file again", looked);
    }
    return in_use ? in_use_by_another_program() : changed_by_another_program();
  };
  const auto untouched = [&](const FileFacts& gone) {
    return same_file_as_seen(gone, seen) && (!leased || fs.lease_intact(source.get()));
  };
  FileFacts gone;
  if (const SysError looked = fs.facts_at_copy_name(gone); looked || !untouched(gone)) {
    return turn_back(leased && !fs.lease_intact(source.get()), looked);
  }
  const SysError not_flushed = fs.flush_directory(copy.get());
  if (const SysError looked = fs.facts(source.get(), gone); looked || !untouched(gone)) {
    return turn_back(leased && !fs.lease_intact(source.get()), looked);
  }
  if (not_flushed) {
    (void)fs.remove_copy();
    copy.placed();
    return FileError{"the new contents are in place, but flushing the directory failed",
                     not_flushed.code, nullptr, true};
  }
  // The old file, now under the copy's name, goes.
  if (!fs.remove_copy()) {
    copy.placed();
    flushed = true;
    return std::nullopt;
  }
  // Where it cannot, it goes back, and a plain rename drops it in the same
  // step instead.
  bool swapped = false;
  if (fs.swap_copy(swapped) || !swapped) {
    copy.placed();
    return FileError{"the new contents are in place, but the old ones are left under the "
                     "hidden name",
                     0, nullptr, true};
  }
  source.close();
  if (const SysError error = fs.rename_copy(copy.get())) {
    return failed("cannot put the new copy in its place", error);
  }
  copy.placed();
  return std::nullopt;
}

// Puts a flushed copy in the file's place, swapped where the system can
// (see finish_swap), else renamed over it after one more look.
std::optional<FileError> put_copy_in_place(FileSystem& fs, Copy& copy, OpenFile& source,
                                           bool leased, const FileFacts& seen,
                                           const WholeFile& original, ByteSpans contents,
                                           bool& flushed) noexcept {
  // The copy as we made it: after a swap and a swap back, anything else
  // another program did to it at the name.
  FileFacts made;
  if (const SysError error = fs.facts(copy.get(), made)) {
    return failed("cannot look at the new copy", error);
  }
  SysError error;
  {
    InterruptsHeld held(fs);
    bool swapped = false;
    error = fs.swap_copy(swapped);
    if (!error && swapped) {
      return finish_swap(fs, copy, source, leased, seen, made, flushed);
    }
    if (!error) {
      // Without a swap nothing can be turned back afterwards: one more look
      // at the name, and at writers, as close to the rename as can be.
      FileFacts now;
      if (const SysError looked = fs.facts_at_name(now)) {
        copy.remove();
        return failed("cannot find the file again", looked);
      }
      if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {
        copy.remove();
        return changed_by_another_program();
      }
      if (leased && !fs.lease_intact(source.get())) {
        copy.remove();
        return in_use_by_another_program();
      }
      // Some systems refuse to rename over a file that is open.
      source.close();
      error = fs.rename_copy(copy.get());
      if (!error) {
        copy.placed();
        return std::nullopt;
      }
    }
  }
  // A rename refused while another program holds the file is tried again,
  // each time after a new look at the file, with nothing held meanwhile.
  // The wait ends before any fallback, which draws on what is left of it.
  {
    Waiting waiting(fs, original.waited_ns());
    while (error.busy && waiting.again()) {
      {
        OpenFile again(fs, NoHandle);
        FileFacts facts;
        if (auto changed = open_unchanged(fs, original, false, again, facts)) {
          copy.remove();
          return changed;
        }
        FileFacts now;
        if (auto changed = check_unchanged(fs, again.get(), original, now)) {
          copy.remove();
          return changed;
        }
        if (!same_file_as_seen(now, seen)) {
          copy.remove();
          return changed_by_another_program();
        }
      }
      InterruptsHeld held(fs);
      error = fs.rename_copy(copy.get());
      if (!error) {
        copy.placed();
        return std::nullopt;
      }
    }
  }
  copy.remove();
  source.close();
  // A bind-mounted file, a sticky directory, or one that lets us add files
  // but not replace this one, cannot be renamed over; the file itself can
  // still be rewritten.
  if (error.place_refused) {
    return reopen_and_rewrite_in_place(fs, original, contents);
  }
  if (error.busy) {
    return in_use_by_another_program();
  }
  return failed("cannot put the new copy in its place", error);
}

std::optional<FileError> write_and_place(FileSystem& fs, const WholeFile& original,
                                         ByteSpans contents, OpenFile& source, bool leased,
                                         Copy& copy) noexcept;

// A new copy beside the file, renamed over it: the file holds the old bytes
// or the new ones at every moment.
std::optional<FileError> replace_by_rename(FileSystem& fs, const WholeFile& original,
                                           ByteSpans contents) noexcept {
  OpenFile source(fs, NoHandle);
  bool leased = false;
  if (auto error = open_without_writers(fs, original, source, leased)) {
    return error;
  }
  Handle copy_handle = NoHandle;
  if (const SysError error = fs.create_copy(copy_handle)) {
    if (error.place_refused) {
      source.close();
      return reopen_and_rewrite_in_place(fs, original, contents);
    }
    return failed("cannot create a new copy beside it", error);
  }
  Copy copy(fs, copy_handle);
  auto result = write_and_place(fs, original, contents, source, leased, copy);
  copy.remove();
  if (copy.left()) {
    if (!result) {
      return FileError{"the new contents are in place, but the hidden copy beside it could not be "
                       "removed",
                       0, nullptr, true};
    }
    result->copy_left = true;
  }
  return result;
}

// Fills the new copy, gives it what the original is, and puts it in place
// after the last look; or rewrites the file in place where the copy cannot
// be what the original is.
std::optional<FileError> write_and_place(FileSystem& fs, const WholeFile& original,
                                         ByteSpans contents, OpenFile& source, bool leased,
                                         Copy& copy) noexcept {
  // A copy that cannot be what the original is (its flags, its owner, its
  // ACL, its capabilities) must not take its place.
  if (fs.carry_attributes(source.get(), copy.get())) {
    copy.remove();
    source.close();
    return reopen_and_rewrite_in_place(fs, original, contents);
  }
  if (const SysError error = fs.write_at(copy.get(), 0, contents)) {
    return failed("cannot write the new copy", error);
  }
  if (fs.carry_metadata(source.get(), copy.get())) {
    copy.remove();
    source.close();
    return reopen_and_rewrite_in_place(fs, original, contents);
  }
  if (const SysError error = fs.flush(copy.get())) {
    return failed("cannot flush the new copy to disk", error);
  }
  // The last look, after everything that takes time: the copy's metadata
  // was taken from the file as it is now, so a chmod since the read shows
  // here as a moved change time.
  FileFacts seen;
  if (auto changed = check_unchanged(fs, source.get(), original, seen)) {
    return changed;
  }
  if (leased && !fs.lease_intact(source.get())) {
    return in_use_by_another_program();
  }
  // The path must still lead there: a directory on the way replaced meanwhile
  // would leave the edit where nobody looks.
  FileFacts at_path;
  RefusedLink refused;
  if (const SysError error = fs.facts_at_path(at_path, refused)) {
    return refused.link != nullptr ? refused_link(refused) : failed("cannot find the file again", error);
  }
  if (at_path.stamp.device != seen.stamp.device || at_path.stamp.inode != seen.stamp.inode) {
    return changed_by_another_program();
  }
  bool flushed = false;
  if (auto error = put_copy_in_place(fs, copy, source, leased, seen, original, contents, flushed)) {
    return error;
  }
  // Made durable through the copy's own handle, then closed at once: where
  // a handle keeps others from opening the file, a reader must not find it
  // refused now that it is the file. After a fallback in place the copy is
  // gone already.
  const SysError not_flushed = flushed ? SysError{} : fs.flush_directory(copy.get());
  copy.remove();
  if (const SysError error = not_flushed) {
    return FileError{"the new contents are in place, but flushing the directory failed", error.code,
                     nullptr, true};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileError> read_whole_file(FileSystem& fs, const char* path, WholeFile& file) noexcept {
  file.read_started_ns_ = fs.now_ns();
  // Before a byte is read: reading moves the access time of wherever a
  // refused link leads.
  OpenFile located(fs, NoHandle);
  if (auto error = locate(fs, path, "cannot open", located.slot())) {
    return error;
  }
  // Looked at before it is opened: opening a FIFO or a device may act.
  FileFacts facts;
  if (const SysError error = fs.facts(located.get(), facts)) {
    return failed("cannot read", error);
  }
  if (facts.kind == FileKind::directory) {
    return FileError{"cannot read", 0, "Is a directory", false};
  }
  if (facts.kind != FileKind::regular) {
    return FileError{"cannot read", 0, "not a regular file", false};
  }
  // Whoever owns the links that lead here: overwriting the running program
  // would break it, and a pseudo file's writes are commands to the kernel.
  FileOrigin origin;
  if (const SysError error = fs.origin(located.get(), facts.stamp, origin)) {
    return failed("cannot read", error);
  }
  if (origin.this_program) {
    return FileError{"refusing to edit it", 0, "it is this program's own executable", false};
  }
  if (origin.pseudo_file_system) {
    return FileError{"refusing to edit it", 0, "it is a kernel pseudo file (proc, sysfs or the like)",
                     false};
  }
  Handle handle = NoHandle;
  if (const SysError error = wait_while_busy(
          fs, file.waited_ns_, [&] { return fs.open_for_reading(located.get(), handle); })) {
    // A writer that shares nothing has kept it from us all the while.
    return error.busy ? in_use_by_another_program() : failed("cannot open", error);
  }
  located.close();
  OpenFile in(fs, handle);
  // Where the system could only open it by name again, it must be the file
  // that was looked at.
  const FileStamp seen = facts.stamp;
  if (const SysError error = fs.facts(in.get(), facts)) {
    return failed("cannot read", error);
  }
  if (facts.stamp.device != seen.device || facts.stamp.inode != seen.inode) {
    return changed_while_being_read();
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
    if (const SysError error = read_waiting(fs, file.waited_ns_, in.get(), got, file.memory_ + got,
                                            static_cast<std::size_t>(size) + 1 - got, n)) {
      return error.busy ? in_use_by_another_program() : failed("cannot read", error);
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got != size) {
    return changed_while_being_read();
  }
  file.size_ = static_cast<std::size_t>(size);
  file.stamp_ = facts.stamp;
  return std::nullopt;
}

std::optional<FileError> replace_contents(FileSystem& fs, const char* path, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  fs.start_writing();
  // Through a symbolic link, the file it points to is edited, beside itself;
  // the link stays as it is. Found again, by the same rule: a link swapped
  // since the read is looked at anew.
  {
    OpenFile located(fs, NoHandle);
    if (auto error = locate(fs, path, "cannot find the file again", located.slot())) {
      return error;
    }
  }
  // The file itself must be writable: a writable directory would let a
  // rename replace a file that we may not write.
  FileFacts facts;
  if (auto error = check_writable(fs, original, facts)) {
    return error;
  }
  // Nothing to switch: the same bytes are written back where they are,
  // which only moves the modification time. Nothing is replaced.
  const detail::ChangedTail tail = detail::changed_tail(original.bytes(), contents);
  const bool nothing_to_write =
      tail.pieces.count == 0 && contents.total_size() == original.bytes().size();
  // A rename would split the file from its other names; a directory that
  // keeps every name would keep our copy too.
  if (!nothing_to_write && facts.links <= 1 && !fs.directory_keeps_names()) {
    return replace_by_rename(fs, original, contents);
  }
  OpenFile target(fs, NoHandle);
  if (auto error = open_unchanged(fs, original, true, target, facts)) {
    return error;
  }
  if (!nothing_to_write) {
    return rewrite_in_place(fs, target, original, contents);
  }
  if (auto changed = check_unchanged(fs, target.get(), original)) {
    return changed;
  }
  if (const SysError error = fs.touch(target.get())) {
    return failed("cannot write it back", error);
  }
  return std::nullopt;
}

}  // namespace eidb
