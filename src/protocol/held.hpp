// What the protocol holds while it works, each let go of at the end of a
// scope (an open file, its lease, the copy, interrupts, a range lock), and
// the one limit on waiting for other programs.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "file_system.hpp"
#include "protocol/fallbacks.hpp"
#include "protocol/meaning.hpp"
#include "protocol/texts.hpp"

namespace eidb::protocol {

// Whether two stamps are of the very same file, whatever became of it.
inline bool same_inode(const FileStamp& a, const FileStamp& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

// --- Waiting ---------------------------------------------------------------------------

// A file changed less than this long before we began reading may change
// again without its stamp showing it: timestamps are only as fine as the
// clock's tick (two seconds on FAT).
constexpr std::int64_t ClockSlackNs = 2'000'000'000;

// How long, in all, a run waits out other programs' holds on the file (a
// writer that has it open, a lease it is asked to give up, a mapping, a
// reader that keeps the exclusive lease away), and how often it looks
// again. One limit for the whole run: two programs in the way are not
// waited out one after the other.
constexpr std::int64_t WaitLimitNs = 2'000'000'000;
constexpr std::int64_t WaitStepNs = 20'000'000;

// The one deadline: an attempt repeated while another program holds the
// file, counted against the run's limit from its first refusal until it
// ends. A wait inside another is counted once, within the outer one.
class Waiting {
 public:
  Waiting(FileSystem& fs, std::int64_t& waited_ns) noexcept : fs_(fs), waited_ns_(waited_ns) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (since_ns_ >= 0) {
      waited_ns_ = before_ns_ + (fs_.steady_ns() - since_ns_);
    }
  }
  // After an attempt found the file held: pauses and says to try again, or
  // says to give up once the run has waited its limit.
  bool again() noexcept {
    const std::int64_t now = fs_.steady_ns();
    if (since_ns_ < 0) {
      since_ns_ = now;
      before_ns_ = waited_ns_;
    }
    if (before_ns_ + (now - since_ns_) >= WaitLimitNs) {
      return false;
    }
    fs_.pause(WaitStepNs);
    return true;
  }

 private:
  FileSystem& fs_;
  std::int64_t& waited_ns_;
  std::int64_t since_ns_ = -1;
  std::int64_t before_ns_ = 0;
};

// Calls `attempt`, a call of kind `call` (on `file`, for a lease), again
// while another program holds the file, within the run's limit; its last
// error then.
template <class Attempt>
SysError wait_while_held(FileSystem& fs, std::int64_t& waited_ns, Call call, Attempt attempt,
                         Handle file = NoHandle) noexcept {
  Waiting waiting(fs, waited_ns);
  for (;;) {
    const SysError error = attempt();
    if (!held_for_now(fs, call, error, file) || !waiting.again()) {
      return error;
    }
  }
}

// read_at, waiting out another program's byte-range lock within the limit.
inline SysError read_waiting(FileSystem& fs, std::int64_t& waited_ns, Handle file, std::uint64_t offset,
                             char* buffer, std::size_t size, std::size_t& got) noexcept {
  return wait_while_held(fs, waited_ns, Call::other, [&] { return fs.read_at(file, offset, buffer, size, got); });
}

// Whether a step may wait for another program. Never while interrupts are
// held: Ctrl+C would wait with it.
enum class Waits { allowed, never };

// What reading a file back and comparing it came to: `same` only where it
// could be read.
struct Compared {
  SysError error;
  bool same = false;
};

// When a look compares the bytes too, besides the stamp: always, or only
// where the file changed within the clock's tick before the read.
enum class Bytes { when_recent, always };

// --- What is held, and let go of at the end of a scope -----------------------------

// An open file, closed when it goes out of scope. With a lease on it, stops
// (Ctrl+Z) wait until it is closed: stopped with a lease, we would keep
// every program that opens the file waiting until the system breaks it.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, Handle handle) noexcept : fs_(fs), handle_(handle) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  Handle get() const noexcept { return handle_; }
  Handle& slot() noexcept { return handle_; }
  // Takes a lease of `kind`; a lease had holds stops until close(). Held
  // before the lease is asked for: a stop that came between the two would
  // keep the lease.
  SysError take_lease(Lease kind) noexcept {
    if (!leased_) {
      fs_.hold_stops();
    }
    const SysError error = fs_.take_lease(handle_, kind);
    if (!leased_) {
      if (error) {
        fs_.release_stops();
      } else {
        leased_ = true;
      }
    }
    return error;
  }
  bool leased() const noexcept { return leased_; }
  void close() noexcept {
    if (handle_ != NoHandle) {
      fs_.close(handle_);
      handle_ = NoHandle;
    }
    if (leased_) {
      fs_.release_stops();
      leased_ = false;
    }
  }

 private:
  FileSystem& fs_;
  Handle handle_;
  bool leased_ = false;
};

// Where the file was found (locate), its directory let go of at the end
// of a scope.
class HeldPlace {
 public:
  explicit HeldPlace(FileSystem& fs) noexcept : fs_(fs) {}
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;
  ~HeldPlace() {
    if (place.directory != NoHandle) {
      fs_.close(place.directory);
    }
  }
  Place place;

 private:
  FileSystem& fs_;
};

// The new copy: what lies under its name is removed when it goes out of
// scope, unless it took the file's place.
class Copy {
 public:
  Copy(FileSystem& fs, const Place& place, const CopyFile& made) noexcept
      : fs_(fs), place_(place), copy_(made) {}
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() { remove(); }
  Handle get() const noexcept { return copy_.file; }
  const CopyFile& file() const noexcept { return copy_; }
  CopyFile& file() noexcept { return copy_; }
  void placed() noexcept {
    placed_ = true;
    fs_.keep_copy();
  }
  // Removed while still open: some systems remove a file only through a
  // handle of its own, never by a name another file may have taken.
  void remove() noexcept {
    if (!placed_) {
      left_ = static_cast<bool>(fs_.remove_copy(place_, copy_));
      placed_ = true;
    }
    if (copy_.file != NoHandle) {
      fs_.close(copy_.file);
      copy_.file = NoHandle;
    }
  }
  // It could not be removed: the line must say so.
  bool left() const noexcept { return left_; }

 private:
  FileSystem& fs_;
  const Place& place_;
  CopyFile copy_;
  bool placed_ = false;
  bool left_ = false;
};

class InterruptsHeld {
 public:
  explicit InterruptsHeld(FileSystem& fs) noexcept : fs_(fs) { fs_.hold_interrupts(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() { fs_.release_interrupts(); }

 private:
  FileSystem& fs_;
};

// Our own byte-range lock on the bytes a rewrite in place changes, where
// the system has locks that writes obey: another program's lock there is
// met before a byte changes, and none can be taken while we write.
class RangeLocked {
 public:
  RangeLocked(FileSystem& fs, Handle file, std::uint64_t offset, std::uint64_t length) noexcept
      : fs_(fs), file_(file), offset_(offset), length_(length) {}
  RangeLocked(const RangeLocked&) = delete;
  RangeLocked& operator=(const RangeLocked&) = delete;
  ~RangeLocked() { unlock(); }
  // lock_violation: another program holds part of the range.
  SysError lock() noexcept {
    const SysError error = fs_.lock_range(file_, offset_, length_);
    locked_ = !error;
    return error;
  }
  void unlock() noexcept {
    if (locked_) {
      fs_.unlock_range(file_, offset_, length_);
      locked_ = false;
    }
  }

 private:
  FileSystem& fs_;
  Handle file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  bool locked_ = false;
};

// Finds the file behind `path`, links judged by who made them; `what`
// names a failure of the system's.
inline std::optional<FileError> locate(FileSystem& fs, const char* path, const char* what, Place& place,
                                       OpenFile& located) noexcept {
  RefusedLink refused;
  const SysError error = fs.locate(path, place, located.slot(), refused);
  if (refused.link != nullptr) {
    return refused_link(refused);
  }
  if (error) {
    return failed(what, error);
  }
  return std::nullopt;
}

// Whether `bytes` are all zeros, as a hole reads.
inline bool all_zero(std::string_view bytes) noexcept {
  static const char zeros[std::size_t{1} << 16] = {};
  for (std::size_t at = 0; at < bytes.size(); at += sizeof zeros) {
    const std::size_t n = std::min(sizeof zeros, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, zeros, n) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace eidb::protocol
