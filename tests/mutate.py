#!/usr/bin/env python3
"""Mutation run over the write protocol and the POSIX primitives: each change
below (a condition negated or dropped, a call dropped, a bound moved) is made
alone, in a scratch copy of the tree, and the fast tests run against it: the
unit tests, the end-to-end cases, then the system-call faults (--quick). A
mutant is killed by the first failing stage, or by a build error (counted
apart: it changes nothing that runs). Not part of CI: a full run takes about
an hour on two cores.

    tests/mutate.py [--only ID[,ID...]] [--list] [--keep] [--jobs 2]

Prints one line per mutant and the score: killed / mutants that change
behaviour. Mutants marked `equivalent` (with the reason) are run too, but a
survivor among them does not count against the score.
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
# The POSIX primitives, a file a facility.
PH = "src/posix/posix_file_system.hpp"
PF = "src/posix/files.cpp"
PP = "src/posix/place.cpp"
PM = "src/posix/metadata.cpp"
PS = "src/posix/signals.cpp"
PR = "src/posix/reporting.cpp"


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
    m("W01", W, "if (!error.busy || fs.steady_ns() >= deadline) {", "if (!error.busy) {",
      "wait_while_busy without its bound"),
    m("W02", W, "constexpr std::int64_t WaitLimitNs = 2'000'000'000;",
      "constexpr std::int64_t WaitLimitNs = 200'000'000'000;", "the wait bound moved 100 times out"),
    m("W03", W, "constexpr std::int64_t ClockSlackNs = 2'000'000'000;",
      "constexpr std::int64_t ClockSlackNs = 0;", "no clock slack: a same-size change within the tick unseen"),
    # --- Reading it again ---------------------------------------------------------
    m("W04", W, "      same = offset == original.size();", "      same = true;",
      "the put-back check ignores the length at the end"),
    m("W05", W, "    if (offset + got > original.size() ||\n        std::memcmp",
      "    if (offset + got > original.size() + 1000000 ||\n        std::memcmp",
      "the put-back check reads past the old text's end",
      equivalent="a longer file still fails the length check at its end; only the read past the "
                 "buffer differs, which the sanitizer build's unit tests see"),
    m("W06", W, "std::memcmp(buffer, original.data() + offset, got) != 0) {", "false) {",
      "the put-back check does not compare bytes"),
    # --- The same file as seen ----------------------------------------------------
    m("W07", W, "a.stamp.device == b.stamp.device && a.stamp.inode == b.stamp.inode &&",
      "a.stamp.device == b.stamp.device &&", "the comparison after the swap drops the inode"),
    m("W08", W, "         a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&",
      "         a.stamp.modified_ns == b.stamp.modified_ns &&", "... drops the size"),
    m("W09", W, "         a.stamp.size == b.stamp.size && a.stamp.modified_ns == b.stamp.modified_ns &&",
      "         a.stamp.size == b.stamp.size &&", "... drops the modification time"),
    m("W10", W, "         a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "         a.owner == b.owner && a.group == b.group;", "... drops the permissions"),
    m("W11", W, "         a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "         a.permissions == b.permissions && a.group == b.group;", "... drops the owner"),
    m("W12", W, "         a.permissions == b.permissions && a.owner == b.owner && a.group == b.group;",
      "         a.permissions == b.permissions && a.owner == b.owner;", "... drops the group"),
    m("W13", W, "  return a.stamp.device == b.stamp.device && a.stamp.inode",
      "  return a.stamp.inode", "... drops the device",
      equivalent="the file and the copy lie in one directory: a rename never crosses devices, "
                 "and a file put there from another device gets a new inode"),
    # --- check_unchanged --------------------------------------------------------------
    m("W14", W, "  if (compare_bytes || original.stamp().modified_ns", "  if (original.stamp().modified_ns",
      "bytes not compared on a retried rewrite in place"),
    m("W15", W, "original.stamp().modified_ns + ClockSlackNs >= original.read_started_ns()) {",
      "false) {", "bytes never compared for a recent file"),
    m("W16", W, "    if (!same) {\n      return changed_by_another_program();",
      "    if (false) {\n      return changed_by_another_program();", "different bytes taken as the same"),
    m("W17", W, "  if (const SysError error = fs.facts_at_name(now)) {\n    return failed(\"cannot find the file again\", error);\n  }\n  if (now.stamp != expected) {",
      "  (void)fs.facts_at_name(now);\n  if (now.stamp != expected) {",
      "a failed look at the name ignored"),
    m("W18", W, "  if (now.stamp != expected) {\n    return changed_by_another_program();",
      "  if (false) {\n    return changed_by_another_program();", "the stamp at the name not compared"),
    # --- pin, open ---------------------------------------------------------------------
    m("W19", W, "    return failed(what, error);\n  }\n  if (facts.stamp != original.stamp()) {\n    return changed_by_another_program();\n  }\n  return std::nullopt;\n}\n\n// Opens",
      "    return failed(what, error);\n  }\n  return std::nullopt;\n}\n\n// Opens",
      "the pinned file not compared with the one read"),
    m("W20", W, "      if (!fs.facts_at_name(now) && now.stamp != original.stamp()) {",
      "      if (false) {", "a file put in its place as it is reopened reported as a failure to open"),
    m("W21", W, "      if (!fs.facts_at_name(now) && now.stamp != original.stamp()) {",
      "      if (!fs.facts_at_name(now) && now.stamp == original.stamp()) {",
      "a reopen's own error reported as another program's change"),
    m("W22", W, "    if (fs.steady_ns() >= deadline) {\n      return in_use_by_another_program();\n    }\n    fs.pause(WaitStepNs);\n  }\n  // Where",
      "    fs.pause(WaitStepNs);\n  }\n  // Where", "a reopen waits on a lease without bound"),
    m("W23", W, "  if (facts.stamp != original.stamp()) {\n    return changed_by_another_program();\n  }\n  return std::nullopt;\n}\n\n// Whether the file at the located name is still",
      "  return std::nullopt;\n}\n\n// Whether the file at the located name is still",
      "the reopened file not compared (a name followed again)",
      equivalent="every way on looks at the name again before the first byte is written through "
                 "the reopened file (check_unchanged, or the stamp after the lease), and a file "
                 "reached by the name meanwhile differs there"),
    m("W24", W, "if (const SysError error = wait_while_busy(fs, [&] { return fs.may_write(pinned.get()); })) {",
      "if (const SysError error = SysError{}) {", "the write-permission check skipped"),
    m("W25", W, "    return error.busy ? in_use_by_another_program() : failed(\"cannot open for writing\", error);",
      "    return failed(\"cannot open for writing\", error);", "a busy permission check reported as a failure"),
    m("W26", W, "  if (refused.busy) {\n    return in_use_by_another_program();\n  }",
      "", "a lease refused for a writer ignored"),
    m("W27", W, "  leased = !refused;", "  leased = false;", "the lease never used"),
    m("W28", W, "  leased = !refused;", "  leased = true;", "a lease counted where none was taken"),
    m("W29", W, "  if (facts.stamp != original.stamp()) {\n    return changed_by_another_program();\n  }\n  return std::nullopt;\n}\n\n// One attempt",
      "  return std::nullopt;\n}\n\n// One attempt", "a writer waited out not looked at",
      equivalent="the last look before the swap, and the look after a reopen for writing, "
                 "compare the same stamp before anything is placed; this look only saves work"),
    # --- Rewrite in place ---------------------------------------------------------------
    m("W30", W, "  if (auto changed = check_unchanged(fs, target, original, expected, compare_bytes, now)) {\n    return changed;\n  }",
      "", "no look before a rewrite in place"),
    m("W31", W, "  if (!error && resized) {", "  if (!error && false) {", "the file not cut short"),
    m("W32", W, "    truncated = !error;", "    truncated = false;", "a cut file's tail not put back"),
    m("W33", W, "  if (!error) {\n    error = fs.restore_privileges(target);\n  }", "",
      "privileges not put back after a rewrite"),
    m("W34", W, "    error = fs.flush(target);\n    if (!error) {\n      return std::nullopt;",
      "    if (!error) {\n      return std::nullopt;", "a rewrite in place not flushed",
      equivalent="only a power cut tells: the tests that cut power are not among the fast ones"),
    m("W35", W, "  bool back = !fs.write_at(target, tail.offset, {&to_restore, 1});", "  bool back = true;",
      "a failed put-back taken as done"),
    m("W36", W, "    back = !holds_exactly(fs, target, old, same) && same;", "    back = false;",
      "a put-back that mended the file not seen"),
    m("W37", W, "  const bool privileges_back = !fs.restore_privileges(target);",
      "  const bool privileges_back = true;", "privileges not put back on failure"),
    m("W38", W, "  (void)fs.set_modified(target, original.stamp().modified_ns);", "",
      "the modification time not put back on failure"),
    m("W39", W, "  busy = back && error.busy;", "  busy = error.busy;", "retried with the old text not back"),
    m("W40", W, "  busy = back && error.busy;", "  busy = false;", "a byte-range lock not waited out"),
    m("W41", W, "  return failed(back ? what : what_not_restored, error);", "  return failed(what, error);",
      "a put-back that failed not said"),
    m("W42", W, "  if (const SysError error = fs.room_to_rewrite(target.get(), tail.offset, old.size() - tail.offset)) {",
      "  if (const SysError error = SysError{}) {", "no room check before a rewrite in place"),
    m("W43", W, "  if (fs.take_lease(target.get(), true).busy) {", "  if (false) {",
      "a writer holding the file not waited out before a rewrite in place"),
    m("W44", W, "      if (auto error = open_without_writers(fs, original, reader, leased)) {\n        return error;\n      }",
      "", "a rewrite in place does not wait for writers to go"),
    m("W45", W, "  if (const SysError error = fs.note_privileges(target.get())) {\n    return failed(\"cannot rewrite in place\", error);\n  }",
      "", "privileges not noted before a rewrite in place"),
    m("W46", W, "    if (fs.steady_ns() >= deadline) {\n      return in_use_by_another_program();\n    }\n    // Our own writes",
      "    // Our own writes", "a byte-range lock waited out without bound"),
    m("W47", W, "    expected = facts.stamp;\n", "", "a retry compares with the stamp before our own writes"),
    m("W48", W, "    retried = true;\n", "", "a retry trusts the stamp alone"),
    m("W49", W, "  InterruptsHeld held(fs);\n  FileFacts now;", "  FileFacts now;",
      "a rewrite in place with interrupts let through"),
    # --- The swap --------------------------------------------------------------------
    m("W50", W, "    if (const SysError back = fs.swap_copy(swapped); back || !swapped) {",
      "    if (const SysError back = fs.swap_copy(swapped); back) {", "a swap back that did nothing taken as done",
      equivalent="the first swap succeeded in this very directory: a swap back cannot be one the file system does not offer"),
    m("W51", W, "      fs.keep_copy();\n      copy.placed();\n      return {\"changed by another program while being edited; the name",
      "      copy.placed();\n      return {\"changed by another program while being edited; the name",
      "keep_copy not called: a signal would remove their file"),
    m("W52", W, "    (void)fs.flush_directory();\n    // While our copy", "    // While our copy",
      "the swap back not flushed"),
    m("W53", W, "    if (!fs.facts(copy.get(), ours) && !same_file_as_seen(ours, made)) {", "    if (false) {",
      "a change that went to our copy at the name removed with it"),
    m("W54", W, "    if (looked) {\n      return failed(\"cannot find the file again\", looked);\n    }", "",
      "a failed look after the swap reported as another program's change"),
    m("W55", W, "    return in_use ? in_use_by_another_program() : changed_by_another_program();",
      "    return changed_by_another_program();", "a writer after the swap reported as a change"),
    m("W56", W, "    return same_file_as_seen(gone, seen) && (!leased || fs.lease_intact(source.get()));",
      "    return same_file_as_seen(gone, seen);", "the lease not checked after the swap"),
    m("W57", W, "  if (const SysError looked = fs.facts_at_copy_name(gone); looked || !untouched(gone)) {",
      "  if (const SysError looked = fs.facts_at_copy_name(gone); looked) {", "no first look after the swap"),
    m("W58", W, "  if (const SysError looked = fs.facts(source.get(), gone); looked || !untouched(gone)) {",
      "  if (const SysError looked = fs.facts(source.get(), gone); looked) {",
      "no second look after the directory flush"),
    m("W59", W, "  const SysError not_flushed = fs.flush_directory();", "  const SysError not_flushed{};",
      "the swap not flushed"),
    m("W60", W, "  if (not_flushed) {", "  if (false) {", "a failed flush after the swap not said"),
    m("W61", W, "  if (!fs.remove_copy()) {", "  if ((void)fs.remove_copy(), true) {",
      "a failed removal of the old file ignored"),
    m("W62", W, "  if (fs.swap_copy(swapped) || !swapped) {\n    copy.placed();",
      "  if (fs.swap_copy(swapped)) {\n    copy.placed();", "a swap back for the plain rename taken as done",
      equivalent="the first swap succeeded in this very directory: a swap back cannot be one the file system does not offer"),
    m("W63", W, "    if (!error && swapped) {", "    if (!error) {", "a missing swap taken as a swap"),
    m("W64", W, "    if (!error && swapped) {", "    if (swapped) {", "a failed swap taken as none",
      equivalent="swap_copy sets swapped only when it succeeded"),
    # --- Without a swap ------------------------------------------------------------
    m("W65", W, "      if (const SysError looked = fs.facts_at_name(now)) {\n        copy.remove();\n        return failed(\"cannot find the file again\", looked);\n      }",
      "      (void)fs.facts_at_name(now);", "without a swap, a failed look ignored"),
    m("W66", W, "      if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {",
      "      if (!same_file_as_seen(now, seen)) {", "without a swap, a change of the change time only unseen"),
    m("W67", W, "      if (!same_file_as_seen(now, seen) || now.stamp != seen.stamp) {",
      "      if (false) {", "without a swap, no look before the rename"),
    m("W68", W, "      if (leased && !fs.lease_intact(source.get())) {\n        copy.remove();",
      "      if (false) {\n        copy.remove();", "without a swap, a broken lease not checked"),
    m("W69", W, "      source.close();\n      error = fs.rename_copy(copy.get());",
      "      error = fs.rename_copy(copy.get());", "the file kept open across the rename"),
    m("W70", W, "  while (error.busy && fs.steady_ns() < deadline) {", "  while (false) {",
      "a rename refused while busy not tried again"),
    m("W71", W, "  while (error.busy && fs.steady_ns() < deadline) {", "  while (error.busy) {",
      "a busy rename tried again without bound"),
    m("W72", W, "      if (auto changed = check_unchanged(fs, again.get(), original, now)) {\n        copy.remove();\n        return changed;\n      }",
      "      (void)fs.facts_at_name(now);", "a rename tried again without a look"),
    m("W73", W, "      if (!same_file_as_seen(now, seen)) {\n        copy.remove();\n        return changed_by_another_program();\n      }\n    }\n    InterruptsHeld",
      "    }\n    InterruptsHeld", "a rename tried again without comparing permissions and owner",
      equivalent="a permission or owner change moves the change time, which the look just before it compares with the file as read"),
    m("W74", W, "  if (error.place_refused) {\n    return reopen_and_rewrite_in_place", "  if (false) {\n    return reopen_and_rewrite_in_place",
      "a place that refuses a rename not rewritten in place"),
    m("W75", W, "  if (error.busy) {\n    return in_use_by_another_program();\n  }\n  return failed(\"cannot put",
      "  return failed(\"cannot put", "a busy rename reported as a failure"),
    m("W76", W, "    if (error.place_refused) {\n      source.close();", "    if (false) {\n      source.close();",
      "a directory that takes no new file not rewritten in place"),
    m("W77", W, "  if (copy.left()) {", "  if (false) {", "a copy that could not be removed not said"),
    m("W78", W, "  if (fs.carry_attributes(source.get(), copy.get())) {",
      "  if ((void)fs.carry_attributes(source.get(), copy.get()), false) {", "a failure to carry flags ignored"),
    m("W79", W, "  if (fs.carry_metadata(source.get(), copy.get())) {",
      "  if ((void)fs.carry_metadata(source.get(), copy.get()), false) {", "a failure to carry metadata ignored"),
    m("W80", W, "  if (const SysError error = fs.flush(copy.get())) {", "  if (const SysError error = SysError{}) {",
      "the copy not flushed",
      equivalent="only a power cut tells: the tests that cut power are not among the fast ones"),
    m("W81", W, "  if (auto changed = check_unchanged(fs, source.get(), original, seen)) {\n    return changed;\n  }",
      "  (void)fs.facts_at_name(seen);", "no last look before the swap"),
    m("W82", W, "  if (leased && !fs.lease_intact(source.get())) {\n    return in_use_by_another_program();\n  }\n  // The path",
      "  // The path", "a broken lease acted on only after the swap"),
    m("W83", W, "  if (const SysError error = fs.facts_at_path(at_path)) {\n    return failed(\"cannot find the file again\", error);\n  }",
      "  (void)fs.facts_at_path(at_path);", "a failed look along the path ignored"),
    m("W84", W, "  if (at_path.stamp.device != seen.stamp.device || at_path.stamp.inode != seen.stamp.inode) {",
      "  if (false) {", "a replaced directory on the path unseen"),
    m("W85", W, "  if (const SysError error = flushed ? SysError{} : fs.flush_directory()) {",
      "  if (const SysError error = SysError{}) {", "the plain rename not flushed"),
    m("W86", W, "    InterruptsHeld held(fs);\n    bool swapped = false;", "    bool swapped = false;",
      "the swap with interrupts let through"),
    m("W87", W, "      left_ = static_cast<bool>(fs_.remove_copy());", "      (void)fs_.remove_copy();",
      "a copy that could not be removed taken as removed"),
    m("W88", W, "  if (const SysError error = fs.facts(copy.get(), made)) {\n    return failed(\"cannot look at the new copy\", error);\n  }",
      "  (void)fs.facts(copy.get(), made);", "a failed look at the new copy ignored",
      equivalent="a copy that cannot be looked at is never taken as changed after a swap back: "
                 "the run goes on as if it had been looked at, and each outcome is honest"),
    # --- Reading, and the choice of the way -------------------------------------------
    m("W89", W, "  if (got != size) {", "  if (false) {", "a file that grew while read taken as read"),
    m("W90", W, "  while (got <= size) {", "  while (got < size) {", "growth while reading not looked for"),
    m("W91", W, "  if (facts.kind != FileKind::regular) {", "  if (false) {", "a FIFO or device read"),
    m("W92", W, "  if (auto error = check_writable(fs, original, facts)) {\n    return error;\n  }",
      "  (void)check_writable(fs, original, facts);", "the file's own write permission not required"),
    m("W93", W, "facts.links <= 1 && !fs.directory_keeps_names()", "facts.links <= 2 && !fs.directory_keeps_names()",
      "a file with a second name renamed over"),
    m("W94", W, "facts.links <= 1 && !fs.directory_keeps_names()", "facts.links <= 1",
      "an append-only directory not noticed"),
    m("W95", W, "  if (auto changed = check_unchanged(fs, target.get(), original)) {\n    return changed;\n  }\n  if (const SysError error = fs.touch",
      "  if (const SysError error = fs.touch", "nothing to switch: no look before touching"),
    m("W96", W, "    random /= Alphabet.size();\n", "", "copy names drawn from one random character"),
    m("W97", W, "  while (first < contents.count && offset <= original.size() &&",
      "  while (first < contents.count && offset < original.size() &&",
      "the changed tail's bound moved",
      equivalent="a piece can only point at the original's memory at an offset inside it; at "
                 "the end only empty pieces remain, which change nothing either way"),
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
    m("P07", PS, "  sigaction(SIGXFSZ, &ignore, nullptr);", "", "SIGXFSZ not ignored"),
    m("P08", PS, "  change_mask(SIG_BLOCK, &reserved, nullptr);", "",
      "the C library's real-time signals not held"),
    m("P09", PP, "  const int fd = openat(directory_, name_, O_PATH | O_NOFOLLOW | O_CLOEXEC);",
      "  const int fd = openat(directory_, name_, O_PATH | O_CLOEXEC);", "pin follows a link",
      equivalent="a link put at the name leads to a file with another stamp (even the file read, "
                 "renamed away, has a new change time), which the look after the pin compares"),
    m("P10", PP, "  return result == 0 ? SysError{} : last_error();\n}\n\nSysError PosixFileSystem::reopen",
      "  return SysError{};\n}\n\nSysError PosixFileSystem::reopen", "may_write always yes"),
    m("P11", PP, "int result = faccessat(AT_FDCWD, own.path, W_OK, AT_EACCESS);",
      "int result = faccessat(AT_FDCWD, own.path, W_OK, 0);", "may_write by the real ids",
      equivalent="the tool is never installed set-id: its real and effective ids are the same"),
    m("P12", PP, "  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;",
      "  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;",
      "a reopen waits on another program's lease inside the kernel"),
    m("P13", PP, "    return {static_cast<std::uint32_t>(errno), false, errno == EWOULDBLOCK};",
      "    return {static_cast<std::uint32_t>(errno), false, false};", "a lease held elsewhere not taken as busy"),
    m("P14", PP, "  if (fd < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {",
      "  if (fd < 0) {", "a reopen refused for a lease tried again by name",
      equivalent="the open by name meets the same lease and fails the same way"),
    m("P15", PP, "  return (sx.stx_attributes & sx.stx_attributes_mask & keeping) != 0;",
      "  return false;", "an append-only directory not noticed"),
    # --- POSIX: leases ------------------------------------------------------------------
    m("P16", PF, "    return {static_cast<std::uint32_t>(error), false, error == EAGAIN && !smb};",
      "    return {static_cast<std::uint32_t>(error), false, error == EAGAIN};",
      "an SMB share's lease refusal taken as a writer"),
    m("P17", PF, "    return {static_cast<std::uint32_t>(error), false, error == EAGAIN && !smb};",
      "    return {static_cast<std::uint32_t>(error), false, false};", "a writer never keeps the lease away"),
    m("P18", PS, "      change_mask(SIG_BLOCK, &stops, &before);", "", "stops not held with a lease"),
    m("P19", PF, "  return kind == F_RDLCK || kind == F_WRLCK;", "  return true;", "a broken lease taken as intact"),
    m("P20", PS, "        change_mask(SIG_UNBLOCK, &stops_blocked_, nullptr);", "",
      "stops not let through once the lease goes"),
    m("P21", PS, "      held_ &= ~stops_blocked_;", "", "stops held for the lease stay held after a hold"),
    # --- POSIX: the copy -----------------------------------------------------------------
    m("P22", PP, "O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);",
      "O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);", "O_EXCL dropped on the copy"),
    m("P23", PP, "      copy_live = 1;\n      const int fd = openat", "      const int fd = openat",
      "the handler does not know the copy"),
    m("P24", PP, "                error == EACCES || error == EPERM || error == EROFS};",
      "                false};", "a directory that takes no new file taken as a failure"),
    m("P25", PP, "    error.place_refused = static_cast<bool>(error);", "    error.place_refused = false;",
      "flags that cannot be carried not marked as refused by the place",
      equivalent="the protocol rewrites in place after any failure to carry flags, refused or not"),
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
    m("P32", PM, "    if (SysError error = carry_extended_attributes(fd_of(original), fd_of(copy))) {",
      "    if (SysError error = SysError{}) {", "extended attributes not carried"),
    m("P33", PM, "  if (fchmod(fd_of(copy), from.st_mode & 07777) != 0) {", "  if (false) {",
      "the permission bits not carried"),
    m("P34", PM, "    if (!listed(original_names, original_length, name) && fremovexattr(to, name) != 0) {",
      "    if (false) {", "an ACL inherited from the directory kept on the copy"),
    # --- POSIX: privileges ----------------------------------------------------------------
    m("P35", PM, "  if (set_id && !has_capability(CAP_FSETID) && !has_capability(CAP_FOWNER) &&",
      "  if (false && set_id && !has_capability(CAP_FSETID) && !has_capability(CAP_FOWNER) &&",
      "set-id bits that could not be given back not refused"),
    m("P36", PM, "    if (capability_size_ >= 0 && !has_capability(CAP_SETFCAP)) {", "    if (false) {",
      "CAP_SETFCAP not required for a capability"),
    m("P37", PM, "    if (pass == 1) {\n      return error_of(EPERM);\n    }", "",
      "the second pass of putting privileges back unchecked"),
    m("P38", PM, "      if (!capability_kept && fsetxattr(fd_of(file), CapabilityName, capability_,",
      "      if (false && fsetxattr(fd_of(file), CapabilityName, capability_,", "the capability not put back"),
    m("P39", PM, "      if (fchmod(fd_of(file), mode_) != 0) {\n        return last_error();\n      }\n    }\n    return {};",
      "    }\n    return {};", "set-id bits not put back"),
    m("P40", PM, "      const bool mode_kept = (st.st_mode & 07777) == mode_;", "      const bool mode_kept = true;",
      "the mode not checked after a rewrite"),
    # --- POSIX: swap, rename, flush ---------------------------------------------------------
    m("P41", PP, "    if (unsupported(error)) {\n      return {};\n    }\n    return refused_rename(error);",
      "    return refused_rename(error);", "a file system without a swap taken as a failure"),
    m("P42", PP, "  copy_live = 0;\n  return {};\n}\n\nSysError PosixFileSystem::remove_copy",
      "  return {};\n}\n\nSysError PosixFileSystem::remove_copy",
      "a placed copy still known to the handler",
      equivalent="after the rename nothing lies under the copy's random name; a signal's unlink "
                 "of it finds nothing"),
    m("P43", PP, "void PosixFileSystem::keep_copy() noexcept { copy_live = 0; }",
      "void PosixFileSystem::keep_copy() noexcept {}",
      "keep_copy does nothing"),
    m("P44", PP, "    if (result != 0 && errno == EINVAL) {\n      result = 0;\n    }", "",
      "a directory that cannot be flushed reported",
      equivalent="no file system here refuses to flush a directory; an injected EINVAL then earns "
                 "the one warning a failed flush earns, which the fault sweep allows"),
    m("P45", PP, "    result = syncfs(file);", "    result = 0;",
      "a directory we cannot read not flushed through its file system"),
    m("P46", PP, "  const int directory = openat(directory_, \".\", O_RDONLY | O_DIRECTORY | O_CLOEXEC);\n  int result",
      "  const int directory = -1;\n  int result", "the directory always flushed through its file system",
      equivalent="syncfs makes the rename as durable as an fsync of the directory; only a trace tells"),
    m("P47", PM, "        offset + length > limit.rlim_cur) {", "        offset + length > limit.rlim_cur + 4096) {",
      "the file-size limit's bound moved"),
    m("P48", PM, "      if (free < 2 * length + Slack) {", "      if (free < length + Slack) {",
      "copy-on-write room: the put-back not counted"),
    m("P49", PM, "      if (free < 2 * length + Slack) {", "      if (free <= 2 * length + Slack) {",
      "copy-on-write room: the bound moved by one"),
    m("P50", PM, "      constexpr std::uint64_t Slack = std::uint64_t{1} << 20;",
      "      constexpr std::uint64_t Slack = 0;", "copy-on-write room: no slack"),
    m("P51", PM, "                               has_shared_extents(fd_of(file), offset, length);",
      "                               false;", "shared extents ignored"),
    m("P52", PM, "      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {", "      if (false) {",
      "a shared extent not seen"),
    m("P53", PM, "    const bool copy_on_write = fs.f_type == static_cast<decltype(fs.f_type)>(BTRFS_SUPER_MAGIC) ||",
      "    const bool copy_on_write = ", "btrfs not known to copy on write"),
    # --- POSIX: signals -----------------------------------------------------------------
    m("P54", PS, "    SignalBits set = stop_bits() | bits_of(std::begin(Fatal), std::end(Fatal));",
      "    SignalBits set = bits_of(std::begin(Fatal), std::end(Fatal));", "stops not held"),
    m("P55", PS, "    SignalBits set = stop_bits() | bits_of(std::begin(Fatal), std::end(Fatal));",
      "    SignalBits set = stop_bits();", "fatal signals not held"),
    m("P56", PS, "    for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "    for (int signal_number = KernelRealTimeMin; signal_number < KernelRealTimeMin; ++signal_number) {",
      "real-time signals not held"),
    m("P57", PS, "    for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "    for (int signal_number = KernelRealTimeMin + 2; signal_number <= KernelRealTimeMax; ++signal_number) {",
      "the hold leaves out 32 and 33",
      equivalent="start_writing holds 32 and 33 for the whole run already"),
    m("P58", PS, "    change_mask(SIG_SETMASK, &held_, nullptr);", "    change_mask(SIG_BLOCK, &held_, nullptr);",
      "the wrong mask restored after a hold"),
    m("P59", PS, "      sigaction(signal_number, &previous, nullptr);", "",
      "a signal the parent ignores given our handler"),
    m("P60", PS, "  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {\n    install(signal_number);",
      "  for (int signal_number = SIGRTMIN; signal_number < SIGRTMIN; ++signal_number) {\n    install(signal_number);",
      "no handler for real-time signals"),
    m("P61", PS, "    unlinkat(copy_directory, copy_path, 0);\n  }", "  }", "the handler leaves the copy"),
    m("P62", PS, "  action.sa_flags = static_cast<int>(SA_RESETHAND);", "  action.sa_flags = 0;",
      "the handler stays installed"),
    m("P63", PR, "    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);",
      "    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);", "a FIFO waited on"),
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
    ] if not (path == P and stage[1] == ["unit_tests"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", help="mutant ids, separated by commas")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the scratch tree and its logs")
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args()
    chosen = MUTANTS
    if options.only:
        wanted = set(options.only.split(","))
        chosen = [mu for mu in MUTANTS if mu.ident in wanted]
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
    if run(["cmake", "--build", build, "-j", str(options.jobs), "--target", *targets], scratch, 900,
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
