// The file protocol, written once for every platform over the primitives of
// file_system.hpp. Its one promise: when it reports failure, the file holds
// exactly the old bytes (or the line says what it holds); when it reports
// success, the new ones.
//
//   read_whole_file(path):
//     walk the path a name at a time; refuse a link another account made
//     look before opening: a regular file, not this program, not a pseudo file
//     open that very file, read it whole; it must not change meanwhile
//
//   replace_contents(path, original, contents):
//     walk the path again; it must lead to the file read, which we may write
//       (where only an open can tell that: in_place)
//     nothing changes?               set its modification time; done
//     one name, names movable?       by_rename: placed | failed | needs_in_place
//     otherwise, or needs_in_place:  in_place
//
//   by_rename:
//     open it with a lease that tells of writers; a hidden copy beside it
//     attributes taken only before data; the data, holes left holes; owner,
//       mode, ACL, read back; flush
//     any of those not exact?        needs_in_place (the copy removed)
//     read back its size and the switched bytes; its times tell the file
//       system's clock
//     last look: bytes (within that clock's tick), stamp, lease, the path
//     interrupts held: swap and check what went out (swap back if it changed),
//       or, where nothing swaps, rename and see the copy gone from its name
//     refused while another program holds it: wait, nothing held; look; again
//     refused by the place:          needs_in_place
//
//   in_place:
//     open it for writing (a copy-up of our own is no change); ask before
//     a byte changes, waiting with nothing written and nothing held: the
//     exclusive lease (so a reader by name waits), privileges to put back,
//     room, a lock of our own on the bytes
//     each attempt, interrupts held:
//       look: bytes, stamp, the path; changed? stop
//       cut it short to its new size   refused (mapped)? wait, try again
//       write the pieces that differ   refused? put back exactly what landed
//       put back set-id bits and capabilities; flush
//       without the lease, look again: bytes appended since are kept, any
//       other write is told
#include "whole_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

// --- What a failure says ---------------------------------------------------------

FileError failed(const char* what, SysError error) noexcept {
  FileError result;
  result.what = what;
  result.code = error.code;
  return result;
}

FileError said(FileError::Kind kind, const char* what, const char* reason = nullptr) noexcept {
  FileError result;
  result.kind = kind;
  result.what = what;
  result.reason = reason;
  return result;
}

FileError refused_link(const RefusedLink& refused) noexcept {
  FileError error = said(FileError::Kind::link_refused, "not following the link", refused.why);
  error.link = refused.link;
  return error;
}

FileError this_programs_own_executable() noexcept {
  return said(FileError::Kind::refused, "refusing to edit it", "it is this program's own executable");
}

FileError changed_while_being_read() noexcept {
  return said(FileError::Kind::changed, "changed by another program while being read; nothing was written");
}

FileError changed_by_another_program() noexcept {
  return said(FileError::Kind::changed,
              "changed by another program while being edited; nothing was written");
}

FileError too_large_for_memory() noexcept {
  return said(FileError::Kind::system, "cannot hold the file in memory",
              "it is larger than the memory this run may use");
}

// Our edit took the name, and another program's change to the old file
// could not go back in its place: it is left where it went.
FileError changed_and_left_under_the_hidden_name() noexcept {
  return said(FileError::Kind::changed,
              "changed by another program while being edited; the name holds our edit of the text "
              "read, and the changed file is left under the hidden name");
}

FileError in_use_by_another_program() noexcept {
  return said(FileError::Kind::in_use, "in use by another program; nothing was written");
}

FileError new_contents_in_place_but(const char* what, SysError error = {}) noexcept {
  FileError result = failed(what, error);
  result.contents_replaced = true;
  return result;
}

// Whether two stamps are of the very same file, whatever became of it.
bool same_inode(const FileStamp& a, const FileStamp& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

// --- Waiting ---------------------------------------------------------------------------

// A file changed less than this long before we began reading may change
// again without its stamp showing it: timestamps are only as fine as the
// clock's tick (two seconds on FAT).
constexpr std::int64_t ClockSlackNs = 2'000'000'000;

// How long, in all, a run waits out other programs' holds on the file (a
// writer that has it open, a lease it is asked to give up, a mapping, a
// reader that keeps the exclusive lease away), and how often it looks
// again. One limit for the whole run: two programs in the way are not
// waited out one after the other.
constexpr std::int64_t WaitLimitNs = 2'000'000'000;
constexpr std::int64_t WaitStepNs = 20'000'000;

// The one deadline: an attempt repeated while another program holds the
// file, counted against the run's limit from its first refusal until it
// ends. A wait inside another is counted once, within the outer one.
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

// What reading a file back and comparing it came to: `same` only where it
// could be read.
struct Compared {
  SysError error;
  bool same = false;
};

// When a look compares the bytes too, besides the stamp: always, or only
// where the file changed within the clock's tick before the read.
enum class Bytes { when_recent, always };

// --- What is held, and let go of at the end of a scope -----------------------------

// An open file, closed when it goes out of scope. With a lease on it, stops
// (Ctrl+Z) wait until it is closed: stopped with a lease, we would keep
// every program that opens the file waiting until the system breaks it.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) noexcept : fs_(fs), handle_(handle) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  Handle get() const noexcept { return handle_; }
  Handle& slot() noexcept { return handle_; }
  // Takes a lease of `kind`; a lease had holds stops until close(). Held
  // before the lease is asked for: a stop that came between the two would
  // keep the lease.
  SysError take_lease(Lease kind) noexcept {
    if (!leased_) {
      fs_.hold_stops();
    }
    const SysError error = fs_.take_lease(handle_, kind);
    if (!leased_) {
      if (error) {
        fs_.release_stops();
      } else {
        leased_ = true;
      }
    }
    return error;
  }
  bool leased() const noexcept { return leased_; }
  void close() noexcept {
    if (handle_ != NoHandle) {
      fs_.close(handle_);
      handle_ = NoHandle;
    }
    if (leased_) {
      fs_.release_stops();
      leased_ = false;
    }
  }

 private:
  FileSystem& fs_;
  Handle handle_;
  bool leased_ = false;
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
  void placed() noexcept {
    placed_ = true;
    fs_.keep_copy();
  }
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

// Our own byte-range lock on the bytes a rewrite in place changes, where
// the system has locks that writes obey: another program's lock there is
// met before a byte changes, and none can be taken while we write.
class RangeLocked {
 public:
  RangeLocked(FileSystem& fs, Handle file, std::uint64_t offset, std::uint64_t length) noexcept
      : fs_(fs), file_(file), offset_(offset), length_(length) {}
  RangeLocked(const RangeLocked&) = delete;
  RangeLocked& operator=(const RangeLocked&) = delete;
  ~RangeLocked() { unlock(); }
  // Busy: another program holds part of the range.
  SysError lock() noexcept {
    const SysError error = fs_.lock_range(file_, offset_, length_);
    locked_ = !error;
    return error;
  }
  void unlock() noexcept {
    if (locked_) {
      fs_.unlock_range(file_, offset_, length_);
      locked_ = false;
    }
  }

 private:
  FileSystem& fs_;
  Handle file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  bool locked_ = false;
};

// Finds the file behind `path`, links judged by who made them; `what`
// names a failure of the system's.
std::optional<FileError> locate(FileSystem& fs, const char* path, const char* what,
                                OpenFile& located) noexcept {
  RefusedLink refused;
  const SysError error = fs.locate(path, located.slot(), refused);
  if (refused.link != nullptr) {
    return refused_link(refused);
  }
  if (error) {
    return failed(what, error);
  }
  return std::nullopt;
}

// --- The pieces of a rewrite in place ------------------------------------------------

// Writes in place go in parts no larger than this, at offsets that are
// multiples of it, each cut down to the span from its first byte that
// differs from what is there to its last: the holes of a sparse file stay
// holes, and putting back touches only what was written.
constexpr std::uint64_t PartSize = std::uint64_t{1} << 18;

// Calls `each(offset, bytes)` for the span of each part of `tail` that
// differs from what `old` holds there, in order; stops at the first error.
template <class Each>
SysError for_each_changed_part(std::string_view old, const detail::ChangedTail& tail, Each each) noexcept {
  std::uint64_t at = tail.offset;
  for (const std::string_view piece : tail.pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const std::uint64_t boundary = (at / PartSize + 1) * PartSize;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - done, boundary - at));
      const std::string_view part = piece.substr(done, length);
      // Past the old end every byte differs.
      const std::size_t comparable = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, old.size() > at ? old.size() - at : 0));
      const char* was = old.data() + (comparable > 0 ? at : 0);
      // Most parts are all alike or differ from their first byte on.
      std::size_t first = comparable == length && std::memcmp(part.data(), was, length) == 0 ? length : 0;
      while (first < comparable && part[first] == was[first]) {
        ++first;
      }
      std::size_t end = length;
      while (end > first && end <= comparable && part[end - 1] == was[end - 1]) {
        --end;
      }
      if (first < end) {
        if (const SysError error = each(at + first, part.substr(first, end - first))) {
          return error;
        }
      }
      done += length;
      at += length;
    }
  }
  return {};
}

bool all_zero(std::string_view bytes) noexcept {
  static const char zeros[std::size_t{1} << 16] = {};
  for (std::size_t at = 0; at < bytes.size(); at += sizeof zeros) {
    const std::size_t n = std::min(sizeof zeros, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, zeros, n) != 0) {
      return false;
    }
  }
  return true;
}

// --- The protocol ----------------------------------------------------------------------

// One edit of the file read as `original`: the entry point first, then the
// two ways to put the new contents in place, then the checks they share.
class Edit {
 public:
  Edit(FileSystem& fs, const char* path, const WholeFile& original, ByteSpans contents) noexcept
      : fs_(fs), path_(path), original_(original), old_(original.bytes()), contents_(contents),
        tail_(detail::changed_tail(old_, contents)), new_size_(contents.total_size()),
        stamp_(original.stamp()) {}

  std::optional<FileError> run() noexcept {
    fs_.start_writing();
    // Through a symbolic link, the file it points to is edited, beside
    // itself; the link stays as it is. Found again, by the same rule: a
    // link swapped since the read is looked at anew.
    {
      OpenFile located(fs_, NoHandle);
      if (auto error = locate(fs_, path_, "cannot find the file again", located)) {
        return error;
      }
    }
    // The file itself must be writable: a writable directory would let a
    // rename replace a file that we may not write.
    FileFacts facts;
    const Writable writable = check_writable(facts);
    if (writable.error) {
      return writable.error;
    }
    if (tail_.pieces.count == 0 && new_size_ == old_.size()) {
      return mark_written();
    }
    // A rename would split the file from its other names; a directory that
    // keeps every name would keep our copy too.
    if (writable.known && facts.links <= 1 && !fs_.directory_keeps_names()) {
      Renamed renamed = by_rename();
      if (renamed.how != Renamed::needs_in_place) {
        return renamed.error;
      }
    }
    auto result = in_place();
    if (const SysError left = drop_aside(); left && !result) {
      return aside_left(left);
    }
    return result;
  }

 private:
  // Nothing to switch: only the modification time moves, as a write of the
  // same bytes would move it. Nothing is replaced.
  std::optional<FileError> mark_written() noexcept {
    OpenFile target(fs_, NoHandle);
    FileFacts facts;
    if (auto error = open_unchanged(Access::write, target, facts)) {
      return error;
    }
    if (auto changed = check_unchanged(target.get())) {
      return changed;
    }
    if (const SysError error = fs_.set_modified(target.get(), ModifiedNow)) {
      return failed("cannot write it back", error);
    }
    return std::nullopt;
  }

  // --- By rename: the file holds the old bytes or the new ones at every moment ---

  // `flushed`: placed, and the directory already flushed.
  struct Renamed {
    enum How { placed, failed, needs_in_place } how = placed;
    std::optional<FileError> error;
    bool flushed = false;
  };
  static Renamed rename_failed(FileError error) noexcept { return {Renamed::failed, error}; }
  static Renamed rename_failed(std::optional<FileError> error) noexcept {
    return error ? Renamed{Renamed::failed, error} : Renamed{};
  }
  static Renamed needs_in_place() noexcept { return {Renamed::needs_in_place, std::nullopt}; }

  Renamed by_rename() noexcept {
    OpenFile source(fs_, NoHandle);
    if (auto error = open_without_writers(source)) {
      return rename_failed(*error);
    }
    Handle copy_handle = NoHandle;
    if (const SysError error = create_copy(copy_handle)) {
      // We may write the file but not add one beside it.
      return error.place_refused ? needs_in_place()
                                 : rename_failed(failed("cannot create a new copy beside it", error));
    }
    Copy copy(fs_, copy_handle);
    Renamed result = fill_and_place(source, copy);
    copy.remove();
    if (result.how != Renamed::needs_in_place) {
      if (const SysError left = drop_aside(); left && !result.error) {
        return rename_failed(aside_left(left));
      }
    }
    if (copy.left() && result.how != Renamed::needs_in_place) {
      if (!result.error) {
        FileError left = new_contents_in_place_but(
            "the new contents are in place, but the hidden copy beside it could not be removed");
        return rename_failed(left);
      }
      result.error->copy_left = true;
    }
    return result;
  }

  // A new copy under a name nobody has, made up anew while one is taken:
  // whoever made a file with that name meanwhile keeps it.
  SysError create_copy(Handle& copy) noexcept {
    SysError error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      CopyNaming naming;
      fs_.copy_naming(naming);
      char name[1024];
      detail::copy_name(naming.base_name, naming.random, name, std::min(naming.longest, sizeof name - 1));
      error = fs_.create_copy(name, copy);
      if (!error || error.code != fs_.code_for(Code::name_taken)) {
        break;
      }
    }
    return error;
  }

  // Fills the new copy, gives it what the original is, and puts it in place
  // after the last look. A copy that cannot be what the original is (its
  // flags, its owner, its ACL, its capabilities) must not take its place.
  Renamed fill_and_place(OpenFile& source, Copy& copy) noexcept {
    if (fs_.carry_before_data(source.get(), copy.get())) {
      return needs_in_place();
    }
    if (const SysError error = write_copy(source.get(), copy.get())) {
      return rename_failed(failed("cannot write the new copy", error));
    }
    if (fs_.carry_after_data(source.get(), copy.get())) {
      return needs_in_place();
    }
    if (const SysError error = fs_.flush(copy.get())) {
      return rename_failed(failed("cannot flush the new copy to disk", error));
    }
    // The copy as we made it. Its times are the file system's clock: a
    // server's may be behind ours or ahead.
    FileFacts made;
    if (const SysError error = fs_.facts(copy.get(), made)) {
      return rename_failed(failed("cannot look at the new copy", error));
    }
    if (auto error = check_written(copy.get(), made)) {
      return rename_failed(*error);
    }
    clock_offset_ns_ = made.stamp.modified_ns - fs_.now_ns();
    // The last look, after everything that takes time: the copy's metadata
    // was taken from the file as it is now, so a chmod since the read shows
    // here as a moved change time.
    FileFacts seen;
    if (auto changed = check_unchanged(source.get(), seen)) {
      return rename_failed(changed);
    }
    if (source.leased() && !fs_.lease_intact(source.get())) {
      return rename_failed(in_use_by_another_program());
    }
    if (auto error = check_path_leads_to(seen)) {
      return rename_failed(error);
    }
    Renamed placed = put_copy_in_place(copy, source, seen, made);
    if (placed.how != Renamed::placed || placed.error) {
      return placed;
    }
    // Made durable through the copy's own handle, then closed at once:
    // where a handle keeps others from opening the file, a reader must not
    // find it refused now that it is the file.
    const SysError not_flushed = placed.flushed ? SysError{} : fs_.flush_directory(copy.get());
    copy.remove();
    if (not_flushed) {
      return rename_failed(
          new_contents_in_place_but("the new contents are in place, but flushing the directory failed",
                                    not_flushed));
    }
    return {};
  }

  // Writes the new text into the empty copy. What comes from a hole of the
  // original and reads as zeros is not written: the copy keeps the hole,
  // its length given by the size set at the end.
  SysError write_copy(Handle source, Handle copy) noexcept {
    std::uint64_t at = 0;
    bool skipped = false;
    for (const std::string_view piece : contents_) {
      // The pieces that are not the replacement point into what was read.
      const std::less_equal<const char*> before_or_at;
      const bool from_original = !piece.empty() && before_or_at(old_.data(), piece.data()) &&
                                 before_or_at(piece.data() + piece.size(), old_.data() + old_.size());
      const auto start = from_original ? static_cast<std::uint64_t>(piece.data() - old_.data()) : 0;
      std::size_t done = 0;
      while (done < piece.size()) {
        std::size_t write_end = piece.size();
        std::size_t skip_end = piece.size();
        if (from_original) {
          std::uint64_t hole = 0;
          std::uint64_t data_after = 0;
          if (const SysError error = fs_.find_hole(source, start + done, hole, data_after)) {
            return error;
          }
          if (hole >= start + done && hole < start + piece.size()) {
            write_end = static_cast<std::size_t>(hole - start);
            skip_end = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(data_after, hole) - start, piece.size()));
            if (skip_end <= write_end) {
              write_end = skip_end = piece.size();
            } else if (!all_zero(piece.substr(write_end, skip_end - write_end))) {
              write_end = skip_end;
            }
          }
        }
        if (write_end > done) {
          const std::string_view part = piece.substr(done, write_end - done);
          if (const SysError error = fs_.write_at(copy, at + done, {&part, 1})) {
            return error;
          }
        }
        skipped |= skip_end > write_end;
        done = skip_end;
      }
      at += piece.size();
    }
    return skipped ? fs_.truncate(copy, new_size_) : SysError{};
  }

  // A file system may say a write was done that was not (a network or FUSE
  // file system that lies): before the copy takes the file's place, its
  // size and the switched bytes, read back, must be what was written.
  std::optional<FileError> check_written(Handle copy, const FileFacts& made) noexcept {
    constexpr const char* What = "cannot write the new copy";
    const Compared written = read_back(copy, made.stamp.size);
    if (written.error) {
      return failed(What, written.error);
    }
    if (!written.same) {
      return said(FileError::Kind::system, What, NotWrittenAsSaid);
    }
    return std::nullopt;
  }

  static constexpr const char* NotWrittenAsSaid =
      "the file system said it was written, but it holds other bytes";

  // Whether `file`, `size` bytes long, has the new size and, read back, the
  // first switched bytes: what tells a write that was said done from one
  // that was done.
  Compared read_back(Handle file, std::uint64_t size) noexcept {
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

  // A rename over the file, with `held` (the file at the name, which keeps
  // writers out) still open wherever the system can replace an open file:
  // no writer can come between. Where it cannot (Wine, Windows before 10,
  // some file systems), our own handle must go first, and a writer waiting
  // for it would write to a file the rename then throws away: a second
  // name for the old file, taken while it is still ours, keeps what such a
  // writer did, and its file goes back. `refused`: the rename was refused,
  // with nothing changed.
  struct Placed {
    SysError refused;
    Renamed renamed;
  };
  Placed rename_over(Copy& copy, OpenFile& held, FileFacts& seen, const FileFacts& made) noexcept {
    SysError error = fs_.rename_copy(copy.get(), held.get());
    if (!error) {
      held.close();
      return {{}, confirm_renamed(copy, made)};
    }
    if (error.code != fs_.code_for(Code::open_in_the_way)) {
      return {error, {}};
    }
    // Taken once per run, and dropped once it is done: dropping it while
    // another program holds the file (a reader, which keeps the plain rename
    // out too) moves the file's change time whenever that one lets go.
    if (!aside_linked_) {
      aside_linked_ = !fs_.link_aside(held.get());
    }
    FileFacts kept;
    const bool aside = aside_linked_ && !fs_.facts(held.get(), kept);
    if (aside && !own_link_seen(kept, seen)) {
      // Changed since the last look (an attribute, an access list): ours
      // must not replace it.
      return {{}, rename_failed(changed_by_another_program())};
    }
    held.close();
    error = fs_.rename_copy(copy.get(), NoHandle);
    if (error) {
      return {error, {}};
    }
    Renamed renamed = confirm_renamed(copy, made);
    FileFacts old_file;
    if (!aside || renamed.how != Renamed::placed || renamed.error || fs_.facts_aside(old_file) ||
        same_file_as_seen(old_file, kept)) {
      if (const SysError left = drop_aside(); left && renamed.how == Renamed::placed && !renamed.error) {
        return {{}, rename_failed(aside_left(left))};
      }
      return {{}, renamed};
    }
    return {{}, put_theirs_back(copy, made, kept)};
  }

  // Where it cannot go (a program holds the file without delete sharing),
  // the line says so: a file with a second name is rewritten in place ever
  // after.
  SysError drop_aside() noexcept {
    SysError error;
    if (aside_linked_) {
      error = fs_.remove_aside();
      aside_linked_ = false;
    }
    return error;
  }
  static FileError aside_left(SysError error) noexcept {
    return new_contents_in_place_but(
        "the new contents are in place, but a second name for the old file is left beside it", error);
  }

  // Our own second name moved the file's change time: what the later looks
  // expect moves with it, where nothing else about the file did.
  bool own_link_seen(const FileFacts& now, FileFacts& seen) noexcept {
    if (!same_file_as_seen(now, seen)) {
      return false;
    }
    seen.stamp.changed_ns = now.stamp.changed_ns;
    if (same_inode(stamp_, now.stamp)) {
      stamp_.changed_ns = now.stamp.changed_ns;
    }
    return true;
  }

  // Another program wrote the old file between our close and our rename:
  // its file takes the name again, unless ours was written meanwhile too
  // (its next write, through the name), when both are kept. Ours is
  // untouched while it has the size we made it and what the original had
  // as the rename gave it (permission bits or attributes, owner, group).
  Renamed put_theirs_back(Copy& copy, const FileFacts& made, const FileFacts& original) noexcept {
    FileFacts ours;
    const bool ours_untouched = !fs_.facts(copy.get(), ours) && same_inode(ours.stamp, made.stamp) &&
                                ours.stamp.size == made.stamp.size && ours.permissions == original.permissions &&
                                ours.owner == original.owner && ours.group == original.group;
    copy.remove();  // a rename over it needs it closed
    const bool back = ours_untouched && !fs_.put_aside_back();
    if (!back) {
      fs_.keep_aside();  // theirs now: never removed, not even by an interrupt
    }
    aside_linked_ = false;
    (void)fs_.flush_directory(NoHandle);
    if (back) {
      return rename_failed(changed_by_another_program());
    }
    return rename_failed(changed_and_left_under_the_hidden_name());
  }

  // After a rename the system said was done: our copy must no longer lie
  // under its hidden name. Where it does (a file system that says a rename
  // was done that was not), it is removed again. Where the name holds
  // another file, another program renamed it there since: its work wins,
  // as after any rename of ours.
  Renamed confirm_renamed(Copy& copy, const FileFacts& made) noexcept {
    FileFacts now;
    if (const SysError error = fs_.facts_at_name(now)) {
      copy.placed();
      return rename_failed(new_contents_in_place_but(
          "the new contents are in place, but the name could not be looked at again", error));
    }
    FileFacts hidden;
    if (!same_inode(now.stamp, made.stamp) && !fs_.facts_at_copy_name(hidden) &&
        same_inode(hidden.stamp, made.stamp)) {
      return rename_failed(said(FileError::Kind::system, "cannot put the new copy in its place",
                                "the file system said it was done, but it was not"));
    }
    copy.placed();
    return {};
  }

  // Puts a flushed copy in the file's place, swapped where the system can
  // (see finish_swap), else renamed over it after one more look. A rename
  // refused while another program holds the file is tried again, each time
  // after a new look, with nothing held meanwhile.
  // `made`: the copy as we made it; after a swap and a swap back, anything
  // else shows another program's work on it at the name.
  Renamed put_copy_in_place(Copy& copy, OpenFile& source, const FileFacts& seen, const FileFacts& made) noexcept {
    FileFacts expected = seen;
    SysError error;
    {
      InterruptsHeld held(fs_);
      const Swap swap = fs_.swap_copy();
      if (swap.how == Swap::done) {
        return finish_swap(copy, source, seen, made);
      }
      error = swap.error;
      if (swap.how == Swap::not_offered) {
        // Without a swap nothing can be turned back afterwards: one more
        // look at the name, and at writers, as close to the rename as can be.
        FileFacts now;
        if (const SysError looked = fs_.facts_at_name(now)) {
          return rename_failed(failed("cannot find the file again", looked));
        }
        if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {
          return rename_failed(changed_by_another_program());
        }
        if (source.leased() && !fs_.lease_intact(source.get())) {
          return rename_failed(in_use_by_another_program());
        }
        Placed placed = rename_over(copy, source, expected, made);
        if (!placed.refused) {
          return placed.renamed;
        }
        error = placed.refused;
      }
    }
    Waiting waiting(fs_, original_.waited_ns());
    while (error.busy && waiting.again()) {
      OpenFile again(fs_, NoHandle);
      FileFacts facts;
      if (auto changed = open_unchanged(Access::read, again, facts)) {
        return rename_failed(changed);
      }
      FileFacts now;
      if (auto changed = check_unchanged(again.get(), now)) {
        return rename_failed(changed);
      }
      if (!same_file_as_seen(now, expected)) {
        return rename_failed(changed_by_another_program());
      }
      InterruptsHeld held(fs_);
      Placed placed = rename_over(copy, again, expected, made);
      if (!placed.refused) {
        return placed.renamed;
      }
      error = placed.refused;
    }
    // A bind-mounted file, a sticky directory, or one that lets us add
    // files but not replace this one, cannot be renamed over; nor can a
    // file another program keeps open without letting it be replaced. The
    // file itself can still be rewritten, which asks for what it needs.
    if (error.place_refused) {
      return needs_in_place();
    }
    return rename_failed(error.busy ? in_use_by_another_program()
                                    : failed("cannot put the new copy in its place", error));
  }

  // After the swap: the file that went out must be the one read, left alone
  // by others, or it goes back. The new name is made durable before the old
  // file goes, and the old file looked at once more then: a change already
  // on its way to it (a chmod that found the name just before the swap) has
  // landed by that time, and is not lost. `made`: the copy as we left it.
  Renamed finish_swap(Copy& copy, OpenFile& source, const FileFacts& seen, const FileFacts& made) noexcept {
    const bool leased = source.leased();
    const auto untouched = [&](const FileFacts& gone) {
      return same_file_as_seen(gone, seen) && (!leased || fs_.lease_intact(source.get()));
    };
    FileFacts gone;
    if (const SysError looked = fs_.facts_at_copy_name(gone); looked || !untouched(gone)) {
      return rename_failed(turn_back(copy, made, leased && !fs_.lease_intact(source.get()), looked));
    }
    const SysError not_flushed = fs_.flush_directory(copy.get());
    if (const SysError looked = fs_.facts(source.get(), gone); looked || !untouched(gone)) {
      return rename_failed(turn_back(copy, made, leased && !fs_.lease_intact(source.get()), looked));
    }
    if (not_flushed) {
      (void)fs_.remove_copy();
      copy.placed();
      return rename_failed(new_contents_in_place_but(
          "the new contents are in place, but flushing the directory failed", not_flushed));
    }
    return drop_the_old_file(copy, source);
  }

  // The file that went out was changed: it takes its name back. `looked`:
  // the look that failed, if one did; the line names it then.
  FileError turn_back(Copy& copy, const FileFacts& made, bool in_use, SysError looked) noexcept {
    if (const Swap back = fs_.swap_copy(); back.how != Swap::done) {
      // Their file is under the hidden name now: it must stay there, also
      // if we are interrupted.
      fs_.keep_copy();
      copy.placed();
      FileError error = changed_and_left_under_the_hidden_name();
      error.code = back.error.code;
      return error;
    }
    (void)fs_.flush_directory(NoHandle);
    // While our copy held the name, another program's change there went
    // to it (the setfacl after a chmod that went to the file): it must
    // not be removed with the copy. A copy that cannot be looked at shows
    // nothing.
    FileFacts ours;
    if (!fs_.facts(copy.get(), ours) && !same_file_as_seen(ours, made)) {
      fs_.keep_copy();
      copy.placed();
      return said(FileError::Kind::changed,
                  "changed by another program while being edited; nothing was written, but a "
                  "change it made meanwhile went to the hidden copy, left beside it");
    }
    if (looked) {
      return failed("cannot find the file again", looked);
    }
    return in_use ? in_use_by_another_program() : changed_by_another_program();
  }

  // The old file, now under the copy's name, goes. Where it cannot, it goes
  // back, and a plain rename drops it in the same step instead.
  Renamed drop_the_old_file(Copy& copy, OpenFile& source) noexcept {
    if (!fs_.remove_copy()) {
      copy.placed();
      return {Renamed::placed, std::nullopt, true};
    }
    if (fs_.swap_copy().how != Swap::done) {
      copy.placed();
      return rename_failed(new_contents_in_place_but(
          "the new contents are in place, but the old ones are left under the hidden name"));
    }
    source.close();
    if (const SysError error = fs_.rename_copy(copy.get(), NoHandle)) {
      return rename_failed(failed("cannot put the new copy in its place", error));
    }
    copy.placed();
    return {};
  }

  // --- In place: not atomic, so asked for before a byte changes ------------------

  // Rewrites the file from its first changed byte. Everything that could
  // refuse the rewrite halfway is settled first; what another program holds
  // is waited out with nothing written and nothing held, then looked at anew.
  std::optional<FileError> in_place() noexcept {
    OpenFile target(fs_, NoHandle);
    FileFacts facts;
    if (auto error = open_unchanged(Access::write, target, facts)) {
      return error;
    }
    if (auto error = take_exclusive_lease(target)) {
      return error;
    }
    Privileges privileges;
    if (const SysError error = fs_.note_privileges(target.get(), privileges)) {
      return failed("cannot rewrite in place", error);
    }
    if (auto error = check_room(target.get())) {
      return error;
    }
    return rewrite_until_not_held(target, privileges);
  }

  // What one attempt at the rewrite came to: done (or failed for good), or
  // held up by another program with nothing of ours left in the file.
  struct Attempt {
    enum How { ended, held_up } how = ended;
    std::optional<FileError> error;
  };
  static Attempt ended(std::optional<FileError> error) noexcept { return {Attempt::ended, error}; }
  static Attempt held_up() noexcept { return {Attempt::held_up, in_use_by_another_program()}; }

  // Attempts the rewrite until no other program holds the bytes, within the
  // run's limit. After an attempt of ours, the stamp is our own: the bytes
  // are compared each time, since no copy tells the file system's clock
  // here and a change within its tick before the read cannot be judged.
  std::optional<FileError> rewrite_until_not_held(OpenFile& target, const Privileges& privileges) noexcept {
    Waiting waiting(fs_, original_.waited_ns());
    FileStamp expected = stamp_;
    for (;;) {
      const Attempt attempt = rewrite_with_range_locked(target, privileges, expected);
      if (attempt.how == Attempt::ended) {
        return attempt.error;
      }
      // Our own writes may have moved the stamp; the bytes are the old ones.
      FileFacts facts;
      if (const SysError error = fs_.facts(target.get(), facts)) {
        return failed("cannot rewrite in place", error);
      }
      if (!waiting.again()) {
        return in_use_by_another_program();
      }
      expected = facts.stamp;
    }
  }

  Attempt rewrite_with_range_locked(OpenFile& target, const Privileges& privileges,
                                    const FileStamp& expected) noexcept {
    const std::uint64_t span = std::max<std::uint64_t>(old_.size(), new_size_) - tail_.offset;
    RangeLocked locked(fs_, target.get(), tail_.offset, span);
    if (locked.lock().busy) {
      return held_up();
    }
    return rewrite_once(target, privileges, expected);
  }

  // An exclusive lease makes every other program's open wait until we are
  // done, so a companion re-reading the file by name never sees half of it.
  // It can be had only at a moment nobody else has the file open: tried
  // again within the run's limit. Without it, readers may stay, but a
  // writer must be gone first, which only a descriptor of ours that is not
  // open for writing can tell.
  std::optional<FileError> take_exclusive_lease(OpenFile& target) noexcept {
    const SysError refused = wait_while_busy(
        fs_, original_.waited_ns(), [&] { return target.take_lease(Lease::exclusive); });
    if (!refused.busy) {
      return std::nullopt;  // had, or no leases here
    }
    target.close();
    {
      OpenFile reader(fs_, NoHandle);
      if (auto error = open_without_writers(reader)) {
        return error;
      }
    }
    FileFacts facts;
    if (auto error = open_unchanged(Access::write, target, facts)) {
      return error;
    }
    (void)target.take_lease(Lease::exclusive);
    return std::nullopt;
  }

  // A file-size limit below the file, or a copy-on-write file system without
  // room for the rewrite and for putting it back, would stop it halfway.
  std::optional<FileError> check_room(Handle target) noexcept {
    const std::uint64_t length = old_.size() - tail_.offset;
    Room room;
    if (fs_.room(target, tail_.offset, length, room)) {
      return std::nullopt;  // nothing known to check against
    }
    if (std::max<std::uint64_t>(old_.size(), new_size_) > room.size_limit) {
      return failed("cannot rewrite in place", SysError{fs_.code_for(Code::too_large)});
    }
    constexpr std::uint64_t Slack = std::uint64_t{1} << 20;
    if (room.copy_on_write && room.free_bytes < 2 * length + Slack) {
      return failed("cannot rewrite in place", SysError{fs_.code_for(Code::no_space)});
    }
    return std::nullopt;
  }

  // How far an attempt got: below `landed_end` our bytes may have landed,
  // and whether the file was cut short.
  struct Landed {
    std::uint64_t landed_end;
    bool cut = false;
  };

  // What stopped an attempt once a byte of ours may have landed, and the
  // system's error if one did: the step names the line.
  struct Stopped {
    enum Step { rewriting, flushing, looking, not_as_said, renamed_over } step = rewriting;
    SysError error;
  };

  // One attempt, with interrupts held until the file is whole again: the
  // last look, the cut where a mapping would refuse it, the parts that
  // differ, the cut, the privileges and the flush, the look after; on any
  // failure, exactly what may have landed is put back.
  Attempt rewrite_once(OpenFile& target, const Privileges& privileges, const FileStamp& expected) noexcept {
    const Handle file = target.get();
    InterruptsHeld held(fs_);
    if (const Attempt looked = last_look_before_rewrite(file, expected); looked.error) {
      return looked;
    }
    Landed landed{tail_.offset};
    if (new_size_ < old_.size() && fs_.mapping_refuses_cut()) {
      if (const SysError error = fs_.truncate(file, new_size_)) {
        return error.busy ? held_up() : ended(failed("cannot rewrite in place", error));
      }
      landed.cut = true;
    }
    Stopped stopped{Stopped::rewriting, write_changed_parts(file, landed)};
    if (!stopped.error && new_size_ < old_.size() && !landed.cut) {
      // The last look before the cut, which destroys what lies past the
      // new end: another program's write meanwhile shows in the size.
      FileFacts now;
      stopped.error = fs_.facts(file, now);
      if (!stopped.error && now.stamp.size != old_.size()) {
        return ended(written_meanwhile(file, landed.landed_end, now.stamp.size));
      }
      if (!stopped.error) {
        stopped.error = fs_.truncate(file, new_size_);
        landed.cut = !stopped.error;
      }
    }
    if (!stopped.error) {
      stopped.error = fs_.restore_privileges(file, privileges);
    }
    if (!stopped.error) {
      // The new bytes are there but may not be on disk: a failure puts the
      // old ones back and flushes those.
      stopped = {Stopped::flushing, fs_.flush(file)};
    }
    if (!stopped.error) {
      const AfterRewrite after = look_after_rewrite(target);
      if (!after.error && after.how == AfterRewrite::as_written) {
        return ended(std::nullopt);
      }
      if (!after.error && after.how == AfterRewrite::mixed) {
        return ended(mixed_with_another_programs_write());
      }
      stopped = {after.error                             ? Stopped::looking
                 : after.how == AfterRewrite::not_as_said ? Stopped::not_as_said
                                                          : Stopped::renamed_over,
                 after.error};
    }
    return put_back_after(file, landed, stopped, privileges);
  }

  // The last look, right before the first step that destroys: the bytes,
  // the stamp, the path. Nothing is waited for here: a lock on the bytes
  // sends the caller back to wait with nothing written and nothing held.
  Attempt last_look_before_rewrite(Handle file, const FileStamp& expected) noexcept {
    FileFacts now;
    const Looked looked = look_unchanged(file, expected, Bytes::always, now, Waits::never);
    if (looked.error) {
      return {looked.held_up ? Attempt::held_up : Attempt::ended, looked.error};
    }
    return ended(check_path_leads_to(now));
  }

  // Part by part, so that the old bytes go back over only what may have
  // changed: a part refused for another program's lock changed nothing,
  // and writing over that range again would be refused too.
  SysError write_changed_parts(Handle file, Landed& landed) noexcept {
    return for_each_changed_part(old_, tail_, [&](std::uint64_t at, std::string_view part) {
      const SysError error = fs_.write_at(file, at, {&part, 1});
      if (!error.busy) {
        landed.landed_end = at + part.size();
      }
      return error;
    });
  }

  // After a failure past the first byte: the old bytes back, the set-id
  // bits and capability, and the modification time where we may set it
  // (backups and build tools that go by it must not take the file for
  // changed); the old bytes are what readers see now, and a failing flush
  // cannot change that, only whether they outlive a power cut.
  Attempt put_back_after(Handle file, const Landed& landed, const Stopped& stopped,
                         const Privileges& privileges) noexcept {
    const bool back = put_back(file, landed.landed_end, landed.cut);
    const bool privileges_back = !fs_.restore_privileges(file, privileges);
    (void)fs_.set_modified(file, original_.stamp().modified_ns);
    (void)fs_.flush(file);
    if (back && !privileges_back) {
      return ended(failed("cannot rewrite in place; the old text is back, but not its set-id bits or "
                          "file capability",
                          stopped.error));
    }
    if (back && stopped.error.busy) {
      return held_up();
    }
    if (back && stopped.step == Stopped::renamed_over) {
      return ended(changed_by_another_program());
    }
    return ended(rewrite_stopped(stopped, back));
  }

  // The line for a rewrite stopped at `stopped`, the old text `back` or not.
  static FileError rewrite_stopped(const Stopped& stopped, bool back) noexcept {
    struct Line {
      const char* what;
      const char* what_not_restored;
    };
    static constexpr Line Rewriting{"cannot rewrite in place", "cannot rewrite in place, nor put the old text back"};
    static constexpr Line Flushing{"cannot flush to disk", "cannot flush to disk, nor put the old text back"};
    static constexpr Line Looking{"cannot find the file again",
                                  "cannot find the file again, nor put the old text back"};
    const Line& line = stopped.step == Stopped::flushing                                       ? Flushing
                       : stopped.step == Stopped::looking || stopped.step == Stopped::renamed_over ? Looking
                                                                                                 : Rewriting;
    const char* what = back ? line.what : line.what_not_restored;
    FileError result = stopped.step == Stopped::not_as_said ? said(FileError::Kind::system, what, NotWrittenAsSaid)
                                                            : failed(what, stopped.error);
    if (!back) {
      result.kind = FileError::Kind::not_whole;
    }
    return result;
  }

  // Another program wrote the file while we did, before the cut. Bytes it
  // appended are kept, with ours taken back from before them; anything
  // else it did cannot be told apart from ours, and is told.
  std::optional<FileError> written_meanwhile(Handle file, std::uint64_t landed_end,
                                             std::uint64_t size_now) noexcept {
    if (size_now > old_.size() && put_back(file, landed_end, false)) {
      (void)fs_.flush(file);
      return changed_by_another_program();
    }
    return mixed_with_another_programs_write();
  }

  // Puts the old bytes back over every part that may have landed (below
  // `landed_end`: a failed write may still have changed some) and, where
  // the file was cut short, its old end; holes are left holes. Whether the
  // file holds the old bytes again: even a failed write may have mended it.
  bool put_back(Handle file, std::uint64_t landed_end, bool cut) noexcept {
    bool back = !for_each_changed_part(old_, tail_, [&](std::uint64_t at, std::string_view part) {
      if (at >= landed_end || at >= old_.size()) {
        return SysError{};
      }
      const std::string_view was =
          old_.substr(static_cast<std::size_t>(at),
                      static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), old_.size() - at)));
      return fs_.write_at(file, at, {&was, 1});
    });
    if (back && (cut || new_size_ > old_.size())) {
      // Lengthening leaves zeros, which a hole at the old end already is.
      const std::string_view end = old_.substr(static_cast<std::size_t>(std::min<std::uint64_t>(new_size_, old_.size())));
      back = !fs_.truncate(file, old_.size()) && (all_zero(end) || !fs_.write_at(file, old_.size() - end.size(), {&end, 1}));
    }
    // Even writes said done are read back: a file system may lie, and a
    // failed write may still have mended it. Where the file was not cut,
    // another program's bytes after the old end may stay. Where another
    // program's lock keeps part of it from being read (Windows), what the
    // writes said is all there is to go by.
    const bool sized = cut || new_size_ > old_.size();
    const ByteSpans whole{&old_, 1};
    const Compared compared =
        holds_exactly(file, whole, sized || !back ? Longer::refused : Longer::allowed, Waits::never);
    return compared.error ? back && compared.error.busy : compared.same;
  }

  // The look after the rewrite. No lease tells of a file renamed over the
  // name: the edit would go where nobody finds it. Under the exclusive
  // lease no other program could open the file while it was not whole, and
  // what it holds is ours: read back, it must be what was written (a file
  // system may say a write was done that was not). Without one, another
  // program may have written it meanwhile: bytes appended after the cut lie
  // past the new text and are kept, anything else written over it is told.
  struct AfterRewrite {
    SysError error;
    enum How { as_written, replaced, mixed, not_as_said } how = as_written;
  };
  AfterRewrite look_after_rewrite(const OpenFile& target) noexcept {
    AfterRewrite after;
    FileFacts ours;
    FileFacts at_name;
    after.error = fs_.facts(target.get(), ours);
    if (!after.error) {
      after.error = fs_.facts_at_name(at_name);
    }
    if (after.error) {
      return after;
    }
    if (!same_inode(at_name.stamp, ours.stamp)) {
      after.how = AfterRewrite::replaced;
      return after;
    }
    // A lease the kernel broke (another program's open waited past
    // lease-break-time) keeps nobody out any more.
    if (target.leased() && fs_.lease_intact(target.get())) {
      const Compared written = read_back(target.get(), ours.stamp.size);
      after.error = written.error;
      after.how = written.same ? AfterRewrite::as_written : AfterRewrite::not_as_said;
      return after;
    }
    const Compared compared = holds_exactly(target.get(), contents_, Longer::allowed, Waits::never);
    after.error = compared.error;
    after.how = compared.same ? AfterRewrite::as_written : AfterRewrite::mixed;
    return after;
  }

  static FileError mixed_with_another_programs_write() noexcept {
    return said(FileError::Kind::not_whole,
                "written by another program during the rewrite in place; it may now hold parts of "
                "both texts");
  }

  // --- The checks ------------------------------------------------------------------

  // The path must still lead to the file `seen`: a directory on the way
  // moved or replaced meanwhile would leave the edit where nobody looks.
  std::optional<FileError> check_path_leads_to(const FileFacts& seen) noexcept {
    FileFacts at_path;
    RefusedLink refused;
    if (const SysError error = fs_.facts_at_path(at_path, refused)) {
      return refused.link != nullptr ? refused_link(refused) : failed("cannot find the file again", error);
    }
    if (!same_inode(at_path.stamp, seen.stamp)) {
      return changed_by_another_program();
    }
    return std::nullopt;
  }

  // Whether the file at the located name is still the one that was read,
  // and we may write it: settled without opening it, which would keep the
  // lease away and break other programs' leases. Where the system cannot
  // tell without that open (a sandbox), not `known`: only the rewrite in
  // place, which opens it before a byte changes, may go on.
  struct Writable {
    std::optional<FileError> error;
    bool known = true;
  };
  Writable check_writable(FileFacts& facts) noexcept {
    OpenFile pinned(fs_, NoHandle);
    if (auto error = pin_unchanged("cannot open for writing", pinned, facts)) {
      return {error};
    }
    if (const SysError error = wait_while_busy(fs_, original_.waited_ns(),
                                               [&] { return fs_.may_write(pinned.get()); })) {
      if (error.place_refused && !error.busy) {
        return {std::nullopt, false};
      }
      return {error.busy ? in_use_by_another_program() : failed("cannot open for writing", error)};
    }
    return {};
  }

  // Pins whatever is at the located name, never following a link, if it is
  // still the file that was read; `what` names a failure to look at it.
  std::optional<FileError> pin_unchanged(const char* what, OpenFile& pinned, FileFacts& facts) noexcept {
    if (const SysError error = fs_.pin(pinned.slot())) {
      return failed("cannot find the file again", error);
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
  std::optional<FileError> open_unchanged(Access access, OpenFile& file, FileFacts& facts) noexcept {
    const char* what = access == Access::write ? "cannot open for writing" : "cannot read it again";
    Waiting waiting(fs_, original_.waited_ns());
    FileFacts before;
    for (;;) {
      OpenFile pinned(fs_, NoHandle);
      if (auto error = pin_unchanged(what, pinned, before)) {
        return error;
      }
      const SysError error = fs_.reopen(pinned.get(), access, file.slot());
      if (!error) {
        break;
      }
      if (!error.busy) {
        // A link or another file put in its place meanwhile is a change.
        FileFacts now;
        if (!fs_.facts_at_name(now) && now.stamp != stamp_) {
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
  std::optional<FileError> check_copied_up(Handle file, const FileFacts& before, const FileFacts& after) noexcept {
    if (!fs_.open_may_copy_up(file) || !same_contents_and_access(before, after)) {
      return changed_by_another_program();
    }
    const ByteSpans whole{&old_, 1};
    const Compared compared = holds_exactly(file, whole, Longer::refused, Waits::allowed);
    if (compared.error) {
      return compared.error.busy ? in_use_by_another_program() : failed("cannot read it again", compared.error);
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
  std::optional<FileError> open_without_writers(OpenFile& file) noexcept {
    FileFacts facts;
    if (auto error = open_unchanged(Access::read, file, facts)) {
      return error;
    }
    const SysError refused = wait_while_busy(fs_, original_.waited_ns(),
                                             [&] { return file.take_lease(Lease::shared); });
    if (refused.busy) {
      return in_use_by_another_program();
    }
    // A writer that was waited out may have changed it.
    if (const SysError error = fs_.facts(file.get(), facts)) {
      return failed("cannot read it again", error);
    }
    if (facts.stamp != stamp_) {
      return changed_by_another_program();
    }
    return std::nullopt;
  }

  // Whether the file at the located name, open as `file`, still holds what
  // was read and has the stamp `expected`. The name is looked at last, so
  // that nothing but the caller's next step comes between it and that
  // step. `held_up`: with `waits` never, another program held the bytes.
  struct Looked {
    std::optional<FileError> error;
    bool held_up = false;
  };
  Looked look_unchanged(Handle file, const FileStamp& expected, Bytes compare, FileFacts& now,
                        Waits waits) noexcept {
    // A same-size write within the clock's tick leaves the stamp as it was:
    // then only the bytes tell.
    if (compare == Bytes::always || changed_within_a_tick_of_the_read()) {
      const ByteSpans whole{&old_, 1};
      const Compared compared = holds_exactly(file, whole, Longer::refused, waits);
      if (compared.error) {
        return {compared.error.busy ? in_use_by_another_program() : failed("cannot read it again", compared.error),
                compared.error.busy};
      }
      if (!compared.same) {
        return {changed_by_another_program()};
      }
    }
    if (const SysError error = fs_.facts_at_name(now)) {
      return {failed("cannot find the file again", error)};
    }
    if (now.stamp != expected) {
      return {changed_by_another_program()};
    }
    return {};
  }

  // Whether the file was changed within the clock's tick before we began
  // to read it, by the file system's clock where our copy told it.
  bool changed_within_a_tick_of_the_read() const noexcept {
    return original_.stamp().modified_ns + ClockSlackNs >= original_.read_started_ns() + clock_offset_ns_;
  }

  std::optional<FileError> check_unchanged(Handle file, FileFacts& now) noexcept {
    return look_unchanged(file, stamp_, Bytes::when_recent, now, Waits::allowed).error;
  }

  std::optional<FileError> check_unchanged(Handle file) noexcept {
    FileFacts now;
    return check_unchanged(file, now);
  }

  // Whether the file may hold more than the bytes compared with.
  enum class Longer { refused, allowed };

  // Whether `file` holds exactly `expected`, or begins with it where
  // `longer` allows more after it.
  Compared holds_exactly(Handle file, ByteSpans expected, Longer longer, Waits waits) noexcept {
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
              ? read_waiting(fs_, original_.waited_ns(), file, offset, buffer, sizeof buffer, got)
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

  // The same file, with the same bytes and the same permissions and owner:
  // the change time cannot tell, since a rename moves it.
  static bool same_file_as_seen(const FileFacts& a, const FileFacts& b) noexcept {
    return same_inode(a.stamp, b.stamp) && same_contents_and_access(a, b);
  }

  // What neither a rename nor a copy-up moves.
  static bool same_contents_and_access(const FileFacts& a, const FileFacts& b) noexcept {
    return a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&
           a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;
  }

  FileSystem& fs_;
  const char* path_;
  const WholeFile& original_;
  // The old file's second name (rename_over), which the end of the run drops.
  bool aside_linked_ = false;
  std::string_view old_;
  ByteSpans contents_;
  detail::ChangedTail tail_;
  std::uint64_t new_size_;
  // The stamp of the file read, or of its copy-up once our own open for
  // writing made one.
  FileStamp stamp_;
  // How far the file system's clock is ahead of ours (behind: negative),
  // as the new copy's times tell it; 0 until there is one.
  std::int64_t clock_offset_ns_ = 0;
};

}  // namespace

namespace {

// --- Reading: the steps of read_whole_file ---------------------------------------

// Looked at before it is opened: opening a FIFO or a device may act. And
// whoever owns the links that lead here: overwriting the running program
// would break it, and a pseudo file's writes are commands to the kernel.
std::optional<FileError> look_before_opening(FileSystem& fs, Handle located, FileFacts& facts,
                                             FileOrigin& origin) noexcept {
  if (const SysError error = fs.facts(located, facts)) {
    return failed("cannot read", error);
  }
  if (facts.kind == FileKind::directory) {
    return said(FileError::Kind::refused, "cannot read", "Is a directory");
  }
  if (facts.kind != FileKind::regular) {
    return said(FileError::Kind::refused, "cannot read", "not a regular file");
  }
  if (const SysError error = fs.origin(located, facts.stamp, origin)) {
    return failed("cannot read", error);
  }
  if (origin.this_program) {
    return this_programs_own_executable();
  }
  if (origin.pseudo_file_system) {
    return said(FileError::Kind::refused, "refusing to edit it",
                "it is a kernel pseudo file (proc, sysfs or the like)");
  }
  return std::nullopt;
}

// Opens for reading the very file looked at (`facts`, which then are the
// open file's). Where the system could only open it by name again, it must
// be the file that was looked at.
std::optional<FileError> open_the_file_looked_at(FileSystem& fs, std::int64_t& waited_ns, OpenFile& located,
                                                 FileFacts& facts, OpenFile& in) noexcept {
  if (const SysError error = wait_while_busy(
          fs, waited_ns, [&] { return fs.open_for_reading(located.get(), in.slot()); })) {
    // A writer that shares nothing has kept it from us all the while.
    return error.busy ? in_use_by_another_program() : failed("cannot open", error);
  }
  located.close();
  const FileStamp seen = facts.stamp;
  if (const SysError error = fs.facts(in.get(), facts)) {
    return failed("cannot read", error);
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
  return std::nullopt;
}

// Where no name told which file this program runs from, its first bytes do.
bool starts_as_this_program(const FileOrigin& origin, const char* memory, std::uint64_t size) noexcept {
  return !origin.program_start.empty() && size >= origin.program_start.size() &&
         std::memcmp(memory, origin.program_start.data(), origin.program_start.size()) == 0;
}

}  // namespace

std::optional<FileError> read_whole_file(FileSystem& fs, const char* path, WholeFile& file) noexcept {
  file.read_started_ns_ = fs.now_ns();
  // Before a byte is read: reading moves the access time of wherever a
  // refused link leads.
  OpenFile located(fs, NoHandle);
  if (auto error = locate(fs, path, "cannot open", located)) {
    return error;
  }
  FileFacts facts;
  FileOrigin origin;
  if (auto error = look_before_opening(fs, located.get(), facts, origin)) {
    return error;
  }
  OpenFile in(fs, NoHandle);
  if (auto error = open_the_file_looked_at(fs, file.waited_ns_, located, facts, in)) {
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
  if (starts_as_this_program(origin, file.memory_, size)) {
    return this_programs_own_executable();
  }
  file.size_ = static_cast<std::size_t>(size);
  file.stamp_ = facts.stamp;
  return std::nullopt;
}

std::optional<FileError> replace_contents(FileSystem& fs, const char* path, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  return Edit(fs, path, original, contents).run();
}

}  // namespace eidb
