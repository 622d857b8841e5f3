// Open files and their bytes: reading, writing, cutting short, flushing,
// memory for a whole file, leases and locks, the clocks and waiting.
#include "posix_file_system.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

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

// --- Memory cgroups -------------------------------------------------------------

// The number after `key` at the start of a line of `text` ("" for the
// first line); UINT64_MAX where it is absent or "max".
std::uint64_t value_of(const char* text, const char* key) noexcept {
  const std::size_t length = std::strlen(key);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, key, length) == 0) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(line + length, &end, 10);
      return end == line + length ? UINT64_MAX : value;
    }
    line = std::strchr(line, '\n');
    line = line != nullptr ? line + 1 : nullptr;
  }
  return UINT64_MAX;
}

// Of a limit, what is left once what cannot be reclaimed is taken: a cache
// of file pages is given back before anything is killed.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t usage, std::uint64_t file_pages) noexcept {
  if (limit == UINT64_MAX) {
    return UINT64_MAX;
  }
  const std::uint64_t held = usage == UINT64_MAX ? 0 : usage - std::min(usage, file_pages == UINT64_MAX ? 0 : file_pages);
  return limit > held ? limit - held : 0;
}

// Our cgroup in the hierarchy whose line of /proc/self/cgroup (`cgroups`),
// "ID:CONTROLLERS:PATH", lists `controller` ("" for version 2's, whose
// list is empty).
bool cgroup_path(std::string_view cgroups, std::string_view controller, char* out, std::size_t size) noexcept {
  for (std::string_view rest = cgroups; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool listed = controllers.empty() && controller.empty();
    for (std::string_view list = controllers; !listed && !list.empty();) {
      const std::string_view one = list.substr(0, list.find(','));
      listed = !controller.empty() && one == controller;
      list.remove_prefix(std::min(list.size(), one.size() + 1));
    }
    const std::string_view path = line.substr(second + 1);
    if (listed && path.size() < size) {
      std::memcpy(out, path.data(), path.size());
      out[path.size()] = '\0';
      return true;
    }
  }
  return false;
}

// The files that bound a memory cgroup, in one version of the interface.
struct CgroupFiles {
  const char* root;           // where the hierarchy is mounted for us
  const char* limits[2];      // past any of these the kernel may kill
  const char* stat_limit;     // memory.stat's key for a limit, or nullptr
  const char* usage;          // what is charged
  const char* file_pages[2];  // memory.stat's keys for page cache
};

constexpr CgroupFiles CgroupV2 = {"/sys/fs/cgroup", {"memory.max", "memory.high"}, nullptr, "memory.current",
                                  {"active_file ", "inactive_file "}};
// Version 1's memory.stat also gives the smallest limit on the way up,
// ancestors a cgroup namespace hides included.
constexpr CgroupFiles CgroupV1 = {"/sys/fs/cgroup/memory", {"memory.limit_in_bytes", nullptr},
                                  "hierarchical_memory_limit ", "memory.usage_in_bytes",
                                  {"total_active_file ", "total_inactive_file "}};

// What one level leaves us: its limit less what is charged there and is
// not page cache.
std::uint64_t level_room(const char* directory, const CgroupFiles& files) noexcept {
  char path[PATH_MAX + 64];
  char text[8192];
  std::uint64_t limit = UINT64_MAX;
  for (const char* name : files.limits) {
    if (name != nullptr && std::snprintf(path, sizeof path, "%s/%s", directory, name) < static_cast<int>(sizeof path) &&
        read_small(path, text, sizeof text)) {
      limit = std::min(limit, value_of(text, ""));
    }
  }
  std::uint64_t file_pages = UINT64_MAX;
  if (std::snprintf(path, sizeof path, "%s/memory.stat", directory) < static_cast<int>(sizeof path) &&
      read_small(path, text, sizeof text)) {
    if (files.stat_limit != nullptr) {
      limit = std::min(limit, value_of(text, files.stat_limit));
    }
    const std::uint64_t active = value_of(text, files.file_pages[0]);
    const std::uint64_t inactive = value_of(text, files.file_pages[1]);
    file_pages = active == UINT64_MAX || inactive == UINT64_MAX ? UINT64_MAX : active + inactive;
  }
  // Version 1 says "no limit" as the largest page-aligned signed number.
  if (limit >= (std::uint64_t{1} << 62)) {
    return UINT64_MAX;
  }
  (void)std::snprintf(path, sizeof path, "%s/%s", directory, files.usage);
  const std::uint64_t usage = read_small(path, text, sizeof text) ? value_of(text, "") : UINT64_MAX;
  return left_of(limit, usage, file_pages);
}

// Every level from our cgroup `group` up to the root of what we see bounds
// us; in a cgroup namespace that root is the container's own cgroup. A
// cgroup outside that root ("/../..") cannot be looked at: no bound known.
std::uint64_t cgroup_room(const char* group, const CgroupFiles& files) noexcept {
  if (std::strstr(group, "/..") != nullptr) {
    return UINT64_MAX;
  }
  char directory[PATH_MAX];
  const int length = std::snprintf(directory, sizeof directory, "%s%s", files.root, group);
  if (length < 0 || length >= static_cast<int>(sizeof directory)) {
    return UINT64_MAX;
  }
  const std::size_t root_length = std::strlen(files.root);
  if (static_cast<std::size_t>(length) > root_length && directory[length - 1] == '/') {
    directory[length - 1] = '\0';
  }
  std::uint64_t room = UINT64_MAX;
  for (;;) {
    room = std::min(room, level_room(directory, files));
    char* slash = std::strrchr(directory + root_length, '/');
    if (slash == nullptr) {
      return room;
    }
    *slash = '\0';
  }
}

// The lease's notice that another program wants the file comes as this
// signal, whose default is to be ignored: lease_intact() asks instead.
constexpr int LeaseSignal = SIGURG;

}  // namespace

SysError PosixFileSystem::open_for_reading(const Place& place, Handle located, Reach way, Handle& file) noexcept {
  const SysError error = reopen(place, located, way, Access::read, file);
  if (!error) {
    posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return error;
}

std::uint64_t PosixFileSystem::memory_room() noexcept {
  // A memory cgroup past its limit does not refuse an allocation: the
  // kernel kills the process as it touches the pages. Version 2 where it is
  // mounted for us, else version 1's memory controller.
  char cgroups[4096];
  if (!read_small("/proc/self/cgroup", cgroups, sizeof cgroups)) {
    return UINT64_MAX;
  }
  char group[PATH_MAX];
  std::uint64_t bytes = UINT64_MAX;
  if (cgroup_path(cgroups, "", group, sizeof group)) {
    bytes = cgroup_room(group, CgroupV2);
  }
  if (bytes == UINT64_MAX && cgroup_path(cgroups, "memory", group, sizeof group)) {
    bytes = cgroup_room(group, CgroupV1);
  }
  return bytes;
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

SysError PosixFileSystem::find_hole(Handle file, std::uint64_t offset, std::uint64_t& hole,
                                   std::uint64_t& data_after) noexcept {
  const off_t found = lseek(fd_of(file), static_cast<off_t>(offset), SEEK_HOLE);
  if (found < 0) {
    if (errno != EINVAL && errno != ENXIO && !unsupported(errno) && !refused_by_sandbox(errno)) {
      return last_error();
    }
    hole = data_after = UINT64_MAX;  // not told: all data, as far as we know
    return {};
  }
  hole = static_cast<std::uint64_t>(found);
  const off_t data = lseek(fd_of(file), found, SEEK_DATA);
  if (data < 0) {
    if (refused_by_sandbox(errno)) {
      hole = data_after = UINT64_MAX;
      return {};
    }
    if (errno != ENXIO) {
      return last_error();
    }
    data_after = UINT64_MAX;  // a hole to the end
  } else {
    data_after = static_cast<std::uint64_t>(data);
  }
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
    return last_error();
  }
  return {};
}

bool PosixFileSystem::leases_need_the_server(Handle file) noexcept {
  constexpr std::uint32_t Smb[] = {static_cast<std::uint32_t>(CifsMagic), static_cast<std::uint32_t>(Smb2Magic)};
  return on_file_system(fd_of(file), Smb);
}

bool PosixFileSystem::lease_intact(Handle file, Lease kind) noexcept {
  // A lease being broken reports the kind it is to become: an exclusive one
  // a reader's open broke becomes a shared one, and keeps out writers only.
  const int now = fcntl(fd_of(file), F_GETLEASE);
  return kind == Lease::exclusive ? now == F_WRLCK : now == F_RDLCK || now == F_WRLCK;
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
