// The primitives the file layer is built on: small, one per system facility,
// with no policy of their own. One implementation per platform, a folder
// with a file a facility (posix/, windows/); the tests bring a fake one that
// can fail any call. The order of the steps, the checks and what
// each outcome means are written once, over these, in protocol/ (its
// steps listed in protocol/edit.hpp; what an error means, meaning.hpp;
// which way is tried after which, fallbacks.hpp).
//
// Each call is given what it acts on: the Place that locate() found, the
// CopyFile that create_copy() made. The one thing a primitive keeps between
// calls is what an interrupt must remove (the copy, the old file's second
// name) until it is placed, kept or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace eidb {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle NoHandle = -1;

// A failed call: the system's own code (errno or GetLastError()), 0 for
// success. No allocation, so that an error can be reported when memory is
// what ran out. What it means for the run (wait for another program,
// rewrite in place, give up) is the protocol's to decide, from the code
// and the call that failed (protocol/meaning.hpp).
struct SysError {
  std::uint32_t code = 0;
  // Some of what the call was asked to do was done before it failed (the
  // first pieces of a write).
  bool partly_done = false;
  explicit operator bool() const noexcept { return code != 0; }
};

// Tells whether the file at a path is still the one that was read: another
// program may replace or rewrite it while we work.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  // Moves with every change of owner, permissions, ACLs or attributes too.
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
  }
  friend bool operator!=(const FileStamp& a, const FileStamp& b) noexcept { return !(a == b); }
};

enum class FileKind { regular, directory, other };

// A link on the way to the file that was not followed, and why: whoever
// made it could otherwise lead the run to a file that they may not write.
// `link` is the file system's own storage, kept until the next locate().
struct RefusedLink {
  const char* link = nullptr;  // where it lies, as a path the user can find
  const char* why = nullptr;
};

// Whether whoever made a link could have written what it leads to: it is
// followed only then, so that a link planted by another account never leads
// a run by root or an administrator anywhere that account could not write.
struct LinkOwner {
  bool privileged = false;     // root, SYSTEM, the Administrators group
  bool running_user = false;   // the user this run is
  bool owns_target = false;    // the owner of what the link points to
};
inline bool may_follow_link(const LinkOwner& owner) noexcept {
  return owner.privileged || owner.running_user || owner.owns_target;
}

// What a swap of the copy and the file came to: done, not offered by this
// file system (nor let through by its sandbox), or failed with `error`.
struct Swap {
  enum How { done, not_offered, failed } how = not_offered;
  SysError error;
};

// What rules a file out whoever asks for it: this program's own executable,
// or a file of a kernel pseudo file system (proc, sysfs), whose "contents"
// are the kernel's state and whose writes are commands.
struct FileOrigin {
  bool this_program = false;
  bool pseudo_file_system = false;
  // The first bytes of this program's executable as mapped (its ELF
  // header), to compare with what is read: they tell this very build
  // however it was started. Empty where this_program told already.
  std::string_view program_start;
  // What every executable here begins with ("\x7fELF"): a file read that
  // begins so is asked about by name too (is_this_program), since another
  // build renamed over ours, or a packed one, begins otherwise.
  std::string_view executable_start;
};

struct FileFacts {
  FileStamp stamp;
  FileKind kind = FileKind::regular;
  std::uint64_t links = 1;
  // Who may do what with it: permission bits and owner on POSIX, attributes
  // on Windows. A rename moves the change time but never these.
  std::uint32_t permissions = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// How a file is opened again, and which lease is asked for on it.
enum class Access { read, write };
// The ways to reach again the very file a handle holds, in the order the
// protocol tries them (protocol/fallbacks.hpp).
enum class Reach {
  own_path,     // through the handle itself (/proc/self/fd)
  file_handle,  // through its file handle, without /proc (CAP_DAC_READ_SEARCH)
  name,         // by the located name, never through a link: the caller
                // checks that it is the same file
};
enum class Lease {
  shared,     // told when another program opens it for writing, or truncates it
  exclusive,  // told when another program opens it at all; their open waits
};

// What writing a file in place makes the system strip, noted before and
// put back after: set-id bits, a file capability.
struct Privileges {
  std::uint32_t mode = 0;
  // The bits of `mode` a write strips (set-id); a change of any other is a
  // chmod's.
  std::uint32_t stripped_by_writes = 0;
  std::int64_t capability_size = -1;  // -1: none
  char capability[256] = {};
};

// What bounds a rewrite in place: the policy decides from these whether
// it could stop halfway.
struct Room {
  std::uint64_t size_limit = UINT64_MAX;  // no write may end past this
  std::uint64_t free_bytes = UINT64_MAX;  // for an unprivileged user
  // Every block rewritten takes a new one (btrfs, ZFS, shared extents).
  bool copy_on_write = false;
};

// System codes the policy itself must name; code_for() gives 0 for one the
// platform has none of.
enum class Code {
  too_large,
  no_space,
  name_taken,
  // A rename that would replace the file only once no handle is open on
  // it, ours among them (rename_copy).
  open_in_the_way,
  // Refusals: no right here, an operation not permitted, a read-only file
  // system or medium, a mount point in the way, another file system, a
  // call the system (or its sandbox) does not have.
  access_denied,
  not_permitted,
  read_only,
  mount_point,
  other_file_system,
  no_such_call,
  // A name that leads nowhere; an argument the call (or this file system)
  // does not take.
  not_found,
  invalid,
  // Another program holds the file: an open that would wait for a lease
  // to be given up (or a lease refused for an open that rules it out), a
  // sharing violation, a byte-range lock, a mapping that refuses a cut.
  would_block,
  sharing_violation,
  lock_violation,
  mapped,
  // What a rename says both where the place refuses it and where another
  // program holds the file (Windows' access denied): no open tells which.
  held_or_denied,
  // The copy could not take, as the last step before its rename, what the
  // file is (Windows: its attributes): the place refuses the rename.
  not_carried,
};

// Where locate() found the file: what finds its name again without the
// path being walked anew. The caller holds it and gives it to each call
// that acts by name; close(directory) lets it go.
#ifdef _WIN32
using PathUnit = wchar_t;
inline constexpr std::size_t PlaceUnits = 32768;
#else
using PathUnit = char;
inline constexpr std::size_t PlaceUnits = 256;
#endif
struct Place {
  // POSIX: the directory that holds the name; Windows: none.
  Handle directory = NoHandle;
  // POSIX: the name in `directory`. Windows: the file's full path, of
  // which the first `directory_length` units name its directory.
  PathUnit where[PlaceUnits] = {};
  std::size_t directory_length = 0;
};

// What a name for the hidden copy is made of (see detail::copy_name).
struct CopyNaming {
  char base_name[1024] = {};  // the located file's name, UTF-8
  std::size_t longest = 255;  // bytes a name may have here
  std::uint64_t random = 0;   // a new unpredictable number each time
};

// The new copy beside the file, as the caller holds it: its handle, its
// name, and the name the old file may take beside it (link_aside).
struct CopyFile {
  Handle file = NoHandle;
  char name[1024] = {};   // UTF-8, in the file's directory
  char aside[1032] = {};  // the same, for the old file's second name
  // What it takes as the very last step before it is placed, set by
  // carry_after_data (Windows: the original's attributes; until then it
  // stays hidden).
  std::uint32_t attributes = 0;
};

// A modification time that means "now", as a write sets it.
inline constexpr std::int64_t ModifiedNow = INT64_MIN;

// A read-only view of byte pieces that are written one after another.
struct ByteSpans {
  const std::string_view* data = nullptr;
  std::size_t count = 0;
  const std::string_view* begin() const noexcept { return data; }
  const std::string_view* end() const noexcept { return data + count; }
  std::uint64_t total_size() const noexcept;
};

// Each call is noexcept: a primitive reports failure as a SysError, never by
// throwing, so no step can be cut short between two writes.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // --- Reading ---------------------------------------------------------------
  // Finds the real file behind `path`, one name at a time, and fills
  // `place` for the calls below. A link is followed only where
  // may_follow_link() allows it, and as it was when looked at: one swapped
  // for another meanwhile is never followed. `located` holds what was found
  // and grants no access to its bytes. A link refused fills `refused` and
  // fails; an error without it is the system's reason.
  virtual SysError locate(const char* path, Place& place, Handle& located, RefusedLink& refused) noexcept = 0;
  // Whether this system can reach a file `way` at all.
  virtual bool offers(Reach way) noexcept = 0;
  // Opens for reading the very file `located` holds, reached `way`.
  virtual SysError open_for_reading(const Place& place, Handle located, Reach way, Handle& file) noexcept = 0;
  // What rules out `file`, whose stamp the caller has already taken.
  virtual SysError origin(Handle file, const FileStamp& stamp, FileOrigin& origin) noexcept = 0;
  virtual SysError facts(Handle file, FileFacts& facts) noexcept = 0;
  // Whether the file of `stamp` is the one this program runs from, by the
  // names that tell it (/proc/self/exe, the name it was started as).
  virtual bool is_this_program(const FileStamp& stamp) noexcept = 0;
  // How many bytes of memory this run may still take before the system
  // stops it rather than refuse an allocation (a memory cgroup's limit, less
  // what it cannot reclaim); UINT64_MAX where no such bound is known.
  virtual std::uint64_t memory_room() noexcept = 0;
  // Memory for `size` bytes; `token` tells release() how it was obtained.
  virtual SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept = 0;
  virtual void release(char* memory, std::size_t token) noexcept = 0;
  // Reads at `offset`; `got` == 0 at the file's end.
  virtual SysError read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                           std::size_t& got) noexcept = 0;
  // The first hole of `file` at or after `offset` (its size where there is
  // none; UINT64_MAX where the system does not tell), and where data begins
  // again after it (UINT64_MAX where none does).
  virtual SysError find_hole(Handle file, std::uint64_t offset, std::uint64_t& hole,
                             std::uint64_t& data_after) noexcept = 0;
  // Closes a file we did not write, or whose data is already flushed: no
  // error can matter then.
  virtual void close(Handle file) noexcept = 0;
  virtual std::int64_t now_ns() noexcept = 0;
  // A clock that only moves forward, for bounding waits.
  virtual std::int64_t steady_ns() noexcept = 0;

  // --- Writing ---------------------------------------------------------------
  // Makes ready to change the file `located` holds in `place`: a file-size
  // limit must fail a write, not kill the process halfway through it, and
  // a signal must end a wait on their file systems where one could.
  virtual void start_writing(const Place& place, Handle located) noexcept = 0;
  // A handle on whatever is at the located name now, never following a link,
  // that grants no access to its bytes: for facts, and to reopen exactly it.
  virtual SysError pin(const Place& place, Handle& pinned) noexcept = 0;
  // Whether we may write the file `pinned` holds. Never by an open that
  // another program's lease would notice: an access check where there are
  // leases; where there are none (Windows) an open for a moment that
  // shares everything, as no access check there sees every rule. Where a
  // sandbox refuses the check, or the one it lets through would not answer
  // as an open would, the error is the sandbox's (not_permitted,
  // no_such_call).
  virtual SysError may_write(const Place& place, Handle pinned) noexcept = 0;
  // Opens the very file `pinned` holds, reached `way`, without waiting for
  // another program asked to let go of it (would_block).
  virtual SysError reopen(const Place& place, Handle pinned, Reach way, Access access, Handle& file) noexcept = 0;
  // Whether opening `file` for writing may have copied it up from a lower
  // layer (overlayfs, fuse-overlayfs): a new change time, maybe a new inode,
  // the same bytes, times, owner and permissions.
  virtual bool open_may_copy_up(Handle file) noexcept = 0;
  // The facts of whatever is at the located name now (a link not followed).
  virtual SysError facts_at_name(const Place& place, FileFacts& facts) noexcept = 0;
  // The facts of what `path`, as given to locate(), names now, links
  // followed as locate() follows them: a directory on the way may have been
  // replaced since, or a link with one that is refused.
  virtual SysError facts_at_path(const char* path, const Place& place, FileFacts& facts,
                                 RefusedLink& refused) noexcept = 0;
  // The directory lets files be created but never renamed or removed
  // (append-only, immutable): a copy there could not be put in place.
  virtual bool directory_keeps_names(const Place& place) noexcept = 0;

  // Asks to be told when another program opens `file` as `kind` says, or
  // truncates it. would_block: another program has it open in a way that
  // rules this out for now, or (see leases_need_the_server) the server said
  // no. Any other error: the system offers no such thing here.
  virtual SysError take_lease(Handle file, Lease kind) noexcept = 0;
  // Whether a lease on `file` is the server's to grant (an SMB share), which
  // refuses one for reasons of its own as if another program held the file.
  virtual bool leases_need_the_server(Handle file) noexcept = 0;
  // Whether the lease of `kind` taken on `file` still keeps out what it kept
  // out: no other program has tried to open (for the exclusive one: at all;
  // for the shared one: for writing) or truncate the file since. Closing the
  // file gives the lease up.
  virtual bool lease_intact(Handle file, Lease kind) noexcept = 0;
  virtual void pause(std::int64_t ns) noexcept = 0;

  // What the name of a new copy is made of, with a new random number.
  virtual void copy_naming(const Place& place, CopyNaming& naming) noexcept = 0;
  // A new, empty, hidden file under `copy.name` beside the located one,
  // opened as `copy.file`; removed again if the process is interrupted
  // before it is placed. Fails with the code for name_taken where a file
  // has that name already.
  virtual SysError create_copy(const Place& place, CopyFile& copy) noexcept = 0;
  // Gives the empty copy the original's attributes that a file system takes
  // only before the first byte (no copy on write, a project); fails where
  // they cannot be made exact.
  virtual SysError carry_before_data(Handle original, Handle copy) noexcept = 0;
  // Writes all of `pieces` at `offset`. After a failure any part of them
  // may have landed; none, where it is refused for another program's
  // byte-range lock (lock_violation) and not partly_done.
  virtual SysError write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept = 0;
  // Sets the size; refused (mapped) where another program's mapping
  // refuses a cut.
  virtual SysError truncate(Handle file, std::uint64_t size) noexcept = 0;
  // Whether another program's mapping of a file refuses cutting it short
  // (Windows), rather than cutting its view short too (POSIX).
  virtual bool mapping_refuses_cut() noexcept = 0;
  // Sets the file's modification time alone to `ns`, or to now
  // (ModifiedNow): the owner's right (else not_permitted). Its access time
  // and modification time both to now: any writer's right.
  virtual SysError set_modified(Handle file, std::int64_t ns) noexcept = 0;
  virtual SysError set_both_times_now(Handle file) noexcept = 0;
  // Gives the copy what makes the original what it is besides its bytes
  // (owner, permission bits, attributes, security); called after the data
  // is written, since writing may clear some of it. Fails where any of it
  // cannot be carried; what must wait for the rename, it notes in `copy`.
  virtual SysError carry_after_data(Handle original, CopyFile& copy) noexcept = 0;
  // Before a rewrite in place: notes what writing `file` makes the system
  // strip (set-id bits, file capabilities); fails, before any byte is
  // written, where it could not be put back.
  virtual SysError note_privileges(Handle file, Privileges& noted) noexcept = 0;
  // What of them `file` has now; its capability only `with_capability`.
  virtual SysError privileges_now(Handle file, bool with_capability, Privileges& now) noexcept = 0;
  // Gives `file` the capability noted, then the mode: setting one may
  // clear set-id bits again.
  virtual SysError set_capability(Handle file, const Privileges& noted) noexcept = 0;
  virtual SysError set_mode(Handle file, std::uint32_t mode) noexcept = 0;
  // Locks `length` bytes from `offset` for this handle alone, where the
  // system has locks that writes obey; lock_violation where another program
  // holds part of them. Succeeds without doing anything elsewhere.
  virtual SysError lock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept = 0;
  virtual void unlock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept = 0;
  virtual SysError flush(Handle file) noexcept = 0;
  // Swaps the copy and the located file in one step, where the system can:
  // the original then lies under the copy's name.
  virtual Swap swap_copy(const Place& place, const CopyFile& copy) noexcept = 0;
  // The facts of what lies under the copy's name (after a swap: the original).
  virtual SysError facts_at_copy_name(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept = 0;
  // Puts the copy in the located file's place in one step. `still_open`:
  // the located file, held open by us (NoHandle if not): where a rename
  // cannot replace a file that is open, it is not tried then, and the
  // answer is Code::open_in_the_way.
  virtual SysError rename_copy(const Place& place, const CopyFile& copy, Handle still_open) noexcept = 0;
  // A second, hidden name for the located file, `copy.aside`, held open as
  // `file`, which keeps it when a rename replaces the name; its facts, its
  // removal (by that name, once the copy is gone), and its rename back over
  // the name (nothing open on either).
  virtual SysError link_aside(const Place& place, const CopyFile& copy, Handle file) noexcept = 0;
  virtual SysError facts_aside(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept = 0;
  virtual SysError remove_aside(const Place& place, const char* aside) noexcept = 0;
  virtual SysError put_aside_back(const Place& place, const CopyFile& copy) noexcept = 0;
  // Leaves the second name to what it holds now, another program's work,
  // also if the process is interrupted.
  virtual void keep_aside() noexcept = 0;
  // Removes what lies under the copy's name: through its own handle where
  // the system removes a file so, else by that name.
  virtual SysError remove_copy(const Place& place, const CopyFile& copy) noexcept = 0;
  // Leaves what lies under the copy's name there, also if the process is
  // interrupted: it is another program's file now.
  virtual void keep_copy() noexcept = 0;
  // Makes the rename durable. `placed`: the file now at the located name,
  // still open for writing, through which some systems do it (opening it
  // anew for writing could be refused by another program's reader);
  // NoHandle where there is none. A directory that may be searched but not
  // read cannot be opened to flush it (access_denied); partly_done: it was
  // opened, and the flush itself failed; one that cannot be flushed says
  // invalid.
  virtual SysError flush_directory(const Place& place, Handle placed) noexcept = 0;
  // Flushes the whole file system the located file is on.
  virtual SysError flush_file_system(const Place& place) noexcept = 0;
  // What bounds rewriting `length` bytes of `file` from `offset`.
  virtual SysError room(Handle file, std::uint64_t offset, std::uint64_t length, Room& room) noexcept = 0;
  // Between these, every signal that would end or stop the process (Ctrl+C,
  // a console close on Windows) waits: what runs in between must not be cut.
  virtual void hold_interrupts() noexcept = 0;
  virtual void release_interrupts() noexcept = 0;
  // Between these, only what would stop the process (Ctrl+Z) waits.
  virtual void hold_stops() noexcept = 0;
  virtual void release_stops() noexcept = 0;

  virtual std::uint32_t code_for(Code code) noexcept = 0;
};

// This platform's primitives.
FileSystem& platform_file_system() noexcept;

}  // namespace eidb
