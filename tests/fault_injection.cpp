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
//   swap-at-open-by-name  just before the tool's EIDB_FAULT_WHEN-th open of
//                 EIDB_FAULT_PATH by its name (not O_PATH), another program
//                 renames EIDB_FAULT_SWAP over it
//   swap-link     right after the tool's EIDB_FAULT_WHEN-th look at the link
//                 EIDB_FAULT_PATH (readlinkat), another account's link
//                 EIDB_FAULT_SWAP is renamed over it
// and, to stop the tool at a named step while the test acts (the shim
// creates the file EIDB_FAULT_READY, then waits EIDB_FAULT_SECONDS, 2 by
// default, resuming the wait after any signal; EIDB_FAULT may name several
// faults, separated by commas):
//   pause-truncate  before cutting the file short in a rewrite in place,
//                 when the new bytes are written but the file is not yet whole
//   pause-after-rewrite-write  right after the first write of a rewrite in
//                 place, before the look at the size that comes before the cut
//   pause-after-truncate  right after that cut: the file holds the new text
//   pause-copy-flush  before flushing the new copy (its handlers are in place)
//   pause-directory-flush  before flushing the directory after the rename
// and, for what no file system here does:
//   no-leases     every lease refused with EINVAL, as on a file system without
//   smb-lease-refused  every file lies on an SMB share (fstatfs), whose
//                 lease requests the server refuses (EAGAIN)
//   copy-on-write-free  the file lies on btrfs with EIDB_FAULT_FREE bytes
//                 free (fstatfs)
//   shared-extents  ext4's fstatfs, with EIDB_FAULT_FREE bytes free, and
//                 every extent shared with another file (FIEMAP)
//   flags-dropped  FS_IOC_SETFLAGS succeeds and changes nothing
//   flags-refused  FS_IOC_SETFLAGS fails with EPERM
//   capability-dropped  setting security.capability succeeds and sets nothing
//   fixed-random  the first getrandom gives zeros: the first copy name is
//                 ".NAME.enable-internal-db-aaaaaaaa"
//   replace-directory-during-flush  while the new copy is flushed, another
//                 program renames ../conf to ../conf.old and makes a new
//                 ../conf holding a tolvane.yml of its own
//   rename-away-at-lease  as the tool asks for an exclusive lease (a
//                 rewrite in place), another program renames
//                 EIDB_FAULT_PATH to EIDB_FAULT_PATH.moved
//   setxattr-during-flush  while the new copy is flushed, another program
//                 sets user.theirs on EIDB_FAULT_PATH: its change time only
//   project-dropped, project-kept  the file the tool first asks about
//                 counts against project 7 (FS_IOC_FSGETXATTR); setting a
//                 project is taken and dropped, or kept, as a file system
//                 with project quotas would (without asking the real one)
// and at the swap (renameat2 with RENAME_EXCHANGE, the first one):
//   no-swap       every swap refused with EINVAL, as on FUSE or NFS
//   swap-setgid, swap-chown, swap-chgrp, swap-rename-over-alike  just before
//                 the swap, another program adds the set-group-id bit to
//                 EIDB_FAULT_PATH, gives it to user or group 65534, or renames
//                 over it
//                 a file of its own with the same size, times, permissions
//                 and owner
//   swap-chmod-then-acl  another program's chmod 600 just before the swap,
//                 and its access ACL (user::rw-, user:65534:r--, group::---,
//                 mask::r--, other::---, which makes the mode 0640) just
//                 after it: the two land on different files
//   pause-swap    pause just before the swap
//   swap-back-fails  every swap after the first fails with EIO
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// EIDB_FAULT may name several, separated by commas.
bool is(const char* name) {
  const char* fault = std::getenv("EIDB_FAULT");
  const std::size_t length = std::strlen(name);
  for (const char* at = fault; at != nullptr && *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const std::size_t size = comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
    if (size == length && std::strncmp(at, name, length) == 0) return true;
    at = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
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

// Stops the tool at the step the test waits for: says so, then waits.
void pause_here() {
  const int saved = errno;
  if (const char* ready = std::getenv("EIDB_FAULT_READY")) {
    const int fd = real<OpenAt>("openat")(AT_FDCWD, ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) real<int (*)(int)>("close")(fd);
  }
  const char* seconds = std::getenv("EIDB_FAULT_SECONDS");
  struct timespec left {seconds != nullptr ? std::atol(seconds) : 2, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int fail(int error) {
  fired = true;
  errno = error;
  return -1;
}

// The swap of swap-at-open-by-name, before the EIDB_FAULT_WHEN-th open of
// the file by its name that is not O_PATH.
void before_open_by_name(const char* path) {
  static int opens = 0;
  const char* target = std::getenv("EIDB_FAULT_PATH");
  const char* swap = std::getenv("EIDB_FAULT_SWAP");
  const char* when = std::getenv("EIDB_FAULT_WHEN");
  if (target == nullptr || swap == nullptr || when == nullptr) {
    return;
  }
  const char* slash = std::strrchr(target, '/');
  if (std::strcmp(path, slash != nullptr ? slash + 1 : target) == 0 && ++opens == std::atoi(when)) {
    (void)rename(swap, target);
  }
}

// openat and openat64 alike: a build with 64-bit offsets calls the second.
int open_at(const char* real_name, int dirfd, const char* path, int flags, va_list args) {
  // A copy made with no name yet (O_TMPFILE) is the new copy too.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
  if ((flags & O_PATH) == 0 && is("swap-at-open-by-name")) {
    before_open_by_name(path);
  }
  const int fd = real<OpenAt>(real_name)(dirfd, path, flags, mode);
  // The tool walks its path a name at a time, or to ../conf in one openat2
  // (syscall, below).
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
  const ssize_t result = next(fd, iov, count, offset);
  if (!fired && !copy && result >= 0 && is("pause-after-rewrite-write")) {
    fired = true;
    pause_here();
  }
  return result;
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
  struct stat st {};
  if (!fired && is("pause-directory-flush") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fired = true;
    pause_here();
  }
  if (!fired && fd == created_fd && is("pause-copy-flush")) {
    fired = true;
    pause_here();
  }
  if (!fired && fd == created_fd && is("replace-directory-during-flush")) {
    fired = true;
    if (rename("../conf", "../conf.old") == 0 && mkdir("../conf", 0755) == 0) {
      as_another_program("../conf/tolvane.yml", O_WRONLY | O_CREAT, [](int other) {
        append_line(other, "theirs: 1\n");
      });
    }
  }
  if (!fired && fd == created_fd && is("setxattr-during-flush")) {
    fired = true;
    if (const char* path = std::getenv("EIDB_FAULT_PATH")) (void)setxattr(path, "user.theirs", "1", 1, 0);
  }
  if (!fired && fd == created_fd && is("change-during-flush")) {
    fired = true;
    if (const char* path = std::getenv("EIDB_FAULT_PATH")) {
      as_another_program(path, O_WRONLY | O_APPEND, [](int other) { append_line(other, "# changed\n"); });
    }
  }
  return real<int (*)(int)>("fsync")(fd);
}

}  // extern "C"

namespace {

int lease_call(int fd, int cmd, void* argument, const char* real_name) {
  if (cmd == F_SETLEASE && argument != reinterpret_cast<void*>(static_cast<long>(F_UNLCK))) {
    // Not fail(): these go on for every call, and leave others to fire.
    if (is("no-leases") || is("smb-lease-refused")) {
      errno = is("no-leases") ? EINVAL : EAGAIN;
      return -1;
    }
    if (is("rename-away-at-lease") && argument == reinterpret_cast<void*>(static_cast<long>(F_WRLCK)) &&
        !fired) {
      fired = true;
      if (const char* path = std::getenv("EIDB_FAULT_PATH")) {
        const std::string moved = std::string(path) + ".moved";
        (void)rename(path, moved.c_str());
      }
    }
  }
  return real<int (*)(int, int, void*)>(real_name)(fd, cmd, argument);
}

// The made-up projects: the first file asked about counts against 7; a
// project set is kept (project-kept) for the few files a run touches.
struct Project {
  ino_t inode;
  unsigned id;
};
Project projects[8];
int project_count = 0;

ino_t inode_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

unsigned project_of(int fd) {
  const ino_t inode = inode_of(fd);
  for (int i = 0; i < project_count; ++i) {
    if (projects[i].inode == inode) return projects[i].id;
  }
  if (project_count == 0) {
    projects[project_count++] = {inode, 7};
    return 7;
  }
  return 0;
}

int set_project(int fd, const struct fsxattr* wanted) {
  if (is("project-kept")) {
    const ino_t inode = inode_of(fd);
    (void)project_of(fd);
    int i = 0;
    while (i < project_count && projects[i].inode != inode) ++i;
    if (i < 8) {
      projects[i] = {inode, wanted->fsx_projid};
      if (i == project_count) ++project_count;
    }
  }
  return 0;
}

// fstatfs and fstatfs64 alike.
template <class Facts>
int statfs_call(int fd, Facts* facts, const char* real_name) {
  const int result = real<int (*)(int, Facts*)>(real_name)(fd, facts);
  if (result != 0) return result;
  if (is("smb-lease-refused")) {
    facts->f_type = static_cast<decltype(facts->f_type)>(0xFE534D42);
  }
  const bool cow = is("copy-on-write-free");
  if (cow || is("shared-extents")) {
    if (cow) facts->f_type = BTRFS_SUPER_MAGIC;
    const char* free = std::getenv("EIDB_FAULT_FREE");
    facts->f_bsize = 1;
    facts->f_bavail = free != nullptr ? std::strtoull(free, nullptr, 10) : 0;
  }
  return result;
}

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* argument = va_arg(args, void*);
  va_end(args);
  return lease_call(fd, cmd, argument, "fcntl");
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* argument = va_arg(args, void*);
  va_end(args);
  return lease_call(fd, cmd, argument, "fcntl64");
}

int fstatfs(int fd, struct statfs* facts) { return statfs_call(fd, facts, "fstatfs"); }

int fstatfs64(int fd, struct statfs64* facts) { return statfs_call(fd, facts, "fstatfs64"); }

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_SETFLAGS) {
    if (is("flags-dropped")) return 0;
    if (is("flags-refused")) return fail(EPERM);
  }
  if (is("project-dropped") || is("project-kept")) {
    if (request == FS_IOC_FSSETXATTR) {
      return set_project(fd, static_cast<struct fsxattr*>(argument));
    }
    if (request == FS_IOC_FSGETXATTR) {
      const int result = real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
      if (result == 0) static_cast<struct fsxattr*>(argument)->fsx_projid = project_of(fd);
      return result;
    }
  }
  const int result = real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
  if (result == 0 && request == FS_IOC_FIEMAP && is("shared-extents")) {
    auto* map = static_cast<struct fiemap*>(argument);
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      map->fm_extents[i].fe_flags |= FIEMAP_EXTENT_SHARED;
    }
  }
  return result;
}

int ftruncate(int fd, off_t size) {
  if (!fired && fd != created_fd && is("pause-truncate")) {
    fired = true;
    pause_here();
  }
  const int result = real<int (*)(int, off_t)>("ftruncate")(fd, size);
  if (!fired && fd != created_fd && is("pause-after-truncate")) {
    fired = true;
    pause_here();
  }
  return result;
}

int ftruncate64(int fd, off64_t size) {
  if (!fired && fd != created_fd && is("pause-truncate")) {
    fired = true;
    pause_here();
  }
  const int result = real<int (*)(int, off64_t)>("ftruncate64")(fd, size);
  if (!fired && fd != created_fd && is("pause-after-truncate")) {
    fired = true;
    pause_here();
  }
  return result;
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  if (!fired && is("fixed-random")) {
    fired = true;
    std::memset(buffer, 0, size);
    return static_cast<ssize_t>(size);
  }
  return real<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, size, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (is("capability-dropped") && std::strcmp(name, "security.capability") == 0) return 0;
  return real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                              size, flags);
}

}  // extern "C"

namespace {

int exchanges = 0;

// Another program's change just before the first swap.
void before_swap() {
  const char* path = std::getenv("EIDB_FAULT_PATH");
  if (path == nullptr) return;
  const int saved = errno;
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (is("swap-setgid")) {
      (void)chmod(path, (st.st_mode & 07777) | S_ISGID);
    } else if (is("swap-chown")) {
      (void)chown(path, 65534, static_cast<gid_t>(-1));
    } else if (is("swap-chgrp")) {
      (void)chown(path, static_cast<uid_t>(-1), 65534);
    } else if (is("swap-chmod-then-acl")) {
      (void)chmod(path, 0600);
    } else if (is("swap-rename-over-alike")) {
      const std::string theirs = std::string(path) + ".theirs";
      const int fd = real<OpenAt>("openat")(AT_FDCWD, theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        const std::string bytes(static_cast<std::size_t>(st.st_size), 't');
        (void)write(fd, bytes.data(), bytes.size());
        (void)fchown(fd, st.st_uid, st.st_gid);
        (void)fchmod(fd, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)futimens(fd, times);
        real<int (*)(int)>("close")(fd);
        (void)rename(theirs.c_str(), path);
      }
    }
  }
  errno = saved;
}

// The second half of swap-chmod-then-acl, on whatever the name holds now.
void after_swap_acl() {
  const char* path = std::getenv("EIDB_FAULT_PATH");
  if (path == nullptr) return;
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry entries[5] = {{0x01, 6, ~0U}, {0x02, 4, 65534}, {0x04, 0, ~0U}, {0x10, 4, ~0U}, {0x20, 0, ~0U}};
  } acl;
  const int saved = errno;
  (void)setxattr(path, "system.posix_acl_access", &acl, sizeof acl, 0);
  errno = saved;
}

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& argument : a) argument = va_arg(args, long);
  va_end(args);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's own argument
  if (number == SYS_openat2 && std::strncmp(reinterpret_cast<const char*>(a[1]), "../conf", 7) == 0) {
    at_work = true;
  }
  if (number == SYS_renameat2 && (static_cast<unsigned long>(a[4]) & RENAME_EXCHANGE) != 0) {
    ++exchanges;
    if (is("no-swap")) {
      errno = EINVAL;
      return -1;
    }
    if (exchanges > 1 && is("swap-back-fails")) {
      errno = EIO;
      return -1;
    }
    if (exchanges == 1) {
      if (is("pause-swap")) pause_here();
      before_swap();
    }
  }
  const long result = real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_renameat2 && exchanges == 1 && result == 0 && is("swap-chmod-then-acl")) {
    after_swap_acl();
  }
  return result;
}
