// Test-only LD_PRELOAD library for the faults that neither a real file
// system nor strace's injection can make on demand: a short write, and
// another program's change at a chosen moment. Chosen with EIDB_FAULT=NAME:
//   write-enospc  the new copy's write stops partway, then fails with ENOSPC
//   change-during-flush  another program appends to EIDB_FAULT_PATH while
//                 the new copy is being flushed
//   same-size-change-during-read  right after the tool's first read of
//                 EIDB_FAULT_PATH, another program overwrites its first bytes
//                 with as many others ("#OTHER#\n") and puts the modification
//                 time back, as a write within one tick of a coarse clock
//                 would look: size and time stamps tell nothing
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool is(const char* name) {
  const char* fault = std::getenv("EIDB_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int created_fd = -1;  // the new copy: the one file the tool creates
bool fired = false;

// The other program of same-size-change-during-read: it writes through its
// own descriptor, leaving the tool's offset and buffer alone.
void overwrite_keeping_size_and_time(const char* path) {
  static constexpr char Other[] = "#OTHER#\n";
  const int other = real<int (*)(int, const char*, int, ...)>("openat")(AT_FDCWD, path, O_WRONLY);
  if (other < 0) {
    return;
  }
  struct stat before {};
  if (fstat(other, &before) == 0) {
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(before.st_size, static_cast<off_t>(sizeof Other - 1)));
    (void)pwrite(other, Other, length, 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    (void)futimens(other, times);
  }
  real<int (*)(int)>("close")(other);
}

// Fires same-size-change-during-read once the tool has read some of the file.
void after_read(int fd, ssize_t got) {
  if (fired || got <= 0 || !is("same-size-change-during-read")) {
    return;
  }
  const char* path = std::getenv("EIDB_FAULT_PATH");
  struct stat read_from {};
  struct stat target {};
  if (path == nullptr || fstat(fd, &read_from) != 0 || stat(path, &target) != 0 ||
      read_from.st_dev != target.st_dev || read_from.st_ino != target.st_ino) {
    return;
  }
  fired = true;
  const int saved = errno;
  overwrite_keeping_size_and_time(path);
  errno = saved;
}

int fail(int error) {
  fired = true;
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = real<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0) {
    created_fd = fd;
  }
  return fd;
}

ssize_t read(int fd, void* buffer, size_t size) {
  const ssize_t got = real<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, size);
  after_read(fd, got);
  return got;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  const ssize_t got = real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, size, offset);
  after_read(fd, got);
  return got;
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  const ssize_t got =
      real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buffer, size, offset);
  after_read(fd, got);
  return got;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  auto next = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  const bool copy = fd == created_fd;
  if (!fired && copy && is("write-enospc")) {
    if (offset == 0) {
      // Part of the data goes through; the next call finds the disk full.
      struct iovec half = iov[0];
      half.iov_len /= 2;
      if (half.iov_len > 0) {
        return next(fd, &half, 1, offset);
      }
    }
    return fail(ENOSPC);
  }
  return next(fd, iov, count, offset);
}

int fsync(int fd) {
  if (!fired && fd == created_fd && is("change-during-flush")) {
    fired = true;
    if (const char* path = std::getenv("EIDB_FAULT_PATH")) {
      const int other = real<int (*)(int, const char*, int, ...)>("openat")(AT_FDCWD, path,
                                                                           O_WRONLY | O_APPEND);
      if (other >= 0) {
        (void)write(other, "# changed\n", 10);
        real<int (*)(int)>("close")(other);
      }
    }
  }
  return real<int (*)(int)>("fsync")(fd);
}

}  // extern "C"
