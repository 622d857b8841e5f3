// The rewrite in place: not atomic, so everything that could stop it halfway
// is asked for before a byte changes.
#include "protocol/edit.hpp"

#include <algorithm>
#include <cstring>

namespace eidb::protocol {

namespace {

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


}  // namespace

// Rewrites the file from its first changed byte. Everything that could
// refuse the rewrite halfway is settled first; what another program holds
// is waited out with nothing written and nothing held, then looked at anew.
std::optional<FileError> Edit::in_place() noexcept {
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
    return failed(text::CannotRewrite, error);
  }
  if (auto error = check_room(target.get())) {
    return error;
  }
  return rewrite_until_not_held(target, privileges);
}

// Attempts the rewrite until no other program holds the bytes, within the
// run's limit. After an attempt of ours, the stamp is our own: the bytes
// are compared each time, since no copy tells the file system's clock
// here and a change within its tick before the read cannot be judged.
std::optional<FileError> Edit::rewrite_until_not_held(OpenFile& target, const Privileges& privileges) noexcept {
  Waiting waiting(fs_, waited_ns_);
  FileStamp expected = stamp_;
  for (;;) {
    const Attempt attempt = rewrite_with_range_locked(target, privileges, expected);
    if (attempt.how == Attempt::ended) {
      return attempt.error;
    }
    // Our own writes may have moved the stamp; the bytes are the old ones.
    FileFacts facts;
    if (const SysError error = fs_.facts(target.get(), facts)) {
      return failed(text::CannotRewrite, error);
    }
    if (!waiting.again()) {
      return in_use_by_another_program();
    }
    expected = facts.stamp;
  }
}

Edit::Attempt Edit::rewrite_with_range_locked(OpenFile& target, const Privileges& privileges,
                                              const FileStamp& expected) noexcept {
  // Before interrupts are held: a walk up a path that a stalled server
  // holds must not keep Ctrl+C waiting.
  if (auto error = check_path_leads_to(stamp_)) {
    return ended(error);
  }
  const std::uint64_t span = std::max<std::uint64_t>(old_.size(), new_size_) - tail_.offset;
  RangeLocked locked(fs_, target.get(), tail_.offset, span);
  if (held_by_another(Call::other, locked.lock())) {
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
std::optional<FileError> Edit::take_exclusive_lease(OpenFile& target) noexcept {
  const SysError refused = wait_while_held(
      fs_, waited_ns_, Call::lease, [&] { return target.take_lease(Lease::exclusive); }, target.get());
  if (!held_by_another(Call::lease, refused, target.get())) {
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
std::optional<FileError> Edit::check_room(Handle target) noexcept {
  const std::uint64_t length = old_.size() - tail_.offset;
  Room room;
  if (fs_.room(target, tail_.offset, length, room)) {
    return std::nullopt;  // nothing known to check against
  }
  if (std::max<std::uint64_t>(old_.size(), new_size_) > room.size_limit) {
    return failed(text::CannotRewrite, SysError{fs_.code_for(Code::too_large)});
  }
  constexpr std::uint64_t Slack = std::uint64_t{1} << 20;
  if (room.copy_on_write && room.free_bytes < 2 * length + Slack) {
    return failed(text::CannotRewrite, SysError{fs_.code_for(Code::no_space)});
  }
  return std::nullopt;
}

// One attempt, with interrupts held until the file is whole again: the
// last look, the cut where a mapping would refuse it, the parts that
// differ, the cut, the privileges and the flush, the look after; on any
// failure, exactly what may have landed is put back.
Edit::Attempt Edit::rewrite_once(OpenFile& target, const Privileges& privileges, const FileStamp& expected) noexcept {
  const Handle file = target.get();
  InterruptsHeld held(fs_);
  if (const Attempt looked = last_look_before_rewrite(file, expected); looked.how != Attempt::go_on) {
    return looked;
  }
  Landed landed{tail_.offset};
  if (new_size_ < old_.size() && fs_.mapping_refuses_cut()) {
    if (const SysError error = fs_.truncate(file, new_size_)) {
      return held_by_another(Call::other, error) ? held_up() : ended(failed(text::CannotRewrite, error));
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
    stopped.error = put_privileges_back(file, privileges);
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

// The last look, right before the first step that destroys: the bytes and
// the stamp. Nothing is waited for here: a lock on the bytes sends the
// caller back to wait with nothing written and nothing held.
Edit::Attempt Edit::last_look_before_rewrite(Handle file, const FileStamp& expected) noexcept {
  FileFacts now;
  const Looked looked = look_unchanged(file, expected, Bytes::always, now, Waits::never);
  if (looked.error) {
    return {looked.held_up ? Attempt::held_up : Attempt::ended, looked.error};
  }
  return go_on();
}

// Part by part, so that the old bytes go back over only what may have
// changed: a part refused for another program's lock changed nothing,
// and writing over that range again would be refused too.
SysError Edit::write_changed_parts(Handle file, Landed& landed) noexcept {
  return for_each_changed_part(old_, tail_, [&](std::uint64_t at, std::string_view part) {
    const SysError error = fs_.write_at(file, at, {&part, 1});
    if (!held_by_another(Call::other, error)) {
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
Edit::Attempt Edit::put_back_after(Handle file, const Landed& landed, const Stopped& stopped,
                                   const Privileges& privileges) noexcept {
  const bool back = put_back(file, landed.landed_end, landed.cut);
  const bool privileges_back = !put_privileges_back(file, privileges);
  (void)fs_.set_modified(file, original_.stamp().modified_ns);
  (void)fs_.flush(file);
  if (back && !privileges_back) {
    return ended(failed(text::BackButNotPrivileges,
                        stopped.error));
  }
  if (back && held_by_another(Call::other, stopped.error)) {
    return held_up();
  }
  if (back && stopped.step == Stopped::renamed_over) {
    return ended(changed_by_another_program());
  }
  return ended(rewrite_stopped(stopped, back));
}

// The line for a rewrite stopped at `stopped`, the old text `back` or not.
FileError Edit::rewrite_stopped(const Stopped& stopped, bool back) noexcept {
  struct Line {
    const char* what;
    const char* what_not_restored;
  };
  static constexpr Line Rewriting{text::CannotRewrite, text::CannotRewriteNorPutBack};
  static constexpr Line Flushing{text::CannotFlush, text::CannotFlushNorPutBack};
  static constexpr Line Looking{text::CannotFindAgain,
                                text::CannotFindAgainNorPutBack};
  const Line& line = stopped.step == Stopped::flushing                                       ? Flushing
                     : stopped.step == Stopped::looking || stopped.step == Stopped::renamed_over ? Looking
                                                                                               : Rewriting;
  const char* what = back ? line.what : line.what_not_restored;
  FileError result = stopped.step == Stopped::not_as_said ? said(FileError::Kind::system, what, text::NotWrittenAsSaid)
                                                          : failed(what, stopped.error);
  if (!back) {
    result.kind = FileError::Kind::not_whole;
  }
  return result;
}

// Another program wrote the file while we did, before the cut. Bytes it
// appended are kept, with ours taken back from before them; anything
// else it did cannot be told apart from ours, and is told.
std::optional<FileError> Edit::written_meanwhile(Handle file, std::uint64_t landed_end,
                                                 std::uint64_t size_now) noexcept {
  if (size_now > old_.size() && put_back(file, landed_end, false)) {
    (void)fs_.flush(file);
    return changed_by_another_program();
  }
  return mixed_with_another_programs_write();
}

// After a write: the set-id bits and file capability it stripped go back,
// and are looked at again. A write strips those and nothing else: any
// other difference is another program's chmod since, which stands.
SysError Edit::put_privileges_back(Handle file, const Privileges& noted) noexcept {
  const bool with_capability = noted.capability_size >= 0;
  for (int pass = 0; pass < 2; ++pass) {
    Privileges now;
    if (const SysError error = fs_.privileges_now(file, with_capability, now)) {
      return error;
    }
    const std::uint32_t set_id = noted.stripped_by_writes;
    const bool mode_kept = now.mode == noted.mode || (now.mode & ~set_id) != (noted.mode & ~set_id) ||
                           (now.mode & set_id & ~noted.mode) != 0;
    const bool capability_kept =
        !with_capability ||
        (now.capability_size == noted.capability_size &&
         std::memcmp(now.capability, noted.capability, static_cast<std::size_t>(noted.capability_size)) == 0);
    if (mode_kept && capability_kept) {
      return {};
    }
    if (pass == 1) {
      break;
    }
    if (const SysError error = capability_kept ? SysError{} : fs_.set_capability(file, noted)) {
      return error;
    }
    if (const SysError error = fs_.set_mode(file, noted.mode)) {
      return error;
    }
  }
  const std::uint32_t not_permitted = fs_.code_for(Code::not_permitted);
  return {not_permitted != 0 ? not_permitted : fs_.code_for(Code::access_denied)};
}

// Puts the old bytes back over every part that may have landed (below
// `landed_end`: a failed write may still have changed some) and, where
// the file was cut short, its old end; holes are left holes. Whether the
// file holds the old bytes again: even a failed write may have mended it.
bool Edit::put_back(Handle file, std::uint64_t landed_end, bool cut) noexcept {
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
  return compared.error ? back && held_by_another(Call::other, compared.error) : compared.same;
}

Edit::AfterRewrite Edit::look_after_rewrite(const OpenFile& target) noexcept {
  AfterRewrite after;
  FileFacts ours;
  FileFacts at_name;
  after.error = fs_.facts(target.get(), ours);
  if (!after.error) {
    after.error = fs_.facts_at_name(place(), at_name);
  }
  if (after.error) {
    return after;
  }
  if (!same_inode(at_name.stamp, ours.stamp)) {
    after.how = AfterRewrite::replaced;
    return after;
  }
  // A lease another program's open broke, or is breaking, no longer says
  // the file is ours alone: the whole of it is compared then.
  if (target.leased() && fs_.lease_intact(target.get(), Lease::exclusive)) {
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

}  // namespace eidb::protocol
