// Test-only LD_PRELOAD library for the faults that neither a real file
// system nor strace's injection can make on demand: a short write, a close
// that fails after freeing its descriptor, and another program's change at a
// chosen moment. Chosen with EIDB_FAULT=NAME:
//   write-enospc  the new copy's write stops partway, then fails with ENOSPC
//   change-during-flush  another program appends to EIDB_FAULT_PATH while
//                 the new copy is being flushed
//   same-size-change-during-read  right after the tool's first read of
//                 EIDB_FAULT_PATH, another program overwrites its first bytes
//                 with as many others ("#OTHER#\n") and puts the modification
//                 time back, as a write within one tick of a coarse clock
//                 would look: size and time stamps tell nothing
//   every-close-eio  once the tool has opened a file under ../conf, every
//                 close frees its descriptor, as Linux's always does, then
//                 reports EIO (strace can only fail a close without making it)
//   grow-during-read  right after the tool's first read of EIDB_FAULT_PATH,
//                 another program appends a line ("# grown\n") to it
//   swap-link     right after the tool's EIDB_FAULT_WHEN-th look at the link
//                 EIDB_FAULT_PATH (readlinkat), another account's link
//                 EIDB_FAULT_SWAP is renamed over it
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
bool at_work = false;  // the tool has opened a file under ../conf

using OpenAt = int (*)(int, const char*, int, ...);

// Another program's change, made through a descriptor of its own, leaving the
// tool's offset and buffer alone. Where the tool holds a lease on the file,
// opening it waits until the tool lets go; the tool cannot let go while it
// waits itself, so a child process makes the change then, and the caller
// finds it once the tool is done.
template <class Change>
void as_another_program(const char* path, int flags, Change change) {
  const int saved = errno;
  const int other = real<OpenAt>("openat")(AT_FDCWD, path, flags | O_NONBLOCK);
  if (other >= 0) {
    change(other);
    real<int (*)(int)>("close")(other);
  } else if (errno == EWOULDBLOCK && fork() == 0) {
    // The tool's descriptors, inherited, would keep its lease alive.
    (void)syscall(SYS_close_range, 0U, ~0U, 0U);
    const int late = real<OpenAt>("openat")(AT_FDCWD, path, flags);
    if (late >= 0) {
      change(late);
    }
    _exit(0);
  }
  errno = saved;
}

// The change of same-size-change-during-read.
void overwrite_keeping_size_and_time(int other) {
  static constexpr char Other[] = "#OTHER#\n";
  struct stat before {};
  if (fstat(other, &before) == 0) {
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(before.st_size, static_cast<off_t>(sizeof Other - 1)));
    (void)pwrite(other, Other, length, 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    (void)futimens(other, times);
  }
}

void append_line(int other, const char* line) { (void)write(other, line, std::strlen(line)); }

// Fires the faults made during the read once the tool has read some of the
// file.
void after_read(int fd, ssize_t got) {
  const bool same_size = is("same-size-change-during-read");
  if (fired || got <= 0 || !(same_size || is("grow-during-read"))) {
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
  if (same_size) {
    as_another_program(path, O_WRONLY, overwrite_keeping_size_and_time);
  } else {
    as_another_program(path, O_WRONLY | O_APPEND, [](int other) { append_line(other, "# grown\n"); });
  }
}

int fail(int error) {
  fired = true;
  errno = error;
  return -1;
}

// openat and openat64 alike: a build with 64-bit offsets calls the second.
int open_at(const char* real_name, int dirfd, const char* path, int flags, va_list args) {
  // A copy made with no name yet (O_TMPFILE) is the new copy too.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
  const int fd = real<OpenAt>(real_name)(dirfd, path, flags, mode);
  // The tool walks its path a name at a time.
  if (std::strncmp(path, "../conf", 7) == 0 || std::strcmp(path, "conf") == 0) {
    at_work = true;
  }
  if (fd >= 0 && creates) {
    created_fd = fd;
  }
  return fd;
}

// pwritev and pwritev64 alike.
template <class Offset>
ssize_t pwrite_vector(const char* real_name, int fd, const struct iovec* iov, int count, Offset offset) {
  auto next = real<ssize_t (*)(int, const struct iovec*, int, Offset)>(real_name);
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

// The swap of swap-link, once the link at EIDB_FAULT_PATH that `fd` holds
// has been read the chosen number of times.
void after_readlink(int fd) {
  static int looks = 0;
  const char* path = std::getenv("EIDB_FAULT_PATH");
  const char* swap = std::getenv("EIDB_FAULT_SWAP");
  const char* when = std::getenv("EIDB_FAULT_WHEN");
  struct stat read_from {};
  struct stat link {};
  if (fired || !is("swap-link") || path == nullptr || swap == nullptr ||
      fstatat(fd, "", &read_from, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
      lstat(path, &link) != 0 || read_from.st_dev != link.st_dev || read_from.st_ino != link.st_ino) {
    return;
  }
  if (++looks == (when == nullptr ? 1 : std::atoi(when))) {
    fired = true;
    const int saved = errno;
    (void)rename(swap, path);
    errno = saved;
  }
}

}  // namespace

extern "C" {

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
  const ssize_t got =
      real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat")(dirfd, path, buffer, size);
  if (got >= 0 && path[0] == '\0') {
    after_readlink(dirfd);
  }
  return got;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_at("openat", dirfd, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_at("openat64", dirfd, path, flags, args);
  va_end(args);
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
  return pwrite_vector("pwritev", fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  return pwrite_vector("pwritev64", fd, iov, count, offset);
}

int close(int fd) {
  const int result = real<int (*)(int)>("close")(fd);
  if (result == 0 && at_work && is("every-close-eio")) {
    errno = EIO;
    return -1;
  }
  return result;
}

int fsync(int fd) {
  if (!fired && fd == created_fd && is("change-during-flush")) {
    fired = true;
    if (const char* path = std::getenv("EIDB_FAULT_PATH")) {
      as_another_program(path, O_WRONLY | O_APPEND, [](int other) { append_line(other, "# changed\n"); });
    }
  }
  return real<int (*)(int)>("fsync")(fd);
}

}  // extern "C"
