// The edit's entry point: which way the new contents go in.
#include "protocol/edit.hpp"

#include <algorithm>
#include <cstring>

namespace eidb::protocol {

std::optional<FileError> Edit::run() noexcept {
  // Through a symbolic link, the file it points to is edited, beside
  // itself; the link stays as it is. Found again, by the same rule: a
  // link swapped since the read is looked at anew.
  {
    OpenFile located(fs_, NoHandle);
    if (auto error = locate(fs_, path_, text::CannotFindAgain, found_.place, located)) {
      return error;
    }
    fs_.start_writing(place(), located.get());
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
  if (writable.known && facts.links <= 1 && !fs_.directory_keeps_names(place())) {
    Renamed renamed = by_rename();
    if (renamed.how != Renamed::needs_in_place) {
      return renamed.error;
    }
  }
  return after_dropping_aside(in_place());
}

// Nothing to switch: only the modification time moves, as a write of the
// same bytes would move it. Nothing is replaced.
std::optional<FileError> Edit::mark_written() noexcept {
  OpenFile target(fs_, NoHandle);
  FileFacts facts;
  if (auto error = open_unchanged(Access::write, target, facts)) {
    return error;
  }
  if (auto changed = check_unchanged(target.get())) {
    return changed;
  }
  if (const SysError error = mark_modified_now(fs_, target.get())) {
    return failed(text::CannotWriteBack, error);
  }
  return std::nullopt;
}

}  // namespace eidb::protocol

namespace eidb {

std::optional<FileError> replace_contents(FileSystem& fs, const char* path, const WholeFile& original,
                                          ByteSpans contents) noexcept {
  return protocol::Edit(fs, path, original, contents).run();
}

}  // namespace eidb
