// Open files and their bytes: reading, writing, cutting short, flushing,
// memory for a whole file, leases and byte-range locks, the clocks and
// waiting.
#include "windows_file_system.hpp"

#include <algorithm>
#include <cstdlib>

namespace eidb::windows {

SysError WindowsFileSystem::open_for_reading(const Place& place, Handle /*located*/, Reach /*way*/,
                                             Handle& file) noexcept {
  // By the final path locate() found, never through a link put there
  // since. Backup semantics let a directory open, so that it is named as
  // such.
  const HANDLE handle = open_file(place.where, GENERIC_READ, ShareAll, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN |
                                      FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  file = from_handle(handle);
  return {};
}

// A job's memory limit refuses the allocation itself: no bound to know.
std::uint64_t WindowsFileSystem::memory_room() noexcept { return UINT64_MAX; }

// The copy is a new file that is not sparse: every byte of it is written.
SysError WindowsFileSystem::find_hole(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t& hole,
                                      std::uint64_t& data_after) noexcept {
  hole = data_after = UINT64_MAX;
  return {};
}

SysError WindowsFileSystem::allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept {
  token = 0;
  memory = size > SIZE_MAX ? nullptr : static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  return memory == nullptr ? SysError{ERROR_NOT_ENOUGH_MEMORY} : SysError{};
}

void WindowsFileSystem::release(char* memory, std::size_t /*token*/) noexcept { std::free(memory); }

SysError WindowsFileSystem::read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                                    std::size_t& got) noexcept {
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  DWORD n = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  if (ReadFile(handle_of(file), buffer, chunk, &n, &at) == 0) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return last_error();
  }
  got = n;
  return {};
}

void WindowsFileSystem::close(Handle file) noexcept {
  // Under the handler's lock, so that it never closes a handle twice.
  EnterCriticalSection(&interrupt_lock);
  if (handle_of(file) == copy_handle) {
    copy_handle = INVALID_HANDLE_VALUE;
  }
  CloseHandle(handle_of(file));
  LeaveCriticalSection(&interrupt_lock);
}

std::int64_t WindowsFileSystem::now_ns() noexcept {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return ns_of(now);
}

std::int64_t WindowsFileSystem::steady_ns() noexcept {
  return static_cast<std::int64_t>(GetTickCount64()) * 1000000;
}

// Windows has oplocks rather than leases; they are not used here.
SysError WindowsFileSystem::take_lease(Handle /*file*/, Lease /*kind*/) noexcept {
  return {ERROR_NOT_SUPPORTED};
}

bool WindowsFileSystem::lease_intact(Handle /*file*/, Lease /*kind*/) noexcept { return true; }

void WindowsFileSystem::pause(std::int64_t ns) noexcept { Sleep(static_cast<DWORD>(ns / 1000000)); }

SysError WindowsFileSystem::write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept {
  const std::uint64_t landed_from = offset;
  for (const std::string_view piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size() - done, 1U << 30U));
      DWORD n = 0;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
      if (WriteFile(handle_of(file), piece.data() + done, chunk, &n, &at) == 0) {
        // A lock refuses a write whole; what went before it did land.
        SysError error = last_error();
        error.partly_done = offset != landed_from;
        return error;
      }
      if (n == 0) {
        return {ERROR_WRITE_FAULT};
      }
      done += n;
      offset += n;
    }
  }
  return {};
}

bool WindowsFileSystem::mapping_refuses_cut() noexcept { return true; }

SysError WindowsFileSystem::truncate(Handle file, std::uint64_t size) noexcept {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) == 0) {
    return last_error();
  }
  return {};
}

// Another program's lock on a range refuses our writes over it whole;
// holding one ourselves, we meet theirs before writing a byte.
SysError WindowsFileSystem::lock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept {
  if (length == 0) {
    return {};
  }
  // LockFile is exclusive and fails at once where another program holds
  // part of the range.
  if (LockFile(handle_of(file), static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32U),
               static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U)) == 0) {
    return last_error();
  }
  return {};
}

void WindowsFileSystem::unlock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept {
  if (length == 0) {
    return;
  }
  (void)UnlockFile(handle_of(file), static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32U),
                   static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U));
}

SysError WindowsFileSystem::flush(Handle file) noexcept {
  if (FlushFileBuffers(handle_of(file)) == 0) {
    return last_error();
  }
  return {};
}

}  // namespace eidb::windows
