// The system facts the failure line tells: where a directory really is,
// what a name leads to, and the system's words for an error.
#include "posix_file_system.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

namespace eidb::posix {

bool PosixFileSystem::physical_path(const char* path, char* out, std::size_t size) noexcept {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(resolved);
  if (length >= size) {
    return false;
  }
  std::memcpy(out, resolved, length + 1);
  return true;
}

PosixFileSystem::Found PosixFileSystem::what_is_at(const char* path) noexcept {
  struct stat name {};
  if (lstat(path, &name) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Found::nothing : Found::unknown;
  }
  // statx: the flags chattr sets, without opening the file (a FIFO or a
  // device must not be opened just to word a message).
  struct statx target {};
  if (statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_TYPE, &target) != 0) {
    const bool gone = S_ISLNK(name.st_mode) && (errno == ENOENT || errno == ENOTDIR);
    return gone ? Found::dangling_link : Found::unknown;
  }
  if (S_ISDIR(target.stx_mode)) {
    return Found::directory;
  }
  if ((target.stx_attributes_mask & target.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) {
    return Found::immutable;
  }
  if ((target.stx_attributes_mask & target.stx_attributes & STATX_ATTR_APPEND) != 0) {
    return Found::append_only;
  }
  return Found::other;
}

void PosixFileSystem::describe(std::uint32_t code, char* buffer, std::size_t size) noexcept {
  // strerror_r as GNU declares it may return a static text instead of
  // filling the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, size);
  if (text != buffer && size > 0) {
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
  }
}

std::uint32_t PosixFileSystem::code_for(Code code) noexcept {
  switch (code) {
    case Code::too_large: return EFBIG;
    case Code::no_space: return ENOSPC;
    case Code::name_taken: return EEXIST;
    case Code::open_in_the_way: return 0;  // never: a rename here replaces an open file
    case Code::access_denied: return EACCES;
    case Code::not_permitted: return EPERM;
    case Code::read_only: return EROFS;
    case Code::mount_point: return EBUSY;  // a bind-mounted file
    case Code::other_file_system: return EXDEV;
    case Code::no_such_call: return ENOSYS;
    case Code::not_found: return ENOENT;
    case Code::invalid: return EINVAL;
    case Code::would_block: return EWOULDBLOCK;  // EAGAIN too, on Linux
    case Code::sharing_violation:
    case Code::lock_violation:
    case Code::mapped:
    case Code::held_or_denied:
    case Code::not_carried: return 0;  // a rename replaces an open file; a mapping follows a cut
  }
  return EIO;
}

}  // namespace eidb::posix
