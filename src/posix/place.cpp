// Where the file is and the names beside it: locating it, pinning and
// reopening it, its facts by name, and the copy created, swapped,
// renamed or removed, then the directory flushed.
#include "posix_file_system.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/securebits.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

#include <cstring>
#include <ctime>

namespace eidb::posix {

namespace {

// Whether faccessat without flags answers as an open by this process would:
// it takes the real ids, and unless SECURE_NO_SETUID_FIXUP is set, the
// permitted capabilities for root and none for anyone else.
bool older_access_check_is_exact() noexcept {
  if (getuid() != geteuid() || getgid() != getegid()) {
    return false;
  }
  const int securebits = prctl(PR_GET_SECUREBITS);
  if (securebits >= 0 && (securebits & (1 << SECURE_NO_SETUID_FIXUP)) != 0) {
    return true;
  }
  CapabilitySets sets = {};
  if (!capability_sets(sets)) {
    return false;
  }
  const bool overrides = in_set(sets, CAP_DAC_OVERRIDE, false);
  return getuid() == 0 ? overrides == in_set(sets, CAP_DAC_OVERRIDE, true) : !overrides;
}

std::uint64_t random_number() noexcept {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15U ^
            static_cast<std::uint64_t>(getpid()) << 32U ^ static_cast<std::uint64_t>(now.tv_sec);
  }
  return value;
}

int directory_of(const Place& place) noexcept { return fd_of(place.directory); }

}  // namespace

SysError PosixFileSystem::locate(const char* path, Place& place, Handle& located, RefusedLink& refused) noexcept {
  Reached reached;
  if (const SysError error = walk_path(path, reached, refused)) {
    return error;
  }
  static_assert(sizeof place.where == sizeof reached.name);
  located = reached.object;
  place.directory = reached.directory;
  std::memcpy(place.where, reached.name, sizeof place.where);
  return {};
}

SysError PosixFileSystem::pin(const Place& place, Handle& pinned) noexcept {
  const int fd = openat(directory_of(place), place.where, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  pinned = fd;
  return {};
}

SysError PosixFileSystem::may_write(const Place& place, Handle pinned) noexcept {
  // Effective ids, as an open would use (faccessat2); ACLs, read-only
  // mounts and the immutable flag count too. The pinned file itself, with
  // no name to look up (AT_EMPTY_PATH), or through /proc where the call
  // takes no empty path; without /proc, by name.
  const ProcPath own(fd_of(pinned));
  const auto check = [&](bool effective) {
    long result = -1;
    if (effective) {
      result = syscall(SYS_faccessat2, fd_of(pinned), "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
      if (result != 0 && errno == EINVAL) {
        result = syscall(SYS_faccessat2, AT_FDCWD, own.path, W_OK, AT_EACCESS);
      }
    } else {
      result = syscall(SYS_faccessat, AT_FDCWD, own.path, W_OK);
    }
    if (result != 0 && errno == ENOENT) {
      result = effective ? syscall(SYS_faccessat2, directory_of(place), place.where, W_OK,
                                   AT_EACCESS | AT_SYMLINK_NOFOLLOW)
                         : syscall(SYS_faccessat, directory_of(place), place.where, W_OK);
    }
    return result;
  };
  if (check(true) == 0) {
    return {};
  }
  if (errno != EPERM && errno != ENOSYS) {
    return last_error();
  }
  // Older seccomp profiles (Docker before 20.10, older systemd) refuse
  // faccessat2, as do kernels before 5.8. The older call answers for the
  // real ids and, for root, the permitted capabilities, for anyone else
  // none: where that is not this process as it is, only an open for
  // writing can tell.
  const SysError unknown = last_error();
  if (!older_access_check_is_exact()) {
    return unknown;
  }
  if (check(false) == 0) {
    return {};
  }
  // Refused too: no access check is let through.
  return errno == EPERM || errno == ENOSYS ? unknown : last_error();
}

bool PosixFileSystem::offers(Reach /*way*/) noexcept { return true; }

SysError PosixFileSystem::reopen(const Place& place, Handle pinned, Reach way, Access access, Handle& file) noexcept {
  const bool for_writing = access == Access::write;
  // O_NONBLOCK: a lease another program holds is not waited for here; its
  // holder is told to let go all the same.
  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  switch (way) {
    case Reach::own_path:
      fd = open(ProcPath(fd_of(pinned)).path, flags);
      break;
    case Reach::file_handle:
      fd = open_by_own_handle(place, fd_of(pinned), flags);
      break;
    case Reach::name:
      fd = openat(directory_of(place), place.where, flags | O_NOFOLLOW);
      break;
  }
  if (fd < 0) {
    return last_error();
  }
  file = fd;
  return {};
}

bool PosixFileSystem::open_may_copy_up(Handle file) noexcept {
  // fuse-overlayfs is one FUSE file system among many: any may do it.
  constexpr std::uint32_t Layered[] = {static_cast<std::uint32_t>(OverlayMagic),
                                       static_cast<std::uint32_t>(FuseMagic)};
  return on_file_system(fd_of(file), Layered);
}

SysError PosixFileSystem::facts_at_name(const Place& place, FileFacts& facts) noexcept {
  return facts_at(place, place.where, facts);
}

SysError PosixFileSystem::facts_at_path(const char* path, const Place& /*place*/, FileFacts& facts,
                                        RefusedLink& refused) noexcept {
  Reached reached;
  if (const SysError error = walk_path(path, reached, refused)) {
    return error;
  }
  close_quietly(reached.object);
  close_quietly(reached.directory);
  facts = facts_of(reached.facts);
  return {};
}

bool PosixFileSystem::directory_keeps_names(const Place& place) noexcept {
  struct statx sx {};
  if (statx(directory_of(place), "", AT_EMPTY_PATH, 0, &sx) == 0) {
    const std::uint64_t keeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (sx.stx_attributes & sx.stx_attributes_mask & keeping) != 0;
  }
  // No statx (a sandbox, an old kernel): the inode flags say the same.
  const int directory = openat(directory_of(place), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const int result = directory < 0 ? -1 : ioctl(directory, FS_IOC_GETFLAGS, &flags);
  const int error = errno;
  close_quietly(directory);
  if (result != 0) {
    // Unknown: a copy there might never be placed nor removed.
    return !unsupported(error) || refused_by_sandbox(error);
  }
  return (static_cast<unsigned>(flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

void PosixFileSystem::copy_naming(const Place& place, CopyNaming& naming) noexcept {
  static_assert(sizeof naming.base_name >= sizeof place.where);
  std::memcpy(naming.base_name, place.where, sizeof place.where);
  naming.longest = NAME_MAX;
  naming.random = random_number();
}

SysError PosixFileSystem::create_copy(const Place& place, CopyFile& copy) noexcept {
  const std::size_t length = std::strlen(copy.name);
  if (length > NAME_MAX) {
    return error_of(ENAMETOOLONG);
  }
  // Published before the file exists, so that no moment has a file the
  // handler would not remove.
  const CopyPublished published;
  copy_live = 0;
  std::memcpy(copy_path, copy.name, length + 1);
  copy_directory = directory_of(place);
  copy_live = 1;
  // Read and write: what was written is read back before it is placed.
  const int fd = openat(directory_of(place), copy.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    copy.file = fd;
    return {};
  }
  const int error = errno;
  copy_live = 0;
  return error_of(error);
}

Swap PosixFileSystem::swap_copy(const Place& place, const CopyFile& copy) noexcept {
  const int directory = directory_of(place);
  if (syscall(SYS_renameat2, directory, copy.name, directory, place.where, RENAME_EXCHANGE) != 0) {
    const int error = errno;
    // Not every file system can swap (FUSE, NFS, older kernels), nor does
    // every sandbox let the call through; a plain rename then tells.
    if (unsupported(error) || refused_by_sandbox(error)) {
      return {Swap::not_offered, {}};
    }
    return {Swap::failed, error_of(error)};
  }
  return {Swap::done, {}};
}

SysError PosixFileSystem::facts_at_copy_name(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept {
  return facts_at(place, copy.name, facts);
}

// A rename here replaces a file that is open, ours too: a second name is
// never needed (rename_copy never answers Code::open_in_the_way).
SysError PosixFileSystem::link_aside(const Place& /*place*/, const CopyFile& /*copy*/, Handle /*file*/) noexcept {
  return error_of(ENOTSUP);
}
SysError PosixFileSystem::facts_aside(const Place& /*place*/, const CopyFile& /*copy*/,
                                      FileFacts& /*facts*/) noexcept {
  return error_of(ENOTSUP);
}
SysError PosixFileSystem::remove_aside(const Place& /*place*/, const char* /*aside*/) noexcept {
  return error_of(ENOTSUP);
}
SysError PosixFileSystem::put_aside_back(const Place& /*place*/, const CopyFile& /*copy*/) noexcept {
  return error_of(ENOTSUP);
}

SysError PosixFileSystem::rename_copy(const Place& place, const CopyFile& copy, Handle /*still_open*/) noexcept {
  if (renameat(directory_of(place), copy.name, directory_of(place), place.where) != 0) {
    return last_error();
  }
  // Still the copy's to remove until the caller has seen it gone from its
  // name (keep_copy): a file system may say a rename was done that was not.
  return {};
}

SysError PosixFileSystem::remove_copy(const Place& place, const CopyFile& copy) noexcept {
  const CopyPublished published;
  if (unlinkat(directory_of(place), copy.name, 0) != 0) {
    return last_error();
  }
  copy_live = 0;
  return {};
}

void PosixFileSystem::keep_copy() noexcept {
  const CopyPublished published;
  copy_live = 0;
}

SysError PosixFileSystem::flush_directory(const Place& place, Handle /*placed*/) noexcept {
  const int directory = openat(directory_of(place), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return last_error();
  }
  const int result = retry_interrupted([&] { return fsync(directory); });
  // Opened, and the flush itself failed.
  const SysError error = result == 0 ? SysError{} : SysError{static_cast<std::uint32_t>(errno), true};
  close_quietly(directory);
  return error;
}

SysError PosixFileSystem::flush_file_system(const Place& place) noexcept {
  const int file = openat(directory_of(place), place.where, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    return last_error();
  }
  const SysError error = syncfs(file) == 0 ? SysError{} : last_error();
  close_quietly(file);
  return error;
}

SysError PosixFileSystem::facts_at(const Place& place, const char* name, FileFacts& facts) noexcept {
  struct stat st {};
  if (fstatat(directory_of(place), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  facts = facts_of(st);
  return {};
}

// Opens exactly the file `pinned` holds without /proc: by its file
// handle, which needs CAP_DAC_READ_SEARCH and a readable directory.
int PosixFileSystem::open_by_own_handle(const Place& place, int pinned, int flags) noexcept {
  // struct file_handle ends in an array of no size: room for the largest.
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(pinned, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    return -1;
  }
  // Any descriptor on the same file system that is not a mere path.
  const int mount = openat(directory_of(place), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount < 0) {
    return -1;
  }
  const int fd = open_by_handle_at(mount, handle, flags);
  const int error = errno;
  close_quietly(mount);
  errno = error;
  return fd;
}

}  // namespace eidb::posix
