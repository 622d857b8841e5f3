// The file system primitives on Linux: each one a system call or a few,
// with no policy of their own (that is in protocol/). One file a
// facility; this header, private to src/posix/, declares the class and the
// few helpers and the state the files share.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_system.hpp"
#include "reporting.hpp"

namespace eidb::posix {

inline SysError last_error() noexcept { return {static_cast<std::uint32_t>(errno)}; }
inline SysError error_of(int code) noexcept { return {static_cast<std::uint32_t>(code)}; }

inline int fd_of(Handle handle) noexcept { return static_cast<int>(handle); }

inline FileFacts facts_of(const struct stat& st) noexcept {
  FileFacts facts;
  facts.stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  facts.kind = S_ISREG(st.st_mode)   ? FileKind::regular
               : S_ISDIR(st.st_mode) ? FileKind::directory
                                     : FileKind::other;
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.permissions = st.st_mode & 07777;
  facts.owner = st.st_uid;
  facts.group = st.st_gid;
  return facts;
}

// Calls `call` again while it fails with EINTR (a signal, or a network or
// FUSE file system interrupted). Bounded, so that a call that can only ever
// be interrupted ends in an error rather than a spin.
template <class Call>
auto retry_interrupted(Call call) noexcept {
  for (int tries = 0;; ++tries) {
    const auto result = call();
    if (result >= 0 || errno != EINTR || tries == 1000) {
      return result;
    }
  }
}

// Negative values (AT_FDCWD among them) are no descriptor and stay as they are.
inline void close_quietly(int fd) noexcept {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) {
    (void)::close(fd);
  }
}

// --- The copy, and the interrupts that must not strand it --------------------

// What a signal handler, or the signal thread, needs to remove the copy:
// plain data, since only async-signal-safe calls may touch it.
inline volatile sig_atomic_t copy_live = 0;
inline int copy_directory = -1;
inline char copy_path[NAME_MAX + 1];

// Held while the copy's name is published, its file created or removed:
// the signal thread never removes a name half written, nor misses a file
// that is being created (signals.cpp).
inline pthread_mutex_t copy_lock = PTHREAD_MUTEX_INITIALIZER;
class CopyPublished {
 public:
  CopyPublished() noexcept;
  CopyPublished(const CopyPublished&) = delete;
  CopyPublished& operator=(const CopyPublished&) = delete;
  ~CopyPublished();
};

// Signal masks as the kernel takes them. The C library will not block the
// two real-time signals it keeps for itself (32 and 33), whose default also
// ends the process, and which any program of the same user may send: the
// masks go to the kernel directly. This program's one other thread only
// waits for signals; it needs neither of what those two serve.
using SignalBits = std::uint64_t;
constexpr SignalBits bit(int signal_number) noexcept { return SignalBits{1} << (signal_number - 1); }
inline constexpr int KernelRealTimeMin = 32;
inline constexpr int KernelRealTimeMax = 64;

// The file system (or kernel) offers no such thing: no flags to lose, no
// swap to make.
inline bool unsupported(int code) noexcept {
  return code == ENOTTY || code == ENOTSUP || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
}

// What a sandbox answers for a call it does not let through (a seccomp
// filter, an LSM): it says nothing about the file, so what the call would
// have told is unknown, never "none".
inline bool refused_by_sandbox(int code) noexcept {
  return code == EPERM || code == ENOSYS || code == EACCES;
}

// Reads a small file whole into `text`; false where it cannot.
inline bool read_small(const char* path, char* text, std::size_t size) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = retry_interrupted([&] { return read(fd, text + got, size - 1 - got); });
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close_quietly(fd);
  text[got] = '\0';
  return got > 0;
}

// This process's capability sets; false where they cannot be had.
using CapabilitySets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];
inline bool capability_sets(CapabilitySets& sets) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, sets) == 0;
}

inline bool in_set(const CapabilitySets& sets, unsigned capability, bool permitted) noexcept {
  const __u32 set = permitted ? sets[capability / 32].permitted : sets[capability / 32].effective;
  return (set & (1U << (capability % 32))) != 0;
}

// Whether this process has `capability` in its effective set; not where
// that cannot be asked.
inline bool has_capability(unsigned capability) noexcept {
  CapabilitySets sets = {};
  return capability_sets(sets) && in_set(sets, capability, false);
}

// Whether the file owned by `uid` and `gid`, as this process sees them,
// may belong to someone else: in a user namespace an id the namespace does
// not map is shown as the overflow id, which may itself be mapped (a
// rootless container maps 65534). A capability does not apply to such a
// file, membership of such a group counts for nothing, and no copy can be
// given that owner. The first namespace maps every id to itself; without
// /proc, which namespace this is cannot be told, and the overflow id may
// be anyone.
inline bool owner_unknown_here(std::uint32_t uid, std::uint32_t gid) noexcept {
  // The first namespace's inode number is fixed (PROC_USER_INIT_INO, since
  // Linux 3.8), every other one's given out from 0xF0000000 on: one
  // readlink tells it, where reading its map takes four calls. Anything
  // else read there is asked of the maps, as before.
  char link[32];
  constexpr char First[] = "user:[4026531837]";
  const ssize_t link_length = readlink("/proc/self/ns/user", link, sizeof link);
  if (link_length == static_cast<ssize_t>(sizeof First - 1) && std::memcmp(link, First, sizeof First - 1) == 0) {
    return false;
  }
  char text[4096];
  const auto unknown = [&](const char* kind, std::uint32_t id, bool& first_namespace) {
    char path[40];
    (void)std::snprintf(path, sizeof path, "/proc/self/%s_map", kind);
    const bool readable = read_small(path, text, sizeof text);
    // Lines of "inside outside count".
    bool mapped = false;
    char* at = text;
    for (int line = 0; readable; ++line) {
      char* end = nullptr;
      const unsigned long long inside = std::strtoull(at, &end, 10);
      if (end == at) {
        break;
      }
      const unsigned long long outside = std::strtoull(end, &at, 10);
      const unsigned long long count = std::strtoull(at, &end, 10);
      if (end == at) {
        break;
      }
      first_namespace = line == 0 && inside == 0 && outside == 0 && count == 4294967295ULL;
      mapped |= id >= inside && id - inside < count;
      at = end;
    }
    if (first_namespace) {
      return false;
    }
    (void)std::snprintf(path, sizeof path, "/proc/sys/kernel/overflow%s", kind);
    const std::uint32_t overflow =
        read_small(path, text, sizeof text) ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : 65534;
    return (readable && !mapped) || id == overflow;
  };
  bool first_namespace = false;
  // In the first namespace its gid map is the same as its uid map.
  return unknown("uid", uid, first_namespace) || (!first_namespace && unknown("gid", gid, first_namespace));
}

// The name under /proc that reaches exactly the file a descriptor holds,
// without walking its path again.
struct ProcPath {
  explicit ProcPath(int fd) noexcept { (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
  char path[32] = {};
};

// Whether the file system `fd` lies on is one of `types`, statfs magic
// numbers compared as 32-bit values: f_type's width and sign differ
// between architectures. Not where it cannot be asked.
template <std::size_t N>
bool on_file_system(int fd, const std::uint32_t (&types)[N]) noexcept {
  struct statfs place {};
  return fd >= 0 && fstatfs(fd, &place) == 0 &&
         std::find(std::begin(types), std::end(types), static_cast<std::uint32_t>(place.f_type)) != std::end(types);
}

inline constexpr long ZfsMagic = 0x2fc12fc1;
inline constexpr long CifsMagic = static_cast<long>(0xFF534D42);
inline constexpr long Smb2Magic = static_cast<long>(0xFE534D42);
inline constexpr long BcachefsMagic = static_cast<long>(0xca451a4e);
inline constexpr long OverlayMagic = 0x794c7630;
inline constexpr long FuseMagic = 0x65735546;

class PosixFileSystem final : public FileSystem, public Reporting {
 public:
  // Open files and their bytes (files.cpp)
  SysError open_for_reading(const Place& place, Handle located, Reach way, Handle& file) noexcept override;
  std::uint64_t memory_room() noexcept override;
  SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept override;
  void release(char* memory, std::size_t token) noexcept override;
  SysError read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                   std::size_t& got) noexcept override;
  SysError find_hole(Handle file, std::uint64_t offset, std::uint64_t& hole,
                     std::uint64_t& data_after) noexcept override;
  void close(Handle file) noexcept override;
  std::int64_t now_ns() noexcept override;
  std::int64_t steady_ns() noexcept override;
  SysError take_lease(Handle file, Lease kind) noexcept override;
  bool leases_need_the_server(Handle file) noexcept override;
  bool lease_intact(Handle file, Lease kind) noexcept override;
  void pause(std::int64_t ns) noexcept override;
  SysError write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept override;
  bool mapping_refuses_cut() noexcept override;
  SysError truncate(Handle file, std::uint64_t size) noexcept override;
  SysError flush(Handle file) noexcept override;
  SysError lock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept override;
  void unlock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept override;

  // The place and the copy (place.cpp)
  SysError locate(const char* path, Place& place, Handle& located, RefusedLink& refused) noexcept override;
  SysError pin(const Place& place, Handle& pinned) noexcept override;
  SysError may_write(const Place& place, Handle pinned) noexcept override;
  bool offers(Reach /*way*/) noexcept override;
  SysError reopen(const Place& place, Handle pinned, Reach way, Access access, Handle& file) noexcept override;
  bool open_may_copy_up(Handle file) noexcept override;
  SysError facts_at_name(const Place& place, FileFacts& facts) noexcept override;
  SysError facts_at_path(const char* path, const Place& /*place*/, FileFacts& facts,
                         RefusedLink& refused) noexcept override;
  bool directory_keeps_names(const Place& place) noexcept override;
  void copy_naming(const Place& place, CopyNaming& naming) noexcept override;
  SysError create_copy(const Place& place, CopyFile& copy) noexcept override;
  Swap swap_copy(const Place& place, const CopyFile& copy) noexcept override;
  SysError facts_at_copy_name(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept override;
  SysError rename_copy(const Place& place, const CopyFile& copy, Handle /*still_open*/) noexcept override;
  SysError link_aside(const Place& /*place*/, const CopyFile& /*copy*/, Handle /*file*/) noexcept override;
  SysError facts_aside(const Place& /*place*/, const CopyFile& /*copy*/, FileFacts& /*facts*/) noexcept override;
  SysError remove_aside(const Place& /*place*/, const char* /*aside*/) noexcept override;
  SysError put_aside_back(const Place& /*place*/, const CopyFile& /*copy*/) noexcept override;
  void keep_aside() noexcept override {}
  SysError remove_copy(const Place& place, const CopyFile& copy) noexcept override;
  void keep_copy() noexcept override;
  SysError flush_directory(const Place& place, Handle /*placed*/) noexcept override;
  SysError flush_file_system(const Place& place) noexcept override;

  // What the file is besides its bytes (metadata.cpp)
  SysError origin(Handle file, const FileStamp& stamp, FileOrigin& origin) noexcept override;
  SysError facts(Handle file, FileFacts& facts) noexcept override;
  bool is_this_program(const FileStamp& stamp) noexcept override;
  SysError carry_before_data(Handle original, Handle copy) noexcept override;
  SysError set_modified(Handle file, std::int64_t ns) noexcept override;
  SysError set_both_times_now(Handle file) noexcept override;
  SysError carry_after_data(Handle original, CopyFile& made) noexcept override;
  SysError note_privileges(Handle file, Privileges& noted) noexcept override;
  SysError privileges_now(Handle file, bool with_capability, Privileges& now) noexcept override;
  SysError set_capability(Handle file, const Privileges& noted) noexcept override;
  SysError set_mode(Handle file, std::uint32_t mode) noexcept override;
  SysError room(Handle file, std::uint64_t offset, std::uint64_t length, Room& found) noexcept override;

  // Signals (signals.cpp)
  void start_writing(const Place& place, Handle located) noexcept override;
  void hold_interrupts() noexcept override;
  void release_interrupts() noexcept override;
  void hold_stops() noexcept override;
  void release_stops() noexcept override;

  // The failure line's facts (reporting.cpp)
  bool physical_path(const char* path, char* out, std::size_t size) noexcept override;
  Found what_is_at(const char* path) noexcept override;
  void describe(std::uint32_t code, char* buffer, std::size_t size) noexcept override;
  std::uint32_t code_for(Code code) noexcept override;

 private:
  // Where a walk ends: the directory that holds the last name, that name
  // (never a link), and a descriptor of what it names that grants nothing.
  struct Reached {
    int directory = -1;
    int object = -1;
    struct stat facts {};
    char name[NAME_MAX + 1] = {};
  };

  // The place and the copy (place.cpp)
  static SysError facts_at(const Place& place, const char* name, FileFacts& facts) noexcept;
  static int open_by_own_handle(const Place& place, int pinned, int flags) noexcept;

  // The walk through links (links.cpp)
  enum class Protection { on, off, unknown };
  static Protection protection(const char* setting) noexcept;
  static bool symlinks_protected() noexcept;
  static bool owners_vouched(int directory, dev_t device, uid_t& mounter) noexcept;
  SysError walk_path(const char* path, Reached& reached, RefusedLink& refused) noexcept;
  SysError walk(int start, const char* path, bool file_name, int& hops, Reached& reached) noexcept;
  SysError follow(int directory, int object, const struct stat& st, const char* name, bool file_name, int& hops,
                  Reached& inner) noexcept;
  bool trusted(int directory, const char* name, const struct stat& link,
               const struct stat& target) noexcept;
  bool second_name_trusted(int directory, const char* name, uid_t owner) noexcept;
  bool refuse(int directory, const char* name, const char* why) noexcept;

  // Signals (signals.cpp)
  void apply_mask() noexcept;
  bool start_signal_thread() noexcept;
  static void install_interrupt_handlers(bool (*which)(int)) noexcept;

  // The last link refused, and why.
  char refused_link_[PATH_MAX + NAME_MAX + 2] = {};
  const char* refusal_ = nullptr;
  SignalBits base_mask_ = 0;
  bool mask_known_ = false;
  bool interrupts_held_ = false;
  bool stops_held_ = false;
  bool handlers_installed_ = false;
  // What the signal thread waits for, and the main thread always blocks;
  // none where there is no such thread.
  SignalBits thread_waits_ = 0;
};

}  // namespace eidb::posix
