// The file system primitives on Windows: wide-character Win32 calls on raw
// bytes, with no policy of their own (that is in protocol/). The C
// runtime is kept out: its text mode converts line ends and its rename
// refuses an existing target. Paths live in fixed buffers, so that no
// primitive allocates. One file a facility; this header, private to
// src/windows/, declares the class and the few helpers and the state the
// files share.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "file_system.hpp"
#include "reporting.hpp"

namespace eidb::windows {

inline constexpr std::size_t LongPath = 32768;
inline constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Our own code, with the bit Windows leaves to applications: the copy could
// not take the original's attributes just before its rename.
inline constexpr DWORD CopyNotCarried = 0x20000001;

inline SysError last_error() noexcept { return {static_cast<std::uint32_t>(GetLastError())}; }

// A HANDLE travels through the shared code as an integer, like a descriptor.
inline HANDLE handle_of(Handle handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}
inline Handle from_handle(HANDLE handle) noexcept { return reinterpret_cast<Handle>(handle); }

inline std::uint64_t join(DWORD high, DWORD low) noexcept {
  return (static_cast<std::uint64_t>(high) << 32U) | low;
}

// File times count 100 ns ticks from 1601; in nanoseconds from then, today's
// would pass what 64 bits hold (1893). The stamps count from 1970, as on
// POSIX, which reaches 2262.
inline constexpr std::int64_t TicksTo1970 = 116444736000000000;

inline std::int64_t ns_of_ticks(std::int64_t ticks) noexcept { return (ticks - TicksTo1970) * 100; }
inline std::int64_t ns_of(const FILETIME& time) noexcept {
  return ns_of_ticks(static_cast<std::int64_t>(join(time.dwHighDateTime, time.dwLowDateTime)));
}

// The facts of an open file; its change time moves with its attributes and
// security too.
inline bool facts_of(HANDLE file, DWORD type, FileFacts& facts) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandle(file, &info) == 0 ||
      GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
    return false;
  }
  facts.stamp = {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                 join(info.nFileSizeHigh, info.nFileSizeLow),
                 ns_of(info.ftLastWriteTime), ns_of_ticks(basic.ChangeTime.QuadPart)};
  facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
               : type == FILE_TYPE_DISK                                 ? FileKind::regular
                                                                        : FileKind::other;
  facts.links = info.nNumberOfLinks;
  facts.permissions = info.dwFileAttributes;
  return true;
}

inline HANDLE open_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags) noexcept {
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// `path` (UTF-8, forward slashes allowed) as a full path in the \\?\ form,
// which takes any length and no further interpretation.
inline bool full_path(const char* path, wchar_t* out, std::size_t size) noexcept {
  static wchar_t wide[LongPath];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, LongPath) == 0) {
    return false;
  }
  static wchar_t full[LongPath];
  const DWORD length = GetFullPathNameW(wide, LongPath, full, nullptr);
  if (length == 0 || length >= LongPath) {
    if (length >= LongPath) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
    }
    return false;
  }
  // \\?\ needs no prefix, and neither does a device path (\\.\), which is
  // no share on a server.
  const bool already =
      std::wcsncmp(full, L"\\\\?\\", 4) == 0 || std::wcsncmp(full, L"\\\\.\\", 4) == 0;
  const bool unc = !already && std::wcsncmp(full, L"\\\\", 2) == 0;
  const wchar_t* prefix = already ? L"" : unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const wchar_t* rest = unc ? full + 1 : full;
  if (std::wcslen(prefix) + std::wcslen(rest) + 1 > size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::wcscpy(out, prefix);
  std::wcscat(out, rest);
  return true;
}

// --- Interrupts ------------------------------------------------------------------

// What the console handler (console.cpp) needs to remove the copy, taken
// under its lock.
inline CRITICAL_SECTION interrupt_lock;
inline wchar_t copy_path[LongPath];
inline volatile LONG copy_live = 0;
inline HANDLE copy_handle = INVALID_HANDLE_VALUE;
// The old file's second name while a rename that needs it closed runs.
inline wchar_t aside_path[LongPath];
inline volatile LONG aside_live = 0;

// Declared by the headers only for Windows 10 1809 and later targets; the
// call itself says whether the running system knows it.
inline constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
inline constexpr DWORD DispositionDelete = 0x1;
inline constexpr DWORD DispositionIgnoreReadOnly = 0x10;

// Marks the copy for removal through its own handle, never by a name that
// another file may have taken meanwhile. The plain form refuses a read-only
// file, which the copy is while it holds a read-only original's attributes
// for the rename, should that fail and putting them back fail too: the
// attribute is ignored where the system can, else cleared first.
inline bool delete_copy(HANDLE copy) noexcept {
  if (copy == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD flags = DispositionDelete | DispositionIgnoreReadOnly;
  if (SetFileInformationByHandle(copy, DispositionInfoEx, &flags, sizeof flags) != 0) {
    return true;
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(copy, FileBasicInfo, &basic, sizeof basic) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    (void)SetFileInformationByHandle(copy, FileBasicInfo, &writable, sizeof writable);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(copy, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

class WindowsFileSystem final : public FileSystem, public Reporting {
 public:
  // Interrupts: the console handler (console.cpp)
  WindowsFileSystem() noexcept;
  void start_writing(const Place& /*place*/, Handle /*located*/) noexcept override;
  void hold_interrupts() noexcept override;
  void release_interrupts() noexcept override;
  void hold_stops() noexcept override;
  void release_stops() noexcept override;

  // Open files and their bytes (files.cpp)
  SysError open_for_reading(const Place& place, Handle /*located*/, Reach /*way*/, Handle& file) noexcept override;
  std::uint64_t memory_room() noexcept override;
  SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept override;
  void release(char* memory, std::size_t /*token*/) noexcept override;
  SysError read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                   std::size_t& got) noexcept override;
  SysError find_hole(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t& hole,
                     std::uint64_t& data_after) noexcept override;
  void close(Handle file) noexcept override;
  std::int64_t now_ns() noexcept override;
  std::int64_t steady_ns() noexcept override;
  SysError take_lease(Handle /*file*/, Lease /*kind*/) noexcept override;
  bool leases_need_the_server(Handle /*file*/) noexcept override { return false; }
  bool lease_intact(Handle /*file*/, Lease /*kind*/) noexcept override;
  void pause(std::int64_t ns) noexcept override;
  SysError write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept override;
  bool mapping_refuses_cut() noexcept override;
  SysError truncate(Handle file, std::uint64_t size) noexcept override;
  SysError lock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept override;
  void unlock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept override;
  SysError flush(Handle file) noexcept override;

  // The place and the copy (place.cpp)
  SysError locate(const char* path, Place& place, Handle& located, RefusedLink& refused) noexcept override;
  SysError pin(const Place& place, Handle& pinned) noexcept override;
  SysError may_write(const Place& place, Handle /*pinned*/) noexcept override;
  // Only by name: no call reopens a handle here.
  bool offers(Reach way) noexcept override { return way == Reach::name; }
  SysError reopen(const Place& place, Handle /*pinned*/, Reach /*way*/, Access access, Handle& file) noexcept override;
  bool open_may_copy_up(Handle /*file*/) noexcept override;
  SysError facts_at_name(const Place& place, FileFacts& facts) noexcept override;
  SysError facts_at_path(const char* path, const Place& place, FileFacts& facts,
                         RefusedLink& refused) noexcept override;
  bool directory_keeps_names(const Place& /*place*/) noexcept override;
  void copy_naming(const Place& place, CopyNaming& naming) noexcept override;
  SysError create_copy(const Place& place, CopyFile& copy) noexcept override;
  Swap swap_copy(const Place& /*place*/, const CopyFile& /*copy*/) noexcept override;
  SysError facts_at_copy_name(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept override;
  SysError rename_copy(const Place& place, const CopyFile& copy, Handle still_open) noexcept override;
  SysError link_aside(const Place& place, const CopyFile& copy, Handle /*file*/) noexcept override;
  SysError facts_aside(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept override;
  SysError remove_aside(const Place& place, const char* aside) noexcept override;
  SysError put_aside_back(const Place& place, const CopyFile& copy) noexcept override;
  void keep_aside() noexcept override;
  SysError remove_copy(const Place& place, const CopyFile& copy) noexcept override;
  void keep_copy() noexcept override;
  SysError flush_directory(const Place& place, Handle placed) noexcept override;
  SysError flush_file_system(const Place& place) noexcept override;

  // What the file is besides its bytes (metadata.cpp)
  SysError origin(Handle /*file*/, const FileStamp& stamp, FileOrigin& origin) noexcept override;
  SysError facts(Handle file, FileFacts& facts) noexcept override;
  // origin() tells it, before the read.
  bool is_this_program(const FileStamp& /*stamp*/) noexcept override { return false; }
  SysError carry_before_data(Handle /*original*/, Handle /*copy*/) noexcept override;
  SysError set_modified(Handle file, std::int64_t ns) noexcept override;
  SysError set_both_times_now(Handle file) noexcept override;
  SysError note_privileges(Handle /*file*/, Privileges& /*noted*/) noexcept override;
  SysError privileges_now(Handle /*file*/, bool /*with_capability*/, Privileges& /*now*/) noexcept override;
  SysError set_capability(Handle /*file*/, const Privileges& /*noted*/) noexcept override;
  SysError set_mode(Handle /*file*/, std::uint32_t /*mode*/) noexcept override;
  SysError carry_after_data(Handle original, CopyFile& made) noexcept override;
  SysError room(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                Room& /*room*/) noexcept override;

  // The failure line's facts (reporting.cpp)
  bool physical_path(const char* path, char* out, std::size_t size) noexcept override;
  Found what_is_at(const char* path) noexcept override;
  void describe(std::uint32_t code, char* buffer, std::size_t size) noexcept override;
  std::uint32_t code_for(Code code) noexcept override;

 private:
  // The place and the copy (place.cpp)
  static SysError open_located(const Place& place, DWORD access, DWORD share, HANDLE& file) noexcept;
  static bool beside(const Place& place, const char* name, wchar_t* path) noexcept;
  static bool set_attributes(Handle file, DWORD attributes) noexcept;
  static SysError facts_at(const wchar_t* path, FileFacts& facts) noexcept;

  // The walk through links (links.cpp)
  SysError check_links(wchar_t* full, FileFacts& reached, RefusedLink& refused) noexcept;
  SysError check_name(const wchar_t* name, bool last, FileFacts& reached,
                      RefusedLink& refused) noexcept;
  SysError owner_of_link(const wchar_t* name, PSID& sid) noexcept;
  SysError refuse(const wchar_t* name, RefusedLink& refused) noexcept;

  // Owners (security.cpp)
  static bool owner_of(HANDLE file, unsigned char* buffer, DWORD size) noexcept;
  static PSID sid_in(unsigned char* descriptor) noexcept;
  static bool privileged(PSID sid) noexcept;
  static bool running_user(PSID sid) noexcept;

  // The last link refused, as RefusedLink shows it.
  char refused_link_[3 * LongPath] = {};
};

}  // namespace eidb::windows
