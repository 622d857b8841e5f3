// What a failed call means for the run, decided here alone from the
// system's code and the call that failed: the primitives only report.
//   held_for_now      another program holds the file: wait, then again
//   place_refuses     the place takes no new file or rename: in place
//   sandbox_refused   the check itself was refused: only an open can tell
#pragma once

#include <initializer_list>

#include "file_system.hpp"

namespace eidb::protocol {

// Which kind of call failed: the same code means different things after
// different calls.
enum class Call {
  open,         // open_for_reading, reopen
  lease,        // take_lease
  rename,       // rename_copy, and a swap that failed
  create_copy,  // create_copy
  other,        // read, write, cut, lock, access check, flush
};

inline bool is_one_of(FileSystem& fs, const SysError& error, std::initializer_list<Code> codes) noexcept {
  for (const Code code : codes) {
    const std::uint32_t value = fs.code_for(code);
    if (value != 0 && error.code == value) {
      return true;
    }
  }
  return false;
}

// Another program holds the file for now, and trying again later may
// succeed. A write refused after some of it landed is not merely held:
// part of it is in the file. `file`: what a lease was asked for on.
inline bool held_for_now(FileSystem& fs, Call call, const SysError& error, Handle file = NoHandle) noexcept {
  if (!error || error.partly_done) {
    return false;
  }
  if (is_one_of(fs, error, {Code::sharing_violation, Code::lock_violation, Code::mapped})) {
    return true;
  }
  switch (call) {
    case Call::open:
      return is_one_of(fs, error, {Code::would_block});
    case Call::lease:
      // An SMB share refuses a lease for want of the server's say-so, not
      // because anyone writes: that is no lease to be had, not a writer.
      return is_one_of(fs, error, {Code::would_block}) && !fs.leases_need_the_server(file);
    case Call::rename:
      return is_one_of(fs, error, {Code::held_or_denied});
    case Call::create_copy:
    case Call::other:
      return false;
  }
  return false;
}

// The place refuses what the rename needs, though the file itself may be
// writable: we may write the file but not create a file beside it (no
// right, a read-only place), or not rename over it (a bind-mounted file, a
// mount point or another file system in the way, a sticky directory).
inline bool place_refuses(FileSystem& fs, Call call, const SysError& error) noexcept {
  switch (call) {
    case Call::create_copy:
      return is_one_of(fs, error, {Code::access_denied, Code::not_permitted, Code::read_only});
    case Call::rename:
      return is_one_of(fs, error, {Code::mount_point, Code::other_file_system, Code::not_permitted,
                                   Code::access_denied, Code::held_or_denied, Code::not_carried});
    case Call::open:
    case Call::lease:
    case Call::other:
      return false;
  }
  return false;
}

// An access check that a sandbox refused (a seccomp profile, an older
// kernel), or could only answer for ids this process does not use: whether
// we may write is not known until an open for writing tells.
inline bool sandbox_refused(FileSystem& fs, const SysError& error) noexcept {
  return is_one_of(fs, error, {Code::not_permitted, Code::no_such_call});
}

}  // namespace eidb::protocol
