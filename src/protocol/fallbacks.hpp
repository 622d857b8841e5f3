// Where one thing can be done more than one way: the order the ways are
// tried in, and on which answer the next one is.
//   reach_again            a pinned file opened again
//   make_rename_durable    the directory flushed, or its file system
//   mark_modified_now      the modification time, or both times
#pragma once

#include "file_system.hpp"
#include "protocol/meaning.hpp"

namespace eidb::protocol {

// Opens again exactly the file a handle holds, `open(way)` each try:
// through the handle itself where the system can; without that (no
// /proc), through its file handle; else by name, which the caller checks
// leads to the same file. An open held up by a lease is not tried another
// way: it would be held up too, and the lease's holder is told already.
template <class Open>
SysError reach_again(FileSystem& fs, Open open) noexcept {
  SysError error;
  bool tried = false;
  if (fs.offers(Reach::own_path)) {
    error = open(Reach::own_path);
    tried = true;
  }
  if ((!tried || is_one_of(fs, error, {Code::not_found})) && fs.offers(Reach::file_handle)) {
    error = open(Reach::file_handle);
    tried = true;
  }
  if ((!tried || (error && !held_for_now(fs, Call::open, error))) && fs.offers(Reach::name)) {
    error = open(Reach::name);
  }
  return error;
}

// A directory we may search but not read cannot be opened to flush it:
// flushing its whole file system then makes the rename durable; a flush
// that was refused once opened says so. Some file systems cannot flush a
// directory; the rename is then as durable as they make it.
inline SysError make_rename_durable(FileSystem& fs, const Place& place, Handle placed) noexcept {
  const SysError error = fs.flush_directory(place, placed);
  if (is_one_of(fs, error, {Code::invalid})) {
    return {};
  }
  if (!error.partly_done && is_one_of(fs, error, {Code::access_denied, Code::not_permitted})) {
    return fs.flush_file_system(place);
  }
  return error;
}

// The modification time alone, as a write moves it: the access time says
// when the file was last read, which this is not. That takes the owner
// (or CAP_FOWNER); a writer who is neither may only set both times to now,
// which still says the file was written.
inline SysError mark_modified_now(FileSystem& fs, Handle file) noexcept {
  const SysError error = fs.set_modified(file, ModifiedNow);
  if (is_one_of(fs, error, {Code::not_permitted})) {
    return fs.set_both_times_now(file);
  }
  return error;
}

}  // namespace eidb::protocol
