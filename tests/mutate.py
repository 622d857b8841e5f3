#!/usr/bin/env python3
"""Mutation run over the text step, the write protocol, the POSIX primitives
and the entry point: each change below (a condition negated or dropped, a
call dropped, a bound moved) is made alone, in a scratch copy of the tree,
and the fast tests run against it: the unit tests, the end-to-end cases,
then the system-call faults (--quick). A mutant is killed by the first
failing stage, or by a build error (counted apart: it changes nothing that
runs). Not part of CI: a full run takes well over an hour on two cores.

    tests/mutate.py [--only ID[,ID...]] [--list] [--check] [--keep] [--jobs 2]

Prints one line per mutant and the score: killed / mutants that change
behaviour. Mutants marked `equivalent` (with the reason) are run too, but a
survivor among them does not count against the score.

A change that moves or rewrites a line a mutant checks must update that
mutant in the same commit. --check (a ctest case, in CI) applies every
mutant in memory, builds nothing, and fails listing each one that no
longer applies: its text not found, or found more than once.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
W = "src/whole_file.cpp"
# The protocol, a file a part: the read, the entry point, the rename, the
# rewrite in place, the looks both share, what is held, its declarations.
WR = "src/protocol/read.cpp"
WE = "src/protocol/edit.cpp"
WB = "src/protocol/by_rename.cpp"
WI = "src/protocol/in_place.cpp"
WL = "src/protocol/looks.cpp"
WH = "src/protocol/held.hpp"
WD = "src/protocol/edit.hpp"
WM = "src/protocol/meaning.hpp"
WF = "src/protocol/fallbacks.hpp"
# The POSIX primitives, a file a facility.
PH = "src/posix/posix_file_system.hpp"
PF = "src/posix/files.cpp"
PP = "src/posix/place.cpp"
PM = "src/posix/metadata.cpp"
PS = "src/posix/signals.cpp"
PL = "src/posix/links.cpp"
# The text step and the entry point.
TS = "src/internal_db_switch.cpp"
TH = "src/internal_db_switch.hpp"
MA = "src/main.cpp"


class Mutant:
    def __init__(self, ident, path, before, after, what, occurrence=0, equivalent=None):
        self.ident, self.path, self.before, self.after = ident, path, before, after
        self.what, self.occurrence, self.equivalent = what, occurrence, equivalent

    def apply(self, text):
        at = -1
        for _ in range(self.occurrence + 1):
            at = text.find(self.before, at + 1)
            if at < 0:
                raise ValueError(f"{self.ident}: {self.before!r} not found")
        if self.occurrence == 0 and text.find(self.before, at + 1) >= 0:
            raise ValueError(f"{self.ident}: {self.before!r} is not unique")
        return text[:at] + self.after + text[at + len(self.before):]


def m(ident, path, before, after, what, occurrence=0, equivalent=None):
    return Mutant(ident, path, before, after, what, occurrence, equivalent)


MUTANTS = [
    # --- The protocol: waits ------------------------------------------------------
    m("W01", WH, "    if (!held_for_now(fs, call, error, file) || !waiting.again()) {",
      "    if (!held_for_now(fs, call, error, file) || ((void)waiting.again(), false)) {", "wait_while_held without its bound"),
    m("W02", WH, "constexpr std::int64_t WaitLimitNs = 2'000'000'000;",
      "constexpr std::int64_t WaitLimitNs = 200'000'000'000;", "the wait bound moved 100 times out"),
    m("W03", WH, "constexpr std::int64_t ClockSlackNs = 2'000'000'000;",
      "constexpr std::int64_t ClockSlackNs = 0;", "no clock slack: a same-size change within the tick unseen"),
    # --- Reading it again ---------------------------------------------------------
    m("W04", WL, "      return {{}, got == 0 && all_compared};",
      "      return {{}, true};", "the put-back check ignores the length at the end"),
    m("W05", WL, "    const std::size_t n = std::min(got, piece.size() - in_piece);",
      "    const std::size_t n = got;", "the put-back check reads past the old text's end"),
    m("W06", WL, "    if (std::memcmp(buffer, piece.data() + in_piece, n) != 0) {",
      "    if (false) {", "the put-back check does not compare bytes"),
    # --- The same file as seen ----------------------------------------------------
    m("W07", WD, "    return same_inode(a.stamp, b.stamp) && same_contents_and_access(a, b);",
      "    return a.stamp.device == b.stamp.device && same_contents_and_access(a, b);", "the comparison after the swap drops the inode"),
    m("W08", WD, "    return a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&",
      "    return a.stamp.modified_ns == b.stamp.modified_ns &&", "... drops the size"),
    m("W09", WD, "    return a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&",
      "    return a.stamp.size == b.stamp.size &&", "... drops the modification time"),
    m("W10", WD, "           a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "           a.owner == b.owner && a.group == b.group;", "... drops the permissions"),
    m("W11", WD, "           a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "           a.permissions == b.permissions && a.group == b.group;", "... drops the owner"),
    m("W12", WD, "           a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "           a.permissions == b.permissions && a.owner == b.owner;", "... drops the group"),
    m("W13", WD, "    return same_inode(a.stamp, b.stamp) && same_contents_and_access(a, b);",
      "    return a.stamp.inode == b.stamp.inode && same_contents_and_access(a, b);", "... drops the device",
      equivalent="the file and the copy lie in one directory: a rename never crosses devices, and a file put there from another device gets a new inode"),
    # --- check_unchanged --------------------------------------------------------------
    m("W14", WL, "  if (compare == Bytes::always || changed_within_a_tick_of_the_read()) {",
      "  if (changed_within_a_tick_of_the_read()) {", "bytes not compared on a retried rewrite in place"),
    m("W15", WL, "  return original_.stamp().modified_ns + ClockSlackNs >= original_.read_started_ns() + clock_offset_ns_;",
      "  return false;", "bytes never compared for a recent file"),
    m("W16", WL, "    if (!compared.same) {\n      return {changed_by_another_program()};",
      "    if (false) {\n      return {changed_by_another_program()};", "different bytes taken as the same"),
    m("W17", WL, "  if (const SysError error = fs_.facts_at_name(place(), now)) {\n    return {failed(text::CannotFindAgain, error)};\n  }\n  if (now.stamp != expected) {",
      "  (void)fs_.facts_at_name(place(), now);\n  if (now.stamp != expected) {", "a failed look at the name ignored"),
    m("W18", WL, "  if (now.stamp != expected) {\n    return {changed_by_another_program()};",
      "  if (false) {\n    return {changed_by_another_program()};", "the stamp at the name not compared"),
    # --- pin, open ---------------------------------------------------------------------
    m("W19", WL, "    return failed(what, error);\n  }\n  if (facts.stamp != stamp_) {\n    return changed_by_another_program();\n  }\n  return std::nullopt;\n}\n\n// Opens",
      "    return failed(what, error);\n  }\n  return std::nullopt;\n}\n\n// Opens", "the pinned file not compared with the one read"),
    m("W20", WL, "      if (!fs_.facts_at_name(place(), now) && now.stamp != stamp_) {",
      "      if (false) {", "a file put in its place as it is reopened reported as a failure to open"),
    m("W21", WL, "      if (!fs_.facts_at_name(place(), now) && now.stamp != stamp_) {",
      "      if (!fs_.facts_at_name(place(), now) && now.stamp == stamp_) {", "a reopen's own error reported as another program's change"),
    m("W22", WL, "    if (!waiting.again()) {\n      return in_use_by_another_program();\n    }\n  }\n  // Where the system cannot reopen",
      "    (void)waiting.again();\n  }\n  // Where the system cannot reopen", "a reopen waits on a lease without bound"),
    m("W23", WL, "  if (facts.stamp != stamp_) {\n    if (access != Access::write) {",
      "  if (false) {\n    if (access != Access::write) {", "the reopened file not compared (a name followed again)"),
    m("W24", WL, "wait_while_held(fs_, waited_ns_, Call::other,\n                                             [&] { return fs_.may_write(place(), pinned.get()); })",
      "SysError{}", "the write-permission check skipped"),
    m("W25", WL, "    return {held_by_another(Call::other, error) ? in_use_by_another_program() : failed(text::CannotOpenForWriting, error)};",
      "    return {failed(text::CannotOpenForWriting, error)};", "a busy permission check reported as a failure"),
    m("W26", WL, "  if (held_by_another(Call::lease, refused, file.get())) {\n    return in_use_by_another_program();\n  }",
      "", "a lease refused for a writer ignored"),
    m("W27", WH, "  bool leased() const noexcept { return leased_; }",
      "  bool leased() const noexcept { return false; }", "the lease never used"),
    m("W28", WH, "  bool leased() const noexcept { return leased_; }",
      "  bool leased() const noexcept { return true; }", "a lease counted where none was taken"),
    m("W29", WL, "  if (facts.stamp != stamp_) {\n    return changed_by_another_program();\n  }\n  return std::nullopt;\n}\n\nEdit::Looked Edit::look_unchanged(",
      "  return std::nullopt;\n}\n\nEdit::Looked Edit::look_unchanged(", "a writer waited out not looked at",
      equivalent="the last look before the swap, and the reopen for writing before a rewrite in place, compare the same stamp before anything is placed; this look only saves work"),
    # --- Rewrite in place ---------------------------------------------------------------
    m("W30", WI, "  const Looked looked = look_unchanged(file, expected, Bytes::always, now, Waits::never);\n  if (looked.error) {",
      "  const Looked looked = look_unchanged(file, expected, Bytes::always, now, Waits::never);\n  if (false) {", "no look before a rewrite in place"),
    m("W31", WI, "    if (!stopped.error) {\n      stopped.error = fs_.truncate(file, new_size_);\n      landed.cut = !stopped.error;\n    }",
      "", "the file not cut short"),
    m("W32", WI, "      landed.cut = !stopped.error;",
      "      landed.cut = false;", "a cut file's tail not put back"),
    m("W33", WI, "  if (!stopped.error) {\n    stopped.error = put_privileges_back(file, privileges);\n  }",
      "", "privileges not put back after a rewrite"),
    m("W34", WI, "    stopped = {Stopped::flushing, fs_.flush(file)};",
      "    stopped = {Stopped::flushing, {}};", "a rewrite in place not flushed",
      equivalent="only a power cut tells: the tests that cut power are not among the fast ones"),
    m("W35", WI, "    return fs_.write_at(file, at, {&was, 1});\n  });",
      "    (void)fs_.write_at(file, at, {&was, 1});\n    return SysError{};\n  });", "a failed put-back taken as done"),
    m("W36", WI, "  return compared.error ? back && held_by_another(Call::other, compared.error) : compared.same;",
      "  return compared.error ? back && held_by_another(Call::other, compared.error) : back && compared.same;", "a put-back that mended the file not seen"),
    m("W37", WI, "  const bool privileges_back = !put_privileges_back(file, privileges);",
      "  const bool privileges_back = true;", "privileges not put back on failure"),
    m("W38", WI, "  (void)fs_.set_modified(file, original_.stamp().modified_ns);",
      "", "the modification time not put back on failure"),
    m("W39", WI, "  if (back && held_by_another(Call::other, stopped.error)) {\n    return held_up();",
      "  if (held_by_another(Call::other, stopped.error)) {\n    return held_up();", "retried with the old text not back"),
    m("W40", WI, "  if (back && held_by_another(Call::other, stopped.error)) {\n    return held_up();",
      "  if (false) {\n    return held_up();", "a byte-range lock not waited out"),
    m("W41", WI, "  const char* what = back ? line.what : line.what_not_restored;",
      "  const char* what = line.what;", "a put-back that failed not said"),
    m("W42", WI, "  if (auto error = check_room(target.get())) {\n    return error;\n  }",
      "", "no room check before a rewrite in place"),
    m("W43", WI, "  if (!held_by_another(Call::lease, refused, target.get())) {\n    return std::nullopt;  // had, or no leases here",
      "  if (true) {\n    return std::nullopt;  // had, or no leases here", "a writer holding the file not waited out before a rewrite in place"),
    m("W44", WI, "    if (auto error = open_without_writers(reader)) {\n      return error;\n    }",
      "", "a rewrite in place does not wait for writers to go"),
    m("W45", WI, "  if (const SysError error = fs_.note_privileges(target.get(), privileges)) {\n    return failed(text::CannotRewrite, error);\n  }",
      "", "privileges not noted before a rewrite in place"),
    m("W46", WI, "    if (!waiting.again()) {\n      return in_use_by_another_program();\n    }\n    expected = facts.stamp;",
      "    (void)waiting.again();\n    expected = facts.stamp;", "a byte-range lock waited out without bound"),
    m("W47", WI, "    expected = facts.stamp;\n",
      "", "a retry compares with the stamp before our own writes"),
    m("W49", WI, "  const Handle file = target.get();\n  InterruptsHeld held(fs_);\n  if (const Attempt looked",
      "  const Handle file = target.get();\n  if (const Attempt looked", "a rewrite in place with interrupts let through"),
    # --- The swap --------------------------------------------------------------------
    m("W50", WB, "  if (const Swap back = fs_.swap_copy(place(), copy.file()); back.how != Swap::done) {",
      "  if (const Swap back = fs_.swap_copy(place(), copy.file()); back.how == Swap::failed) {", "a swap back that did nothing taken as done",
      equivalent="the first swap succeeded in this very directory: a swap back cannot be one the file system does not offer"),
    m("W51", WH, "    placed_ = true;\n    fs_.keep_copy();",
      "    placed_ = true;", "keep_copy not called: a signal would remove their file"),
    m("W52", WB, "  (void)make_rename_durable(fs_, place(), NoHandle);\n  // While our copy",
      "  // While our copy", "the swap back not flushed"),
    m("W53", WB, "  if (!fs_.facts(copy.get(), ours) && !same_file_as_seen(ours, made)) {",
      "  if (false) {", "a change that went to our copy at the name removed with it"),
    m("W54", WB, "  if (looked) {\n    return failed(text::CannotFindAgain, looked);\n  }",
      "", "a failed look after the swap reported as another program's change"),
    m("W55", WB, "  return in_use ? in_use_by_another_program() : changed_by_another_program();",
      "  return changed_by_another_program();", "a writer after the swap reported as a change"),
    m("W56", WB, "    return same_file_as_seen(gone, seen) && (!leased || fs_.lease_intact(source.get(), Lease::shared));",
      "    return same_file_as_seen(gone, seen);", "the lease not checked after the swap"),
    m("W57", WB, "  if (const SysError looked = fs_.facts_at_copy_name(place(), copy.file(), gone); looked || !untouched(gone)) {",
      "  if (const SysError looked = fs_.facts_at_copy_name(place(), copy.file(), gone); looked) {", "no first look after the swap"),
    m("W58", WB, "  if (const SysError looked = fs_.facts(source.get(), gone); looked || !untouched(gone)) {",
      "  if (const SysError looked = fs_.facts(source.get(), gone); looked) {", "no second look after the directory flush"),
    m("W59", WB, "  const SysError not_flushed = make_rename_durable(fs_, place(), copy.get());",
      "  const SysError not_flushed{};", "the swap not flushed"),
    m("W60", WB, "  if (not_flushed) {\n    (void)fs_.remove_copy(place(), copy.file());",
      "  if (false) {\n    (void)fs_.remove_copy(place(), copy.file());", "a failed flush after the swap not said"),
    m("W61", WB, "  if (!fs_.remove_copy(place(), copy.file())) {",
      "  if ((void)fs_.remove_copy(place(), copy.file()), true) {", "a failed removal of the old file ignored"),
    m("W62", WB, "  if (fs_.swap_copy(place(), copy.file()).how != Swap::done) {",
      "  if (fs_.swap_copy(place(), copy.file()).how == Swap::failed) {", "a swap back for the plain rename taken as done",
      equivalent="the first swap succeeded in this very directory: a swap back cannot be one the file system does not offer"),
    m("W63", WB, "  if (swap.how == Swap::done) {\n    return {{}, finish_swap",
      "  if (swap.how != Swap::failed) {\n    return {{}, finish_swap", "a missing swap taken as a swap"),
    m("W64", WB, "  if (swap.how == Swap::failed) {\n    return {swap.error, {}};\n  }",
      "", "a failed swap taken as none",
      equivalent="a swap that failed, then a plain rename that succeeds, is a success told as one; a rename that fails too is told"),
    # --- Without a swap ------------------------------------------------------------
    m("W65", WB, "  if (const SysError looked = fs_.facts_at_name(place(), now)) {\n    return {{}, rename_failed(failed(text::CannotFindAgain, looked))};\n  }",
      "  (void)fs_.facts_at_name(place(), now);", "without a swap, a failed look ignored"),
    m("W66", WB, "  if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {",
      "  if (!same_file_as_seen(now, seen)) {", "without a swap, a change of the change time only unseen"),
    m("W67", WB, "  if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {",
      "  if (false) {", "without a swap, no look before the rename"),
    m("W68", WB, "  if (source.leased() && !fs_.lease_intact(source.get(), Lease::shared)) {\n    return {{}, rename_failed(in_use_by_another_program())};\n  }",
      "", "without a swap, a broken lease not checked"),
    m("W69", WB, "  held.close();\n  error = fs_.rename_copy(place(), copy.file(), NoHandle);",
      "  error = fs_.rename_copy(place(), copy.file(), NoHandle);", "the file kept open across the rename"),
    m("W70", WB, "  while (held_by_another(Call::rename, error) && waiting.again()) {",
      "  while (false) {", "a rename refused while busy not tried again"),
    m("W71", WB, "  while (held_by_another(Call::rename, error) && waiting.again()) {",
      "  while (held_by_another(Call::rename, error) && (waiting.again() || true)) {", "a busy rename tried again without bound"),
    m("W72", WB, "    if (auto changed = check_unchanged(again.get(), now)) {\n      return rename_failed(changed);\n    }",
      "    (void)fs_.facts_at_name(place(), now);", "a rename tried again without a look"),
    m("W73", WB, "    if (!same_file_as_seen(now, expected)) {\n      return rename_failed(changed_by_another_program());\n    }\n    InterruptsHeld",
      "    InterruptsHeld", "a rename tried again without comparing permissions and owner",
      equivalent="a permission or owner change moves the change time, which the look just before it compares with the file as read"),
    m("W74", WB, "  if (place_refuses(fs_, Call::rename, error)) {\n    return needs_in_place();",
      "  if (false) {\n    return needs_in_place();", "a place that refuses a rename not rewritten in place"),
    m("W75", WB, "  return rename_failed(held_by_another(Call::rename, error) ? in_use_by_another_program()",
      "  return rename_failed(false ? in_use_by_another_program()", "a busy rename reported as a failure"),
    m("W76", WB, "    return place_refuses(fs_, Call::create_copy, error) ? needs_in_place()",
      "    return false ? needs_in_place()", "a directory that takes no new file not rewritten in place"),
    m("W77", WB, "  if (copy.left() && result.how != Renamed::needs_in_place) {",
      "  if (false) {", "a copy that could not be removed not said"),
    m("W78", WB, "  if (fs_.carry_before_data(source.get(), copy.get())) {",
      "  if ((void)fs_.carry_before_data(source.get(), copy.get()), false) {", "a failure to carry flags ignored"),
    m("W79", WB, "  if (fs_.carry_after_data(source.get(), copy.file())) {",
      "  if ((void)fs_.carry_after_data(source.get(), copy.file()), false) {", "a failure to carry metadata ignored"),
    m("W80", WB, "  if (const SysError error = fs_.flush(copy.get())) {",
      "  if (const SysError error = SysError{}) {", "the copy not flushed",
      equivalent="only a power cut tells: the tests that cut power are not among the fast ones"),
    m("W81", WB, "  if (auto changed = check_unchanged(source.get(), seen)) {\n    return changed;\n  }",
      "  (void)fs_.facts_at_name(seen);", "no last look before the swap"),
    m("W82", WB, "  if (source.leased() && !fs_.lease_intact(source.get(), Lease::shared)) {\n    return in_use_by_another_program();\n  }\n  return check_path_leads_to(seen.stamp);",
      "  return check_path_leads_to(seen.stamp);", "a broken lease acted on only after the swap"),
    m("W83", WL, "  if (const SysError error = fs_.facts_at_path(path_, place(), at_path, refused)) {\n    return refused.link != nullptr ? refused_link(refused) : failed(text::CannotFindAgain, error);\n  }",
      "  (void)fs_.facts_at_path(path_, place(), at_path, refused);", "a failed look along the path ignored"),
    m("W84", WL, "  if (!same_inode(at_path.stamp, seen)) {",
      "  if (false) {", "a replaced directory on the path unseen"),
    m("W85", WB, "  const SysError not_flushed = placed.flushed ? SysError{} : make_rename_durable(fs_, place(), copy.get());",
      "  const SysError not_flushed{};", "the plain rename not flushed"),
    m("W86", WB, "  InterruptsHeld held(fs_);\n  const Swap swap = fs_.swap_copy(place(), copy.file());",
      "  const Swap swap = fs_.swap_copy(place(), copy.file());", "the swap with interrupts let through"),
    m("W87", WH, "      left_ = static_cast<bool>(fs_.remove_copy(place_, copy_));",
      "      (void)fs_.remove_copy(place_, copy_);", "a copy that could not be removed taken as removed"),
    m("W88", WB, "  if (const SysError error = fs_.facts(copy.get(), made)) {\n    return rename_failed(failed(text::CannotLookAtCopy, error));\n  }",
      "  (void)fs_.facts(copy.get(), made);", "a failed look at the new copy ignored"),
    # --- Reading, and the choice of the way -------------------------------------------
    m("W89", WR, "  if (got != size) {",
      "  if (false) {", "a file that grew while read taken as read"),
    m("W90", WR, "  while (got <= size) {",
      "  while (got < size) {", "growth while reading not looked for"),
    m("W91", WR, "  if (facts.kind != FileKind::regular) {",
      "  if (false) {", "a FIFO or device read"),
    m("W92", WE, "  if (writable.error) {\n    return writable.error;\n  }",
      "", "the file's own write permission not required"),
    m("W93", WE, "facts.links <= 1 && !fs_.directory_keeps_names(place())",
      "facts.links <= 2 && !fs_.directory_keeps_names(place())", "a file with a second name renamed over"),
    m("W94", WE, "facts.links <= 1 && !fs_.directory_keeps_names(place())",
      "facts.links <= 1", "an append-only directory not noticed"),
    m("W95", WE, "  if (auto changed = check_unchanged(target.get())) {\n    return changed;\n  }\n  if (const SysError error = mark_modified_now",
      "  if (const SysError error = mark_modified_now", "nothing to switch: no look before touching"),
    m("W96", W, "    random /= Alphabet.size();\n", "", "copy names drawn from one random character"),
    m("W97", W, "  while (first < contents.count && offset <= original.size() &&",
      "  while (first < contents.count && offset < original.size() &&",
      "the changed tail's bound moved",
      equivalent="a piece can only point at the original's memory at an offset inside it; at "
                 "the end only empty pieces remain, which change nothing either way"),
    # --- The pieces the text step gives --------------------------------------------
    m("W98", W, "    offset += contents.data[first].size();\n    ++first;",
      "    offset += contents.data[first].size() + 1;\n    ++first;", "the changed tail starts one byte late"),
    m("W99", W, "  while (count > 0 && contents.data[first + count - 1].empty()) {", "  while (false) {",
      "nothing to switch taken as a change: trailing empty pieces kept"),
    m("W100", W, "                         [](std::uint64_t sum, std::string_view piece) { return sum + piece.size(); });",
      "                         [](std::uint64_t sum, std::string_view piece) { return piece.size() + 0 * sum; });",
      "the new size is the last piece's alone"),
    # --- POSIX: facts ---------------------------------------------------------------------
    m("P01", PH, "  facts.permissions = st.st_mode & 07777;", "  facts.permissions = st.st_mode & 0777;",
      "set-id bits not in the facts"),
    m("P02", PH, "  facts.owner = st.st_uid;", "", "the owner not in the facts"),
    m("P03", PH, "  facts.group = st.st_gid;", "", "the group not in the facts"),
    m("P04", PH, "static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};",
      "0};", "the change time not in the stamp"),
    m("P05", PH, "  facts.links = static_cast<std::uint64_t>(st.st_nlink);", "",
      "the link count not in the facts"),
    m("P06", PH, "static_cast<std::uint64_t>(st.st_size),\n", "0,\n", "the size not in the stamp"),
    # --- POSIX: start, pin, permission, reopen ------------------------------------------
    m("P07", PS, "  sigaction(SIGXFSZ, &ignore, nullptr);",
      "", "SIGXFSZ not ignored",
      equivalent="main ignores SIGXFSZ from its first line (for the line it prints past a file-size limit); the protocol's own ignore matters only to another caller of the file layer"),
    m("P08", PS, "  change_mask(SIG_BLOCK, &reserved, nullptr);", "",
      "the C library's real-time signals not held"),
    m("P09", PP, "  const int fd = openat(directory_of(place), place.where, O_PATH | O_NOFOLLOW | O_CLOEXEC);",
      "  const int fd = openat(directory_of(place), place.where, O_PATH | O_CLOEXEC);", "pin follows a link",
      equivalent="a link put at the name leads to a file with another stamp (even the file read, "
                 "renamed away, has a new change time), which the look after the pin compares"),
    m("P10", PP, "  if (check(true) == 0) {\n    return {};\n  }", "  if (check(true) == 0 || true) {\n    return {};\n  }",
      "may_write always yes"),
    m("P11", PP, "syscall(SYS_faccessat2, fd_of(pinned), \"\", W_OK, AT_EACCESS | AT_EMPTY_PATH)",
      "syscall(SYS_faccessat2, fd_of(pinned), \"\", W_OK, AT_EMPTY_PATH)", "may_write by the real ids",
      equivalent="the tool refuses to run set-id or with file capabilities: its real and "
                 "effective ids, and its capabilities, are the same"),
    m("P12", PP, "  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;",
      "  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;",
      "a reopen waits on another program's lease inside the kernel"),
    m("P13", WM, "    case Call::open:\n      return is_one_of(fs, error, {Code::would_block});",
      "    case Call::open:\n      return false;", "a lease held elsewhere not taken as busy"),
    m("P14", WF, "  if ((!tried || (error && !held_for_now(fs, Call::open, error))) && fs.offers(Reach::name)) {",
      "  if ((!tried || error) && fs.offers(Reach::name)) {", "a reopen refused for a lease tried again by name",
      equivalent="the open by name meets the same lease and fails the same way"),
    m("P15", PP, "    return (sx.stx_attributes & sx.stx_attributes_mask & keeping) != 0;",
      "    return false;", "an append-only directory not noticed"),
    # --- POSIX: leases ------------------------------------------------------------------
    m("P16", WM, "      return is_one_of(fs, error, {Code::would_block}) && !fs.leases_need_the_server(file);",
      "      return is_one_of(fs, error, {Code::would_block});",
      "an SMB share's lease refusal taken as a writer"),
    m("P17", WM, "      return is_one_of(fs, error, {Code::would_block}) && !fs.leases_need_the_server(file);",
      "      return false;", "a writer never keeps the lease away"),
    m("P18", PS, "void PosixFileSystem::hold_stops() noexcept {\n  stops_held_ = true;",
      "void PosixFileSystem::hold_stops() noexcept {\n  stops_held_ = false;", "stops not held with a lease"),
    m("P19", PF, "  return kind == Lease::exclusive ? now == F_WRLCK : now == F_RDLCK || now == F_WRLCK;",
      "  return true;", "a broken lease taken as intact"),
    m("P20", PS, "  stops_held_ = false;\n", "", "stops not let through once the lease goes"),
    m("P21", PS, "  if (stops_held_ || interrupts_held_) {", "  if (true) {",
      "stops held for the lease stay held after a hold"),
    # --- POSIX: the copy -----------------------------------------------------------------
    m("P22", PP, "O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);",
      "O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);", "O_EXCL dropped on the copy"),
    m("P23", PP, "  copy_directory = directory_of(place);\n  copy_live = 1;", "  copy_directory = directory_of(place);",
      "the handler does not know the copy"),
    m("P24", WM, "      return is_one_of(fs, error, {Code::access_denied, Code::not_permitted, Code::read_only});",
      "      return false;",
      "a directory that takes no new file taken as a failure"),
    m("P26", PM, "  return (static_cast<unsigned>(current) & CarriedFlags) == want ? SysError{} : error_of(EOPNOTSUPP);",
      "  return {};", "inode flags not read back"),
    m("P27", PM, "  if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0 || ioctl(to, FS_IOC_GETFLAGS, &current) != 0) {",
      "  if ((void)ioctl(to, FS_IOC_SETFLAGS, &wanted), false) {", "a refused flag ignored",
      equivalent="the read-back after it sees the flag missing all the same"),
    m("P28", PM, "  return same(current) ? SysError{} : error_of(EOPNOTSUPP);", "  return {};",
      "the project id not read back"),
    m("P29", PM, "  wanted.fsx_projid = original.fsx_projid;\n", "", "the project id not set on the copy"),
    m("P30", PM, "  if ((original.fsx_xflags & FS_XFLAG_REALTIME) != 0) {", "  if (false) {",
      "a file on a real-time device renamed over",
      equivalent="no test machine has an xfs real-time device; the read-back of the flags refuses it too"),
    m("P31", PM, "      fchown(fd_of(copy), from.st_uid, from.st_gid) != 0) {", "      false) {",
      "the owner not carried"),
    m("P32", PM, "  if (const SysError error = carry_extended_attributes(fd_of(original), fd_of(copy))) {",
      "  if (const SysError error = SysError{}) {", "extended attributes not carried"),
    m("P33", PM, "  if (fchmod(fd_of(copy), from.st_mode & 07777) != 0) {", "  if (false) {",
      "the permission bits not carried"),
    m("P34", PM, "    if (!listed(original_names, original_length, name) && fremovexattr(to, name) != 0) {",
      "    if (false) {", "an ACL inherited from the directory kept on the copy"),
    # --- POSIX: privileges ----------------------------------------------------------------
    m("P35", PM, "  if (set_id && !capable &&", "  if (false && set_id && !capable &&",
      "set-id bits that could not be given back not refused"),
    m("P36", PM, "  if (noted.capability_size >= 0 && !has_capability(CAP_SETFCAP)) {", "  if (false) {",
      "CAP_SETFCAP not required for a capability"),
    m("P37", WI, "  return {not_permitted != 0 ? not_permitted : fs_.code_for(Code::access_denied)};",
      "  return {};", "the second look after putting privileges back unchecked"),
    m("P38", WI, "capability_kept ? SysError{} : fs_.set_capability(file, noted)",
      "SysError{}", "the capability not put back"),
    m("P39", WI, "    if (const SysError error = fs_.set_mode(file, noted.mode)) {\n      return error;\n    }",
      "", "set-id bits not put back"),
    m("P40", WI, "    const bool mode_kept = now.mode == noted.mode ||", "    const bool mode_kept = true ||",
      "the mode not checked after a rewrite"),
    # --- POSIX: swap, rename, flush ---------------------------------------------------------
    m("P41", PP, "    if (unsupported(error) || refused_by_sandbox(error)) {\n      return {Swap::not_offered, {}};\n    }",
      "", "a file system without a swap taken as a failure"),
    m("P43", PP, "void PosixFileSystem::keep_copy() noexcept {\n  const CopyPublished published;\n  copy_live = 0;\n}",
      "void PosixFileSystem::keep_copy() noexcept {\n  const CopyPublished published;\n}",
      "keep_copy does nothing"),
    m("P44", WF, "  if (is_one_of(fs, error, {Code::invalid})) {\n    return {};\n  }", "",
      "a directory that cannot be flushed reported",
      equivalent="no file system here refuses to flush a directory; an injected EINVAL then earns "
                 "the one warning a failed flush earns, which the fault sweep allows"),
    m("P45", PP, "  const SysError error = syncfs(file) == 0 ? SysError{} : last_error();",
      "  const SysError error{};", "a directory we cannot read not flushed through its file system"),
    m("P46", WF, "  const SysError error = fs.flush_directory(place, placed);",
      "  const SysError error{fs.code_for(Code::access_denied)};", "the directory always flushed through its file system",
      equivalent="syncfs makes the rename as durable as an fsync of the directory; only a trace tells"),
    m("P47", PM, "    found.size_limit = limit.rlim_cur;", "    found.size_limit = limit.rlim_cur + 4096;",
      "the file-size limit's bound moved"),
    m("P48", WI, "  if (room.copy_on_write && room.free_bytes < 2 * length + Slack) {",
      "  if (room.copy_on_write && room.free_bytes < length + Slack) {", "copy-on-write room: the put-back not counted"),
    m("P49", WI, "  if (room.copy_on_write && room.free_bytes < 2 * length + Slack) {",
      "  if (room.copy_on_write && room.free_bytes <= 2 * length + Slack) {", "copy-on-write room: the bound moved by one"),
    m("P50", WI, "  constexpr std::uint64_t Slack = std::uint64_t{1} << 20;",
      "  constexpr std::uint64_t Slack = 0;", "copy-on-write room: no slack"),
    m("P51", PM, "                       has_shared_extents(fd_of(file), static_cast<long>(fs.f_type), offset, length);",
      "                       false;", "shared extents ignored"),
    m("P52", PM, "      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {", "      if (false) {",
      "a shared extent not seen"),
    m("P53", PM, "  found.copy_on_write = fs.f_type == static_cast<decltype(fs.f_type)>(BTRFS_SUPER_MAGIC) ||",
      "  found.copy_on_write = ", "btrfs not known to copy on write"),
    # --- POSIX: signals -----------------------------------------------------------------
    m("P54", PS, "  if (stops_held_ || interrupts_held_) {", "  if (stops_held_) {", "stops not held"),
    m("P55", PS, "    set |= every_fatal_bit();\n", "", "fatal signals not held"),
    m("P56", PS, "  for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "  for (int signal_number = KernelRealTimeMin; signal_number < KernelRealTimeMin; ++signal_number) {",
      "real-time signals not held"),
    m("P57", PS, "  for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "  for (int signal_number = KernelRealTimeMin + 2; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "the hold leaves out 32 and 33",
      equivalent="start_writing holds 32 and 33 for the whole run already, before the first "
                 "hold reads the mask every later one starts from"),
    m("P58", PS, "  change_mask(SIG_SETMASK, &set, nullptr);", "  change_mask(SIG_BLOCK, &set, nullptr);",
      "the wrong mask restored after a hold"),
    m("P59", PS, "      sigaction(signal_number, &previous, nullptr);", "",
      "a signal the parent ignores given our handler"),
    m("P60", PS, "  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {\n    each(signal_number);",
      "  for (int signal_number = SIGRTMIN; signal_number < SIGRTMIN; ++signal_number) {\n    each(signal_number);",
      "no handler for real-time signals"),
    m("P61", PS, "    unlinkat(copy_directory, copy_path, 0);\n  }", "  }", "the handler leaves the copy"),
    m("P62", PS, "  action.sa_flags = static_cast<int>(SA_RESETHAND);", "  action.sa_flags = 0;",
      "the handler stays installed"),
    # --- POSIX: the signal thread -----------------------------------------------------
    m("P64", PS, "    if (is_fault(signal_number) || (base_mask_ & bit(signal_number)) != 0 ||",
      "    if (is_fault(signal_number) ||", "a signal our caller blocked waited for by the thread"),
    m("P65", PS, "        sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {",
      "        sigaction(signal_number, nullptr, &current) != 0) {",
      "a signal our caller ignores (nohup) waited for by the thread"),
    m("P66", PS, "  if (started) {\n    thread_waits_ = waited;\n  }", "",
      "the main thread does not block what the signal thread waits for"),
    m("P67", PS, "  while (signals_held) {\n    pthread_cond_wait(&signal_released, &signal_lock);\n  }", "",
      "the signal thread does not wait for a hold to end"),
    m("P68", PS, "  if (locked) {\n    remove_copy_if_live();\n  }", "", "the signal thread leaves the copy"),
    m("P69", PS, "  when.it_value.tv_sec = GraceSeconds;", "",
      "no grace timer: a removal that hangs is never ended"),
    m("P70", PS, "    if (pending) {\n      wait_to_be_ended();\n    }",
      "    (void)pending;", "a signal that came during a hold not acted on once it ends"),
    m("P71", PS, "    signals_held = true;", "    signals_held = false;",
      "the signal thread not held off during a hold"),
    m("P72", PS, "  if (local || !start_signal_thread()) {", "  if (local || ((void)start_signal_thread(), false)) {",
      "no handlers where no signal thread runs"),
    m("P73", PH, "inline constexpr int KernelRealTimeMax = 64;", "inline constexpr int KernelRealTimeMax = 63;",
      "the last real-time signal not held"),
    m("P74", PS, "  const SignalBits all = ~SignalBits{0};\n  change_mask(SIG_SETMASK, &all, nullptr);",
      "  const SignalBits all = ~SignalBits{0};\n  (void)all;", "the signal thread lets signals through to itself before it waits",
      equivalent="the thread is made while interrupts are held, and starts with that mask, which blocks every signal it waits for; the explicit block only keeps it so if that ever changes"),
    # --- POSIX: open files, leases, memory ----------------------------------------------
    m("P75", PF, "      offset += static_cast<std::uint64_t>(n);", "",
      "a short write's rest written at its start"),
    m("P76", PF, "  if (fcntl(fd_of(file), F_SETSIG, LeaseSignal) != 0 ||\n      fcntl",
      "  if (fcntl", "the lease's notice left as SIGIO, which ends us"),
    m("P77", PF, "kind == Lease::exclusive ? F_WRLCK : F_RDLCK", "F_RDLCK",
      "the exclusive lease taken as a shared one"),
    m("P78", PF, "ftruncate(fd_of(file), static_cast<off_t>(size))", "ftruncate(fd_of(file), static_cast<off_t>(size + 1))",
      "the file cut one byte long"),
    m("P79", PF, "  return limit > held ? limit - held : 0;", "  return limit;",
      "memory charged to the cgroup not counted"),
    m("P80", PF, "      limit = std::min(limit, value_of(text, \"\"));", "      limit = value_of(text, \"\");",
      "memory.high overrides a lower memory.max"),
    m("P81", PF, "      return end == line + length ? UINT64_MAX : value;", "      return value;",
      "a limit of \"max\" read as 0"),
    # --- The text step ----------------------------------------------------------------
    m("T01", TS, "  const std::size_t at = text.find(DisabledText);", "  const std::size_t at = text.rfind(DisabledText);",
      "the last pair switched, not the first"),
    m("T02", TS, "    return {text, {}, {}};", "    return {std::string_view{}, {}, {}};", "a text without the pair comes back empty"),
    m("T03", TS, "text.substr(0, at)", "text.substr(0, at - 1)", "the byte before the pair dropped"),
    m("T04", TS, "text.substr(at + DisabledText.size())", "text.substr(at + DisabledText.size() + 1)",
      "the byte after the pair (its line end) dropped"),
    m("T05", TS, "text.substr(at + DisabledText.size())", "text.substr(at + EnabledText.size())",
      "the rest taken from the new text's length: one old byte repeated"),
    m("T06", TS, "  return {text.substr(0, at), EnabledText,", "  return {text.substr(0, at), DisabledText,",
      "the pair found but left disabled"),
    m("T07", TH, "DisabledText = \"InternalDB:\\n  Enabled: false\";", "DisabledText = \"InternalDB:\\n  Enabled: fals\";",
      "the match ends a byte short of false"),
    m("T08", TH, "DisabledText = \"InternalDB:\\n  Enabled: false\";", "DisabledText = \"nternalDB:\\n  Enabled: false\";",
      "the match on the InternalDB: line starts a byte late"),
    m("T09", TH, "DisabledText = \"InternalDB:\\n  Enabled: false\";", "DisabledText = \"InternalDB:\\r\\n  Enabled: false\";",
      "the line end between the two lines matched as CRLF"),
    m("T10", TH, "DisabledText = \"InternalDB:\\n  Enabled: false\";", "DisabledText = \"InternalDB:\\n Enabled: false\";",
      "one blank of indentation matched for two"),
    m("T11", TH, "DisabledText = \"InternalDB:\\n  Enabled: false\";", "DisabledText = \"InternalDB:\\n  Enabled: False\";",
      "the Enabled line matched with a capital False"),
    m("T12", TH, "EnabledText = \"InternalDB:\\n  Enabled: true\";", "EnabledText = \"InternalDB:\\r\\n  Enabled: true\";",
      "the new text written with a CRLF line end"),
    m("T13", TH, "EnabledText = \"InternalDB:\\n  Enabled: true\";", "EnabledText = \"InternalDB:\\n  Enabled: true\\n\";",
      "a line end added after true"),
    # --- The entry point -------------------------------------------------------------------
    m("M01", MA, "    return finish(error->contents_replaced ? 0 : 1);", "    return finish(1);",
      "a warning after the new text is in place ends with 1"),
    m("M02", MA, "    return finish(error->contents_replaced ? 0 : 1);", "    return finish(0);",
      "a failure to write back ends with 0"),
    m("M03", MA, "    report(system, *error, error->link == nullptr ? reading_hint(system) : nullptr);\n    return finish(1);",
      "    report(system, *error, error->link == nullptr ? reading_hint(system) : nullptr);\n    return finish(0);",
      "a failure to read ends with 0"),
    m("M04", MA, "    line << \"; \" << hint;\n  }\n  line.write_to(stderr);", "    line << \"; \" << hint;\n  }\n  line.write_to(stdout);",
      "the failure line goes to standard output"),
    m("M05", MA, "  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) {",
      "  if (std::fputs(text, stderr) >= 0 && std::fflush(stderr) == 0) {",
      "help and version printed to standard error"),
    m("M06", MA, "  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) {",
      "  if (std::fputs(text, stdout) >= 0) {", "a help text that could not be flushed taken as printed"),
    m("M07", MA, "std::strcmp(argv[i], \"--help\") == 0 || std::strcmp(argv[i], \"-h\") == 0 ||",
      "std::strcmp(argv[i], \"--help\") == 0 ||", "-h not taken for help: the file edited instead"),
    m("M08", MA, "  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();",
      "  return getuid() != geteuid() || getgid() != getegid();",
      "a run with file capabilities not refused"),
    m("M09", MA, "  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();",
      "  return false;", "a run with borrowed privileges not refused"),
    m("M10", MA, "  for (int fd = 0; fd <= 2; ++fd) {",
      "  for (int fd = 0; fd < 2; ++fd) {", "a closed stderr not filled: the file could be opened as descriptor 2",
      equivalent="a stderr left closed is taken by the walk's first descriptors (O_PATH, the directory held for the run), which no write can reach: the line is lost, as it is to a closed stderr anyway, and the file is never written through it"),
    m("M11", MA, "  if (fs.what_is_at(ConfigDirectory) == Found::nothing && fs.physical_path(\".\", here, sizeof here)) {",
      "  if (fs.what_is_at(ConfigDirectory) == Found::nothing) {",
      "the hint to run beside conf/ given where the working directory is gone"),
    m("M12", MA, "  if (fs.what_is_at(ConfigPath.data()) == Found::dangling_link) {", "  if (false) {",
      "a dangling link not hinted at"),
    m("M13", MA, "      return \"the file is immutable (chattr -i lifts it)\";", "      return nullptr;",
      "no hint for an immutable file"),
    m("M14", MA, "report(system, *error, error->link == nullptr ? reading_hint(system) : nullptr);",
      "report(system, *error, reading_hint(system));", "a hint tells where a refused link leads"),
    m("M15", MA, "      error.link == nullptr && fs.physical_path(ConfigDirectory, place, sizeof place);",
      "      fs.physical_path(ConfigDirectory, place, sizeof place);",
      "the line tells the directory behind a refused link"),
    m("M16", MA, "  if (error.contents_replaced) {\n    line << \"warning: \";\n  }", "",
      "a warning not marked as one"),
    # --- Links: which may be followed -------------------------------------------------
    m("L01", PL, "  return value[0] != '0' ? Protection::on : Protection::off;", "  return Protection::on;",
      "fs.protected_symlinks and fs.protected_hardlinks read as on whatever they say"),
    m("L02", PL, "  return protection(\"/proc/sys/fs/protected_symlinks\") == Protection::on;",
      "  return protection(\"/proc/sys/fs/protected_symlinks\") != Protection::on;",
      "fs.protected_symlinks negated"),
    m("L03", PL, "      !second_name_trusted(reached.directory, reached.name, reached.facts.st_uid)) {",
      "      false) {", "a second name for the file never refused"),
    m("L04", PL, "  if (error && refusal_ != nullptr) {", "  if (false) {",
      "a refused link told as the system's error"),
    m("L05", PL, "    const bool theirs = st.st_uid != 0 && st.st_uid != geteuid();",
      "    const bool theirs = false;", "where another user's link leads told when the walk there fails"),
    m("L06", PL, "  if (!may_follow_link(owner)) {", "  if (false) {", "another user's link followed"),
    m("L07", PL, "  owner.privileged = link_owner == 0;", "  owner.privileged = link.st_uid == 0;",
      "a link on another user's FUSE mount trusted as root's"),
    m("L08", PL, "  if (!vouched) {\n    link_owner = mounter;\n  }", "",
      "a FUSE mount's word on who owns a link taken"),
    m("L09", PL, "  return mounter == 0;", "  return true;", "a FUSE mount by another user vouched for"),
    m("L10", PL, "  if (link.st_nlink > 1 && !second_name_trusted(directory, name, target.st_uid)) {", "  if (false) {",
      "a second name for a link never judged"),
    m("L11", PL, "  if (link_owner == user) {\n    return true;\n  }", "",
      "our own link in a shared sticky directory refused"),
    m("L12", PL, "       link.st_uid != place.st_uid && symlinks_protected())) {",
      "       link.st_uid == place.st_uid && symlinks_protected())) {",
      "in a sticky directory the owner's link refused, another's followed"),
    m("L13", PL, "       link.st_uid != place.st_uid && symlinks_protected())) {",
      "       link.st_uid != place.st_uid)) {",
      "the sticky-directory rule applied where fs.protected_symlinks is 0"),
    m("L14", PL, "  if (looked && hard_links == Protection::on) {", "  if (looked && hard_links != Protection::off) {",
      "an unreadable fs.protected_hardlinks taken as on"),
    m("L15", PL, "(place.st_mode & (S_IWGRP | S_IWOTH)) != 0 && owner != user;",
      "(place.st_mode & S_IWOTH) != 0 && owner != user;", "a group-writable directory not taken as shared"),
    m("L16", PL, "  if (looked && may_follow_link(maker) && !shared) {", "  if (looked && may_follow_link(maker)) {",
      "a second name in a directory others may write trusted"),
    m("L17", PL, "hard_links == Protection::unknown ? HardLinkUnknownReason : HardLinkReason",
      "HardLinkReason", "an unreadable fs.protected_hardlinks said to be 0"),
    m("L18", PL, "    const int object = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);",
      "    const int object = openat(directory, name, O_PATH | O_CLOEXEC);",
      "the walk lets the system follow a link unjudged"),
    # --- Pinned by the cases of another program at an exact step ---------------------
    m("W101", WI, "  if (!same_inode(at_name.stamp, ours.stamp)) {\n    after.how = AfterRewrite::replaced;",
      "  if (false) {\n    after.how = AfterRewrite::replaced;", "a file renamed over during a rewrite in place unseen"),
    m("W102", WI, "  if (back && stopped.step == Stopped::renamed_over) {",
      "  if (false) {", "a file renamed over during a rewrite in place told as a failed look"),
    m("W103", WI, "    if (!after.error && after.how == AfterRewrite::mixed) {\n      return ended(mixed_with_another_programs_write());\n    }",
      "", "another program's write into the rewritten span not told"),
    m("W104", WI, "  after.how = compared.same ? AfterRewrite::as_written : AfterRewrite::mixed;",
      "  after.how = AfterRewrite::as_written;", "the look after a rewrite without the lease compares nothing"),
    m("W105", WI, "  if (!held_by_another(Call::lease, refused, target.get())) {\n    return std::nullopt;  // had, or no leases here",
      "  if (!held_by_another(Call::lease, refused, target.get()) && false) {\n    return std::nullopt;  // had, or no leases here", "an exclusive lease had at once given up and asked for again"),
    m("W106", WI, "  (void)target.take_lease(Lease::exclusive);\n  return std::nullopt;",
      "  return std::nullopt;", "the exclusive lease not asked for again after readers went"),
    m("W107", WI, "  if (new_size_ < old_.size() && fs_.mapping_refuses_cut()) {",
      "  if (new_size_ < old_.size()) {", "the cut before the writes where nothing refuses it"),
    m("W108", WI, "  if (size_now > old_.size() && put_back(file, landed_end, false)) {",
      "  if (size_now > old_.size() && (put_back(file, landed_end, false), true)) {", "a failed put-back under another program's append told as nothing written"),
    m("W109", WI, "  if (auto error = check_path_leads_to(stamp_)) {\n    return ended(error);\n  }",
      "", "a directory moved before a rewrite in place unseen"),
    m("W110", WI, "  if (target.leased() && fs_.lease_intact(target.get(), Lease::exclusive)) {",
      "  if (target.leased()) {", "a lease the kernel broke trusted after a rewrite in place",
      equivalent="only a writer that waited past lease-break-time during the rewrite tells; no fast test stalls the tool that long with the lease held"),
    m("W111", WR, "  return starts_with(origin.program_start) || (", "  return false || (",
      "this program's own executable by its first bytes not refused"),
    m("W112", WF, "    return fs.set_both_times_now(file);", "    return error;",
      "a writer who is not the owner cannot mark the file written"),
    m("W113", WF, "  if (!error.partly_done && is_one_of(fs, error, {Code::access_denied, Code::not_permitted})) {\n    return fs.flush_file_system(place);",
      "  if (false) {\n    return fs.flush_file_system(place);", "a directory we may search but not read never made durable"),
    m("W115", WF, "  if (!error.partly_done && is_one_of(fs, error, {Code::access_denied, Code::not_permitted})) {",
      "  if (is_one_of(fs, error, {Code::access_denied, Code::not_permitted})) {",
      "a directory flush refused once open passed off as the file system's"),
    m("W116", WR, "(starts_with(origin.executable_start) && fs.is_this_program(stamp))", "false",
      "another build renamed over this program's name, as it runs, edited"),
    m("W114", WM, "  if (!error || error.partly_done) {", "  if (!error) {",
      "a write a lock refused after part of it landed taken as one that changed nothing",
      equivalent="the rewrite in place writes one part a call, which a lock refuses whole; only a "
                 "part past 1 GiB, written in pieces, lands in part first (Windows)"),
    m("P82", PM, "  if (&__ehdr_start != nullptr) {\n    origin.program_start", "  if (false) {\n    origin.program_start",
      "the program's own header not given: started through fexecve without /proc, it is not told"),
]


def run(command, cwd, timeout, log):
    with open(log, "ab") as out:
        try:
            return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "timeout"


def scratch_copy():
    scratch = tempfile.mkdtemp(prefix="eidb-mutate-")
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for name in files.decode().split("\0"):
        if not name:
            continue
        source, target = os.path.join(ROOT, name), os.path.join(scratch, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
    build = os.path.join(scratch, "build")
    subprocess.run(["cmake", "-S", scratch, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DEIDB_STATIC=OFF"], check=True, stdout=subprocess.DEVNULL)
    return scratch, build


# The cases that stop the tool at a named step first: they kill most
# mutants of the primitives, in seconds.
NAMED_STEPS = "e2e[.](stopped-at|injected)[.]"


def stages(build, scratch, jobs, path=None):
    """(name, targets to build, command, timeout) for each stage in turn;
    the fake file system never runs the POSIX primitives."""
    binary = os.path.join(build, "enable-internal-db")
    ctest = ["ctest", "-j", str(jobs), "--stop-on-failure", "--timeout", "60"]
    tool = ["enable-internal-db", "fault_injection"]
    return [stage for stage in [
        ("unit", ["unit_tests"], [os.path.join(build, "tests", "unit_tests"), "--gtest_brief=1"], 120),
        ("e2e", tool, [*ctest, "-L", "e2e", "-R", NAMED_STEPS], 600),
        ("e2e", tool, [*ctest, "-L", "e2e", "-E", NAMED_STEPS], 900),
        ("syscall_faults", tool, [sys.executable, os.path.join(scratch, "tests", "syscall_faults.py"),
                                  "--binary", binary, "--quick", "--jobs", str(jobs)], 600),
    ] if not (path is not None and path.startswith("src/posix/") and stage[1] == ["unit_tests"])]


def check(chosen):
    """Applies each mutant to its file as it is now, in memory; 1 where any
    no longer applies, so that a stale one fails at once, not an hour into a run."""
    texts = {}
    stale = []
    seen = set()
    for mu in chosen:
        if mu.ident in seen:
            stale.append(f"{mu.ident}: the id is used twice")
        seen.add(mu.ident)
        if mu.path not in texts:
            try:
                with open(os.path.join(ROOT, mu.path), encoding="utf-8") as f:
                    texts[mu.path] = f.read()
            except OSError as error:
                texts[mu.path] = None
                stale.append(f"{mu.ident}: {mu.path}: {error.strerror}")
                continue
        if texts[mu.path] is None:
            continue
        try:
            mu.apply(texts[mu.path])
        except ValueError as error:
            stale.append(f"{error} in {mu.path}")
    for line in stale:
        print(line, file=sys.stderr)
    if stale:
        print(f"{len(stale)} of {len(chosen)} mutants no longer apply: update them to the code "
              "that now does the same job, or delete them", file=sys.stderr)
        return 1
    print(f"all {len(chosen)} mutants apply")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", help="mutant ids, separated by commas")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--check", action="store_true",
                        help="only see that every mutant applies to the source as it is")
    parser.add_argument("--keep", action="store_true", help="keep the scratch tree and its logs")
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args()
    chosen = MUTANTS
    if options.only:
        wanted = set(options.only.split(","))
        chosen = [mu for mu in MUTANTS if mu.ident in wanted]
    if options.check:
        return check(chosen)
    if options.list:
        for mu in chosen:
            print(f"{mu.ident} {mu.path}: {mu.what}" + (" (equivalent)" if mu.equivalent else ""))
        return 0
    scratch, build = scratch_copy()
    logs = os.path.join(scratch, "logs")
    os.makedirs(logs)
    targets = ["enable-internal-db", "unit_tests", "fault_injection"]
    originals = {}
    for path in {mu.path for mu in chosen}:
        with open(os.path.join(scratch, path)) as f:
            originals[path] = f.read()
        for mu in chosen:  # every mutant must apply to the code as it is
            if mu.path == path:
                mu.apply(originals[path])
    # Everything, the cases' own helpers (skewfs, seccomp_run, ...) too; a
    # mutant then rebuilds only what it changes.
    if run(["cmake", "--build", build, "-j", str(options.jobs)], scratch, 1800,
           os.path.join(logs, "baseline.log")) != 0:
        print(f"the unmutated tree does not build: see {logs}/baseline.log", file=sys.stderr)
        return 2
    # Every stage must pass on the tree as it is, or no kill would mean anything.
    for name, _, command, timeout in stages(build, scratch, options.jobs):
        status = run(command, build, timeout, os.path.join(logs, "baseline.log"))
        if status not in (0, 77):
            print(f"the unmutated tree fails {name}: see {logs}/baseline.log", file=sys.stderr)
            return 2
    results = []
    started = time.monotonic()
    for mu in chosen:
        log = os.path.join(logs, mu.ident + ".log")
        target = os.path.join(scratch, mu.path)
        with open(target, "w") as f:
            f.write(mu.apply(originals[mu.path]))
        try:
            verdict = "survived"
            built = set()
            for name, needs, command, timeout in stages(build, scratch, options.jobs, mu.path):
                if not set(needs) <= built:
                    if run(["cmake", "--build", build, "-j", str(options.jobs), "--target", *needs],
                           scratch, 900, log) != 0:
                        verdict = "not built"
                        break
                    built |= set(needs)
                status = run(command, build, timeout, log)
                if status != 0 and status != 77:
                    verdict = f"killed by {name}" + (" (timeout)" if status == "timeout" else "")
                    break
        finally:
            with open(target, "w") as f:
                f.write(originals[mu.path])
        results.append((mu, verdict))
        mark = " [judged equivalent]" if mu.equivalent else ""
        print(f"{mu.ident:4} {verdict:28} {mu.what}{mark}", flush=True)
    # The tree as it was, for a later look.
    run(["cmake", "--build", build, "-j", str(options.jobs), "--target", *targets], scratch, 900,
        os.path.join(logs, "restored.log"))
    built = [(mu, v) for mu, v in results if v != "not built"]
    killed = [mu for mu, v in built if v.startswith("killed")]
    survivors = [mu for mu, v in built if v == "survived"]
    equivalent = [mu for mu in survivors if mu.equivalent]
    counted = len(built) - len(equivalent)
    print(f"\n{len(results)} mutants, {len(results) - len(built)} not built, {len(killed)} killed, "
          f"{len(survivors)} survived ({len(equivalent)} judged equivalent) in "
          f"{(time.monotonic() - started) / 60:.0f} min")
    if counted:
        print(f"score: {len(killed)} of {counted} that change behaviour killed "
              f"({100 * len(killed) / counted:.1f}%)")
    for mu in survivors:
        print(f"survivor {mu.ident}: {mu.what}" + (f" -- equivalent: {mu.equivalent}" if mu.equivalent else ""))
    if options.keep:
        print(f"scratch tree and logs: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
