// The file system primitives on Windows: wide-character Win32 calls on raw
// bytes, with no policy of their own (that is in whole_file.cpp). The C
// runtime is kept out: its text mode converts line ends and its rename
// refuses an existing target. Paths live in fixed buffers, so that no
// primitive allocates.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access_list.hpp"
#include "file_system.hpp"
#include "whole_file.hpp"

#ifndef STATUS_CONTROL_C_EXIT
#define STATUS_CONTROL_C_EXIT 0xC000013AL
#endif

namespace eidb {
namespace {

// Declared by the headers only for Windows 10 1607 and later targets; the
// call itself says whether the running system knows it.
constexpr auto RenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

constexpr std::size_t LongPath = 32768;
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool busy(DWORD code) noexcept;

SysError last_error(bool place_refused = false) noexcept {
  const DWORD code = GetLastError();
  return {static_cast<std::uint32_t>(code), place_refused, busy(code)};
}

// A HANDLE travels through the shared code as an integer, like a descriptor.
HANDLE handle_of(Handle handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}
Handle from_handle(HANDLE handle) noexcept { return reinterpret_cast<Handle>(handle); }

std::uint64_t join(DWORD high, DWORD low) noexcept {
  return (static_cast<std::uint64_t>(high) << 32U) | low;
}

// File times count 100 ns ticks from 1601; in nanoseconds from then, today's
// would pass what 64 bits hold (1893). The stamps count from 1970, as on
// POSIX, which reaches 2262.
constexpr std::int64_t TicksTo1970 = 116444736000000000;

std::int64_t ns_of_ticks(std::int64_t ticks) noexcept { return (ticks - TicksTo1970) * 100; }
std::int64_t ns_of(const FILETIME& time) noexcept {
  return ns_of_ticks(static_cast<std::int64_t>(join(time.dwHighDateTime, time.dwLowDateTime)));
}

// The facts of an open file; its change time moves with its attributes and
// security too.
bool facts_of(HANDLE file, DWORD type, FileFacts& facts) noexcept {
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

// Another program holds the file for now: a sharing violation, a
// byte-range lock, a mapping that keeps it from being cut short. Whether and
// how long to wait is the caller's to decide.
bool busy(DWORD code) noexcept {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_USER_MAPPED_FILE;
}

HANDLE open_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) noexcept {
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// `path` (UTF-8, forward slashes allowed) as a full path in the \\?\ form,
// which takes any length and no further interpretation.
bool full_path(const char* path, wchar_t* out, std::size_t size) noexcept {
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

// Ctrl+C, Ctrl+Break and closing the console run this on a thread of their
// own: it waits for a rewrite in place to finish, removes a copy not yet in
// place, and ends the process with the status Windows gives an interrupted
// program (the default handler under some systems ends it with 0).
CRITICAL_SECTION interrupt_lock;
wchar_t copy_path[LongPath];
volatile LONG copy_live = 0;
HANDLE copy_handle = INVALID_HANDLE_VALUE;

// Declared by the headers only for Windows 10 1809 and later targets; the
// call itself says whether the running system knows it.
constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD DispositionDelete = 0x1;
constexpr DWORD DispositionIgnoreReadOnly = 0x10;

// Marks the copy for removal through its own handle, never by a name that
// another file may have taken meanwhile. The plain form refuses a read-only
// file, which the copy is while it holds a read-only original's attributes
// for the rename, should that fail and putting them back fail too: the
// attribute is ignored where the system can, else cleared first.
bool delete_copy() noexcept {
  if (copy_handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD flags = DispositionDelete | DispositionIgnoreReadOnly;
  if (SetFileInformationByHandle(copy_handle, DispositionInfoEx, &flags, sizeof flags) != 0) {
    return true;
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(copy_handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    (void)SetFileInformationByHandle(copy_handle, FileBasicInfo, &writable, sizeof writable);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(copy_handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&interrupt_lock);
  if (InterlockedCompareExchange(&copy_live, 0, 0) != 0) {
    (void)delete_copy();
  }
  // The copy goes when its last handle closes; some systems lose that when
  // the process is ended with the handle still open, so it is closed here.
  if (copy_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(copy_handle);
  }
  // Not ExitProcess: it would take the loader lock, which the main thread
  // may hold while it ends on its own; there is nothing left to run.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

std::uint64_t random_number() noexcept {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15U ^
         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32U) ^ GetTickCount64();
}

class WindowsFileSystem final : public FileSystem {
 public:
  // The handler goes in first thing: an interrupt at any moment must end
  // the run with the interrupted status, never with 0 as some systems'
  // default handler does.
  WindowsFileSystem() noexcept {
    InitializeCriticalSection(&interrupt_lock);
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }

  SysError open_for_reading(Handle /*located*/, Handle& file) noexcept override {
    // By the final path locate() found, never through a link put there
    // since. Backup semantics let a directory open, so that it is named as
    // such.
    const HANDLE handle = open_file(path_, GENERIC_READ, ShareAll, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN |
                                        FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    file = from_handle(handle);
    return {};
  }

  SysError origin(Handle /*file*/, const FileStamp& stamp, FileOrigin& origin) noexcept override {
    // No pseudo file systems here: devices and pipes are no regular files.
    origin.pseudo_file_system = false;
    static wchar_t program_path[LongPath];
    const DWORD length = GetModuleFileNameW(nullptr, program_path, LongPath);
    if (length == 0 || length >= LongPath) {
      return last_error();
    }
    const HANDLE program =
        open_file(program_path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0);
    FileFacts mine;
    origin.this_program = program != INVALID_HANDLE_VALUE &&
                          facts_of(program, FILE_TYPE_DISK, mine) &&
                          mine.stamp.device == stamp.device && mine.stamp.inode == stamp.inode;
    if (program != INVALID_HANDLE_VALUE) {
      CloseHandle(program);
    }
    return {};
  }

  SysError facts(Handle file, FileFacts& facts) noexcept override {
    if (!facts_of(handle_of(file), GetFileType(handle_of(file)), facts)) {
      return last_error();
    }
    return {};
  }

  SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept override {
    token = 0;
    memory = size > SIZE_MAX ? nullptr : static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    return memory == nullptr ? SysError{ERROR_NOT_ENOUGH_MEMORY, false} : SysError{};
  }

  void release(char* memory, std::size_t /*token*/) noexcept override { std::free(memory); }

  SysError read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                   std::size_t& got) noexcept override {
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

  void close(Handle file) noexcept override {
    // Under the handler's lock, so that it never closes a handle twice.
    EnterCriticalSection(&interrupt_lock);
    if (handle_of(file) == copy_handle) {
      copy_handle = INVALID_HANDLE_VALUE;
    }
    CloseHandle(handle_of(file));
    LeaveCriticalSection(&interrupt_lock);
  }

  std::int64_t now_ns() noexcept override {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return ns_of(now);
  }

  std::int64_t steady_ns() noexcept override {
    return static_cast<std::int64_t>(GetTickCount64()) * 1000000;
  }

  void start_writing() noexcept override {}

  SysError locate(const char* path, Handle& located, RefusedLink& refused) noexcept override {
    // Through links to the file itself, as its full \\?\ path.
    static wchar_t full[LongPath];
    if (!full_path(path, full, LongPath)) {
      return last_error();
    }
    FileFacts expected;
    if (const SysError error = check_links(full, expected, refused)) {
      return error;
    }
    const HANDLE file = open_file(full, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    // The last name may have become a link between the look and the open.
    FileFacts reached_facts;
    if (!facts_of(file, FILE_TYPE_DISK, reached_facts) ||
        reached_facts.stamp.device != expected.stamp.device ||
        reached_facts.stamp.inode != expected.stamp.inode) {
      CloseHandle(file);
      return {ERROR_ACCESS_DENIED, false};
    }
    const DWORD length = GetFinalPathNameByHandleW(file, path_, LongPath,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= LongPath) {
      // Some systems cannot name a file whose path is past MAX_PATH. The
      // full path serves as well if what it names, links not followed, is
      // the very file reached through them: a link's target must not be
      // replaced by the copy.
      FileFacts reached;
      FileFacts named;
      const bool same = facts_of(file, FILE_TYPE_DISK, reached) && !facts_at(full, named) &&
                        named.stamp.device == reached.stamp.device &&
                        named.stamp.inode == reached.stamp.inode;
      if (!same) {
        CloseHandle(file);
        return {ERROR_FILENAME_EXCED_RANGE, false};
      }
      std::wcscpy(path_, full);
    }
    const wchar_t* slash = std::wcsrchr(path_, L'\\');
    if (slash == nullptr) {
      CloseHandle(file);
      return {ERROR_BAD_PATHNAME, false};
    }
    name_ = slash + 1;
    directory_length_ = static_cast<std::size_t>(slash - path_);
    std::wcscpy(full_path_, full);
    located = from_handle(file);
    return {};
  }

  SysError pin(Handle& pinned) noexcept override {
    const HANDLE file = open_file(path_, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    pinned = from_handle(file);
    return {};
  }

  // Asked by opening it for writing, sharing everything, for a moment.
  SysError may_write(Handle /*pinned*/) noexcept override {
    HANDLE file = INVALID_HANDLE_VALUE;
    const SysError error = open_located(GENERIC_READ | GENERIC_WRITE, ShareAll, file);
    if (!error) {
      CloseHandle(file);
    }
    return error;
  }

  SysError reopen(Handle /*pinned*/, Access access, Handle& file) noexcept override {
    const bool for_writing = access == Access::write;
    // By name, never through a link; the caller checks it is the same file.
    // Other writers are refused for as long as we hold it, and a program
    // that already has it open for writing makes this open fail (busy): its
    // later bytes would go between ours, or to a file we replace. Readers
    // and a rename are let through.
    HANDLE handle = INVALID_HANDLE_VALUE;
    const SysError error = open_located(for_writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, handle);
    if (!error) {
      file = from_handle(handle);
    }
    return error;
  }

  SysError facts_at_name(FileFacts& facts) noexcept override { return facts_at(path_, facts); }

  // The located path is the full one, found again by name each time.
  // The path as given is looked at again, links judged anew.
  SysError facts_at_path(FileFacts& facts, RefusedLink& refused) noexcept override {
    static wchar_t full[LongPath];
    std::wcscpy(full, full_path_);
    FileFacts expected;
    if (const SysError error = check_links(full, expected, refused)) {
      return error;
    }
    return facts_at(path_, facts);
  }

  bool directory_keeps_names() noexcept override { return false; }

  // Windows has oplocks rather than leases; they are not used here.
  SysError take_lease(Handle /*file*/, Lease /*kind*/) noexcept override {
    return {ERROR_NOT_SUPPORTED, false};
  }
  bool lease_intact(Handle /*file*/) noexcept override { return true; }

  void pause(std::int64_t ns) noexcept override { Sleep(static_cast<DWORD>(ns / 1000000)); }

  SysError create_copy(Handle& copy) noexcept override {
    char name[4 * MAX_PATH];
    if (WideCharToMultiByte(CP_UTF8, 0, name_, -1, name, sizeof name, nullptr, nullptr) == 0) {
      return last_error();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      // 255 UTF-16 units at most; a UTF-8 byte is never fewer units.
      char candidate[4 * MAX_PATH];
      detail::copy_name(name, random_number(), candidate, 255);
      wchar_t wide[MAX_PATH + 1];
      if (MultiByteToWideChar(CP_UTF8, 0, candidate, -1, wide, MAX_PATH + 1) == 0) {
        return last_error();
      }
      if (directory_length_ + 1 + std::wcslen(wide) + 1 > LongPath) {
        return {ERROR_FILENAME_EXCED_RANGE, false};
      }
      // The console handler runs on a thread of its own: the copy is made
      // and published under the same lock it takes, so that it never finds
      // a copy half made, nor misses one.
      EnterCriticalSection(&interrupt_lock);
      std::wmemcpy(copy_path, path_, directory_length_);
      copy_path[directory_length_] = L'\\';
      std::wcscpy(copy_path + directory_length_ + 1, wide);
      // DELETE access lets the handle rename and remove it; WRITE_DAC and
      // WRITE_OWNER let it take the original's security. Read and delete
      // sharing: once renamed it is the file, which readers open sharing
      // everything and must never be refused. Hidden until the rename
      // gives it the original's attributes.
      const HANDLE handle =
          CreateFileW(copy_path, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN, nullptr);
      const DWORD error = GetLastError();
      InterlockedExchange(&copy_live, handle != INVALID_HANDLE_VALUE ? 1 : 0);
      copy_handle = handle;
      LeaveCriticalSection(&interrupt_lock);
      if (handle != INVALID_HANDLE_VALUE) {
        copy = from_handle(handle);
        return {};
      }
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        // We may write the file but not create files beside it.
        return {error, error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT};
      }
    }
    return {ERROR_FILE_EXISTS, false};
  }

  SysError write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept override {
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
          error.busy = error.busy && offset == landed_from;
          return error;
        }
        if (n == 0) {
          return {ERROR_WRITE_FAULT, false};
        }
        done += n;
        offset += n;
      }
    }
    return {};
  }

  bool mapping_refuses_cut() noexcept override { return true; }

  SysError truncate(Handle file, std::uint64_t size) noexcept override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) == 0) {
      return last_error();
    }
    return {};
  }

  // NTFS takes every attribute of a file at any time.
  SysError carry_before_data(Handle /*original*/, Handle /*copy*/) noexcept override { return {}; }

  SysError set_modified(Handle file, std::int64_t ns) noexcept override {
    if (ns == ModifiedNow) {
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      if (SetFileTime(handle_of(file), nullptr, nullptr, &now) == 0) {
        return last_error();
      }
      return {};
    }
    // Rounded down, as the stamp was: before 1970 too.
    const std::int64_t since_1970 = ns / 100 - (ns % 100 < 0 ? 1 : 0);
    const auto ticks = static_cast<std::uint64_t>(since_1970 + TicksTo1970);
    FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32U)};
    if (SetFileTime(handle_of(file), nullptr, nullptr, &when) == 0) {
      return last_error();
    }
    return {};
  }

  // Writing strips nothing on Windows.
  SysError note_privileges(Handle /*file*/, Privileges& /*noted*/) noexcept override { return {}; }
  SysError restore_privileges(Handle /*file*/, const Privileges& /*noted*/) noexcept override {
    return {};
  }

  // Another program's lock on a range refuses our writes over it whole;
  // holding one ourselves, we meet theirs before writing a byte.
  SysError lock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept override {
    if (length == 0) {
      return {};
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U), &at) == 0) {
      return last_error();
    }
    return {};
  }
  void unlock_range(Handle file, std::uint64_t offset, std::uint64_t length) noexcept override {
    if (length == 0) {
      return;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    (void)UnlockFileEx(handle_of(file), 0, static_cast<DWORD>(length),
                       static_cast<DWORD>(length >> 32U), &at);
  }

  SysError carry_after_data(Handle original, Handle copy) noexcept override {
    // The creation time now; zero times and attributes leave the others as
    // they are. The attributes (hidden, system, archive, read-only, ...)
    // only at the rename: till then the copy stays hidden, and removable.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle_of(original), FileBasicInfo, &basic, sizeof basic) == 0) {
      return last_error();
    }
    FILE_BASIC_INFO carried{};
    carried.CreationTime = basic.CreationTime;
    if (SetFileInformationByHandle(handle_of(copy), FileBasicInfo, &carried, sizeof carried) == 0) {
      return last_error();
    }
    attributes_ = basic.FileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : basic.FileAttributes;
    // Owner, group and access list; where they cannot all be given, the
    // rename would change who may use the file.
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(handle_of(original), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION,
                                  &owner, &group, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      return {error};
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Set as it is, with its protection: an unprotected list takes the
    // folder's inheritable entries again, which gives the original's own
    // inherited ones back as long as the folder's have not changed since.
    // Where the copy's list comes out otherwise, it is not the file: the
    // caller rewrites the file in place instead.
    error = SetSecurityInfo(handle_of(copy), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                DACL_SECURITY_INFORMATION |
                                ((control & SE_DACL_PROTECTED) != 0
                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION),
                            owner, group, dacl, nullptr);
    if (error == ERROR_SUCCESS) {
      PSECURITY_DESCRIPTOR now = nullptr;
      error = GetSecurityInfo(handle_of(copy), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &now);
      if (error == ERROR_SUCCESS && !same_access_list(descriptor, now)) {
        error = ERROR_ACCESS_DENIED;
      }
      LocalFree(now);
    }
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) {
      return {error};
    }
    return {};
  }

  SysError flush(Handle file) noexcept override {
    if (FlushFileBuffers(handle_of(file)) == 0) {
      return last_error();
    }
    return {};
  }

  // No swap in one step here: the plain rename serves.
  SysError swap_copy(bool& swapped) noexcept override {
    swapped = false;
    return {};
  }

  SysError facts_at_copy_name(FileFacts& facts) noexcept override { return facts_at(copy_path, facts); }

  SysError rename_copy(Handle copy) noexcept override {
    // One rename through the copy's handle, replacing the original: never a
    // moment without the file, and nothing deleted or moved aside first.
    // POSIX semantics (Windows 10 1607 on) also replace a file others hold
    // open; older systems and Wine know only the plain form.
    alignas(FILE_RENAME_INFO) static char storage[sizeof(FILE_RENAME_INFO) + LongPath * sizeof(wchar_t)];
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage);
    const std::size_t length = std::wcslen(path_);
    std::memset(storage, 0, sizeof storage);
    std::wmemcpy(info->FileName, path_, length + 1);
    info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    const DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
    const DWORD posix = FILE_RENAME_FLAG_POSIX_SEMANTICS | FILE_RENAME_FLAG_REPLACE_IF_EXISTS;
    std::memcpy(info, &posix, sizeof posix);
    // The original's attributes, as the last step before the rename; put
    // back to hidden alone if the rename fails.
    if (!set_attributes(copy, attributes_)) {
      return last_error(true);
    }
    bool renamed = SetFileInformationByHandle(handle_of(copy), RenameInfoEx, info, size) != 0;
    if (!renamed) {
      const DWORD plain = 0;
      std::memcpy(info, &plain, sizeof plain);
      info->ReplaceIfExists = TRUE;
      renamed = SetFileInformationByHandle(handle_of(copy), FileRenameInfo, info, size) != 0;
    }
    if (!renamed) {
      // Refused as access denied: another program holds the file without
      // delete sharing (it may let go), or the folder lets us add files but
      // not replace this one (the file itself can still be rewritten).
      const DWORD error = GetLastError();
      (void)set_attributes(copy, FILE_ATTRIBUTE_HIDDEN);
      return {error, error == ERROR_ACCESS_DENIED, error == ERROR_ACCESS_DENIED || busy(error)};
    }
    InterlockedExchange(&copy_live, 0);
    return {};
  }

  SysError remove_copy() noexcept override {
    SysError error;
    EnterCriticalSection(&interrupt_lock);
    if (InterlockedCompareExchange(&copy_live, 0, 0) != 0) {
      if (!delete_copy()) {
        error = last_error();
      }
      InterlockedExchange(&copy_live, 0);
    }
    LeaveCriticalSection(&interrupt_lock);
    return error;
  }

  void keep_copy() noexcept override { InterlockedExchange(&copy_live, 0); }

  // Flushing the renamed file makes its new name durable too: through the
  // copy's own handle, which has written it already. Opening it anew takes
  // write access, which another program reading it with only read sharing
  // (as .NET's File.ReadAllText does) refuses.
  SysError flush_directory(Handle placed) noexcept override {
    if (placed != NoHandle) {
      return flush(placed);
    }
    const HANDLE file = open_file(path_, GENERIC_WRITE, ShareAll, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    const SysError error = flush(from_handle(file));
    CloseHandle(file);
    return error;
  }

  // NTFS rewrites in place, and Windows has no file-size limit.
  SysError room(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                Room& /*room*/) noexcept override {
    return {};
  }

  void hold_interrupts() noexcept override { EnterCriticalSection(&interrupt_lock); }
  void release_interrupts() noexcept override { LeaveCriticalSection(&interrupt_lock); }
  // Windows has no stop signals.
  void hold_stops() noexcept override {}
  void release_stops() noexcept override {}

  bool physical_path(const char* path, char* out, std::size_t size) noexcept override {
    static wchar_t full[LongPath];
    if (!full_path(path, full, LongPath)) {
      return false;
    }
    const HANDLE directory = open_file(full, 0, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (directory == INVALID_HANDLE_VALUE) {
      return false;
    }
    static wchar_t final_path[LongPath];
    const DWORD length = GetFinalPathNameByHandleW(directory, final_path, LongPath,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(directory);
    if (length == 0 || length >= LongPath) {
      return false;
    }
    // As a user types it: C:\dir, \\server\share\dir, without the \\?\ prefix.
    wchar_t* shown = final_path;
    if (std::wcsncmp(final_path, L"\\\\?\\UNC\\", 8) == 0) {
      shown = final_path + 6;
      shown[0] = L'\\';
    } else if (std::wcsncmp(final_path, L"\\\\?\\", 4) == 0) {
      shown = final_path + 4;
    }
    return WideCharToMultiByte(CP_UTF8, 0, shown, -1, out, static_cast<int>(size), nullptr,
                               nullptr) > 0;
  }

  Found what_is_at(const char* path) noexcept override {
    static wchar_t full[LongPath];
    if (!full_path(path, full, LongPath)) {
      return Found::unknown;
    }
    const DWORD attributes = GetFileAttributesW(full);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Found::nothing : Found::unknown;
    }
    // The attributes are the link's own: whether it leads anywhere takes
    // opening what it names, for no access at all.
    const HANDLE target = open_file(full, 0, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (target == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      const bool gone = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                        (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
      return gone ? Found::dangling_link : Found::unknown;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(target, &information) != 0;
    CloseHandle(target);
    if (!known) {
      return Found::unknown;
    }
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Found::directory : Found::other;
  }

  void describe(std::uint32_t code, char* buffer, std::size_t size) noexcept override {
    // The system's own wording, without its line end and final full stop,
    // so that it reads like the POSIX reasons.
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  code, 0, text, 512, nullptr);
    // Full stops of other scripts too: ideographic, fullwidth, Arabic-Indic
    // (Urdu), Devanagari, Armenian, Ethiopic.
    static constexpr wchar_t Trailing[] = L"\r\n .\x3002\xFF0E\x06D4\x0964\x0589\x1362";
    while (length > 0 && text[length - 1] != L'\0' &&
           std::wcschr(Trailing, text[length - 1]) != nullptr) {
      --length;
    }
    const int bytes = length == 0 ? 0
                                  : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                                        buffer, static_cast<int>(size - 1), nullptr,
                                                        nullptr);
    if (bytes <= 0) {
      (void)std::snprintf(buffer, size, "error %lu", static_cast<unsigned long>(code));
      return;
    }
    buffer[bytes] = '\0';
  }

  std::uint32_t code_for(Code code) noexcept override {
    switch (code) {
      case Code::out_of_memory: return ERROR_NOT_ENOUGH_MEMORY;
      case Code::too_large: return ERROR_FILE_TOO_LARGE;
      case Code::no_space: return ERROR_DISK_FULL;
    }
    return ERROR_GEN_FAILURE;
  }

 private:
  // The located file, by name and never through a link. Windows refuses to
  // write a read-only file; that is checked here, since not every
  // implementation of the API does.
  SysError open_located(DWORD access, DWORD share, HANDLE& file) const noexcept {
    if ((access & GENERIC_WRITE) != 0) {
      const DWORD attributes = GetFileAttributesW(path_);
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
      }
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return {ERROR_ACCESS_DENIED, false};
      }
    }
    file = open_file(path_, access, share, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    return file == INVALID_HANDLE_VALUE ? last_error() : SysError{};
  }

  // Each name on the way, from the volume's root: a symbolic link or
  // junction must be trusted (may_follow_link) by the owners Windows keeps.
  // `reached`: the facts of what the last name leads to, which the file
  // found through them must have.
  SysError check_links(wchar_t* full, FileFacts& reached, RefusedLink& refused) noexcept {
    // Past \\?\C:\ or \\?\UNC\server\share\.
    wchar_t* at = full + 4;
    if (std::wcsncmp(full, L"\\\\?\\UNC\\", 8) == 0) {
      at = std::wcschr(full + 8, L'\\');
      at = at == nullptr ? nullptr : std::wcschr(at + 1, L'\\');
    } else {
      at = std::wcschr(at, L'\\');
    }
    while (at != nullptr && at[1] != L'\0') {
      wchar_t* next = std::wcschr(at + 1, L'\\');
      if (next != nullptr) {
        *next = L'\0';
      }
      const SysError error = check_name(full, next == nullptr, reached, refused);
      if (next != nullptr) {
        *next = L'\\';
      }
      if (error) {
        return error;
      }
      at = next;
    }
    return {};
  }

  SysError check_name(const wchar_t* name, bool last, FileFacts& reached,
                      RefusedLink& refused) noexcept {
    const HANDLE handle = open_file(name, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged =
        GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    const SysError error = tagged ? SysError{} : last_error();
    const bool link = tagged && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
                       tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    if (!link) {
      if (tagged && last) {
        (void)facts_of(handle, FILE_TYPE_DISK, reached);
      }
      CloseHandle(handle);
      return error;
    }
    CloseHandle(handle);
    // Owners are read only of links: reading one needs a right that a user
    // passing through a directory may not have.
    constexpr DWORD Look = READ_CONTROL | FILE_READ_ATTRIBUTES;
    static unsigned char link_owner[SECURITY_MAX_SID_SIZE + 64];
    const HANDLE own = open_file(name, Look, ShareAll, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (own == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    const bool owned = owner_of(own, link_owner, sizeof link_owner);
    const SysError unread = owned ? SysError{} : last_error();
    CloseHandle(own);
    const PSID sid = owned ? sid_in(link_owner) : nullptr;
    if (sid == nullptr) {
      return owned ? SysError{ERROR_INVALID_SECURITY_DESCR, false} : unread;
    }
    LinkOwner owner;
    owner.privileged = privileged(sid);
    owner.running_user = running_user(sid);
    const HANDLE target = open_file(name, Look, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const SysError missing = target == INVALID_HANDLE_VALUE ? last_error() : SysError{};
    if (target != INVALID_HANDLE_VALUE) {
      static unsigned char target_owner[SECURITY_MAX_SID_SIZE + 64];
      const PSID theirs =
          owner_of(target, target_owner, sizeof target_owner) ? sid_in(target_owner) : nullptr;
      owner.owns_target = theirs != nullptr && EqualSid(sid, theirs) != 0;
      if (last) {
        (void)facts_of(target, FILE_TYPE_DISK, reached);
      }
      CloseHandle(target);
    }
    // Where another user's link leads is not told, not even whether it is
    // there.
    if (may_follow_link(owner)) {
      return missing;
    }
    // Shown as the user types it, without \\?\.
    const wchar_t* shown = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
    if (WideCharToMultiByte(CP_UTF8, 0, shown, -1, refused_link_, sizeof refused_link_, nullptr,
                            nullptr) <= 0) {
      refused_link_[0] = '\0';
    }
    refused = {refused_link_, "it belongs to another user, who owns neither what it points to nor "
                              "this run"};
    return {ERROR_ACCESS_DENIED, false};
  }

  // The owner in a security descriptor read into `buffer`.
  static bool owner_of(HANDLE file, unsigned char* buffer, DWORD size) noexcept {
    DWORD needed = 0;
    return GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, buffer, size, &needed) != 0;
  }
  static PSID sid_in(unsigned char* descriptor) noexcept {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) != 0 && owner != nullptr
               ? owner
               : nullptr;
  }

  // SYSTEM, the Administrators group, TrustedInstaller.
  static bool privileged(PSID sid) noexcept {
    if (sid == nullptr) {
      return false;
    }
    if (IsWellKnownSid(sid, WinLocalSystemSid) != 0 ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0) {
      return true;
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    unsigned char installer[SECURITY_MAX_SID_SIZE];
    static constexpr DWORD Parts[] = {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};
    if (InitializeSid(installer, &nt, 6) == 0) {
      return false;
    }
    for (DWORD i = 0; i < 6; ++i) {
      *GetSidSubAuthority(installer, i) = Parts[i];
    }
    return EqualSid(sid, installer) != 0;
  }

  // The user this run is, or the owner it gives what it makes (an
  // elevated administrator's: the Administrators group).
  static bool running_user(PSID sid) noexcept {
    if (sid == nullptr) {
      return false;
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
      return false;
    }
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(TOKEN_OWNER) unsigned char owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool ours =
        (GetTokenInformation(token, TokenUser, user, sizeof user, &size) != 0 &&
         EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) != 0) ||
        (GetTokenInformation(token, TokenOwner, owner, sizeof owner, &size) != 0 &&
         EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(owner)->Owner) != 0);
    CloseHandle(token);
    return ours;
  }

  static bool set_attributes(Handle file, DWORD attributes) noexcept {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    return SetFileInformationByHandle(handle_of(file), FileBasicInfo, &basic, sizeof basic) != 0;
  }

  static SysError facts_at(const wchar_t* path, FileFacts& facts) noexcept {
    const HANDLE file = open_file(path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
      return last_error();
    }
    const bool ok = facts_of(file, FILE_TYPE_DISK, facts);
    const SysError error = last_error();
    CloseHandle(file);
    return ok ? SysError{} : error;
  }

  wchar_t path_[LongPath] = {};
  wchar_t full_path_[LongPath] = {};
  char refused_link_[3 * LongPath] = {};
  // The original's attributes, which the copy takes just before its rename.
  DWORD attributes_ = FILE_ATTRIBUTE_NORMAL;
  const wchar_t* name_ = path_;
  std::size_t directory_length_ = 0;
};

}  // namespace

FileSystem& platform_file_system() noexcept {
  static WindowsFileSystem file_system;
  return file_system;
}

}  // namespace eidb
