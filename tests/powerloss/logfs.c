/*
 * logfs: serves one file, /disk.img, a disk image of fixed size held in
 * memory, and records every change to it, in order, in a log:
 *
 *   logfs SIZE LOGFILE MOUNTPOINT [FUSE options]
 *
 * With the image attached to a loop device (buffered, so that the loop
 * driver writes through this daemon), the log holds what a file system sent
 * to its disk, and where it asked for the disk's cache to be flushed: enough
 * to rebuild what the disk could hold after a power cut at any moment.
 *
 * The log is a header then records, all little-endian:
 *   header: "PLLOG01\n", u64 image size
 *   record: u32 kind, u32 flags, u64 offset, u64 length, then for a WRITE
 *           `length` bytes of data
 * kinds: 1 WRITE; 2 FSYNC (flags bit 0: datasync); 3 ZERO (a range
 * discarded or zeroed, no data follows).
 *
 * Run it in the foreground, single-threaded (-f -s are always added), so
 * that the log order is the order in which the kernel handed requests over.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { KIND_WRITE = 1, KIND_FSYNC = 2, KIND_ZERO = 3 };

struct record {
  uint32_t kind;
  uint32_t flags;
  uint64_t offset;
  uint64_t length;
};

_Static_assert(sizeof(struct record) == 24, "the log format has no padding");

static const char image_path[] = "/disk.img";
static unsigned char *image;
static uint64_t image_size;
static int log_fd = -1;

/* Writes all of `parts` to the log. A short log would make every crash state
 * built from it wrong, so a failure fails the request that caused it. */
static int append_log(struct iovec *parts, int count) {
  size_t left = 0;
  for (int i = 0; i < count; ++i) {
    left += parts[i].iov_len;
  }
  while (left > 0) {
    ssize_t written = writev(log_fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      perror("logfs: cannot write the log");
      return -EIO;
    }
    left -= (size_t)written;
    while (written > 0 && count > 0) {
      if ((size_t)written >= parts->iov_len) {
        written -= (ssize_t)parts->iov_len;
        ++parts;
        --count;
      } else {
        parts->iov_base = (char *)parts->iov_base + written;
        parts->iov_len -= (size_t)written;
        written = 0;
      }
    }
  }
  return 0;
}

static int log_record(uint32_t kind, uint32_t flags, uint64_t offset, uint64_t length,
                      const void *data) {
  struct record header = {kind, flags, offset, length};
  struct iovec parts[2] = {{&header, sizeof header}, {(void *)data, data ? length : 0}};
  return append_log(parts, data ? 2 : 1);
}

static int is_image(const char *path) { return strcmp(path, image_path) == 0; }

static void *logfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  /* A writeback cache would let the kernel merge and reorder writes before
   * we see them, and flush them at times of its own choosing. */
  conn->want &= ~(unsigned)FUSE_CAP_WRITEBACK_CACHE;
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  return NULL;
}

static int logfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_image(path)) {
    return -ENOENT;
  }
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = (off_t)image_size;
  st->st_blksize = 4096;
  st->st_blocks = (blkcnt_t)(image_size / 512);
  return 0;
}

static int logfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                         struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) {
    return -ENOTDIR;
  }
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, image_path + 1, NULL, 0, 0);
  return 0;
}

static int logfs_open(const char *path, struct fuse_file_info *fi) {
  if (!is_image(path)) {
    return -ENOENT;
  }
  if (fi->flags & O_TRUNC) {
    return -EPERM;
  }
  return 0;
}

static int logfs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  (void)fi;
  if (!is_image(path)) {
    return -ENOENT;
  }
  /* The disk has the size it has. */
  return (uint64_t)size == image_size ? 0 : -EPERM;
}

/* Clamps [offset, offset + *size) to the image; false where it lies wholly
 * outside. */
static int clamp(off_t offset, size_t *size) {
  if (offset < 0 || (uint64_t)offset >= image_size) {
    return 0;
  }
  if (*size > image_size - (uint64_t)offset) {
    *size = (size_t)(image_size - (uint64_t)offset);
  }
  return 1;
}

static int logfs_read(const char *path, char *buf, size_t size, off_t offset,
                      struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (!clamp(offset, &size)) {
    return 0;
  }
  memcpy(buf, image + offset, size);
  return (int)size;
}

static int logfs_write(const char *path, const char *buf, size_t size, off_t offset,
                       struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (offset < 0 || (uint64_t)offset + size > image_size) {
    return -ENOSPC;
  }
  const int error = log_record(KIND_WRITE, 0, (uint64_t)offset, size, buf);
  if (error != 0) {
    return error;
  }
  memcpy(image + offset, buf, size);
  return (int)size;
}

static int logfs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  return log_record(KIND_FSYNC, datasync ? 1u : 0u, 0, 0, NULL);
}

/* FLUSH comes with every close(): it promises nothing about the disk, so it
 * is no boundary in the log. */
static int logfs_flush(const char *path, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  return 0;
}

/* Discards and zeroing reach us as fallocate(); the range then reads as
 * zeros, which the log records as such. */
static int logfs_fallocate(const char *path, int mode, off_t offset, off_t length,
                           struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (offset < 0 || length < 0 || (uint64_t)offset + (uint64_t)length > image_size) {
    return -ENOSPC;
  }
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    const int error = log_record(KIND_ZERO, 0, (uint64_t)offset, (uint64_t)length, NULL);
    if (error != 0) {
      return error;
    }
    memset(image + offset, 0, (size_t)length);
    return 0;
  }
  /* Allocating within a fixed-size disk changes nothing. */
  return (mode & ~FALLOC_FL_KEEP_SIZE) == 0 ? 0 : -EOPNOTSUPP;
}

static const struct fuse_operations operations = {
    .init = logfs_init,
    .getattr = logfs_getattr,
    .readdir = logfs_readdir,
    .open = logfs_open,
    .truncate = logfs_truncate,
    .read = logfs_read,
    .write = logfs_write,
    .fsync = logfs_fsync,
    .flush = logfs_flush,
    .fallocate = logfs_fallocate,
};

int main(int argc, char *argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SIZE LOGFILE MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  char *end = NULL;
  errno = 0;
  const unsigned long long size = strtoull(argv[1], &end, 10);
  if (errno != 0 || *end != '\0' || size == 0 || size % 4096 != 0 || size > (1ULL << 40)) {
    fprintf(stderr, "logfs: SIZE must be a positive multiple of 4096 bytes: %s\n", argv[1]);
    return 2;
  }
  image_size = size;
  /* Anonymous memory reads as zeros and costs nothing until written. */
  void *memory = mmap(NULL, (size_t)image_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    perror("logfs: cannot hold the image in memory");
    return 1;
  }
  image = memory;
  log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    fprintf(stderr, "logfs: %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  const char magic[8] = {'P', 'L', 'L', 'O', 'G', '0', '1', '\n'};
  uint64_t size_field = image_size;
  struct iovec header[2] = {{(void *)magic, sizeof magic}, {&size_field, sizeof size_field}};
  if (append_log(header, 2) != 0) {
    return 1;
  }

  /* argv[0], -f, -s, the mountpoint, then whatever the caller added. */
  char **fuse_argv = calloc((size_t)argc + 2, sizeof *fuse_argv);
  if (fuse_argv == NULL) {
    perror("logfs");
    return 1;
  }
  int fuse_argc = 0;
  fuse_argv[fuse_argc++] = argv[0];
  fuse_argv[fuse_argc++] = "-f";
  fuse_argv[fuse_argc++] = "-s";
  fuse_argv[fuse_argc++] = argv[3];
  for (int i = 4; i < argc; ++i) {
    fuse_argv[fuse_argc++] = argv[i];
  }
  const int status = fuse_main(fuse_argc, fuse_argv, &operations, NULL);
  free(fuse_argv);
  close(log_fd);
  munmap(memory, (size_t)image_size);
  return status;
}
