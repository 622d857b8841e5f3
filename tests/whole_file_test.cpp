// The write protocol against a fake file system that fails any one call:
// whatever fails, status and file must agree. A failure leaves the old bytes
// (unless the line says otherwise), success the new ones, and no copy is
// ever left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal_db_switch.hpp"
#include "whole_file.hpp"

namespace {

using eidb::ByteSpans;
using eidb::FileOrigin;
using eidb::RefusedLink;
using eidb::FileFacts;
using eidb::FileKind;
using eidb::Handle;
using eidb::SysError;

constexpr Handle ReadHandle = 1;
constexpr Handle TargetHandle = 2;
constexpr Handle CopyHandle = 3;
constexpr Handle PinHandle = 4;
constexpr Handle ReaderHandle = 5;
constexpr std::uint32_t Failure = 5;
constexpr std::uint64_t OriginalInode = 1;
constexpr std::uint64_t OurCopyInode = 100;
constexpr std::uint64_t CopiedUpInode = 200;
constexpr std::uint32_t Them = 65534;
constexpr std::uint32_t OpenInTheWay = 50;
// The fake's words for what the protocol must tell apart, as errno or
// Windows would say them.
constexpr std::uint32_t Refused = 13;       // the place's refusal
constexpr std::uint32_t NotPermitted = 1;
constexpr std::uint32_t WouldBlock = 11;    // a lease in the way
constexpr std::uint32_t Sharing = 32;       // another program's open
constexpr std::uint32_t Locked = 33;        // another program's byte-range lock
constexpr std::uint32_t Mapped = 1224;      // another program's mapping refuses a cut
constexpr std::uint32_t HeldOrDenied = 55;  // a rename refused: no telling which
// Where the switched word starts, in the old text and in the new.
// What another program renames over the name: a file with a section of
// its own still to switch, so an edit reported done shows whether it is there.
const std::string TheirsOver = "theirs: 1\n" + std::string(eidb::DisabledText) + "\n";
constexpr std::size_t SwitchedAt = 5 + eidb::DisabledText.find("false");

// One configuration file, its directory, and at most one copy beside it.
class FakeFileSystem final : public eidb::FileSystem {
 public:
  // The world.
  std::string file;
  std::uint64_t links = 1;
  std::uint64_t inode = OriginalInode;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  unsigned mode = 0644;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::string attributes;        // extended attributes and ACLs, as one text
  std::optional<std::string> copy;
  std::uint64_t copy_inode = OurCopyInode;
  unsigned copy_mode = 0600;
  std::uint32_t copy_owner = 0;
  std::uint32_t copy_group = 0;
  std::string copy_attributes;
  bool writable = true;          // false: may_write() refuses, as for a 0444 file
  bool reopen_busy = false;      // another program's lease never goes
  bool replace_at_reopen = false;  // an unwritable file renamed over it as we reopen it
  bool replace_after_read = false;  // an unwritable file renamed over it once it is read
  bool replace_before_reopen = false;  // another file renamed over it; a reopen by name finds it
  int busy_reads = 0;             // reads through the file opened for writing meet a lock
  std::uint64_t locked_from = 0;  // another program's byte-range lock on the file
  std::uint64_t locked_to = 0;
  bool may_write_busy = false;   // the permission check keeps meeting another program's hold
  bool may_write_unknown = false;  // a sandbox refuses the check: only an open tells
  int busy_writes = 0;
  int rename_busy = 0;             // the rename meets another program's hold this many times
  bool change_before_touch = false;  // nothing to switch: another program writes first
  bool fail_after_busy = false;             // the next writes to the file itself meet a byte-range lock
  bool change_at_pause = false;    // another program changes a byte within the clock's tick
  int swaps_before_failing = -1;   // the swap after this many fails
  bool act_at_swap = false;        // the other program acts just before the first swap
  bool keeps_names = false;      // an append-only directory
  bool rename_needs_target_closed = false;  // as a Windows rename without POSIX semantics
  bool can_swap = true;          // false: a file system without an exchanging rename
  bool leases = true;            // false: a file system without leases
  bool layered = false;          // overlayfs: an open for writing copies the file up
  std::int64_t clock_behind_ns = 0;  // a server's clock behind ours, by this much
  bool rename_lies = false;      // a rename said done, never done
  bool writes_lie = false;       // writes to the copy said done, never done
  bool target_writes_lie = false;  // so are writes to the file itself
  bool cannot_carry = false;     // the original has what no new file can be given (a named stream)
  bool change_at_copy = false;   // another client's same-size change, its stamp unmoved, after the read
  std::uint64_t memory_limit = UINT64_MAX;  // what a memory cgroup leaves this run
  std::uint64_t hole_from = UINT64_MAX;     // a sparse file: a hole from here to the end
  int writer_for = 0;            // a writer has it open for this many more looks
  // Other programs holding the file (on Windows): one that shares nothing,
  // for this many more opens; one without delete sharing, which refuses
  // every rename over it; a mapping, which refuses cutting the file short.
  int unshared_for = 0;
  bool held_without_delete_sharing = false;
  bool mapped = false;
  eidb::Room room_facts;
  int reader_for = 0;            // a reader has it open for this many more exclusive leases asked
  std::uint64_t target_bytes_written = 0;
  std::uint64_t copy_bytes_written = 0;
  bool wrote_unleased = false;   // a write in place without our exclusive lease
  bool cut_window = false;       // the last call looked at the file open for writing
  int last_target_look = -1;     // the last call that read the file open for writing, or looked at it
  int acted_at = -1;             // the call the other program acted before
  bool fail_flush = false;       // the first flush of the file rewritten in place fails
  int names_taken = 0;           // names for the copy that another file has already
  bool range_locked = false;
  int stops_held = 0;
  int exclusive_asked = 0;       // exclusive leases asked for
  int read_asked = 0;            // read leases asked for
  std::string target_steps;      // 'w' a write to the file itself, 't' its cut
  bool copy_look_fails = false;  // the look at the new copy fails, once
  bool shrink_at_read = false;   // another program cuts the file as it is read
  bool target_writes_fail = false;  // every later write to the file itself fails, nothing landing
  bool second_write_held_then_disk_fails = false;

  // Another program acting just before call number `other_at`.
  enum class Other {
    none,
    append,
    chmod,
    rename_over,
    rename_over_alike,       // same size, times, permissions and owner: only the inode tells
    chown,
    chgrp,
    grow_keeping_time,       // a line added and the modification time put back
    overwrite_same_size,     // the first byte changed, same size
    overwrite_in_span,       // a byte of the switched word changed, same size
    set_attribute,           // setfattr, setfacl without a mode change, chattr: the change time only
    late_chmod,              // a chmod that found the name at `other_at`, landing later
    late_set_id,             // the same, adding only the set-group-id bit
    chmod_then_acl,          // chmod 600 at `other_at`, setfacl (which moves the mode) one call later
    rename_away,             // the file renamed to another name; none left at ours
    truncate_write,          // opened with O_TRUNC, their text written
    replace_directory,       // the directory on the way replaced by another
  } other = Other::none;
  int other_at = -1;
  // ... or right after this step of ours instead.
  enum class Step { none, target_write, cut, target_flush } other_after = Step::none;
  std::size_t other_after_writes = 1;    // Step::target_write: after this many of them
  bool writes_fail_after_other = false;  // and from then on, our writes to the file fail
  bool other_done = false;
  bool other_deferred = false;   // its open waits for our exclusive lease

  // The fault: call number `fail_at` (from 0) fails, with `refuse` set
  // where the call can say the place refuses.
  int fail_at = -1;
  bool refuse = false;
  bool persistent = false;  // every write from `fail_at` on fails: a disk that takes no more
  const char* refused_link = nullptr;  // locate() finds a link it may not follow
  FileOrigin file_origin;
  bool cut = false;         // a failed write ends the file where it stopped
  bool landed = false;      // a failed write landed whole all the same (EIO on a network share)
  int locates = 0;
  int calls = 0;
  std::string trace;        // the primitives called, in order

  // What the protocol did wrong, if anything.
  std::vector<std::string> violations;
  int open_handles = 0;
  bool target_open = false;
  bool held = false;
  bool exclusive = false;        // our exclusive lease on the target
  bool shared = false;           // our lease on the reader

  bool change_before_touch_seen = false;
  SysError origin(Handle, const eidb::FileStamp&, FileOrigin& o) noexcept override {
    if (fails()) return fault();
    o = file_origin;
    return {};
  }
  // Like Windows, it reaches a file again only by name: no call of its
  // own in the trace for the ways it does not offer.
  bool offers(eidb::Reach way) noexcept override { return way == eidb::Reach::name; }
  SysError open_for_reading(const eidb::Place& place, Handle located, eidb::Reach, Handle& h) noexcept override {
    check_place(place);
    if (located != PinHandle) violations.emplace_back("read what it did not locate");
    if (fails()) return fault();
    if (unshared_for > 0) {
      --unshared_for;
      return {Sharing};
    }
    h = ReadHandle;
    ++open_handles;
    return {};
  }
  // Asked only of a file that begins as an executable does: here, where
  // the origin names such a beginning, the names say it is this program.
  bool is_this_program(const eidb::FileStamp&) noexcept override {
    tick();
    if (file_origin.executable_start.empty()) violations.emplace_back("asked the names about a file no executable");
    return true;
  }
  SysError facts(Handle h, FileFacts& f) noexcept override {
    if (fails()) return fault();
    if (h == CopyHandle && copy_look_fails) {
      copy_look_fails = false;
      return fault();
    }
    cut_window = h == TargetHandle;
    if (h == TargetHandle) last_target_look = calls;
    // Our copy, wherever its name is now.
    const std::uint64_t own = h == ReaderHandle ? reader_inode : h == CopyHandle ? OurCopyInode : 0;
    f = own != 0 && copy && copy_inode == own               ? copy_facts()
        : own != 0 && own != inode && replaced.stamp.inode == own ? replaced
                                                                 : facts_now();
    // The file we have open for writing, wherever its name is now.
    if (h == TargetHandle && detached) {
      f = replaced;
      f.stamp.size = moved.size();
    }
    if (h == TargetHandle && change_before_touch && !change_before_touch_seen) {
      // Just after this look at the file opened for writing.
      file += "# theirs\n";
      modified_ns = changed_ns = ++clock_ns;
      change_before_touch_seen = true;
    }
    return {};
  }
  std::uint64_t memory_room() noexcept override {
    tick();
    return memory_limit;
  }
  SysError find_hole(Handle h, std::uint64_t offset, std::uint64_t& found, std::uint64_t& data) noexcept override {
    if (fails()) return fault();
    // The file is data up to `hole_from`, then a hole to its end.
    const std::string& bytes = h == CopyHandle ? *copy : file;
    found = std::max<std::uint64_t>(offset, std::min<std::uint64_t>(hole_from, bytes.size()));
    data = UINT64_MAX;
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
    if (h == TargetHandle && busy_reads > 0) {
      --busy_reads;
      return {Locked};  // a byte-range lock on what it reads
    }
    if (h == TargetHandle) last_target_look = calls;
    if (h == ReadHandle && shrink_at_read && offset > 0) {
      shrink_at_read = false;
      file.resize(file.size() / 2);
      modified_ns = changed_ns = ++clock_ns;
    }
    const std::string& bytes = h == CopyHandle ? *copy : h == TargetHandle && detached ? moved : file;
    // Short reads, to prove they are taken as such.
    got = offset >= bytes.size()
              ? 0
              : static_cast<std::size_t>(std::min<std::uint64_t>({size, bytes.size() - offset, 7}));
    std::memcpy(buffer, bytes.data() + offset, got);
    return {};
  }
  void close(Handle h) noexcept override {
    tick();
    --open_handles;
    const bool let_go = (h == TargetHandle && exclusive) || (h == ReaderHandle && shared) ||
                        (aside && h == aside_holder);
    if (h == aside_holder) aside_holder = 0;
    if (h == TargetHandle) {
      target_open = false;
      exclusive = false;
    }
    if (h == ReaderHandle) shared = false;
    if (h == CopyHandle) copy_open = false;
    if (let_go && other_deferred) {
      other_deferred = false;
      act(true);
    }
  }
  std::int64_t now_ns() noexcept override { return clock_ns; }
  std::int64_t steady_ns() noexcept override { return clock_ns; }

  void start_writing(const eidb::Place& place, Handle) noexcept override {
    check_place(place);
    tick();
  }
  // Every call by name must be given the place the edit located, and every
  // call on the copy the copy it made.
  // The name locate() gives, in the platform's own characters.
  static constexpr char LocatedName[] = "tolvane.yml";
  void check_place(const eidb::Place& place) {
    if (!std::equal(std::begin(LocatedName), std::end(LocatedName), place.where)) {
      violations.emplace_back("acted by a name it never located");
    }
  }
  void check_copy(const eidb::Place& place, const eidb::CopyFile& made) {
    check_place(place);
    if (made.name != copy_name) violations.emplace_back("acted on a copy it did not make");
    if (made.aside != copy_name + "-old") violations.emplace_back("a second name not the copy's");
  }
  std::string located_path;
  std::string copy_name;
  SysError locate(const char* path, eidb::Place& place, Handle& h, RefusedLink& r) noexcept override {
    located_path = path;
    if (refused_link != nullptr) {
      r = {refused_link, "it is not trusted"};
      return fault();
    }
    if (fails()) return fault();
    // The second look is the edit's: the file was replaced since the read.
    if (replace_after_read && ++locates == 2) {
      file = "theirs: 1\n";
      inode = 60;
      mode = 0444;
      changed_ns = ++clock_ns;
    }
    std::copy(std::begin(LocatedName), std::end(LocatedName), place.where);
    h = PinHandle;
    ++open_handles;
    return {};
  }
  SysError pin(const eidb::Place& place, Handle& h) noexcept override {
    check_place(place);
    if (fails()) return fault();
    h = PinHandle;
    ++open_handles;
    return {};
  }
  SysError may_write(const eidb::Place& place, Handle) noexcept override {
    check_place(place);
    if (fails()) return fault();
    if (may_write_busy) return {Sharing};
    if (may_write_unknown) return {NotPermitted};
    return writable && (mode & 0200) != 0 ? SysError{} : SysError{13};
  }
  SysError reopen(const eidb::Place& place, Handle, eidb::Reach, eidb::Access access, Handle& h) noexcept override {
    check_place(place);
    const bool for_writing = access == eidb::Access::write;
    if (fails()) return fault();
    if (reopen_busy && ++busy_reopens < 100'000) return {WouldBlock};
    if (reopen_busy) violations.emplace_back("waited for a lease without bound");
    if (replace_before_reopen && for_writing) {
      replace_before_reopen = false;
      file = "theirs: 1\n";
      inode = 60;
      modified_ns = changed_ns = ++clock_ns;
    }
    if (replace_at_reopen && for_writing) {
      inode = 60;
      mode = 0444;
      changed_ns = ++clock_ns;
      return {13};
    }
    if (for_writing && shared) violations.emplace_back("opened for writing over its own lease");
    if (for_writing && (!writable || (mode & 0200) == 0)) return {13};
    h = for_writing ? TargetHandle : ReaderHandle;
    if (for_writing && layered && inode != CopiedUpInode) {
      // Our own open copies the file up: a new inode number and change
      // time. It is the same file at the name all the same: what was on
      // its way to it lands in the copy.
      if (late_inode == inode) late_inode = CopiedUpInode;
      if (writer_inode == inode) writer_inode = CopiedUpInode;
      inode = CopiedUpInode;
      changed_ns = ++clock_ns;
    }
    if (!for_writing) reader_inode = inode;
    target_open |= for_writing;
    ++open_handles;
    return {};
  }
  bool open_may_copy_up(Handle) noexcept override {
    tick();
    return layered;
  }
  SysError facts_at_path(const char* path, const eidb::Place& place, FileFacts& f, RefusedLink&) noexcept override {
    check_place(place);
    if (path != located_path) violations.emplace_back("looked at a path it was not given");
    if (fails()) return fault();
    f = facts_now();
    if (directory_replaced) {
      looked_after_change = true;
      f.stamp.inode = 77;
    }
    return {};
  }
  SysError facts_at_name(const eidb::Place& place, FileFacts& f) noexcept override {
    check_place(place);
    if (fails()) return fault();
    looked_after_change |= detached;
    if (name_gone) {
      looked_after_change = true;
      return {2};
    }
    f = facts_now();
    broken_at_last_look = shared && lease_broken;
    swap_window = true;
    // Without a swap, the look just before the rename opens the one window
    // left: whatever comes after it is not seen.
    no_swap_window |= swap_missing;
    return {};
  }
  bool directory_keeps_names(const eidb::Place& place) noexcept override {
    check_place(place);
    tick();
    return keeps_names;
  }
  SysError take_lease(Handle h, eidb::Lease kind) noexcept override {
    const bool want_exclusive = kind == eidb::Lease::exclusive;
    ++(want_exclusive ? exclusive_asked : read_asked);
    if (want_exclusive && reader_for > 0 && !fails()) {
      --reader_for;
      return {WouldBlock};
    }
    if (fails() || !leases) return fault();
    if (want_exclusive ? h != TargetHandle : h != ReaderHandle) {
      violations.emplace_back("a lease on the wrong descriptor");
    }
    if (writer_for > 0) {
      --writer_for;
      return {WouldBlock};
    }
    // Stopped between having the lease and holding stops, we would keep
    // every program that opens the file waiting.
    if (stops_held == 0) violations.emplace_back("a lease had with stops let through");
    (want_exclusive ? exclusive : shared) = true;
    return {};
  }
  // A fact of the mount, asked only after a lease was refused: no call
  // of its own in the trace, as none can fail.
  bool leases_need_the_server(Handle) noexcept override { return false; }
  bool lease_intact(Handle, eidb::Lease) noexcept override {
    tick();
    return !lease_broken;
  }
  void pause(std::int64_t ns) noexcept override {
    tick();
    if (held) violations.emplace_back("waited with interrupts held");
    if (change_at_pause) {
      // Same size, and the clock has not moved: the stamp tells nothing.
      change_at_pause = false;
      file[0] = 'X';
    }
    clock_ns += ns;
  }
  void copy_naming(const eidb::Place& place, eidb::CopyNaming& naming) noexcept override {
    check_place(place);
    tick();
    std::strcpy(naming.base_name, "tolvane.yml");
    naming.random = static_cast<std::uint64_t>(calls);
  }
  SysError create_copy(const eidb::Place& place, eidb::CopyFile& made) noexcept override {
    check_place(place);
    if (fails()) return fault(refuse);
    const char* name = made.name;
    if (std::strstr(name, ".tolvane.yml.enable-internal-db-") != name) violations.emplace_back("a copy named otherwise");
    if (names_taken > 0) {
      --names_taken;
      return {17};
    }
    if (copy) violations.emplace_back("a second copy");
    copy.emplace();
    // A new file's times are the file system's clock.
    copy_modified_ns = copy_changed_ns = clock_ns - clock_behind_ns;
    change_unseen_by_the_stamp();
    copy_open = true;
    copy_known = true;
    copy_name = name;
    made.file = CopyHandle;
    ++open_handles;
    return {};
  }
  SysError write_at(Handle h, std::uint64_t offset, ByteSpans pieces) noexcept override {
    std::string data;
    for (const std::string_view piece : pieces) data.append(piece);
    if (h == TargetHandle && !held) violations.emplace_back("rewrote in place with interrupts let through");
    if (h == CopyHandle) {
      for (const std::string_view piece : pieces) copy_bytes_written += piece.size();
    }
    if (h == TargetHandle) {
      for (const std::string_view piece : pieces) target_bytes_written += piece.size();
      wrote_unleased |= !exclusive;
      // A mapping refuses every cut: a write before one shows torn text.
      if (mapped) violations.emplace_back("wrote a mapped file before cutting it short");
    }
    if (h == TargetHandle && second_write_held_then_disk_fails && target_steps == "w") {
      // Another program's lock on the second part, after the first landed;
      // then the disk gives out.
      tick();
      target_steps += 'w';
      target_writes_fail = true;
      return {Locked};
    }
    if (h == TargetHandle && target_writes_fail) {
      tick();
      // A failed write may have landed all the same (EIO on a network share).
      if (landed) put(detached ? moved : file, offset, data);
      return fault();
    }
    if (h == TargetHandle) target_steps += 'w';
    if (h == TargetHandle && busy_writes > 0) {
      --busy_writes;
      tick();
      if (fail_after_busy) {
        // It met the lock only at its end, after the rest landed, so it is
        // no refusal whole; the disk gives out right after, and every later
        // write fails.
        put(detached ? moved : file, offset, data);
        fail_at = calls;
        persistent = true;
        return {Failure};
      }
      return {Locked};
    }
    // A byte-range lock refuses a write over any of its range, whole: the
    // pieces before it land, as each is one write of the system's.
    if (h == TargetHandle && locked_to > locked_from) {
      std::uint64_t at = offset;
      for (const std::string_view piece : pieces) {
        if (at < locked_to && at + piece.size() > locked_from) {
          tick();
          return {Locked, at != offset};  // the pieces before it landed
        }
        put(file, at, std::string(piece));
        at += piece.size();
      }
      after(Step::target_write);
      return {};
    }
    const bool failing = write_fails();  // the other program may act first
    if (h == TargetHandle && target_steps == "w" && other_done && acted_at > last_target_look) {
      // From the last look to our first write, nothing keeps a writer out
      // without the exclusive lease, and what it wrote over our bytes is
      // not seen: the window left in place.
      acted_in_window = true;
    }
    if (((writes_lie && h == CopyHandle) || (target_writes_lie && h == TargetHandle)) && !failing) {
      return {};  // said written, nothing stored
    }
    std::string& bytes = h == CopyHandle ? *copy : h == TargetHandle && detached ? moved : file;
    if (failing) {
      // The worst a failed write may do: half of it landed, unsaid.
      if (!landed) data.resize(data.size() / 2);
      put(bytes, offset, data);
      if (cut) bytes.resize(static_cast<std::size_t>(offset) + data.size());
      return fault();
    }
    put(bytes, offset, data);
    if (h == TargetHandle && std::count(target_steps.begin(), target_steps.end(), 'w') >= static_cast<std::ptrdiff_t>(other_after_writes)) {
      after(Step::target_write);
    }
    return {};
  }
  // A mapping here is Windows's, which refuses a cut.
  bool mapping_refuses_cut() noexcept override { return mapped; }
  SysError truncate(Handle h, std::uint64_t size) noexcept override {
    // From the last look at the file to the cut: the window left in place.
    const bool window = cut_window && h == TargetHandle && !other_done;
    if (write_fails()) return fault();
    if (window && other_done) acted_in_window = true;
    if (mapped && h == TargetHandle) return {Mapped};
    if (h == TargetHandle && !held) violations.emplace_back("cut the file with interrupts let through");
    if (h == TargetHandle) target_steps += 't';
    (h == CopyHandle ? *copy : h == TargetHandle && detached ? moved : file).resize(static_cast<std::size_t>(size));
    if (h == TargetHandle) after(Step::cut);
    return {};
  }
  SysError carry_before_data(Handle, Handle) noexcept override {
    if (copy && !copy->empty()) violations.emplace_back("attributes given to a copy with data");
    if (fails()) return fault(true);
    return cannot_carry ? SysError{50} : SysError{};
  }
  SysError set_modified(Handle, std::int64_t ns) noexcept override {
    if (write_fails()) return fault();
    if (ns == eidb::ModifiedNow) {
      if (change_before_touch_seen) violations.emplace_back("touched a file another program had changed");
      modified_ns = changed_ns = clock_ns;
      return {};
    }
    modified_ns = ns;
    changed_ns = ++clock_ns;
    return {};
  }
  SysError set_both_times_now(Handle h) noexcept override { return set_modified(h, eidb::ModifiedNow); }
  SysError carry_after_data(Handle, eidb::CopyFile&) noexcept override {
    if (fails()) return fault(true);
    copy_mode = mode;
    copy_owner = owner;
    copy_group = group;
    copy_attributes = attributes;
    return {};
  }
  SysError note_privileges(Handle, eidb::Privileges&) noexcept override {
    change_unseen_by_the_stamp();
    return fails() ? fault() : SysError{};
  }
  // Another client writes a byte within the same tick of the server's
  // clock, once the copy is made or before a rewrite in place: nothing in
  // the stamp moves.
  void change_unseen_by_the_stamp() {
    if (change_at_copy) {
      change_at_copy = false;
      file[0] = 'X';
    }
  }
  SysError privileges_now(Handle, bool, eidb::Privileges&) noexcept override {
    return fails() ? fault() : SysError{};
  }
  SysError set_capability(Handle, const eidb::Privileges&) noexcept override {
    violations.emplace_back("gave back a capability a write never stripped");
    return {};
  }
  SysError set_mode(Handle, std::uint32_t) noexcept override {
    violations.emplace_back("gave back a mode a write never changed");
    return {};
  }
  // Our own lock meets another program's over any part of the range.
  SysError lock_range(Handle h, std::uint64_t offset, std::uint64_t length) noexcept override {
    if (fails()) return fault();
    if (h != TargetHandle) violations.emplace_back("locked a range of another file");
    if (locked_to > locked_from && offset < locked_to && offset + length > locked_from) {
      return {Locked};
    }
    range_locked = true;
    return {};
  }
  void unlock_range(Handle, std::uint64_t, std::uint64_t) noexcept override {
    tick();
    range_locked = false;
  }
  SysError flush(Handle h) noexcept override {
    if (h == TargetHandle && fail_flush) {
      tick();
      fail_flush = false;
      return fault();
    }
    if (write_fails()) return fault();
    if (h == TargetHandle) after(Step::target_flush);
    return {};
  }
  eidb::Swap swap_copy(const eidb::Place& place, const eidb::CopyFile& made) noexcept override {
    check_copy(place, made);
    using eidb::Swap;
    if (fails()) return {Swap::failed, fault(refuse)};
    if (name_gone) return {Swap::failed, {2}};
    if (act_at_swap && !other_done) act(false);
    if (swaps_before_failing == 0) return {Swap::failed, fault()};
    --swaps_before_failing;
    if (broken_at_last_look) violations.emplace_back("swapped in though a writer had opened the file");
    if (!can_swap) {
      swap_missing = true;
      return {Swap::not_offered, {}};
    }
    if (!held) violations.emplace_back("swapped with interrupts let through");
    if (!copy) {
      violations.emplace_back("swapped without a copy");
      return {Swap::not_offered, {}};
    }
    swap_window = false;
    std::swap(file, *copy);
    std::swap(inode, copy_inode);
    std::swap(mode, copy_mode);
    std::swap(owner, copy_owner);
    std::swap(group, copy_group);
    std::swap(attributes, copy_attributes);
    std::swap(modified_ns, copy_modified_ns);
    std::swap(changed_ns, copy_changed_ns);
    changed_ns = copy_changed_ns = ++clock_ns;  // as Linux does
    renamed_unflushed = true;
    return {Swap::done, {}};
  }
  SysError facts_at_copy_name(const eidb::Place& place, const eidb::CopyFile& made, FileFacts& f) noexcept override {
    check_copy(place, made);
    if (fails()) return fault();
    if (!copy) return fault();
    f = copy_facts();
    return {};
  }
  void keep_copy() noexcept override {
    tick();
    kept = true;
    copy_known = false;
  }
  SysError rename_copy(const eidb::Place& place, const eidb::CopyFile& made, Handle still_open) noexcept override {
    check_copy(place, made);
    if (made.file != CopyHandle || !copy_open) violations.emplace_back("renamed the copy through a handle not its own");
    if (fails()) return fault(refuse);
    if (!held) violations.emplace_back("renamed with interrupts let through");
    if (rename_lies) return {};  // said done, nothing moved
    if (rename_needs_target_closed && still_open != eidb::NoHandle) return {OpenInTheWay};
    if (rename_needs_target_closed && target_open) return {Failure};
    // The old file lives on under its second name, with whatever was done
    // to it since; a file renamed over the name since is not it.
    if (aside && aside->inode == inode) aside = snapshot();
    if (held_without_delete_sharing) return {HeldOrDenied};
    if (rename_busy > 0) {
      --rename_busy;
      return {Sharing};
    }
    no_swap_window = false;
    file = *copy;
    copy.reset();
    inode = copy_inode;
    mode = copy_mode;
    owner = copy_owner;
    group = copy_group;
    attributes = copy_attributes;
    name_gone = false;
    renamed_unflushed = true;
    modified_ns = changed_ns = clock_ns;
    return {};
  }
  SysError link_aside(const eidb::Place& place, const eidb::CopyFile& made, Handle h) noexcept override {
    check_copy(place, made);
    if (fails()) return fault();
    if (aside) violations.emplace_back("a second name taken twice");
    aside = snapshot();
    aside_holder = h;
    changed_ns = ++clock_ns;  // a new link moves the change time
    aside->changed_ns = changed_ns;
    return {};
  }
  SysError facts_aside(const eidb::Place& place, const eidb::CopyFile& made, FileFacts& f) noexcept override {
    check_copy(place, made);
    if (fails()) return fault();
    if (!aside) return fault();
    f = {};
    f.stamp = {1, aside->inode, aside->file.size(), aside->modified_ns, aside->changed_ns};
    f.permissions = aside->mode;
    f.owner = aside->owner;
    f.group = aside->group;
    f.kind = FileKind::regular;
    f.links = 1;
    return {};
  }
  SysError remove_aside(const eidb::Place& place, const char* name) noexcept override {
    check_place(place);
    if (name != copy_name + "-old") violations.emplace_back("removed a second name not the copy's");
    if (fails()) return fault();
    if (aside_stays) return {5};  // read-only now: Windows refuses to remove a name of it
    aside.reset();
    return {};
  }
  void keep_aside() noexcept override {
    tick();
    aside_kept = true;
  }
  SysError put_aside_back(const eidb::Place& place, const eidb::CopyFile& made) noexcept override {
    check_copy(place, made);
    if (fails()) return fault();
    if (!aside) return fault();
    if (copy_open || target_open) violations.emplace_back("renamed over a file still open");
    file = aside->file;
    inode = aside->inode;
    modified_ns = aside->modified_ns;
    changed_ns = ++clock_ns;
    mode = aside->mode;
    owner = aside->owner;
    group = aside->group;
    attributes = aside->attributes;
    aside.reset();
    renamed_unflushed = true;
    return {};
  }
  SysError remove_copy(const eidb::Place& place, const eidb::CopyFile& made) noexcept override {
    check_copy(place, made);
    if (!copy_open) violations.emplace_back("removed the copy with no handle of its own open");
    if (fails()) return fault();
    copy.reset();
    copy_known = false;
    return {};
  }
  SysError flush_directory(const eidb::Place& place, Handle placed) noexcept override {
    check_place(place);
    if (placed != eidb::NoHandle && (placed != CopyHandle || !copy_open)) {
      violations.emplace_back("flushed through a handle that is not the placed copy's");
    }
    if (fails()) return fault();
    // A change already on its way has landed by the time a flush is done.
    land_late_change();
    renamed_unflushed = false;
    return {};
  }
  SysError flush_file_system(const eidb::Place& place) noexcept override { return flush_directory(place, eidb::NoHandle); }
  SysError room(Handle, std::uint64_t, std::uint64_t, eidb::Room& r) noexcept override {
    if (fails()) return fault();
    r = room_facts;
    return {};
  }
  void hold_interrupts() noexcept override {
    tick();
    if (held) violations.emplace_back("held interrupts twice");
    held = true;
  }
  void release_interrupts() noexcept override {
    tick();
    held = false;
  }
  void hold_stops() noexcept override {
    tick();
    ++stops_held;
  }
  void release_stops() noexcept override {
    tick();
    if (--stops_held < 0) violations.emplace_back("let stops through that were not held");
  }
  std::uint32_t code_for(eidb::Code code) noexcept override {
    switch (code) {
      case eidb::Code::too_large: return 27;
      case eidb::Code::no_space: return 28;
      case eidb::Code::name_taken: return 17;
      case eidb::Code::open_in_the_way: return OpenInTheWay;
      case eidb::Code::access_denied: return Refused;
      case eidb::Code::not_permitted: return NotPermitted;
      case eidb::Code::read_only: return 30;
      case eidb::Code::mount_point: return 16;
      case eidb::Code::other_file_system: return 18;
      case eidb::Code::no_such_call: return 38;
      case eidb::Code::would_block: return WouldBlock;
      case eidb::Code::sharing_violation: return Sharing;
      case eidb::Code::lock_violation: return Locked;
      case eidb::Code::mapped: return Mapped;
      case eidb::Code::held_or_denied: return HeldOrDenied;
      case eidb::Code::not_carried: return 0;  // everything carries before the rename here
      case eidb::Code::not_found: return 2;
      case eidb::Code::invalid: return 22;
    }
    return 5;
  }

  int allocations() const { return allocations_; }
  std::int64_t clock_ns = 1'000'000'000'000;
  std::int64_t copy_modified_ns = 0;
  std::int64_t copy_changed_ns = 0;
  bool lease_broken = false;
  bool copy_open = false;
  bool copy_known = false;       // a signal now would remove what lies under the copy's name
  bool kept = false;             // the copy's name holds another program's file
  std::uint64_t reader_inode = 0;
  bool swap_missing = false;
  // The old file's second name, and what it holds.
  struct Snapshot {
    std::string file;
    std::uint64_t inode;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    unsigned mode;
    std::uint32_t owner;
    std::uint32_t group;
    std::string attributes;
  };
  std::optional<Snapshot> aside;
  Handle aside_holder = 0;       // our handle on the old file, which keeps writers out, while open
  bool aside_kept = false;       // left to another program's work
  bool aside_stays = false;      // the second name can never be removed
  Snapshot snapshot() const { return {file, inode, modified_ns, changed_ns, mode, owner, group, attributes}; }
  bool no_swap_window = false;   // from the last look to the rename
  bool swap_window = false;      // from a look at the name to the next swap
  bool acted_in_window = false;
  bool detached = false;         // the target's name now holds another file
  std::string moved;             // what a detached target holds
  FileFacts replaced;            // the file a rename over took the name from, as it was
  bool name_gone = false;        // renamed away: nothing at the name
  bool directory_replaced = false;
  bool looked_after_change = false;  // the name or path looked at since either
  bool renamed_unflushed = false;    // a rename or swap not yet made durable
  bool broken_at_last_look = false;  // a writer had opened it at the last look at the name
  bool second_part_due = false;      // chmod_then_acl: its setfacl comes next call
  std::uint64_t writer_inode = 0;    // the file a deferred writer opened
  bool opened_in_window = false;     // ... in the window left without a swap
  std::uint64_t late_inode = 0;      // the file a late chmod found
  bool late_lost = false;            // it landed on a file no name holds any more
  int busy_reopens = 0;

  // Whether `other`'s change reached a file no name holds any more.
  bool their_change_lost() const { return late_lost || writer_lost; }
  bool writer_lost = false;

  // What the other program does to the file at the name.
  void act(bool now) {
    // Only an open of the very file we hold a lease on breaks it.
    const bool opens = other == Other::append || other == Other::grow_keeping_time ||
                       other == Other::overwrite_same_size || other == Other::overwrite_in_span ||
                       other == Other::truncate_write;
    // Nor can a writer open it while our handle that keeps writers out is
    // open (Windows): it tries again, and gets in once we close it.
    const bool kept_out = aside && aside_holder != 0;
    if (!now && opens && (exclusive || (shared && inode == reader_inode) || kept_out)) {
      // Its open for writing breaks our lease and waits until we let go;
      // its line then goes to the file it opened, wherever that is.
      lease_broken = true;
      other_deferred = true;
      writer_inode = inode;
      opened_in_window = no_swap_window;
      return;
    }
    other_done = true;
    acted_at = calls;
    // A change of the change time only, between the last look and the swap,
    // is not seen either: the swap moves that time again.
    // A writer that waited for our lease counts from when it opened.
    acted_in_window = (writer_inode != 0 ? opened_in_window : no_swap_window) ||
                      (other == Other::set_attribute && swap_window && can_swap);
    // A second name keeps what is done to the old file once our handle on
    // it is closed; a file renamed over the name there is not the old file.
    // (A change of the change time alone is not told: our own rename moves
    // that time of the old file too.)
    if (aside && aside_holder == 0 && other != Other::rename_over && other != Other::rename_over_alike &&
        other != Other::set_attribute) {
      acted_in_window = false;
    }
    if (other == Other::late_chmod || other == Other::late_set_id) {
      late_inode = inode;
      if (now) land_late_change();
      return;
    }
    changed_ns = ++clock_ns;
    if (opens && writer_inode != 0 && writer_inode != inode) {
      if (copy && copy_inode == writer_inode) {
        copy_changed_ns = clock_ns;
        *copy = other == Other::overwrite_same_size ? "X" + copy->substr(1)
                : other == Other::overwrite_in_span   ? copy->substr(0, SwitchedAt) + "Z" + copy->substr(SwitchedAt + 1)
                : other == Other::truncate_write      ? std::string("theirs: 1\n")
                                                      : *copy + "# theirs\n";
      } else {
        writer_lost = true;
      }
      return;
    }
    switch (other) {
      case Other::append:
        file += "# theirs\n";
        modified_ns = clock_ns;
        break;
      case Other::truncate_write:
        (detached ? moved : file) = "theirs: 1\n";
        modified_ns = clock_ns;
        break;
      case Other::chmod:
        mode = 0600;
        break;
      case Other::chmod_then_acl:
        mode = 0600;
        second_part_due = true;
        break;
      case Other::rename_over:
        replaced = facts_now();
        detached = target_open;
        moved = file;
        file = TheirsOver;
        inode = 50;
        modified_ns = clock_ns;
        mode = 0640;
        break;
      case Other::rename_over_alike:
        replaced = facts_now();
        detached = target_open;
        moved = file;
        std::fill(file.begin(), file.end(), 't');
        inode = 50;
        break;
      case Other::chown:
        owner = Them;
        break;
      case Other::chgrp:
        group = Them;
        break;
      case Other::grow_keeping_time:
        file += "# theirs\n";
        break;
      case Other::overwrite_same_size:
        file[0] = 'X';
        modified_ns = clock_ns;
        break;
      case Other::overwrite_in_span:
        (detached ? moved : file)[SwitchedAt] = 'Z';
        modified_ns = clock_ns;
        break;
      case Other::set_attribute:
        attributes = "theirs";
        break;
      case Other::rename_away:
        replaced = facts_now();
        detached = target_open;
        moved = file;
        file.clear();
        name_gone = true;
        break;
      case Other::replace_directory:
        directory_replaced = true;
        break;
      case Other::late_chmod:
      case Other::late_set_id:
      case Other::none:
        break;
    }
  }

  // The other program acting right after a step of ours, the first time.
  void after(Step step) {
    if (other_after != step || other_done || other_deferred) return;
    act(false);
    target_writes_fail = writes_fail_after_other;
  }

  // A late chmod lands on the file it found, whichever name holds it now.
  void land_late_change() {
    if (late_inode == 0) return;
    const unsigned theirs = other == Other::late_chmod ? 0600 : 02644;
    if (inode == late_inode) {
      mode = theirs;
      changed_ns = ++clock_ns;
    } else if (copy && copy_inode == late_inode) {
      copy_mode = theirs;
      copy_changed_ns = ++clock_ns;
    } else {
      late_lost = true;
    }
    late_inode = 0;
  }

  // Anything of theirs still on its way lands once we are done.
  void finish() {
    if (!other_done) act(true);
    if (other_deferred) {
      other_deferred = false;
      act(true);
    }
    land_late_change();
    if (second_part_due) second_part();
  }

  // The second step of chmod_then_acl: a whole access ACL set (user::rw,
  // an entry for another user, mask::r, other::---), which sets the mode
  // bits to 0640 too, on whatever the name holds now.
  void second_part() {
    second_part_due = false;
    if (name_gone) return;
    attributes = "acl";
    mode = 0640;
    changed_ns = ++clock_ns;
  }

 private:
  // Each call of ours, named in `trace` by the primitive that made it.
  int tick(const char* op = __builtin_FUNCTION()) noexcept {
    trace += op;
    trace += ' ';
    const int call = calls++;
    cut_window = false;
    if (second_part_due) {
      second_part();
    } else if (call == other_at && !other_done && !other_deferred) {
      act(false);
    }
    return call;
  }
  bool fails(const char* op = __builtin_FUNCTION()) noexcept { return tick(op) == fail_at; }
  bool write_fails(const char* op = __builtin_FUNCTION()) noexcept {
    const int call = tick(op);
    return call == fail_at || (persistent && fail_at >= 0 && call > fail_at);
  }
  SysError fault(bool place_refused = false) noexcept { return {place_refused ? Refused : Failure}; }
  FileFacts copy_facts() const {
    FileFacts f;
    f.stamp = {1, copy_inode, copy->size(), copy_modified_ns, copy_changed_ns};
    f.permissions = copy_mode;
    f.owner = copy_owner;
    f.group = copy_group;
    return f;
  }
  FileFacts facts_now() const {
    FileFacts f;
    f.stamp = {1, inode, file.size(), modified_ns, changed_ns};
    f.permissions = mode;
    f.owner = owner;
    f.group = group;
    f.kind = FileKind::regular;
    f.links = links;
    return f;
  }
  static void put(std::string& bytes, std::uint64_t offset, const std::string& data) {
    // The fake's files are small: an offset always fits.
    const auto at = static_cast<std::size_t>(offset);
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size());
    bytes.replace(at, data.size(), data);
  }
  int allocations_ = 0;
};

struct Scenario {
  const char* name;
  std::uint64_t links;
  bool keeps_names;
  bool rename_needs_target_closed;
  std::int64_t modified_ns;  // recent: the bytes are compared too
  bool can_swap = true;
  bool leases = true;
  bool held_open = false;  // a reader keeps the exclusive lease away all the while
  bool layered = false;    // opening it for writing copies it up (overlayfs)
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
  fs.changed_ns = s.modified_ns;
  fs.can_swap = s.can_swap;
  fs.leases = s.leases;
  if (s.held_open) fs.reader_for = 1'000'000;
  fs.layered = s.layered;
}

const Scenario Scenarios[] = {
    {"rename", 1, false, false, 0},
    {"rename, recently changed", 1, false, false, 999'000'000'000},
    {"rename, target must be closed", 1, false, true, 999'000'000'000, false, false},
    {"rename, no swap", 1, false, false, 0, false},
    {"rename, no leases", 1, false, false, 0, true, false},
    {"in place, hard links", 2, false, false, 0},
    {"in place, recently changed", 2, false, false, 999'000'000'000},
    {"in place, directory keeps names", 1, true, false, 0},
    {"in place, held open by a reader", 2, false, false, 0, true, true, true},
    {"in place, copied up as it is opened", 2, false, false, 0, true, true, false, true},
    {"in place, copied up, recently changed", 2, false, false, 999'000'000'000, true, true, false, true},
};

std::string scenario_name(const testing::TestParamInfo<Scenario>& param_info) {
  std::string name;
  for (const char* c = param_info.param.name; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
  }
  return name;
}

class EveryCallFails : public testing::TestWithParam<Scenario> {};

// Where EIDB_PROTOCOL_TRACE names a file, the every-step tables append to it
// each run's calls and outcome: two builds' files, compared, show whether a
// change of the protocol's code changed what it does.
void record(const std::string& where, const FakeFileSystem& fs, const Outcome& outcome) {
  static std::FILE* out = [] {
    const char* path = std::getenv("EIDB_PROTOCOL_TRACE");
    return path != nullptr ? std::fopen(path, "a") : nullptr;
  }();
  if (out == nullptr) return;
  std::fprintf(out, "%s\n  %s\n  => %s%s%s [%s]\n", where.c_str(), fs.trace.c_str(),
               outcome.error ? outcome.error->what : "status 0",
               outcome.error && outcome.error->reason != nullptr ? ": " : "",
               outcome.error && outcome.error->reason != nullptr ? outcome.error->reason : "",
               fs.file == Old ? "old" : fs.file == New ? "new" : "other");
  std::fflush(out);
}

// The run with nothing in its way: it must succeed cleanly; `calls` says
// how many calls there are to fail or to act before.
void clean_run(const Scenario& s, int& calls) {
  FakeFileSystem clean;
  set_up(clean, s);
  ASSERT_FALSE(run(clean).error.has_value());
  ASSERT_EQ(clean.file, New);
  ASSERT_TRUE(clean.violations.empty()) << clean.violations.front();
  ASSERT_FALSE(clean.copy_known) << "a signal now would remove what lies under the copy's name";
  calls = clean.calls;
}

TEST_P(EveryCallFails, StatusAndFileAgree) {
  const Scenario& s = GetParam();
  int total = 0;
  ASSERT_NO_FATAL_FAILURE(clean_run(s, total));
  int failures = 0;
  for (int at = 0; at < total; ++at) {
    for (const int mode : {0, 1, 2, 3, 4}) {
      const bool refuse = mode == 1;
      FakeFileSystem fs;
      set_up(fs, s);
      fs.fail_at = at;
      fs.refuse = refuse;
      fs.persistent = mode >= 2;
      fs.cut = mode == 3;
      fs.landed = mode == 4;
      const Outcome outcome = run(fs);
      const std::string where = std::string(s.name) + ", call " + std::to_string(at) +
                                (mode == 0   ? " failed"
                                 : mode == 1 ? " refused"
                                 : mode == 2 ? " failed, and all after it"
                                 : mode == 3 ? " failed, and all after it, cutting the file"
                                             : " failed, and all after it, though each write landed");
      record(where, fs, outcome);
      EXPECT_TRUE(fs.violations.empty()) << where << ": " << fs.violations.front();
      EXPECT_FALSE(fs.copy.has_value()) << where << ": the copy was left behind";
      EXPECT_EQ(fs.open_handles, 0) << where << ": a file was left open";
      EXPECT_EQ(fs.allocations(), 0) << where << ": memory was not released";
      EXPECT_FALSE(fs.held) << where << ": interrupts still held";
      EXPECT_FALSE(fs.copy_known) << where << ": a signal now would remove what lies under the copy's name";
      if (!outcome.error) {
        EXPECT_FALSE(fs.renamed_unflushed) << where << ": success, though the rename is not flushed";
      }
      if (!outcome.error || outcome.error->contents_replaced) {
        EXPECT_EQ(fs.file, New) << where << ": success reported without the new text";
      } else {
        ++failures;
        // Nothing else touched the file: the line names the injected
        // error, never another program.
        const std::string what = outcome.error->what;
        EXPECT_EQ(what.find("another program"), std::string::npos) << where << ": " << what;
        if (outcome.error->reason == nullptr && what.find("the old ones are left") == std::string::npos) {
          EXPECT_EQ(outcome.error->code, Failure) << where << ": " << what;
        }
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
    testing::ValuesIn(Scenarios), scenario_name);

// Another program changes the file just before each call in turn: its
// work must survive. The edit is made on what it left, or nothing is written
// and the line says the file changed or is in use (or, where part of its
// change went to our copy, that the copy holding it is left).
class OtherProgramAtEveryStep : public testing::TestWithParam<Scenario> {};

using Other = FakeFileSystem::Other;

struct TheirChange {
  const char* name;
  Other other;
  // Whether what the name holds afterwards shows the change.
  bool (*kept)(const FakeFileSystem& fs);
};

bool line_added(const FakeFileSystem& fs) {
  return fs.file == New + "# theirs\n" || fs.file == Old + "# theirs\n";
}

const TheirChange TheirChanges[] = {
    {"appends", Other::append, line_added},
    {"chmods", Other::chmod, [](const FakeFileSystem& fs) { return fs.mode == 0600u; }},
    {"renames over", Other::rename_over, [](const FakeFileSystem& fs) { return fs.file.rfind("theirs: 1\n", 0) == 0; }},
    {"renames an alike file over", Other::rename_over_alike,
     [](const FakeFileSystem& fs) { return !fs.file.empty() && fs.file.find_first_not_of('t') == std::string::npos; }},
    {"chowns", Other::chown, [](const FakeFileSystem& fs) { return fs.owner == Them; }},
    {"chgrps", Other::chgrp, [](const FakeFileSystem& fs) { return fs.group == Them; }},
    {"appends keeping the time", Other::grow_keeping_time, line_added},
    {"overwrites a byte", Other::overwrite_same_size,
     [](const FakeFileSystem& fs) { return fs.file == "X" + Old.substr(1) || fs.file == "X" + New.substr(1); }},
    {"overwrites a byte of the switched word", Other::overwrite_in_span,
     [](const FakeFileSystem& fs) { return fs.file.size() > SwitchedAt && fs.file[SwitchedAt] == 'Z'; }},
    {"sets an attribute", Other::set_attribute,
     [](const FakeFileSystem& fs) { return fs.attributes == "theirs"; }},
    {"chmods late", Other::late_chmod, [](const FakeFileSystem& fs) { return fs.mode == 0600u; }},
    {"adds set-id late", Other::late_set_id, [](const FakeFileSystem& fs) { return fs.mode == 02644u; }},
    {"chmods then setfacls", Other::chmod_then_acl,
     [](const FakeFileSystem& fs) { return fs.mode == 0640u && fs.attributes == "acl"; }},
    {"truncates and writes", Other::truncate_write,
     [](const FakeFileSystem& fs) { return fs.file == "theirs: 1\n"; }},
};

constexpr char OldLeftAside[] =
    "changed by another program while being edited; the name holds our edit of the text read, and "
    "the changed file is left under the hidden name";
constexpr char MixedWithTheirs[] =
    "written by another program during the rewrite in place; it may now hold parts of both texts";
constexpr char PartLeftInCopy[] =
    "changed by another program while being edited; nothing was written, but a change it made "
    "meanwhile went to the hidden copy, left beside it";

TEST_P(OtherProgramAtEveryStep, ItsWorkSurvives) {
  const Scenario& s = GetParam();
  int total = 0;
  ASSERT_NO_FATAL_FAILURE(clean_run(s, total));
  for (const TheirChange& change : TheirChanges) {
    for (int at = 0; at <= total; ++at) {
      FakeFileSystem fs;
      set_up(fs, s);
      fs.other = change.other;
      fs.other_at = at;
      const Outcome outcome = run(fs);
      // Past the last call: it acts once we are done.
      fs.finish();
      const std::string where = std::string(s.name) + ", other program " + change.name +
                                " before call " + std::to_string(at);
      record(where, fs, outcome);
      EXPECT_TRUE(fs.violations.empty()) << where << ": " << fs.violations.front();
      EXPECT_EQ(fs.open_handles, 0) << where << ": a file was left open";
      EXPECT_FALSE(fs.renamed_unflushed) << where << ": a rename was not made durable";
      const std::string what = outcome.error ? outcome.error->what : "";
      if (what == PartLeftInCopy) {
        EXPECT_TRUE(fs.kept && fs.copy.has_value()) << where << ": the line says a copy is left";
        continue;
      }
      if (what == OldLeftAside) {
        EXPECT_TRUE(fs.aside.has_value()) << where << ": the line says the changed file is left";
        continue;
      }
      EXPECT_FALSE(fs.copy.has_value()) << where << ": the copy was left behind";
      // Without an exchanging rename, what another program does between the
      // last look and our rename is not seen: the window left there. A late
      // chmod may find the name in it too.
      if (fs.acted_in_window || (!s.can_swap && (change.other == Other::late_chmod ||
                                                 change.other == Other::late_set_id))) {
        continue;
      }
      const std::string said = where + " (" + (outcome.error ? what : std::string("status 0")) + ")";
      // Without the exclusive lease nothing keeps a writer out while the
      // file is not whole: their bytes and ours mixed, the line must say so.
      if (outcome.error && outcome.error->kind == eidb::FileError::Kind::not_whole) {
        EXPECT_TRUE(s.held_open) << said << ": mixed, though no writer could open it";
        EXPECT_EQ(what, MixedWithTheirs) << said;
        // Bytes appended are told apart from ours and kept; only a write
        // over the text can leave the two mixed.
        EXPECT_TRUE(change.other == Other::overwrite_same_size || change.other == Other::overwrite_in_span ||
                    change.other == Other::truncate_write)
            << said << ": told as mixed";
        continue;
      }
      EXPECT_FALSE(fs.their_change_lost()) << said << ": their change went to a file that is gone";
      EXPECT_TRUE(change.kept(fs)) << said << ": their change was undone: " << fs.file << " mode "
                                   << std::oct << fs.mode << std::dec << " owner " << fs.owner
                                   << " group " << fs.group << " attributes " << fs.attributes;
      if (outcome.error) {
        EXPECT_TRUE(what.rfind("changed by another program", 0) == 0 ||
                    what.rfind("in use by another program", 0) == 0)
            << where << ": " << what;
        EXPECT_EQ(outcome.error->code, 0u) << where << ": " << what;
      }
    }
  }
}

// The file renamed away, or the directory on the way replaced: once the tool
// has looked after that, it must not report the edit as made; the file that
// moved keeps its bytes.
TEST_P(OtherProgramAtEveryStep, NothingIsEditedWhereNobodyLooks) {
  const Scenario& s = GetParam();
  int total = 0;
  ASSERT_NO_FATAL_FAILURE(clean_run(s, total));
  for (const Other other : {Other::rename_away, Other::rename_over, Other::replace_directory}) {
    for (int at = 0; at < total; ++at) {
      FakeFileSystem fs;
      set_up(fs, s);
      fs.other = other;
      fs.other_at = at;
      const Outcome outcome = run(fs);
      const std::string where = std::string(s.name) +
                                (other == Other::rename_away   ? ", renamed away"
                                 : other == Other::rename_over ? ", renamed over"
                                                               : ", directory replaced") +
                                " before call " + std::to_string(at);
      record(where, fs, outcome);
      EXPECT_TRUE(fs.violations.empty()) << where << ": " << fs.violations.front();
      EXPECT_EQ(fs.open_handles, 0) << where << ": a file was left open";
      if (fs.looked_after_change && !outcome.read_failed) {
        EXPECT_TRUE(outcome.error.has_value()) << where << ": reported the edit as made";
      }
      if ((other == Other::rename_away || other == Other::rename_over) && fs.detached) {
        EXPECT_EQ(fs.moved, outcome.error ? Old : New) << where << ": the file renamed away is torn";
      }
      if (other == Other::rename_over && fs.detached && outcome.error) {
        EXPECT_STREQ(outcome.error->what, "changed by another program while being edited; nothing was written")
            << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol, OtherProgramAtEveryStep, testing::ValuesIn(Scenarios),
                         scenario_name);

// A memory cgroup's limit kills the process as it touches pages past it:
// a file that does not fit what is left is refused before a byte is read.
TEST(Protocol, AFileLargerThanTheMemoryLeftIsRefusedBeforeItIsRead) {
  const std::string padding((std::size_t{1} << 20), '#');
  for (const bool fits : {false, true}) {
    FakeFileSystem fs;
    fs.file = Old + padding;
    fs.memory_limit = (std::uint64_t{8} << 20) + fs.file.size() + (fits ? 1 : 0);
    const Outcome outcome = run(fs);
    if (fits) {
      EXPECT_FALSE(outcome.error.has_value()) << outcome.error->what;
      EXPECT_EQ(fs.file, New + padding);
      continue;
    }
    ASSERT_TRUE(outcome.read_failed && outcome.error.has_value());
    EXPECT_STREQ(outcome.error->what, "cannot hold the file in memory");
    EXPECT_STREQ(outcome.error->reason, "it is larger than the memory this run may use");
    EXPECT_EQ(fs.allocations(), 0);
    EXPECT_EQ(fs.file, Old + padding);
  }
}

// A server whose clock is behind ours: a file it changed within its tick
// before the read looks old by our clock. Another client's same-size
// change then is seen only in the bytes, which must be compared.
TEST(Protocol, AChangeWithinTheServersTickIsCaughtWhateverItsClock) {
  for (const std::uint64_t links : {std::uint64_t{1}, std::uint64_t{2}}) {
    FakeFileSystem fs;
    fs.file = Old;
    fs.links = links;
    fs.clock_behind_ns = 10'000'000'000;
    fs.modified_ns = fs.changed_ns = fs.clock_ns - fs.clock_behind_ns;
    fs.change_at_copy = true;
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << links << " links: their change was lost";
    EXPECT_EQ(std::string(outcome.error->what).rfind("changed by another program", 0), 0u) << outcome.error->what;
    EXPECT_EQ(fs.file[0], 'X') << links << " links";
  }
}

// A file system that says done where it did nothing: an empty copy must
// not take the file's place, and a rename that did not happen is no
// success. (Without a swap, so that the plain rename is what lies.)
TEST(Protocol, AFileSystemThatLiesIsNotBelieved) {
  for (const bool writes : {true, false}) {
    FakeFileSystem fs;
    fs.file = Old;
    fs.can_swap = false;
    (writes ? fs.writes_lie : fs.rename_lies) = true;
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << (writes ? "writes" : "rename");
    EXPECT_STREQ(outcome.error->what, writes ? "cannot write the new copy" : "cannot put the new copy in its place");
    EXPECT_STREQ(outcome.error->reason, writes ? "the file system said it was written, but it holds other bytes"
                                               : "the file system said it was done, but it was not");
    EXPECT_FALSE(outcome.error->copy_left);
    EXPECT_EQ(fs.file, Old);
    EXPECT_FALSE(fs.copy.has_value()) << "the copy was left behind";
    EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
  }
}

// What a new file cannot be given (on Windows: named streams, extended
// attributes, an object ID, a label, compression, sparseness, encryption)
// keeps the edit in place, where the file keeps it all: never a copy
// renamed over it.
TEST(Protocol, WhatACopyCannotCarryKeepsTheFileInPlace) {
  FakeFileSystem fs;
  fs.file = Old;
  fs.cannot_carry = true;
  const Outcome outcome = run(fs);
  EXPECT_FALSE(outcome.error.has_value()) << outcome.error->what;
  EXPECT_EQ(fs.file, New);
  EXPECT_EQ(fs.inode, OriginalInode) << "replaced by a copy";
  EXPECT_GT(fs.target_bytes_written, 0u);
  EXPECT_FALSE(fs.copy.has_value()) << "the copy was left behind";
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

// In place, a file system that says every write was done and stores
// nothing: the cut is real, the old end never comes back, and a put-back
// said done is no put-back. Status 0, or "the old text is back", would
// hide a truncated file. With the lease (read back) and without it
// (compared whole).
TEST(Protocol, ARewriteInPlaceOnAFileSystemThatLiesIsNotBelieved) {
  for (const bool leases : {true, false}) {
    FakeFileSystem fs;
    fs.file = Old;
    fs.links = 2;
    fs.leases = leases;
    fs.target_writes_lie = true;
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << leases;
    EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
    EXPECT_FALSE(fs.copy.has_value());
    EXPECT_EQ(outcome.error->kind, eidb::FileError::Kind::not_whole) << outcome.error->what;
    if (leases) {
      EXPECT_STREQ(outcome.error->what, "cannot rewrite in place, nor put the old text back");
      EXPECT_STREQ(outcome.error->reason, "the file system said it was written, but it holds other bytes");
    }
    EXPECT_NE(fs.file, Old) << outcome.error->what << ": " << (outcome.error->reason ? outcome.error->reason : "");
  }
}

// A sandbox that refuses the permission check leaves only an open for
// writing to tell: the file must not be replaced by a rename, which needs
// no such open, and a file we may not write is left alone.
TEST(Protocol, WhereOnlyAnOpenCanTellWritingItIsRewrittenInPlace) {
  for (const bool writable : {true, false}) {
    FakeFileSystem fs;
    fs.file = Old;
    fs.may_write_unknown = true;
    fs.writable = writable;
    const Outcome outcome = run(fs);
    EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
    EXPECT_FALSE(fs.copy.has_value());
    if (writable) {
      EXPECT_FALSE(outcome.error.has_value()) << outcome.error->what;
      EXPECT_EQ(fs.file, New);
      EXPECT_GT(fs.target_bytes_written, 0u) << "replaced by a rename";
    } else {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_STREQ(outcome.error->what, "cannot open for writing");
      EXPECT_EQ(outcome.error->code, 13u);
      EXPECT_EQ(fs.file, Old);
      EXPECT_EQ(fs.target_bytes_written, 0u);
    }
  }
}

// A sparse original: what comes from its hole is left a hole in the copy,
// which gets its length from its size alone.
TEST(Protocol, TheCopyKeepsTheOriginalsHoles) {
  const std::string hole(std::size_t{1} << 20, '\0');
  FakeFileSystem fs;
  fs.file = Old + hole;
  fs.hole_from = Old.size();
  EXPECT_FALSE(run(fs).error.has_value());
  EXPECT_EQ(fs.file, New + hole);
  EXPECT_EQ(fs.copy_bytes_written, New.size());
  // Zeros that are data in the original are written.
  FakeFileSystem dense;
  dense.file = Old + hole;
  EXPECT_FALSE(run(dense).error.has_value());
  EXPECT_EQ(dense.file, New + hole);
  EXPECT_EQ(dense.copy_bytes_written, New.size() + hole.size());
}

TEST(Protocol, AWriterHoldingTheFileIsWaitedOutThenReported) {
  for (const std::uint64_t links : {std::uint64_t{1}, std::uint64_t{2}}) {
    // Gone within the wait: the edit is made.
    FakeFileSystem brief;
    set_up(brief, {"", links, false, false, 0});
    brief.writer_for = 5;
    EXPECT_FALSE(run(brief).error.has_value());
    EXPECT_EQ(brief.file, New);
    // Still there after it: nothing is written.
    FakeFileSystem stays;
    set_up(stays, {"", links, false, false, 0});
    stays.writer_for = 1'000'000;
    const Outcome outcome = run(stays);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_STREQ(outcome.error->what, "in use by another program; nothing was written");
    EXPECT_EQ(stays.file, Old);
    EXPECT_EQ(stays.open_handles, 0);
  }
}

// What no run may edit is refused before a byte is read, whatever there is
// to switch: nothing is opened for writing, nothing created, no time moved.
TEST(Protocol, WhatNoRunMayEditIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* link;
    FileOrigin origin;
    const char* what;
    const char* reason;
  };
  const Case cases[] = {
      {"untrusted link", "/srv/conf/tolvane.yml", {}, "not following the link", "it is not trusted"},
      {"own executable", nullptr, {true, false, {}, {}}, "refusing to edit it", "it is this program's own executable"},
      // Where no name told: the bytes read start as this program's do.
      {"own executable, by its first bytes", nullptr, {false, false, std::string_view(Old).substr(0, 8), {}},
       "refusing to edit it", "it is this program's own executable"},
      // Another build renamed over it, or a packed one: it begins as an
      // executable does, and the names tell.
      {"own executable, by its names", nullptr, {false, false, {}, std::string_view(Old).substr(0, 4)},
       "refusing to edit it", "it is this program's own executable"},
      {"pseudo file", nullptr, {false, true, {}, {}}, "refusing to edit it",
       "it is a kernel pseudo file (proc, sysfs or the like)"},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t links : {std::uint64_t{1}, std::uint64_t{2}}) {
      FakeFileSystem fs;
      set_up(fs, {"", links, false, false, 0});
      fs.refused_link = c.link;
      fs.file_origin = c.origin;
      const auto modified = fs.modified_ns;
      const Outcome outcome = run(fs);
      ASSERT_TRUE(outcome.error.has_value()) << c.name;
      EXPECT_STREQ(outcome.error->what, c.what) << c.name;
      EXPECT_STREQ(outcome.error->reason, c.reason) << c.name;
      EXPECT_EQ(outcome.error->link, c.link) << c.name;
      EXPECT_EQ(fs.file, Old) << c.name;
      EXPECT_EQ(fs.modified_ns, modified) << c.name;
      EXPECT_FALSE(fs.copy.has_value()) << c.name;
      EXPECT_EQ(fs.open_handles, 0) << c.name;
      EXPECT_TRUE(fs.violations.empty()) << c.name << ": " << fs.violations.front();
    }
  }
}

struct Holders {
  const char* name;
  int unshared_for;                   // opens refused to a program sharing nothing
  bool held_without_delete_sharing;   // every rename refused
  bool mapped;                        // cutting the file short refused
  const char* outcome;                // nullptr: the edit is made
};

// Other programs in the way are waited out for two seconds in all, however
// many there are and wherever they stop the run: then it says the file is
// in use, with the old bytes in it.
TEST(Protocol, OtherProgramsAreWaitedForTwoSecondsInAll) {
  const char* const in_use = "in use by another program; nothing was written";
  const Holders table[] = {
      {"a writer sharing nothing, gone soon", 10, false, false, nullptr},
      {"a writer sharing nothing, staying", 1'000'000, false, false, in_use},
      {"a holder without delete sharing", 0, true, false, nullptr},
      {"a holder without delete sharing and a mapping", 0, true, true, in_use},
      {"all three, the first gone after a second", 50, true, true, in_use},
  };
  constexpr std::int64_t Limit = 2'000'000'000;
  constexpr std::int64_t Step = 20'000'000;
  for (const Holders& h : table) {
    FakeFileSystem fs;
    set_up(fs, {"", 1, false, true, 0, false, false});
    fs.unshared_for = h.unshared_for;
    fs.held_without_delete_sharing = h.held_without_delete_sharing;
    fs.mapped = h.mapped;
    const std::int64_t started = fs.clock_ns;
    const Outcome outcome = run(fs);
    const std::int64_t waited = fs.clock_ns - started;
    if (h.outcome == nullptr) {
      EXPECT_FALSE(outcome.error.has_value()) << h.name << ": " << outcome.error->what;
      EXPECT_EQ(fs.file, New) << h.name;
    } else {
      ASSERT_TRUE(outcome.error.has_value()) << h.name;
      EXPECT_STREQ(outcome.error->what, h.outcome) << h.name;
      EXPECT_EQ(fs.file, Old) << h.name;
      EXPECT_GE(waited, Limit) << h.name << ": gave up before waiting its time";
    }
    EXPECT_LE(waited, Limit + Step) << h.name << ": waited " << waited / 1'000'000 << " ms in all";
    EXPECT_FALSE(fs.copy.has_value()) << h.name << ": the copy was left behind";
    EXPECT_EQ(fs.open_handles, 0) << h.name;
    EXPECT_TRUE(fs.violations.empty()) << h.name << ": " << fs.violations.front();
  }
}

// Each line says what happened: the system's own error where a call failed,
// another program only where one acted.
TEST(Protocol, TheLineNamesWhatHappened) {
  struct Row {
    const char* name;
    std::uint64_t links;
    void (*arrange)(FakeFileSystem& fs);
    const char* what;
    std::uint32_t code;
    bool copy_kept;
  };
  const Row rows[] = {
      {"a file we may not write", 1, [](FakeFileSystem& fs) { fs.writable = false; },
       "cannot open for writing", 13, false},
      {"a file we may not write, hard-linked", 2, [](FakeFileSystem& fs) { fs.writable = false; },
       "cannot open for writing", 13, false},
      {"replaced by an unwritable file as it is reopened", 2,
       [](FakeFileSystem& fs) { fs.replace_at_reopen = true; },
       "changed by another program while being edited; nothing was written", 0, false},
      {"replaced by an unwritable file once read", 1,
       [](FakeFileSystem& fs) { fs.replace_after_read = true; },
       "changed by another program while being edited; nothing was written", 0, false},
      {"replaced just before a reopen that follows the name", 2,
       [](FakeFileSystem& fs) { fs.replace_before_reopen = true; },
       "changed by another program while being edited; nothing was written", 0, false},
      {"another program holding the file as we ask whether we may write it", 1,
       [](FakeFileSystem& fs) { fs.may_write_busy = true; },
       "in use by another program; nothing was written", 0, false},
      {"a writer opens it as it is swapped", 1,
       [](FakeFileSystem& fs) {
         fs.other = FakeFileSystem::Other::append;
         fs.act_at_swap = true;
       },
       "in use by another program; nothing was written", 0, false},
      {"a rename refused while another program holds it, for good", 1,
       [](FakeFileSystem& fs) {
         fs.can_swap = false;
         fs.rename_busy = 1'000'000;
       },
       "in use by another program; nothing was written", 0, false},
      {"a rename held up, and the bytes changed within the tick meanwhile", 1,
       [](FakeFileSystem& fs) {
         fs.can_swap = false;
         fs.rename_busy = 1;
         fs.change_at_pause = true;
         fs.modified_ns = fs.changed_ns = 999'000'000'000;
       },
       "changed by another program while being edited; nothing was written", 0, false},
      {"nothing to switch, and another program writes first", 1,
       [](FakeFileSystem& fs) {
         fs.file = "a: 1\n" + std::string(eidb::EnabledText) + "\n";
         fs.change_before_touch = true;
       },
       "changed by another program while being edited; nothing was written", 0, false},
      {"a lease that is never given up", 2, [](FakeFileSystem& fs) { fs.reopen_busy = true; },
       "in use by another program; nothing was written", 0, false},
      {"changed at the swap, and the swap back refused", 1,
       [](FakeFileSystem& fs) {
         fs.other = FakeFileSystem::Other::chmod;
         fs.swaps_before_failing = 1;
         fs.act_at_swap = true;
       },
       "changed by another program while being edited; the name holds our edit of the text read, "
       "and the changed file is left under the hidden name",
       Failure, true},
  };
  for (const Row& row : rows) {
    FakeFileSystem fs;
    set_up(fs, {"", row.links, false, false, 0});
    row.arrange(fs);
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << row.name;
    EXPECT_STREQ(outcome.error->what, row.what) << row.name;
    EXPECT_EQ(outcome.error->code, row.code) << row.name;
    EXPECT_EQ(fs.kept, row.copy_kept) << row.name;
    EXPECT_TRUE(fs.violations.empty()) << row.name << ": " << fs.violations.front();
  }
}

TEST(Protocol, ARetriedRewriteComparesTheBytes) {
  // A byte-range lock turns the first attempt back; our own writes moved
  // the stamp, so another program's same-size change within the clock's
  // tick, made meanwhile, shows only in the bytes.
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0});
  fs.busy_writes = 1;
  fs.change_at_pause = true;
  const Outcome outcome = run(fs);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_STREQ(outcome.error->what, "changed by another program while being edited; nothing was written");
  EXPECT_EQ(fs.file, "X" + Old.substr(1));
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

TEST(Protocol, NoRetryWithoutTheOldTextBack) {
  // A byte-range lock turned the first attempt back, and putting the old
  // bytes back failed too: the line says so, rather than trying again and
  // taking the half-restored file for another program's work.
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0});
  fs.busy_writes = 1;
  fs.fail_after_busy = true;
  const Outcome outcome = run(fs);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_STREQ(outcome.error->what, "cannot rewrite in place, nor put the old text back");
}

TEST(Protocol, ARenameHeldUpBrieflyIsTriedAgain) {
  FakeFileSystem fs;
  set_up(fs, {"", 1, false, false, 0, false});
  fs.rename_busy = 3;
  EXPECT_FALSE(run(fs).error.has_value());
  EXPECT_EQ(fs.file, New);
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

// A byte-range lock on what the rewrite in place writes, or on the bytes it
// compares first, is waited out a bounded time, with interrupts let through
// (the fake counts a pause while they are held as a fault), so Ctrl+C never
// waits with it.
TEST(Protocol, AByteRangeLockIsWaitedOutABoundedTimeWithNothingHeld) {
  struct Lock {
    const char* on;
    int FakeFileSystem::*count;
    std::int64_t modified_ns;  // recent: the bytes are compared first
  };
  const Lock locks[] = {{"writes", &FakeFileSystem::busy_writes, 0},
                        {"reads", &FakeFileSystem::busy_reads, 999'000'000'000}};
  for (const Lock& lock : locks) {
    for (const int locked_for : {3, 1'000'000}) {
      FakeFileSystem fs;
      set_up(fs, {"", 2, false, false, lock.modified_ns});
      fs.*lock.count = locked_for;
      const Outcome outcome = run(fs);
      if (locked_for == 3) {
        EXPECT_FALSE(outcome.error.has_value()) << lock.on << ": " << outcome.error->what;
        EXPECT_EQ(fs.file, New) << lock.on;
      } else {
        ASSERT_TRUE(outcome.error.has_value()) << lock.on;
        EXPECT_STREQ(outcome.error->what, "in use by another program; nothing was written") << lock.on;
        EXPECT_EQ(fs.file, Old) << lock.on;
      }
      EXPECT_FALSE(fs.held) << lock.on;
      EXPECT_TRUE(fs.violations.empty()) << lock.on << ": " << fs.violations.front();
    }
  }
}

// Another program locks a few bytes after the switch point: the changed
// lines land, the rest is refused whole, and the old bytes go back over
// what landed only, so the file is as it was and the lock is waited out.
TEST(Protocol, ALockAfterTheSwitchPointLeavesTheOldTextBack) {
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0});
  fs.locked_from = Old.size() - 3;
  fs.locked_to = Old.size() - 1;
  const Outcome outcome = run(fs);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_STREQ(outcome.error->what, "in use by another program; nothing was written");
  EXPECT_EQ(fs.file, Old);
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

TEST(Protocol, NothingToSwitchReplacesNothing) {
  FakeFileSystem fs;
  fs.file = "a: 1\n" + std::string(eidb::EnabledText) + "\n";
  fs.modified_ns = 5;
  const std::string before = fs.file;
  EXPECT_FALSE(run(fs).error.has_value());
  EXPECT_EQ(fs.file, before);
  EXPECT_EQ(fs.inode, 1u) << "the file was replaced";
  EXPECT_EQ(fs.modified_ns, fs.clock_ns) << "the modification time was not moved";
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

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
  // Every random character counts, not only the first: names that differ
  // only in the higher digits differ too.
  eidb::detail::copy_name("tolvane.yml", std::uint64_t{62} * 62 * 62 * 62 * 62 * 62 * 62, b, 255);
  eidb::detail::copy_name("tolvane.yml", 0, a, 255);
  EXPECT_STRNE(a, b);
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

namespace {

// A rewrite in place writes only the parts that differ, and a failed one
// puts back only those: the zeros of a sparse file are never written, so
// its holes stay holes and a full disk is never met putting it back.
TEST(Protocol, OnlyTheChangedPartsAreWrittenAndPutBack) {
  const std::string head = "a: 1\n" + std::string(eidb::DisabledText) + "\n";
  const std::string old_text = head + std::string(std::size_t{4} << 20, '\0') + "b: 2\n";
  std::string new_text = old_text;
  new_text.replace(new_text.find("false"), 5, "true");
  constexpr std::uint64_t PartSize = std::uint64_t{1} << 18;
  for (const bool flush_fails : {false, true}) {
    FakeFileSystem fs;
    set_up(fs, {"", 2, false, false, 0});
    fs.file = old_text;
    fs.fail_flush = flush_fails;
    const Outcome outcome = run(fs);
    const char* name = flush_fails ? "a failed run" : "a run";
    if (flush_fails) {
      ASSERT_TRUE(outcome.error.has_value()) << name;
      EXPECT_STREQ(outcome.error->what, "cannot flush to disk") << name;
      EXPECT_TRUE(fs.file == old_text) << name << ": the old text is not back";
    } else {
      EXPECT_FALSE(outcome.error.has_value()) << name << ": " << outcome.error->what;
      EXPECT_TRUE(fs.file == new_text) << name << ": not the new text";
    }
    // The part the switch is in and the part the shifted last line is in,
    // each written once, and once more put back.
    EXPECT_LE(fs.target_bytes_written, (flush_fails ? 4 : 2) * PartSize) << name;
    EXPECT_TRUE(fs.violations.empty()) << name << ": " << fs.violations.front();
  }
}

// A companion that re-reads the file by name must never find it half
// rewritten: the exclusive lease makes its open wait, and a reader that
// has the file open keeps that lease away, so it is asked for again until
// a moment nobody has the file open, within the run's limit. A reader that
// stays all the while is no writer: the rewrite goes on without the lease.
TEST(Protocol, AReaderByNameWaitsWhileTheFileIsNotWhole) {
  constexpr std::int64_t Limit = 2'000'000'000;
  constexpr std::int64_t Step = 20'000'000;
  for (const int reader_for : {5, 1'000'000}) {
    FakeFileSystem fs;
    set_up(fs, {"", 2, false, false, 0});
    fs.reader_for = reader_for;
    const std::int64_t started = fs.clock_ns;
    const Outcome outcome = run(fs);
    const std::int64_t waited = fs.clock_ns - started;
    const std::string name = "a reader for " + std::to_string(reader_for) + " asks";
    EXPECT_FALSE(outcome.error.has_value()) << name << ": " << outcome.error->what;
    EXPECT_EQ(fs.file, New) << name;
    EXPECT_EQ(fs.wrote_unleased, reader_for > 5) << name;
    EXPECT_LE(waited, Limit + Step) << name << ": waited " << waited / 1'000'000 << " ms";
    if (reader_for > 5) {
      EXPECT_GE(waited, Limit) << name << ": gave up on the lease too soon";
    }
    EXPECT_TRUE(fs.violations.empty()) << name << ": " << fs.violations.front();
  }
}

// Windows refuses to cut a mapped file short: that is asked first, so a
// program reading through its mapping never sees a byte of ours until the
// mapping is gone, and meanwhile the file is left as it is.
TEST(Protocol, AMappedFileIsLeftWholeUntilTheMappingGoes) {
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0, true, false});
  fs.mapped = true;
  const Outcome outcome = run(fs);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, eidb::FileError::Kind::in_use);
  EXPECT_EQ(fs.file, Old);
  EXPECT_EQ(fs.target_bytes_written, 0u);
  EXPECT_FALSE(fs.held);
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

}  // namespace

namespace {

// A name for the copy that another file has already is never reused: a new
// one is made up, a hundred times at most, and their file is left alone.
TEST(Protocol, ACopyNameTakenIsMadeUpAnew) {
  for (const int taken : {3, 1000}) {
    FakeFileSystem fs;
    set_up(fs, {"", 1, false, false, 0});
    fs.names_taken = taken;
    const Outcome outcome = run(fs);
    if (taken == 3) {
      EXPECT_FALSE(outcome.error.has_value()) << outcome.error->what;
      EXPECT_EQ(fs.file, New);
    } else {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_STREQ(outcome.error->what, "cannot create a new copy beside it");
      EXPECT_EQ(outcome.error->code, 17u);
      EXPECT_EQ(fs.file, Old);
      EXPECT_EQ(fs.names_taken, 900);
    }
    EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
  }
}

}  // namespace

namespace {

using Step = FakeFileSystem::Step;

std::string with_their_byte(std::string text) {
  text[SwitchedAt] = 'Z';
  return text;
}

// Another program writes the file right after a named step of a rewrite in
// place. With the exclusive lease its open waits until we are done, and its
// change lands on the new text. Without it (a reader keeps the lease away),
// what it appended is told apart from ours and kept, and a write over the
// text is told, exactly.
TEST(Protocol, AWriteDuringARewriteInPlaceEndsExactly) {
  struct Row {
    const char* name;
    Other other;
    Step after;
    bool held_open;
    const char* what;  // nullptr: status 0
    std::string file;
  };
  const std::string NotWritten = "changed by another program while being edited; nothing was written";
  const Row rows[] = {
      {"an append after our write, before the cut", Other::append, Step::target_write, true, NotWritten.c_str(),
       Old + "# theirs\n"},
      {"an append after the cut", Other::append, Step::cut, true, nullptr, New + "# theirs\n"},
      {"an append after the flush", Other::append, Step::target_flush, true, nullptr, New + "# theirs\n"},
      {"a byte of the switched word after our write", Other::overwrite_in_span, Step::target_write, true,
       MixedWithTheirs, with_their_byte(New)},
      {"a byte of the switched word after the cut", Other::overwrite_in_span, Step::cut, true, MixedWithTheirs,
       with_their_byte(New)},
      {"a byte of the switched word after the flush", Other::overwrite_in_span, Step::target_flush, true,
       MixedWithTheirs, with_their_byte(New)},
      {"leased: an append after our write", Other::append, Step::target_write, false, nullptr, New + "# theirs\n"},
      {"leased: a byte of the switched word after the cut", Other::overwrite_in_span, Step::cut, false, nullptr,
       with_their_byte(New)},
  };
  for (const Row& row : rows) {
    FakeFileSystem fs;
    set_up(fs, {"", 2, false, false, 0, true, true, row.held_open});
    fs.other = row.other;
    fs.other_after = row.after;
    const Outcome outcome = run(fs);
    fs.finish();
    if (row.what == nullptr) {
      EXPECT_FALSE(outcome.error.has_value()) << row.name << ": " << outcome.error->what;
    } else {
      ASSERT_TRUE(outcome.error.has_value()) << row.name;
      EXPECT_STREQ(outcome.error->what, row.what) << row.name;
    }
    EXPECT_EQ(fs.file, row.file) << row.name;
    EXPECT_TRUE(fs.violations.empty()) << row.name << ": " << fs.violations.front();
  }
}

// The old text put back over another program's append fails: the line must
// not say the old text is back, nor that nothing was written, even where
// the failed writes landed all the same.
TEST(Protocol, APutBackThatFailedWhileTheFileGrewIsToldAsSuch) {
  for (const bool landed : {false, true}) {
    FakeFileSystem fs;
    set_up(fs, {"", 2, false, false, 0, true, true, true});
    fs.other = Other::append;
    fs.other_after = Step::target_write;
    fs.other_after_writes = 2;  // the last one: the look before the cut sees the file grown
    fs.writes_fail_after_other = true;
    fs.landed = landed;
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << landed;
    EXPECT_EQ(outcome.error->kind, eidb::FileError::Kind::not_whole) << landed << ": " << outcome.error->what;
    EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
  }
}

// A part refused for another program's lock after an earlier part landed,
// and the old bytes cannot go back over that one: no retry, which would take
// the half-restored file for another program's, but the line that says so.
TEST(Protocol, ALockMetHalfwayWithoutThePutBackIsNotRetried) {
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0});
  fs.second_write_held_then_disk_fails = true;
  const Outcome outcome = run(fs);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_STREQ(outcome.error->what, "cannot rewrite in place, nor put the old text back");
  EXPECT_EQ(outcome.error->kind, eidb::FileError::Kind::not_whole);
  EXPECT_TRUE(fs.violations.empty()) << fs.violations.front();
}

// The exclusive lease had at once is kept: asking again would let a reader
// in between. Where readers kept it away for the run's limit and then
// went, it is asked for again before a byte changes.
TEST(Protocol, TheExclusiveLeaseIsAskedForOnceOrAfterReadersWent) {
  FakeFileSystem forever;
  set_up(forever, {"", 2, false, false, 0, true, true, true});
  ASSERT_FALSE(run(forever).error.has_value());
  const int asked_while_waiting = forever.exclusive_asked;
  ASSERT_GT(asked_while_waiting, 2);
  EXPECT_TRUE(forever.wrote_unleased);

  struct Row {
    const char* name;
    int reader_for;
    int exclusive_asked;
    int read_asked;
  };
  const Row rows[] = {
      {"nobody else has it open", 0, 1, 0},
      // The reader goes just as the wait ends; the ask after it succeeds.
      {"a reader that goes once waited out", asked_while_waiting - 1, asked_while_waiting, 1},
  };
  for (const Row& row : rows) {
    FakeFileSystem fs;
    set_up(fs, {"", 2, false, false, 0});
    fs.reader_for = row.reader_for;
    const Outcome outcome = run(fs);
    EXPECT_FALSE(outcome.error.has_value()) << row.name << ": " << outcome.error->what;
    EXPECT_EQ(fs.file, New) << row.name;
    EXPECT_FALSE(fs.wrote_unleased) << row.name << ": rewrote without the exclusive lease";
    EXPECT_EQ(fs.exclusive_asked, row.exclusive_asked) << row.name;
    EXPECT_EQ(fs.read_asked, row.read_asked) << row.name;
    EXPECT_TRUE(fs.violations.empty()) << row.name << ": " << fs.violations.front();
  }
}

// Where nothing refuses a cut, it comes after the last write: a kill
// before any new byte lands leaves the old text whole, not cut short.
TEST(Protocol, TheCutComesAfterTheLastWrite) {
  FakeFileSystem fs;
  set_up(fs, {"", 2, false, false, 0});
  ASSERT_FALSE(run(fs).error.has_value());
  ASSERT_FALSE(fs.target_steps.empty());
  EXPECT_EQ(fs.target_steps.find('t'), fs.target_steps.size() - 1) << fs.target_steps;
}

// Each line names the step that failed or what another program did.
TEST(Protocol, TheLineNamesTheStepThatFailed) {
  struct Row {
    const char* name;
    void (*arrange)(FakeFileSystem& fs);
    const char* what;
    bool read_failed;
    std::string file;
  };
  const Row rows[] = {
      {"the look at the new copy fails", [](FakeFileSystem& fs) { fs.copy_look_fails = true; },
       "cannot look at the new copy", false, Old},
      {"the file shrinks as it is read", [](FakeFileSystem& fs) { fs.shrink_at_read = true; },
       "changed by another program while being read; nothing was written", true, Old.substr(0, Old.size() / 2)},
  };
  for (const Row& row : rows) {
    FakeFileSystem fs;
    set_up(fs, {"", 1, false, false, 0});
    row.arrange(fs);
    const Outcome outcome = run(fs);
    ASSERT_TRUE(outcome.error.has_value()) << row.name;
    EXPECT_STREQ(outcome.error->what, row.what) << row.name;
    EXPECT_EQ(outcome.read_failed, row.read_failed) << row.name;
    EXPECT_EQ(fs.file, row.file) << row.name;
    EXPECT_FALSE(fs.copy.has_value()) << row.name;
    EXPECT_TRUE(fs.violations.empty()) << row.name << ": " << fs.violations.front();
  }
}

}  // namespace

namespace {

// Our second name for the old file, which another program's chmod made
// impossible to remove (a read-only file on Windows), is never left unsaid:
// whatever else the run ends with, its line tells of it.
TEST(Protocol, ASecondNameThatCannotGoIsTold) {
  const Scenario s{"rename, target must be closed", 1, false, true, 999'000'000'000, false, false};
  int total = 0;
  ASSERT_NO_FATAL_FAILURE(clean_run(s, total));
  int left = 0;
  for (int at = 0; at <= total; ++at) {
    FakeFileSystem fs;
    set_up(fs, s);
    fs.aside_stays = true;
    fs.other = Other::chmod;
    fs.other_at = at;
    const Outcome outcome = run(fs);
    if (!fs.aside || fs.aside_kept) continue;
    ++left;
    const std::string where = "chmod before call " + std::to_string(at);
    ASSERT_TRUE(outcome.error.has_value()) << where << ": status 0 with the second name left";
    EXPECT_TRUE(outcome.error->second_name_left ||
                std::strcmp(outcome.error->what,
                            "the new contents are in place, but a second name for the old file is left beside it") == 0)
        << where << ": " << outcome.error->what;
  }
  EXPECT_GT(left, 0);
}

}  // namespace
