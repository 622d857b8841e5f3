/* Test-only LD_PRELOAD library for the Wine process: another program's
 * byte-range lock on the configuration file, as Windows enforces it and Wine
 * does not. Wine takes LockFileEx locks in its server and never checks them
 * when a program reads or writes, so the shim refuses, in Wine's own calls
 * to the C library, every write to a descriptor whose path ends in
 * conf/tolvane.yml that overlaps the range, WHOLE: nothing of that call
 * lands, as Windows refuses a write that overlaps another program's lock
 * (shared or exclusive). Reads go through, as under a shared lock.
 *
 *   EIDB_LOCKED_RANGE=FROM-TO  the locked bytes, FROM up to but not including TO
 *   EIDB_LOCKED_LOG=PATH       each refused write appends "OFFSET LENGTH\n" there,
 *                              so that a case can tell the lock was met at all
 *
 * The refusal is EAGAIN: Wine 8.0 turns it, for a write at an offset (the
 * only kind the tool makes), into STATUS_SHARING_VIOLATION, which programs
 * see as ERROR_SHARING_VIOLATION (as probed: EACCES gives ERROR_ACCESS_DENIED,
 * EDEADLK and ENOLCK ERROR_GEN_FAILURE, EBUSY ERROR_BUSY; no errno gives
 * ERROR_LOCK_VIOLATION). Both mean "another program holds it for now".
 * A write at the file pointer that meets EAGAIN is retried by Wine without
 * end: a program writing that way would hang, which the cases catch by
 * their time limit, never by passing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long long locked_from = -1;
static long long locked_to = -1;

__attribute__((constructor)) static void read_range(void) {
  const char* range = getenv("EIDB_LOCKED_RANGE");
  long long from = 0;
  long long to = 0;
  if (range != NULL && sscanf(range, "%lld-%lld", &from, &to) == 2 && from >= 0 && to > from) {
    locked_from = from;
    locked_to = to;
  }
}

static int is_the_configuration(int fd) {
  static const char Suffix[] = "/conf/tolvane.yml";
  char link[64];
  char path[4096];
  (void)snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < (ssize_t)(sizeof Suffix - 1)) {
    return 0;
  }
  path[length] = '\0';
  return strcmp(path + length - (sizeof Suffix - 1), Suffix) == 0;
}

static void note_refused(long long offset, size_t length) {
  const char* log = getenv("EIDB_LOCKED_LOG");
  if (log == NULL) {
    return;
  }
  /* Through the real write: ours would look at every descriptor. */
  ssize_t (*real_write)(int, const void*, size_t) =
      (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  char line[64];
  const int n = snprintf(line, sizeof line, "%lld %zu\n", offset, length);
  (void)real_write(fd, line, (size_t)n);
  (void)close(fd);
}

/* Whether a write of `length` bytes at `offset` to `fd` meets the lock; if
 * so, errno is set for the refusal. */
static int refused(int fd, long long offset, size_t length) {
  if (locked_from < 0 || length == 0 || offset >= locked_to ||
      offset + (long long)length <= locked_from || !is_the_configuration(fd)) {
    return 0;
  }
  note_refused(offset, length);
  errno = EAGAIN;
  return 1;
}

static size_t total_of(const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    total += iov[i].iov_len;
  }
  return total;
}

static long long position_of(int fd) {
  const int saved = errno;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return at < 0 ? -1 : (long long)at;
}

typedef ssize_t (*PwriteCall)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Call)(int, const void*, size_t, off64_t);
typedef ssize_t (*PwritevCall)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev64Call)(int, const struct iovec*, int, off64_t);
typedef ssize_t (*WriteCall)(int, const void*, size_t);
typedef ssize_t (*WritevCall)(int, const struct iovec*, int);

/* The C library's own function `name`, looked up once. */
#define REAL(name, type) \
  static type real_##name; \
  if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
  REAL(pwrite, PwriteCall);
  return refused(fd, (long long)offset, length) ? -1 : real_pwrite(fd, buffer, length, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t length, off64_t offset) {
  REAL(pwrite64, Pwrite64Call);
  return refused(fd, (long long)offset, length) ? -1 : real_pwrite64(fd, buffer, length, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(pwritev, PwritevCall);
  return refused(fd, (long long)offset, total_of(iov, count)) ? -1
                                                               : real_pwritev(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  REAL(pwritev64, Pwritev64Call);
  return refused(fd, (long long)offset, total_of(iov, count)) ? -1
                                                               : real_pwritev64(fd, iov, count, offset);
}

/* At the file pointer, unless the descriptor appends. */
static int refused_here(int fd, size_t length) {
  if (locked_from < 0 || (fcntl(fd, F_GETFL) & O_APPEND) != 0) {
    return 0;
  }
  const long long at = position_of(fd);
  return at >= 0 && refused(fd, at, length);
}

ssize_t write(int fd, const void* buffer, size_t length) {
  REAL(write, WriteCall);
  return refused_here(fd, length) ? -1 : real_write(fd, buffer, length);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev, WritevCall);
  return refused_here(fd, total_of(iov, count)) ? -1 : real_writev(fd, iov, count);
}
