// Open files and their bytes: reading, writing, cutting short, flushing,
// memory for a whole file, leases and locks, the clocks and waiting.
#include "posix_file_system.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace eidb::posix {

namespace {

// --- Memory for a whole file -------------------------------------------------

constexpr std::size_t HugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// Large files go into anonymous memory aligned to huge pages: filling a fresh
// buffer of 4 KiB pages costs more page faults than reading the file does.
// The file itself is not mapped, since another program truncating it would
// kill us with SIGBUS.
char* allocate_aligned(std::size_t size, std::size_t& mapped_length) noexcept {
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
  const auto tail = static_cast<std::size_t>(start + length + HugePage - (aligned + length));
  if (tail != 0) {
    munmap(aligned + length, tail);
  }
  // Where huge pages are off, this fails and ordinary pages serve.
  madvise(aligned, length, MADV_HUGEPAGE);
  mapped_length = length;
  return aligned;
}

// The lease's notice that another program wants the file comes as this
// signal, whose default is to be ignored: lease_intact() asks instead.
constexpr int LeaseSignal = SIGURG;

}  // namespace

SysError PosixFileSystem::open_for_reading(Handle located, Handle& file) noexcept {
  const SysError error = reopen(located, Access::read, file);
  if (!error) {
    posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return error;
}

SysError PosixFileSystem::allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept {
  if (size > SIZE_MAX) {
    return error_of(ENOMEM);
  }
  memory = allocate_aligned(static_cast<std::size_t>(size), token);
  return memory == nullptr ? error_of(ENOMEM) : SysError{};
}

void PosixFileSystem::release(char* memory, std::size_t token) noexcept {
  if (token != 0) {
    munmap(memory, token);
  } else {
    std::free(memory);
  }
}

SysError PosixFileSystem::read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                                  std::size_t& got) noexcept {
  // One call takes at most this much, so no count overflows ssize_t.
  size = std::min<std::size_t>(size, std::size_t{1} << 30);
  const ssize_t n = retry_interrupted(
      [&] { return pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
  if (n < 0) {
    return last_error();
  }
  got = static_cast<std::size_t>(n);
  return {};
}

void PosixFileSystem::close(Handle file) noexcept { close_quietly(fd_of(file)); }

std::int64_t PosixFileSystem::now_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t PosixFileSystem::steady_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

SysError PosixFileSystem::take_lease(Handle file, Lease kind) noexcept {
  if (fcntl(fd_of(file), F_SETSIG, LeaseSignal) != 0 ||
      fcntl(fd_of(file), F_SETLEASE, kind == Lease::exclusive ? F_WRLCK : F_RDLCK) != 0) {
    const int error = errno;
    // An SMB share refuses a lease for want of the server's say-so, not
    // because anyone writes: that is no lease to be had, not a writer.
    struct statfs place {};
    const bool smb = fstatfs(fd_of(file), &place) == 0 &&
                     (place.f_type == static_cast<decltype(place.f_type)>(CifsMagic) ||
                      place.f_type == static_cast<decltype(place.f_type)>(Smb2Magic));
    return {static_cast<std::uint32_t>(error), false, error == EAGAIN && !smb};
  }
  return {};
}

bool PosixFileSystem::lease_intact(Handle file) noexcept {
  // A lease being broken reports the kind it is to become.
  const int kind = fcntl(fd_of(file), F_GETLEASE);
  return kind == F_RDLCK || kind == F_WRLCK;
}

void PosixFileSystem::pause(std::int64_t ns) noexcept {
  timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

SysError PosixFileSystem::write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept {
  constexpr std::size_t MaxChunk = std::size_t{1} << 30;
  for (const std::string_view piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      // Several pieces in one call would save little: there are three.
      const std::size_t chunk = std::min(piece.size() - done, MaxChunk);
      iovec part{const_cast<char*>(piece.data() + done), chunk};
      const ssize_t n = retry_interrupted(
          [&] { return pwritev(fd_of(file), &part, 1, static_cast<off_t>(offset)); });
      if (n < 0) {
        return last_error();
      }
      if (n == 0) {
        return error_of(EIO);
      }
      done += static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }
  return {};
}

bool PosixFileSystem::mapping_refuses_cut() noexcept { return false; }

SysError PosixFileSystem::truncate(Handle file, std::uint64_t size) noexcept {
  if (retry_interrupted([&] { return ftruncate(fd_of(file), static_cast<off_t>(size)); }) != 0) {
    return last_error();
  }
  return {};
}

SysError PosixFileSystem::flush(Handle file) noexcept {
  if (retry_interrupted([&] { return fsync(fd_of(file)); }) != 0) {
    return last_error();
  }
  return {};
}

SysError PosixFileSystem::lock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {
  // Linux locks are advisory: no write is ever refused for one.
  return {};
}

void PosixFileSystem::unlock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {}

}  // namespace eidb::posix
