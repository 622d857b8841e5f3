// The rename: a new copy beside the file takes its place, so that the file
// holds the old bytes or the new ones at every moment.
#include "protocol/edit.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace eidb::protocol {

Edit::Renamed Edit::by_rename() noexcept {
  OpenFile source(fs_, NoHandle);
  if (auto error = open_without_writers(source)) {
    return rename_failed(*error);
  }
  CopyFile made;
  if (const SysError error = create_copy(made)) {
    // We may write the file but not add one beside it.
    return place_refuses(fs_, Call::create_copy, error) ? needs_in_place()
                               : rename_failed(failed(text::CannotCreateCopy, error));
  }
  Copy copy(fs_, place(), made);
  Renamed result = fill_and_place(source, copy);
  copy.remove();
  if (result.how != Renamed::needs_in_place) {
    result = with_aside_dropped(result);
  }
  if (copy.left() && result.how != Renamed::needs_in_place) {
    if (!result.error) {
      FileError left = new_contents_in_place_but(
          text::InPlaceButCopyLeft);
      return rename_failed(left);
    }
    result.error->copy_left = true;
  }
  return result;
}

// A new copy under a name nobody has, made up anew while one is taken:
// whoever made a file with that name meanwhile keeps it.
SysError Edit::create_copy(CopyFile& copy) noexcept {
  SysError error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    CopyNaming naming;
    fs_.copy_naming(place(), naming);
    detail::copy_name(naming.base_name, naming.random, copy.name, std::min(naming.longest, sizeof copy.name - 1));
    // The old file's second name, where a rename needs one (rename_over).
    const std::size_t length = std::strlen(copy.name);
    std::memcpy(copy.aside, copy.name, length);
    std::memcpy(copy.aside + length, "-old", sizeof "-old");
    error = fs_.create_copy(place(), copy);
    if (!error || error.code != fs_.code_for(Code::name_taken)) {
      break;
    }
  }
  return error;
}

// Fills the new copy, gives it what the original is, and puts it in place
// after the last look. A copy that cannot be what the original is (its
// flags, its owner, its ACL, its capabilities) must not take its place.
Edit::Renamed Edit::fill_and_place(OpenFile& source, Copy& copy) noexcept {
  if (fs_.carry_before_data(source.get(), copy.get())) {
    return needs_in_place();
  }
  if (const SysError error = write_copy(source.get(), copy.get())) {
    return rename_failed(failed(text::CannotWriteCopy, error));
  }
  if (fs_.carry_after_data(source.get(), copy.file())) {
    return needs_in_place();
  }
  if (const SysError error = fs_.flush(copy.get())) {
    return rename_failed(failed(text::CannotFlushCopy, error));
  }
  // The copy as we made it. Its times are the file system's clock: a
  // server's may be behind ours or ahead.
  FileFacts made;
  if (const SysError error = fs_.facts(copy.get(), made)) {
    return rename_failed(failed(text::CannotLookAtCopy, error));
  }
  if (auto error = check_written(copy.get(), made)) {
    return rename_failed(*error);
  }
  clock_offset_ns_ = made.stamp.modified_ns - fs_.now_ns();
  FileFacts seen;
  if (auto error = last_look_before_placing(source, seen)) {
    return rename_failed(error);
  }
  Renamed placed = put_copy_in_place(copy, source, seen, made);
  if (placed.how != Renamed::placed || placed.error) {
    return placed;
  }
  // Made durable through the copy's own handle, then closed at once:
  // where a handle keeps others from opening the file, a reader must not
  // find it refused now that it is the file.
  const SysError not_flushed = placed.flushed ? SysError{} : make_rename_durable(fs_, place(), copy.get());
  copy.remove();
  if (not_flushed) {
    return rename_failed(
        new_contents_in_place_but(text::InPlaceButNotFlushed,
                                  not_flushed));
  }
  return {};
}

// The last look, after everything that takes time: the copy's metadata
// was taken from the file as it is now, so a chmod since the read shows
// here as a moved change time. The lease, and the path, must hold too.
std::optional<FileError> Edit::last_look_before_placing(OpenFile& source, FileFacts& seen) noexcept {
  if (auto changed = check_unchanged(source.get(), seen)) {
    return changed;
  }
  if (source.leased() && !fs_.lease_intact(source.get(), Lease::shared)) {
    return in_use_by_another_program();
  }
  return check_path_leads_to(seen.stamp);
}

// Writes the new text into the empty copy. What comes from a hole of the
// original and reads as zeros is not written: the copy keeps the hole,
// its length given by the size set at the end.
SysError Edit::write_copy(Handle source, Handle copy) noexcept {
  std::uint64_t at = 0;
  bool skipped = false;
  // The last answer, to the offset `asked`: it holds for any offset from
  // there up to its hole. A hole only spares zeros a write, which the
  // bytes in memory say are zeros, so no answer can change what the copy
  // holds.
  std::uint64_t asked = UINT64_MAX;
  std::uint64_t hole = 0;
  std::uint64_t data_after = 0;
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
        if (asked == UINT64_MAX || start + done < asked || start + done > hole) {
          if (const SysError error = fs_.find_hole(source, start + done, hole, data_after)) {
            return error;
          }
          asked = start + done;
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
std::optional<FileError> Edit::check_written(Handle copy, const FileFacts& made) noexcept {
  constexpr const char* What = text::CannotWriteCopy;
  const Compared written = read_back(copy, made.stamp.size);
  if (written.error) {
    return failed(What, written.error);
  }
  if (!written.same) {
    return said(FileError::Kind::system, What, text::NotWrittenAsSaid);
  }
  return std::nullopt;
}

Edit::Placed Edit::rename_over(Copy& copy, OpenFile& held, FileFacts& seen, const FileFacts& made) noexcept {
  SysError error = fs_.rename_copy(place(), copy.file(), held.get());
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
  if (aside_[0] == '\0' && !fs_.link_aside(place(), copy.file(), held.get())) {
    std::memcpy(aside_, copy.file().aside, sizeof aside_);
  }
  FileFacts kept;
  const bool aside = aside_[0] != '\0' && !fs_.facts(held.get(), kept);
  if (aside && !own_link_seen(kept, seen)) {
    // Changed since the last look (an attribute, an access list): ours
    // must not replace it.
    return {{}, rename_failed(changed_by_another_program())};
  }
  held.close();
  error = fs_.rename_copy(place(), copy.file(), NoHandle);
  if (error) {
    return {error, {}};
  }
  Renamed renamed = confirm_renamed(copy, made);
  FileFacts old_file;
  if (!aside || renamed.how != Renamed::placed || renamed.error || fs_.facts_aside(place(), copy.file(), old_file) ||
      same_file_as_seen(old_file, kept)) {
    return {{}, with_aside_dropped(renamed)};
  }
  return {{}, put_theirs_back(copy, made, kept)};
}

// Where it cannot go (a program holds the file without delete sharing),
// the line says so: a file with a second name is rewritten in place ever
// after.
SysError Edit::drop_aside() noexcept {
  SysError error;
  if (aside_[0] != '\0') {
    error = fs_.remove_aside(place(), aside_);
    aside_[0] = '\0';
  }
  return error;
}

// Drops the second name, if one was taken, and says so where it cannot go:
// as the failure after an edit that was placed, or beside the failure
// there already is.
std::optional<FileError> Edit::after_dropping_aside(std::optional<FileError> error) noexcept {
  const SysError left = drop_aside();
  if (!left) {
    return error;
  }
  if (!error) {
    return new_contents_in_place_but(text::InPlaceButSecondNameLeft, left);
  }
  error->second_name_left = true;
  return error;
}

Edit::Renamed Edit::with_aside_dropped(Renamed renamed) noexcept {
  renamed.error = after_dropping_aside(renamed.error);
  if (renamed.error) {
    renamed.how = Renamed::failed;
  }
  return renamed;
}

// Our own second name moved the file's change time: what the later looks
// expect moves with it, where nothing else about the file did.
bool Edit::own_link_seen(const FileFacts& now, FileFacts& seen) noexcept {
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
Edit::Renamed Edit::put_theirs_back(Copy& copy, const FileFacts& made, const FileFacts& original) noexcept {
  FileFacts ours;
  const bool ours_untouched = !fs_.facts(copy.get(), ours) && same_inode(ours.stamp, made.stamp) &&
                              ours.stamp.size == made.stamp.size && ours.permissions == original.permissions &&
                              ours.owner == original.owner && ours.group == original.group;
  copy.remove();  // a rename over it needs it closed
  const bool back = ours_untouched && !fs_.put_aside_back(place(), copy.file());
  if (!back) {
    fs_.keep_aside();  // theirs now: never removed, not even by an interrupt
  }
  aside_[0] = '\0';
  (void)make_rename_durable(fs_, place(), NoHandle);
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
Edit::Renamed Edit::confirm_renamed(Copy& copy, const FileFacts& made) noexcept {
  FileFacts now;
  if (const SysError error = fs_.facts_at_name(place(), now)) {
    copy.placed();
    return rename_failed(new_contents_in_place_but(
        text::InPlaceButNameUnseen, error));
  }
  FileFacts hidden;
  if (!same_inode(now.stamp, made.stamp) && !fs_.facts_at_copy_name(place(), copy.file(), hidden) &&
      same_inode(hidden.stamp, made.stamp)) {
    return rename_failed(said(FileError::Kind::system, text::CannotPutCopyInPlace,
                              text::RenameSaidDoneNotDone));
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
Edit::Renamed Edit::put_copy_in_place(Copy& copy, OpenFile& source, const FileFacts& seen,
                                      const FileFacts& made) noexcept {
  FileFacts expected = seen;
  const Placed placed = swap_or_rename(copy, source, seen, expected, made);
  if (!placed.refused) {
    return placed.renamed;
  }
  return rename_again_while_held(copy, expected, made, placed.refused);
}

// The first attempt, interrupts held: the swap, or where the file system
// offers none, the rename after one more look at the name, and at writers,
// as close to it as can be, since nothing can be turned back afterwards.
Edit::Placed Edit::swap_or_rename(Copy& copy, OpenFile& source, const FileFacts& seen, FileFacts& expected,
                                  const FileFacts& made) noexcept {
  InterruptsHeld held(fs_);
  const Swap swap = fs_.swap_copy(place(), copy.file());
  if (swap.how == Swap::done) {
    return {{}, finish_swap(copy, source, seen, made)};
  }
  if (swap.how == Swap::failed) {
    return {swap.error, {}};
  }
  FileFacts now;
  if (const SysError looked = fs_.facts_at_name(place(), now)) {
    return {{}, rename_failed(failed(text::CannotFindAgain, looked))};
  }
  if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {
    return {{}, rename_failed(changed_by_another_program())};
  }
  if (source.leased() && !fs_.lease_intact(source.get(), Lease::shared)) {
    return {{}, rename_failed(in_use_by_another_program())};
  }
  return rename_over(copy, source, expected, made);
}

// A rename refused while another program holds the file is tried again,
// each time after a new look, with nothing held meanwhile. A bind-mounted
// file, a sticky directory, or one that lets us add files but not replace
// this one, cannot be renamed over; nor can a file another program keeps
// open without letting it be replaced. The file itself can still be
// rewritten, which asks for what it needs.
Edit::Renamed Edit::rename_again_while_held(Copy& copy, FileFacts& expected, const FileFacts& made,
                                            SysError error) noexcept {
  Waiting waiting(fs_, waited_ns_);
  while (held_by_another(Call::rename, error) && waiting.again()) {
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
  if (place_refuses(fs_, Call::rename, error)) {
    return needs_in_place();
  }
  return rename_failed(held_by_another(Call::rename, error) ? in_use_by_another_program()
                                  : failed(text::CannotPutCopyInPlace, error));
}

// After the swap: the file that went out must be the one read, left alone
// by others, or it goes back. The new name is made durable before the old
// file goes, and the old file looked at once more then: a change already
// on its way to it (a chmod that found the name just before the swap) has
// landed by that time, and is not lost. `made`: the copy as we left it.
Edit::Renamed Edit::finish_swap(Copy& copy, OpenFile& source, const FileFacts& seen, const FileFacts& made) noexcept {
  const bool leased = source.leased();
  const auto untouched = [&](const FileFacts& gone) {
    return same_file_as_seen(gone, seen) && (!leased || fs_.lease_intact(source.get(), Lease::shared));
  };
  FileFacts gone;
  if (const SysError looked = fs_.facts_at_copy_name(place(), copy.file(), gone); looked || !untouched(gone)) {
    return rename_failed(turn_back(copy, made, leased && !fs_.lease_intact(source.get(), Lease::shared), looked));
  }
  const SysError not_flushed = make_rename_durable(fs_, place(), copy.get());
  if (const SysError looked = fs_.facts(source.get(), gone); looked || !untouched(gone)) {
    return rename_failed(turn_back(copy, made, leased && !fs_.lease_intact(source.get(), Lease::shared), looked));
  }
  if (not_flushed) {
    (void)fs_.remove_copy(place(), copy.file());
    copy.placed();
    return rename_failed(new_contents_in_place_but(
        text::InPlaceButNotFlushed, not_flushed));
  }
  return drop_the_old_file(copy, source);
}

// The file that went out was changed: it takes its name back. `looked`:
// the look that failed, if one did; the line names it then.
FileError Edit::turn_back(Copy& copy, const FileFacts& made, bool in_use, SysError looked) noexcept {
  if (const Swap back = fs_.swap_copy(place(), copy.file()); back.how != Swap::done) {
    // Their file is under the hidden name now: it must stay there, also
    // if we are interrupted.
    fs_.keep_copy();
    copy.placed();
    FileError error = changed_and_left_under_the_hidden_name();
    error.code = back.error.code;
    return error;
  }
  (void)make_rename_durable(fs_, place(), NoHandle);
  // While our copy held the name, another program's change there went
  // to it (the setfacl after a chmod that went to the file): it must
  // not be removed with the copy. A copy that cannot be looked at shows
  // nothing.
  FileFacts ours;
  if (!fs_.facts(copy.get(), ours) && !same_file_as_seen(ours, made)) {
    fs_.keep_copy();
    copy.placed();
    return said(FileError::Kind::changed,
                text::ChangeWentToCopy);
  }
  if (looked) {
    return failed(text::CannotFindAgain, looked);
  }
  return in_use ? in_use_by_another_program() : changed_by_another_program();
}

// The old file, now under the copy's name, goes. Where it cannot, it goes
// back, and a plain rename drops it in the same step instead.
Edit::Renamed Edit::drop_the_old_file(Copy& copy, OpenFile& source) noexcept {
  if (!fs_.remove_copy(place(), copy.file())) {
    copy.placed();
    return {Renamed::placed, std::nullopt, true};
  }
  if (fs_.swap_copy(place(), copy.file()).how != Swap::done) {
    copy.placed();
    return rename_failed(new_contents_in_place_but(
        text::InPlaceButOldLeft));
  }
  source.close();
  if (const SysError error = fs_.rename_copy(place(), copy.file(), NoHandle)) {
    return rename_failed(failed(text::CannotPutCopyInPlace, error));
  }
  copy.placed();
  return {};
}

}  // namespace eidb::protocol
