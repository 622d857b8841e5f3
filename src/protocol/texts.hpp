// What a failure says: every line the protocol gives, built here from static
// texts and the system's code, so that building one never allocates.
#pragma once

#include "file_system.hpp"
#include "whole_file.hpp"

namespace eidb::protocol {


inline FileError failed(const char* what, SysError error) noexcept {
  FileError result;
  result.what = what;
  result.code = error.code;
  return result;
}

inline FileError said(FileError::Kind kind, const char* what, const char* reason = nullptr) noexcept {
  FileError result;
  result.kind = kind;
  result.what = what;
  result.reason = reason;
  return result;
}

inline FileError refused_link(const RefusedLink& refused) noexcept {
  FileError error = said(FileError::Kind::link_refused, "not following the link", refused.why);
  error.link = refused.link;
  return error;
}

inline FileError this_programs_own_executable() noexcept {
  return said(FileError::Kind::refused, "refusing to edit it", "it is this program's own executable");
}

inline FileError changed_while_being_read() noexcept {
  return said(FileError::Kind::changed, "changed by another program while being read; nothing was written");
}

inline FileError changed_by_another_program() noexcept {
  return said(FileError::Kind::changed,
              "changed by another program while being edited; nothing was written");
}

inline FileError too_large_for_memory() noexcept {
  return said(FileError::Kind::system, "cannot hold the file in memory",
              "it is larger than the memory this run may use");
}

// Our edit took the name, and another program's change to the old file
// could not go back in its place: it is left where it went.
inline FileError changed_and_left_under_the_hidden_name() noexcept {
  return said(FileError::Kind::changed,
              "changed by another program while being edited; the name holds our edit of the text "
              "read, and the changed file is left under the hidden name");
}

inline FileError in_use_by_another_program() noexcept {
  return said(FileError::Kind::in_use, "in use by another program; nothing was written");
}

inline FileError new_contents_in_place_but(const char* what, SysError error = {}) noexcept {
  FileError result = failed(what, error);
  result.contents_replaced = true;
  return result;
}

inline FileError mixed_with_another_programs_write() noexcept {
  return said(FileError::Kind::not_whole,
              "written by another program during the rewrite in place; it may now hold parts of "
              "both texts");
}

constexpr const char* NotWrittenAsSaid = "the file system said it was written, but it holds other bytes";

}  // namespace eidb::protocol
