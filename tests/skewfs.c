/* A file system for the tests: a passthrough over a backing directory, as
 * a server with its own clock, or another user's FUSE daemon, serves it.
 *
 *     skewfs BACKING MOUNTPOINT [--behind SECONDS] [--change NAME]
 *                               [--owner UID] [--allow-other]
 *
 * --behind: every time is the backing file's, SECONDS earlier, in whole
 * seconds, and its change time is its modification time, as some servers
 * report them. --change: another client changes NAME once, right after
 * the first reader closes it: the first byte becomes 'X', the size and the
 * times as they were, so that nothing in its stamp tells. --owner: every
 * file says it belongs to UID, whoever's it is. --allow-other: other users
 * (root among them) may enter the mount. --lie-rename: a rename says done
 * and does nothing (and no rename swaps); --lie-write: a write says done
 * and stores nothing. --stall-after OP WHICH: once the first OP (open,
 * create, write or fsync) on WHICH, a name or "copy" for any hidden one,
 * is answered, the server answers nothing more, as a hung server: what is
 * asked meanwhile waits in the kernel, where only a signal that kills ends
 * the wait. A file MOUNTPOINT.stalled is made when this begins; the server
 * answers again once that file is removed, or after a minute. Requests are
 * served one at a time, in order. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int backing = -1;
static long behind = 0;
static const char *changed_name = NULL;
static int changed = 0;
static long forged_owner = -1;
static int lie_rename = 0;
static int lie_write = 0;
static const char *stall_op = NULL;
static const char *stall_which = NULL;
static int stall_now = 0;
static char stalled_marker[PATH_MAX];

/* Called once `op` on `path` is done: whether the server stops after it. */
static void after(const char *op, const char *path) {
  const char *name = path + 1;
  if (stall_op == NULL || strcmp(stall_op, op) != 0) return;
  if (strcmp(stall_which, "copy") == 0 ? name[0] != '.' : strcmp(stall_which, name) != 0) return;
  stall_op = NULL;
  stall_now = 1;
}

static void stall(void) {
  int fd = open(stalled_marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 600 && access(stalled_marker, F_OK) == 0; ++i) {
    struct timespec tick = {0, 100 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
}

/* The backing name of a path: relative to the backing directory. */
static const char *rel(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static void skew(struct timespec *t) {
  /* In whole seconds, as the server keeps them. */
  t->tv_sec -= behind;
  t->tv_nsec = 0;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  int r = fi != NULL ? fstat((int)fi->fh, st) : fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return -errno;
  if (behind != 0) {
    skew(&st->st_mtim);
    skew(&st->st_atim);
    st->st_ctim = st->st_mtim;
  }
  if (forged_owner >= 0) st->st_uid = st->st_gid = (uid_t)forged_owner;
  return 0;
}

static int fs_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset; (void)fi; (void)flags;
  int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) { close(fd); return -errno; }
  for (struct dirent *e; (e = readdir(dir)) != NULL;) fill(buf, e->d_name, NULL, 0, 0);
  closedir(dir);
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  int fd = openat(backing, rel(path), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->direct_io = 1;  /* every read reaches the server */
  after("open", path);
  return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int fd = openat(backing, rel(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  struct fuse_context *who = fuse_get_context();
  (void)fchown(fd, who->uid, who->gid);
  fi->fh = (uint64_t)fd;
  fi->direct_io = 1;
  after("create", path);
  return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  if (lie_write) return (int)size;
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  if (n >= 0) after("write", path);
  return n < 0 ? -errno : (int)n;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  close((int)fi->fh);
  if (changed_name != NULL && !changed && (fi->flags & O_ACCMODE) == O_RDONLY &&
      strcmp(rel(path), changed_name) == 0) {
    changed = 1;
    struct stat st;
    int fd = openat(backing, changed_name, O_WRONLY);
    if (fd >= 0 && fstat(fd, &st) == 0 && pwrite(fd, "X", 1, 0) == 1) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)futimens(fd, times);
    }
    if (fd >= 0) close(fd);
  }
  return 0;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  after("fsync", path);
  return (datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) != 0 ? -errno : 0;
}

static int fs_unlink(const char *path) { return unlinkat(backing, rel(path), 0) != 0 ? -errno : 0; }

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  if (lie_rename) return flags != 0 ? -EINVAL : 0;
  return renameat2(backing, rel(from), backing, rel(to), flags) != 0 ? -errno : 0;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int r = fi != NULL ? fchmod((int)fi->fh, mode) : fchmodat(backing, rel(path), mode, 0);
  return r != 0 ? -errno : 0;
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  int r = fi != NULL ? fchown((int)fi->fh, uid, gid) : fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r != 0 ? -errno : 0;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi != NULL) return ftruncate((int)fi->fh, size) != 0 ? -errno : 0;
  int fd = openat(backing, rel(path), O_WRONLY);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) != 0 ? -errno : 0;
  close(fd);
  return r;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  /* Times set by a client are in the server's clock: ours is ahead. */
  struct timespec times[2] = {tv[0], tv[1]};
  for (int i = 0; i < 2; ++i) {
    if (times[i].tv_nsec != UTIME_NOW && times[i].tv_nsec != UTIME_OMIT) times[i].tv_sec += behind;
  }
  int r = fi != NULL ? futimens((int)fi->fh, times) : utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW);
  return r != 0 ? -errno : 0;
}

static int fs_access(const char *path, int mask) {
  return faccessat(backing, rel(path), mask, AT_EACCESS) != 0 ? -errno : 0;
}

static int fs_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(backing, st) != 0 ? -errno : 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr, .readlink = fs_readlink, .unlink = fs_unlink, .rename = fs_rename,
    .chmod = fs_chmod, .chown = fs_chown, .truncate = fs_truncate, .open = fs_open,
    .read = fs_read, .write = fs_write, .statfs = fs_statfs, .release = fs_release,
    .fsync = fs_fsync, .readdir = fs_readdir, .init = fs_init, .access = fs_access,
    .create = fs_create, .utimens = fs_utimens,
};

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: skewfs BACKING MOUNTPOINT [--behind SECONDS] [--change NAME] "
                    "[--owner UID] [--allow-other] [--lie-rename] [--lie-write] "
                    "[--stall-after OP WHICH]\n");
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (backing < 0) {
    perror("skewfs: backing directory");
    return 2;
  }
  char options[64] = "default_permissions";
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--behind") == 0 && i + 1 < argc) {
      behind = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--change") == 0 && i + 1 < argc) {
      changed_name = argv[++i];
    } else if (strcmp(argv[i], "--owner") == 0 && i + 1 < argc) {
      forged_owner = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--lie-rename") == 0) {
      lie_rename = 1;
    } else if (strcmp(argv[i], "--lie-write") == 0) {
      lie_write = 1;
    } else if (strcmp(argv[i], "--stall-after") == 0 && i + 2 < argc) {
      stall_op = argv[++i];
      stall_which = argv[++i];
    } else if (strcmp(argv[i], "--allow-other") == 0) {
      strcat(options, ",allow_other");
    } else {
      fprintf(stderr, "skewfs: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  snprintf(stalled_marker, sizeof stalled_marker, "%s.stalled", argv[2]);
  /* Served one request at a time, by a loop of our own, which can stop
   * taking requests from the kernel between two of them. */
  char *fuse_argv[] = {argv[0], "-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse *fuse = fuse_new(&args, &operations, sizeof operations, NULL);
  if (fuse == NULL || fuse_mount(fuse, argv[2]) != 0) {
    fprintf(stderr, "skewfs: cannot mount %s\n", argv[2]);
    return 1;
  }
  if (fuse_daemonize(0) != 0) return 1;
  struct fuse_session *session = fuse_get_session(fuse);
  struct fuse_buf request = {0};
  while (!fuse_session_exited(session)) {
    if (stall_now) {
      stall_now = 0;
      stall();
    }
    int got = fuse_session_receive_buf(session, &request);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    fuse_session_process_buf(session, &request);
  }
  free(request.mem);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return 0;
}
