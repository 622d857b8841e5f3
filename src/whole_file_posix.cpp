// The file layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "whole_file.hpp"

namespace eidb {
namespace {

FileError system_error(const char* what, int error) { return {what, std::strerror(error), false}; }

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes and says whether the close succeeded: for a file we wrote, a
  // failed close can mean lost data.
  bool close_checked() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

FileStamp stamp_of(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// --- Memory for a whole file -------------------------------------------------

constexpr std::size_t HugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// Large files go into anonymous memory aligned to huge pages: filling a fresh
// buffer of 4 KiB pages costs more page faults than reading the file does.
// The file itself is not mapped, since another program truncating it would
// kill us with SIGBUS.
char* allocate_file_memory(std::size_t size, std::size_t& mapped_length) noexcept {
  mapped_length = 0;
  if (size < HugePage) {
    return static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
  }
  if (size > SIZE_MAX - 2 * HugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t length = round_up(size, HugePage);
  void* region = mmap(nullptr, length + HugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    return nullptr;
  }
  char* start = static_cast<char*>(region);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* aligned = start + (round_up(address, HugePage) - address);
  if (aligned != start) {
    munmap(start, static_cast<std::size_t>(aligned - start));
  }
  const std::size_t tail = static_cast<std::size_t>(start + length + HugePage - (aligned + length));
  if (tail != 0) {
    munmap(aligned + length, tail);
  }
  // Where huge pages are off, this fails and ordinary pages serve.
  madvise(aligned, length, MADV_HUGEPAGE);
  mapped_length = length;
  return aligned;
}

// --- Writing -----------------------------------------------------------------

// Writes every byte of `pieces` at `offset`, going on after short writes.
int write_all_at(int fd, std::uint64_t offset, ByteSpans pieces) noexcept {
  // A single call takes at most this much, so no total overflows ssize_t.
  constexpr std::size_t MaxChunk = std::size_t{1} << 30;
  std::vector<iovec> pending;
  pending.reserve(pieces.count);
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) {
      pending.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
  }
  std::size_t next = 0;
  while (next < pending.size()) {
    std::vector<iovec> batch;
    std::size_t batch_size = 0;
    for (std::size_t i = next; i < pending.size() && batch_size < MaxChunk; ++i) {
      iovec part = pending[i];
      part.iov_len = std::min(part.iov_len, MaxChunk - batch_size);
      batch_size += part.iov_len;
      batch.push_back(part);
    }
    const ssize_t written = pwritev(fd, batch.data(), static_cast<int>(batch.size()),
                                    static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (written == 0) {
      return EIO;
    }
    offset += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    while (left > 0) {
      iovec& part = pending[next];
      const std::size_t used = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + used;
      part.iov_len -= used;
      left -= used;
      if (part.iov_len == 0) {
        ++next;
      }
    }
  }
  return 0;
}

int sync_file(int fd) noexcept {
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// --- The temporary copy and the signals that must not strand it -------------

// What a signal handler needs to remove the temporary copy: plain data, since
// only async-signal-safe calls may touch it.
volatile sig_atomic_t temporary_live = 0;
int temporary_directory = -1;
char temporary_path[256];

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporary_and_die(int signal_number) {
  if (temporary_live != 0) {
    unlinkat(temporary_directory, temporary_path, 0);
  }
  // The handler was installed with SA_RESETHAND: this ends the process with
  // the signal's own status once the handler returns.
  (void)raise(signal_number);
}

// Installs the handlers for as long as a temporary copy may exist, and
// ignores SIGXFSZ so that a file-size limit is an error we can clean up
// after rather than a sudden death.
class SignalGuard {
 public:
  SignalGuard() noexcept {
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_die;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(CleanupSignals); ++i) {
      sigaction(CleanupSignals[i], nullptr, &previous_[i]);
      // A signal that our caller ignores (nohup) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) {
        sigaction(CleanupSignals[i], &action, nullptr);
      }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_file_size_);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    for (std::size_t i = 0; i < std::size(CleanupSignals); ++i) {
      sigaction(CleanupSignals[i], &previous_[i], nullptr);
    }
    sigaction(SIGXFSZ, &previous_file_size_, nullptr);
  }

 private:
  struct sigaction previous_[std::size(CleanupSignals)] {};
  struct sigaction previous_file_size_ {};
};

std::uint64_t random_number() noexcept {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
            static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_sec);
  }
  return value;
}

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  // Creates a new, empty file with a fresh name in `directory`; returns
  // errno on failure.
  int create(int directory, std::string_view base_name) noexcept {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string candidate = detail::temporary_name(base_name, random_number());
      if (candidate.size() >= sizeof temporary_path) {
        return ENAMETOOLONG;
      }
      // Published before the file exists, so that no moment has a file the
      // handler would not remove.
      temporary_live = 0;
      std::memcpy(temporary_path, candidate.c_str(), candidate.size() + 1);
      temporary_directory = directory;
      temporary_live = 1;
      const int opened = openat(directory, temporary_path,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (opened >= 0) {
        file_.reset(opened);
        directory_ = directory;
        name_ = candidate;
        return 0;
      }
      const int error = errno;
      temporary_live = 0;
      if (error != EEXIST) {
        return error;
      }
    }
    return EEXIST;
  }

  int fd() const noexcept { return file_.get(); }
  const std::string& name() const noexcept { return name_; }
  bool close_checked() noexcept { return file_.close_checked(); }

  // After the rename the name belongs to the real file.
  void release() noexcept {
    temporary_live = 0;
    name_.clear();
  }

  void remove() noexcept {
    file_.reset();
    if (!name_.empty()) {
      unlinkat(directory_, name_.c_str(), 0);
      release();
    }
  }

 private:
  Descriptor file_;
  int directory_ = -1;
  std::string name_;
};

// Extended attributes carry ACLs and security labels; a rename would lose
// them. Returns false where they cannot all be copied.
bool copy_extended_attributes(int from, int to) noexcept {
  const ssize_t list_size = flistxattr(from, nullptr, 0);
  if (list_size == 0 || (list_size < 0 && (errno == ENOTSUP))) {
    return true;
  }
  if (list_size < 0) {
    return false;
  }
  std::vector<char> names(static_cast<std::size_t>(list_size));
  const ssize_t listed = flistxattr(from, names.data(), names.size());
  if (listed < 0) {
    return false;
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t value_size = fgetxattr(from, name, nullptr, 0);
    if (value_size < 0) {
      return false;
    }
    value.resize(static_cast<std::size_t>(value_size));
    const ssize_t got = fgetxattr(from, name, value.data(), value.size());
    if (got < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Rewrites the file through `fd`, opened for writing, from the first byte that
// changes. The new text is never longer than the old, so this takes no new
// space on ordinary filesystems.
std::optional<FileError> rewrite_in_place(int fd, int directory, const std::string& base_name,
                                          const WholeFile& original, ByteSpans contents) {
  struct stat now {};
  if (fstatat(directory, base_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      stamp_of(now) != original.stamp) {
    return detail::changed_by_another_program();
  }
  const detail::ChangedTail tail = detail::changed_tail(original.bytes(), contents);
  int error = write_all_at(fd, tail.offset, tail.pieces);
  const std::uint64_t new_size = contents.total_size();
  if (error == 0 && new_size != original.size && ftruncate(fd, static_cast<off_t>(new_size)) != 0) {
    error = errno;
  }
  if (error != 0) {
    // Part of the file may be new and part old: put the old bytes back,
    // which we still hold, so that it is whole again.
    const std::string_view old_tail = original.bytes().substr(tail.offset);
    const bool restored = write_all_at(fd, tail.offset, {&old_tail, 1}) == 0 &&
                          ftruncate(fd, static_cast<off_t>(original.size)) == 0 &&
                          sync_file(fd) == 0;
    return system_error(restored ? "cannot rewrite in place"
                                 : "cannot rewrite in place, nor put the old text back",
                        error);
  }
  if (const int sync_error = sync_file(fd)) {
    return system_error("cannot flush to disk", sync_error);
  }
  return std::nullopt;
}

}  // namespace

void ReleaseFileMemory::operator()(char* memory) const noexcept {
  if (mapped_length != 0) {
    munmap(memory, mapped_length);
  } else {
    std::free(memory);
  }
}

std::optional<FileError> read_whole_file(const std::string& path, WholeFile& file) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    return system_error("cannot open", errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    return system_error("cannot read", errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return system_error("cannot read", EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return FileError{"cannot read", "not a regular file", false};
  }
  if (static_cast<std::uint64_t>(st.st_size) >= SIZE_MAX) {
    return system_error("cannot hold the file in memory", ENOMEM);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the file holds, to see whether it grew meanwhile.
  std::size_t mapped_length = 0;
  char* memory = allocate_file_memory(size + 1, mapped_length);
  if (memory == nullptr) {
    return system_error("cannot hold the file in memory", ENOMEM);
  }
  file.memory = std::unique_ptr<char, ReleaseFileMemory>(memory, ReleaseFileMemory{mapped_length});
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::size_t got = 0;
  while (got <= size) {
    const std::size_t chunk = std::min<std::size_t>(size + 1 - got, std::size_t{1} << 30);
    const ssize_t n = read(fd.get(), memory + got, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error("cannot read", errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != size) {
    return FileError{"changed by another program while being read; nothing was written", {}, false};
  }
  file.size = size;
  file.stamp = stamp_of(st);
  return std::nullopt;
}

std::optional<FileError> replace_contents(const std::string& path, const WholeFile& original,
                                          ByteSpans contents) {
  // Through a symbolic link, the file it points to is edited, beside itself;
  // the link stays as it is.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return system_error("cannot find the file again", errno);
  }
  const std::string real_path = real.get();
  const std::size_t slash = real_path.rfind('/');
  const std::string directory_path = slash == 0 ? "/" : real_path.substr(0, slash);
  const std::string base_name = real_path.substr(slash + 1);

  Descriptor directory(open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return system_error("cannot open its directory", errno);
  }
  // Opening the file itself for writing settles whether we may change it at
  // all: a writable directory would let a rename replace a file that we may
  // not write. It also serves a rewrite in place.
  Descriptor target(openat(directory.get(), base_name.c_str(),
                           O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!target.valid()) {
    return system_error("cannot open for writing", errno);
  }
  struct stat st {};
  if (fstat(target.get(), &st) != 0) {
    return system_error("cannot open for writing", errno);
  }
  if (stamp_of(st) != original.stamp) {
    return detail::changed_by_another_program();
  }
  auto in_place = [&] {
    auto error = rewrite_in_place(target.get(), directory.get(), base_name, original, contents);
    if (!error && !target.close_checked()) {
      error = system_error("cannot close", errno);
    }
    return error;
  };
  // A rename would split the file from its other names.
  if (st.st_nlink > 1) {
    return in_place();
  }

  SignalGuard signals;
  TemporaryFile copy;
  if (const int error = copy.create(directory.get(), base_name)) {
    // We may write the file but not create files beside it.
    if (error == EACCES || error == EPERM) {
      return in_place();
    }
    return system_error("cannot create a new copy beside it", error);
  }
  // The copy must belong to the file's owner; where we may not give it,
  // the rename would change who owns the configuration.
  if (fchown(copy.fd(), st.st_uid, st.st_gid) != 0 ||
      !copy_extended_attributes(target.get(), copy.fd())) {
    copy.remove();
    return in_place();
  }
  if (fchmod(copy.fd(), st.st_mode & 07777) != 0) {
    return system_error("cannot set the new copy's permissions", errno);
  }
  if (const int error = write_all_at(copy.fd(), 0, contents)) {
    return system_error("cannot write the new copy", error);
  }
  if (const int error = sync_file(copy.fd())) {
    return system_error("cannot flush the new copy to disk", error);
  }
  if (!copy.close_checked()) {
    return system_error("cannot close the new copy", errno);
  }
  struct stat now {};
  if (fstatat(directory.get(), base_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      stamp_of(now) != original.stamp) {
    return detail::changed_by_another_program();
  }
  if (renameat(directory.get(), copy.name().c_str(), directory.get(), base_name.c_str()) != 0) {
    const int error = errno;
    copy.remove();
    // A bind-mounted file (EBUSY, EXDEV) or a sticky directory (EPERM)
    // cannot be renamed over; it can be rewritten.
    if (error == EBUSY || error == EXDEV || error == EPERM || error == EACCES) {
      return in_place();
    }
    return system_error("cannot put the new copy in its place", error);
  }
  copy.release();
  // Some filesystems cannot flush a directory (EINVAL); the rename is then as
  // durable as they make it.
  if (const int error = sync_file(directory.get()); error != 0 && error != EINVAL) {
    return FileError{"the new contents are in place, but flushing the directory failed",
                     std::strerror(error), true};
  }
  return std::nullopt;
}

}  // namespace eidb
