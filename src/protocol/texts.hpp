// What a failure says: every line the protocol gives, built here from static
// texts and the system's code, so that building one never allocates.
#pragma once

#include "file_system.hpp"
#include "whole_file.hpp"

namespace eidb::protocol {

// The lines the steps give, keyed by step and outcome: what failed or
// happened. The line a user sees is one of these, the path before it and
// the system's reason or one of ours after it.
namespace text {

// Reading the file
inline constexpr char CannotOpen[] = "cannot open";
inline constexpr char CannotRead[] = "cannot read";
inline constexpr char IsADirectory[] = "Is a directory";
inline constexpr char NotARegularFile[] = "not a regular file";
inline constexpr char RefusingToEdit[] = "refusing to edit it";
inline constexpr char KernelPseudoFile[] = "it is a kernel pseudo file (proc, sysfs or the like)";

// Finding it again, and opening it for the edit
inline constexpr char CannotFindAgain[] = "cannot find the file again";
inline constexpr char CannotOpenForWriting[] = "cannot open for writing";
inline constexpr char CannotReadAgain[] = "cannot read it again";
inline constexpr char CannotWriteBack[] = "cannot write it back";

// By rename
inline constexpr char CannotCreateCopy[] = "cannot create a new copy beside it";
inline constexpr char CannotWriteCopy[] = "cannot write the new copy";
inline constexpr char CannotFlushCopy[] = "cannot flush the new copy to disk";
inline constexpr char CannotLookAtCopy[] = "cannot look at the new copy";
inline constexpr char CannotPutCopyInPlace[] = "cannot put the new copy in its place";
inline constexpr char RenameSaidDoneNotDone[] = "the file system said it was done, but it was not";
inline constexpr char NotWrittenAsSaid[] = "the file system said it was written, but it holds other bytes";
inline constexpr char ChangeWentToCopy[] =
    "changed by another program while being edited; nothing was written, but a change it "
    "made meanwhile went to the hidden copy, left beside it";
inline constexpr char InPlaceButNotFlushed[] =
    "the new contents are in place, but flushing the directory failed";
inline constexpr char InPlaceButOldLeft[] =
    "the new contents are in place, but the old ones are left under the hidden name";
inline constexpr char InPlaceButNameUnseen[] =
    "the new contents are in place, but the name could not be looked at again";
inline constexpr char InPlaceButCopyLeft[] =
    "the new contents are in place, but the hidden copy beside it could not be removed";
inline constexpr char InPlaceButSecondNameLeft[] =
    "the new contents are in place, but a second name for the old file is left beside it";

// In place
inline constexpr char CannotRewrite[] = "cannot rewrite in place";
inline constexpr char CannotRewriteNorPutBack[] = "cannot rewrite in place, nor put the old text back";
inline constexpr char CannotFlush[] = "cannot flush to disk";
inline constexpr char CannotFlushNorPutBack[] = "cannot flush to disk, nor put the old text back";
inline constexpr char CannotFindAgainNorPutBack[] = "cannot find the file again, nor put the old text back";
inline constexpr char BackButNotPrivileges[] =
    "cannot rewrite in place; the old text is back, but not its set-id bits or file "
    "capability";
}  // namespace text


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


}  // namespace eidb::protocol
