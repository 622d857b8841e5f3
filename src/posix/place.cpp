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

}  // namespace

PosixFileSystem::~PosixFileSystem() {
  close_quietly(directory_);
}

SysError PosixFileSystem::locate(const char* path, Handle& located, RefusedLink& refused) noexcept {
  const std::size_t length = std::strlen(path);
  if (length >= sizeof path_) {
    return error_of(ENAMETOOLONG);
  }
  std::memcpy(path_, path, length + 1);
  Reached reached;
  if (const SysError error = walk_path(reached, refused)) {
    return error;
  }
  located = reached.object;
  close_quietly(directory_);
  directory_ = reached.directory;
  std::memcpy(name_, reached.name, sizeof name_);
  return {};
}

SysError PosixFileSystem::pin(Handle& pinned) noexcept {
  const int fd = openat(directory_, name_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  pinned = fd;
  return {};
}

SysError PosixFileSystem::may_write(Handle pinned) noexcept {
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
      result = effective ? syscall(SYS_faccessat2, directory_, name_, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW)
                         : syscall(SYS_faccessat, directory_, name_, W_OK);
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
  const SysError unknown{static_cast<std::uint32_t>(errno), true};
  if (!older_access_check_is_exact()) {
    return unknown;
  }
  if (check(false) == 0) {
    return {};
  }
  // Refused too: no access check is let through.
  return errno == EPERM || errno == ENOSYS ? unknown : last_error();
}

SysError PosixFileSystem::reopen(Handle pinned, Access access, Handle& file) noexcept {
  const bool for_writing = access == Access::write;
  // O_NONBLOCK: a lease another program holds is not waited for here; its
  // holder is told to let go all the same.
  const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const ProcPath own(fd_of(pinned));
  int fd = open(own.path, flags);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: through the file's own handle, where we may.
    fd = open_by_own_handle(fd_of(pinned), flags);
  }
  if (fd < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
    // Else by name, never through a link; the caller checks it is the
    // same file.
    fd = openat(directory_, name_, flags | O_NOFOLLOW);
  }
  if (fd < 0) {
    return {static_cast<std::uint32_t>(errno), false, errno == EWOULDBLOCK};
  }
  file = fd;
  return {};
}

bool PosixFileSystem::open_may_copy_up(Handle file) noexcept {
  // fuse-overlayfs is one FUSE file system among many: any may do it.
  struct statfs place {};
  return fstatfs(fd_of(file), &place) == 0 &&
         (place.f_type == static_cast<decltype(place.f_type)>(OverlayMagic) ||
          place.f_type == static_cast<decltype(place.f_type)>(FuseMagic));
}

SysError PosixFileSystem::facts_at_name(FileFacts& facts) noexcept {
  return facts_at(name_, facts);
}

SysError PosixFileSystem::facts_at_path(FileFacts& facts, RefusedLink& refused) noexcept {
  Reached reached;
  if (const SysError error = walk_path(reached, refused)) {
    return error;
  }
  close_quietly(reached.object);
  close_quietly(reached.directory);
  facts = facts_of(reached.facts);
  return {};
}

bool PosixFileSystem::directory_keeps_names() noexcept {
  struct statx sx {};
  if (statx(directory_, "", AT_EMPTY_PATH, 0, &sx) == 0) {
    const std::uint64_t keeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (sx.stx_attributes & sx.stx_attributes_mask & keeping) != 0;
  }
  // No statx (a sandbox, an old kernel): the inode flags say the same.
  const int directory = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

void PosixFileSystem::copy_naming(CopyNaming& naming) noexcept {
  naming.base_name = name_;
  naming.longest = NAME_MAX;
  naming.random = random_number();
}

SysError PosixFileSystem::create_copy(const char* name, Handle& copy) noexcept {
  const std::size_t length = std::strlen(name);
  if (length > NAME_MAX) {
    return error_of(ENAMETOOLONG);
  }
  // Published before the file exists, so that no moment has a file the
  // handler would not remove.
  const CopyPublished published;
  copy_live = 0;
  std::memcpy(copy_path, name, length + 1);
  copy_directory = directory_;
  copy_live = 1;
  // Read and write: what was written is read back before it is placed.
  const int fd = openat(directory_, copy_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    copy = fd;
    return {};
  }
  const int error = errno;
  copy_live = 0;
  // We may write the file but not create files beside it.
  return {static_cast<std::uint32_t>(error), error == EACCES || error == EPERM || error == EROFS};
}

Swap PosixFileSystem::swap_copy() noexcept {
  if (syscall(SYS_renameat2, directory_, copy_path, directory_, name_, RENAME_EXCHANGE) != 0) {
    const int error = errno;
    // Not every file system can swap (FUSE, NFS, older kernels), nor does
    // every sandbox let the call through; a plain rename then tells.
    if (unsupported(error) || refused_by_sandbox(error)) {
      return {Swap::not_offered, {}};
    }
    return {Swap::failed, refused_rename(error)};
  }
  return {Swap::done, {}};
}

SysError PosixFileSystem::facts_at_copy_name(FileFacts& facts) noexcept {
  return facts_at(copy_path, facts);
}

// A rename here replaces a file that is open, ours too: a second name is
// never needed (rename_copy never answers Code::open_in_the_way).
SysError PosixFileSystem::link_aside(Handle /*file*/) noexcept { return error_of(ENOTSUP); }
SysError PosixFileSystem::facts_aside(FileFacts& /*facts*/) noexcept { return error_of(ENOTSUP); }
SysError PosixFileSystem::remove_aside() noexcept { return error_of(ENOTSUP); }
SysError PosixFileSystem::put_aside_back() noexcept { return error_of(ENOTSUP); }

SysError PosixFileSystem::rename_copy(Handle /*copy*/, Handle /*still_open*/) noexcept {
  if (renameat(directory_, copy_path, directory_, name_) != 0) {
    return refused_rename(errno);
  }
  // Still the copy's to remove until the caller has seen it gone from its
  // name (keep_copy): a file system may say a rename was done that was not.
  return {};
}

SysError PosixFileSystem::remove_copy() noexcept {
  const CopyPublished published;
  if (copy_live != 0) {
    if (unlinkat(directory_, copy_path, 0) != 0) {
      return last_error();
    }
    copy_live = 0;
  }
  return {};
}

void PosixFileSystem::keep_copy() noexcept {
  const CopyPublished published;
  copy_live = 0;
}

SysError PosixFileSystem::flush_directory(Handle /*placed*/) noexcept {
  // A directory we may search but not read cannot be opened to flush it:
  // flushing its whole file system, through the file, then makes the
  // rename durable.
  const int directory = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int result = 0;
  if (directory >= 0) {
    result = retry_interrupted([&] { return fsync(directory); });
    const int error = errno;
    close_quietly(directory);
    errno = error;
    // Some file systems cannot flush a directory (EINVAL); the rename is
    // then as durable as they make it.
    if (result != 0 && errno == EINVAL) {
      result = 0;
    }
  } else {
    const int file = openat(directory_, name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      return last_error();
    }
    result = syncfs(file);
    const int error = errno;
    close_quietly(file);
    errno = error;
  }
  return result == 0 ? SysError{} : last_error();
}

SysError PosixFileSystem::facts_at(const char* name, FileFacts& facts) const noexcept {
  struct stat st {};
  if (fstatat(directory_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  facts = facts_of(st);
  return {};
}

// A bind-mounted file (EBUSY, EXDEV) or a sticky directory (EPERM,
// EACCES) cannot be renamed over; the file can still be rewritten.
SysError PosixFileSystem::refused_rename(int error) noexcept {
  return {static_cast<std::uint32_t>(error),
          error == EBUSY || error == EXDEV || error == EPERM || error == EACCES};
}

// Opens exactly the file `pinned` holds without /proc: by its file
// handle, which needs CAP_DAC_READ_SEARCH and a readable directory.
int PosixFileSystem::open_by_own_handle(int pinned, int flags) const noexcept {
  // struct file_handle ends in an array of no size: room for the largest.
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(pinned, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    return -1;
  }
  // Any descriptor on the same file system that is not a mere path.
  const int mount = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
