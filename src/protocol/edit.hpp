// The file protocol, written once for every platform over the primitives of
// file_system.hpp. Its one promise: when it reports failure, the file holds
// exactly the old bytes (or the line says what it holds); when it reports
// success, the new ones.
//
// The calling sequence: each step, the function that performs it, in the
// order they run (tests/docs.py checks that this list and the code agree).
//
//   read_whole_file                 read.cpp
//     locate                        walk the path (a name at a time where a
//                                   link is on it); refuse a link another
//                                   account made
//     look_before_opening           a regular file, not this program, not a
//                                   pseudo file
//     open_the_file_looked_at       that very file, and no other
//     check_memory_room             room for it in memory, or refused unread
//     read_all                      read it whole; it must not change
//     starts_as_this_program        this program: its first bytes; where they
//                                   begin an executable, its names
//
//   replace_contents -> Edit::run   edit.cpp
//     locate                        walk the path again
//     check_writable                it must lead to the file read, which we
//                                   may write (where only an open can tell:
//                                   in_place)
//     mark_written                  nothing changes: its modification time
//     by_rename                     one name, names movable: placed, failed
//                                   or needs_in_place
//     in_place                      otherwise, or needs_in_place
//
//   by_rename                       by_rename.cpp
//     open_without_writers          a lease that tells of writers
//     create_copy                   a hidden copy beside it
//     fill_and_place                attributes taken only before data; the
//                                   data, holes left holes; owner, mode,
//                                   ACL, read back; flush. Any not exact:
//                                   needs_in_place
//       write_copy                  the new text, holes left holes
//       check_written               its size and switched bytes read back
//                                   (its times, fill_and_place notes, tell
//                                   the file system's clock)
//       last_look_before_placing    bytes (within that clock's tick), stamp,
//                                   lease, and the path still leads there
//       put_copy_in_place           the copy in the file's place
//         swap_or_rename            interrupts held: swap, or where nothing
//                                   swaps, one more look and a rename
//         rename_again_while_held   refused while another program holds it:
//                                   wait, look, again
//         finish_swap               what went out must be the file read
//           turn_back               changed: it takes its name back
//           drop_the_old_file       else the old file goes
//         rename_over               the rename, with the file still open
//                                   where the system allows
//           own_link_seen           a second name of ours moved its stamp
//           confirm_renamed         our copy is gone from its name
//           put_theirs_back         another program wrote the old file
//           drop_aside              the old file's second name goes
//
//   in_place                        in_place.cpp
//     open_unchanged                for writing (a copy-up of our own is no
//                                   change)
//     take_exclusive_lease          so a reader by name waits
//     check_room                    a size limit, copy-on-write room
//     rewrite_until_not_held        each attempt, after waiting out another
//                                   program's hold with nothing held
//       rewrite_with_range_locked   a lock of our own on the bytes
//         rewrite_once              interrupts held:
//       (check_path_leads_to, before interrupts are held)
//           last_look_before_rewrite  bytes, stamp; changed? stop
//           write_changed_parts     the parts that differ; rewrite_once
//                                   cuts the file short after them (before,
//                                   where a mapping refuses the cut)
//           written_meanwhile       the size moved before the cut
//           put_privileges_back     the set-id bits and capability a write
//                                   strips; another program's chmod stands
//           look_after_rewrite      renamed over? not as written? mixed
//                                   with another program's write?
//           put_back_after          refused or stopped: exactly what landed
//             put_back              goes back, and the line says so
//             rewrite_stopped
//
//   the looks both ways share       looks.cpp
//     check_writable                the file at the name is the one read,
//                                   and ours to write
//     pin_unchanged                 what is at the name, not following it
//     open_unchanged                open it only if it is the file read
//     check_copied_up               a stamp moved by our own open
//     open_without_writers          with a lease, once no writer has it
//     check_unchanged               look_unchanged with the stamp as read
//     look_unchanged                bytes and stamp as read
//     changed_within_a_tick_of_the_read  whether the bytes must be compared
//     check_path_leads_to           the path from the top leads there
//     holds_exactly                 the bytes compared
//     read_back                     a write said done, read back
//
//   and what the steps above use    in_place.cpp, by_rename.cpp
//     for_each_changed_part         the parts of the new text that differ
//     after_dropping_aside          the second name goes, or the line says
//                                   it is left
//     with_aside_dropped            the same, for a rename's outcome
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "file_system.hpp"
#include "protocol/held.hpp"
#include "protocol/texts.hpp"
#include "whole_file.hpp"

namespace eidb::protocol {

// One edit of the file read as `original`.
class Edit {
 public:
  Edit(FileSystem& fs, const char* path, const WholeFile& original, ByteSpans contents) noexcept
      : fs_(fs), path_(path), original_(original), old_(original.bytes()), contents_(contents),
        tail_(detail::changed_tail(old_, contents)), new_size_(contents.total_size()),
        stamp_(original.stamp()), waited_ns_(original.waited_ns()), found_(fs) {}
  std::optional<FileError> run() noexcept;

 private:
  const Place& place() const noexcept { return found_.place; }
  bool held_by_another(Call call, const SysError& error, Handle file = NoHandle) noexcept {
    return held_for_now(fs_, call, error, file);
  }
  std::optional<FileError> mark_written() noexcept;

  // --- By rename (by_rename.cpp) ---------------------------------------------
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
  // `refused`: the rename was refused, with nothing changed.
  struct Placed {
    SysError refused;
    Renamed renamed;
  };
  Renamed by_rename() noexcept;
  SysError create_copy(CopyFile& copy) noexcept;
  Renamed fill_and_place(OpenFile& source, Copy& copy) noexcept;
  SysError write_copy(Handle source, Handle copy) noexcept;
  std::optional<FileError> check_written(Handle copy, const FileFacts& made) noexcept;
  std::optional<FileError> last_look_before_placing(OpenFile& source, FileFacts& seen) noexcept;
  Renamed put_copy_in_place(Copy& copy, OpenFile& source, const FileFacts& seen, const FileFacts& made) noexcept;
  Placed swap_or_rename(Copy& copy, OpenFile& source, const FileFacts& seen, FileFacts& expected,
                        const FileFacts& made) noexcept;
  Renamed rename_again_while_held(Copy& copy, FileFacts& expected, const FileFacts& made, SysError error) noexcept;
  Renamed finish_swap(Copy& copy, OpenFile& source, const FileFacts& seen, const FileFacts& made) noexcept;
  FileError turn_back(Copy& copy, const FileFacts& made, bool in_use, SysError looked) noexcept;
  Renamed drop_the_old_file(Copy& copy, OpenFile& source) noexcept;
  Placed rename_over(Copy& copy, OpenFile& held, FileFacts& seen, const FileFacts& made) noexcept;
  bool own_link_seen(const FileFacts& now, FileFacts& seen) noexcept;
  Renamed confirm_renamed(Copy& copy, const FileFacts& made) noexcept;
  Renamed put_theirs_back(Copy& copy, const FileFacts& made, const FileFacts& original) noexcept;
  SysError drop_aside() noexcept;
  std::optional<FileError> after_dropping_aside(std::optional<FileError> error) noexcept;
  Renamed with_aside_dropped(Renamed renamed) noexcept;

  // --- In place (in_place.cpp) -----------------------------------------------
  // What one attempt at the rewrite came to: done (or failed for good), or
  // held up by another program with nothing of ours left in the file; or,
  // for a step of it, that the next step may go on.
  struct Attempt {
    enum How { ended, held_up, go_on } how = ended;
    std::optional<FileError> error;
  };
  static Attempt ended(std::optional<FileError> error) noexcept { return {Attempt::ended, error}; }
  static Attempt go_on() noexcept { return {Attempt::go_on, std::nullopt}; }
  static Attempt held_up() noexcept { return {Attempt::held_up, in_use_by_another_program()}; }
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
  // What the look after the rewrite found.
  struct AfterRewrite {
    SysError error;
    enum How { as_written, replaced, mixed, not_as_said } how = as_written;
  };
  std::optional<FileError> in_place() noexcept;
  std::optional<FileError> take_exclusive_lease(OpenFile& target) noexcept;
  std::optional<FileError> check_room(Handle target) noexcept;
  std::optional<FileError> rewrite_until_not_held(OpenFile& target, const Privileges& privileges) noexcept;
  Attempt rewrite_with_range_locked(OpenFile& target, const Privileges& privileges,
                                    const FileStamp& expected) noexcept;
  Attempt rewrite_once(OpenFile& target, const Privileges& privileges, const FileStamp& expected) noexcept;
  Attempt last_look_before_rewrite(Handle file, const FileStamp& expected) noexcept;
  SysError write_changed_parts(Handle file, Landed& landed) noexcept;
  std::optional<FileError> written_meanwhile(Handle file, std::uint64_t landed_end,
                                             std::uint64_t size_now) noexcept;
  AfterRewrite look_after_rewrite(const OpenFile& target) noexcept;
  Attempt put_back_after(Handle file, const Landed& landed, const Stopped& stopped,
                         const Privileges& privileges) noexcept;
  SysError put_privileges_back(Handle file, const Privileges& noted) noexcept;
  bool put_back(Handle file, std::uint64_t landed_end, bool cut) noexcept;
  static FileError rewrite_stopped(const Stopped& stopped, bool back) noexcept;

  // --- The looks both ways share (looks.cpp) ---------------------------------
  // Whether the file at the located name is still the one that was read,
  // and we may write it; where only an open can tell, not `known`.
  struct Writable {
    std::optional<FileError> error;
    bool known = true;
  };
  // `held_up`: with Waits::never, another program held the bytes.
  struct Looked {
    std::optional<FileError> error;
    bool held_up = false;
  };
  // Whether the file may hold more than the bytes compared with.
  enum class Longer { refused, allowed };
  Writable check_writable(FileFacts& facts) noexcept;
  std::optional<FileError> pin_unchanged(const char* what, OpenFile& pinned, FileFacts& facts) noexcept;
  std::optional<FileError> open_unchanged(Access access, OpenFile& file, FileFacts& facts) noexcept;
  std::optional<FileError> check_copied_up(Handle file, const FileFacts& before, const FileFacts& after) noexcept;
  std::optional<FileError> open_without_writers(OpenFile& file) noexcept;
  std::optional<FileError> check_path_leads_to(const FileStamp& seen) noexcept;
  Looked look_unchanged(Handle file, const FileStamp& expected, Bytes compare, FileFacts& now,
                        Waits waits) noexcept;
  std::optional<FileError> check_unchanged(Handle file, FileFacts& now) noexcept;
  std::optional<FileError> check_unchanged(Handle file) noexcept;
  bool changed_within_a_tick_of_the_read() const noexcept;
  Compared holds_exactly(Handle file, ByteSpans expected, Longer longer, Waits waits) noexcept;
  Compared read_back(Handle file, std::uint64_t size) noexcept;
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
  // The old file's second name (rename_over), which the end of the run
  // drops; empty while there is none.
  char aside_[sizeof CopyFile::aside] = {};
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
  // How long the run has waited for other programs so far, the read's
  // wait included: one limit for the whole run.
  std::int64_t waited_ns_;
  // Where the edit found the file, which every later call by name is given.
  HeldPlace found_;
};

}  // namespace eidb::protocol
