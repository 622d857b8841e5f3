// The system facts the failure line tells: where a directory really is,
// what a name leads to, and the system's words for an error.
#include "windows_file_system.hpp"

#include <cstdio>
#include <cwchar>

namespace eidb::windows {

// Opens the directory and asks the system for the name of what it opened, so links on the way are
// already resolved. The path buffers are static, so two calls must not overlap. Any failing step
// gives false, and so does an `out` too small for the result.
bool WindowsFileSystem::physical_path(const char* path, char* out, std::size_t size) noexcept {
  static wchar_t full[LongPath];
  if (!full_path(path, full, LongPath)) {
    return false;
  }
  // No access rights are needed to ask for a name, but CreateFileW opens a directory only with the
  // backup flag.
  const HANDLE directory = open_file(full, 0, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (directory == INVALID_HANDLE_VALUE) {
    return false;
  }
  static wchar_t final_path[LongPath];
  const DWORD length = GetFinalPathNameByHandleW(directory, final_path, LongPath,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(directory);
  // A buffer too small is not reported as 0: the call then returns the size it needs, hence the
  // second test.
  if (length == 0 || length >= LongPath) {
    return false;
  }
  // As a user types it: C:\dir, \\server\share\dir, without the \\?\ prefix.
  wchar_t* shown = final_path;
  // The longer prefix is tested first, since the shorter one matches it too. In
  // \\?\UNC\server\share, index 6 is the C: overwritten with a backslash, it joins the one at
  // index 7 to give \\server\share.
  if (std::wcsncmp(final_path, L"\\\\?\\UNC\\", 8) == 0) {
    shown = final_path + 6;
    shown[0] = L'\\';
  } else if (std::wcsncmp(final_path, L"\\\\?\\", 4) == 0) {
    shown = final_path + 4;
  }
  // Length -1 converts the terminator too, so `out` ends up terminated.
  return WideCharToMultiByte(CP_UTF8, 0, shown, -1, out, static_cast<int>(size), nullptr,
                             nullptr) > 0;
}

WindowsFileSystem::Found WindowsFileSystem::what_is_at(const char* path) noexcept {
  static wchar_t full[LongPath];
  if (!full_path(path, full, LongPath)) {
    return Found::unknown;
  }
  const DWORD attributes = GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // Only these two codes prove the name absent; after another failure, such as a denied query,
    // something may still be there.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Found::nothing : Found::unknown;
  }
  // The attributes are the link's own: whether it leads anywhere takes
  // opening what it names, for no access at all.
  const HANDLE target = open_file(full, 0, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (target == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Without the reparse attribute the name is no link, so a failed open leaves the answer
    // unknown.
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
  // These attributes are the target's, unlike those read by name above. Directory comes first
  // because a directory can carry the read-only bit as well.
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Found::directory;
  }
  // Access denied is all Windows says of it, to administrators too.
  return (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? Found::read_only : Found::other;
}

// `size` must be at least 1, as one byte is set aside for the terminator. A code the system has no
// text for, such as CopyNotCarried, comes out as "error 536870913".
void WindowsFileSystem::describe(std::uint32_t code, char* buffer, std::size_t size) noexcept {
  wchar_t text[512];
  // No arguments are passed, so inserts like %1 must stay unexpanded.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, 512, nullptr);
  const int bytes = length == 0 ? 0
                                : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                                      buffer, static_cast<int>(size - 1), nullptr,
                                                      nullptr);
  if (bytes <= 0) {
    (void)std::snprintf(buffer, size, "error %lu", static_cast<unsigned long>(code));
    return;
  }
  // Given an explicit length, the conversion writes no terminator of its own.
  buffer[bytes] = '\0';
}

// Not reversible: access_denied and held_or_denied share one number.
std::uint32_t WindowsFileSystem::code_for(Code code) noexcept {
  switch (code) {
    case Code::too_large: return ERROR_FILE_TOO_LARGE;
    case Code::no_space: return ERROR_DISK_FULL;
    case Code::name_taken: return ERROR_FILE_EXISTS;
    case Code::open_in_the_way: return ERROR_NOT_SUPPORTED;
    case Code::access_denied: return ERROR_ACCESS_DENIED;
    case Code::read_only: return ERROR_WRITE_PROTECT;
    case Code::sharing_violation: return ERROR_SHARING_VIOLATION;
    case Code::lock_violation: return ERROR_LOCK_VIOLATION;
    case Code::mapped: return ERROR_USER_MAPPED_FILE;
    case Code::held_or_denied: return ERROR_ACCESS_DENIED;
    case Code::not_carried: return CopyNotCarried;
    case Code::not_found: return ERROR_FILE_NOT_FOUND;
    // No such words here: access denied says all of them.
    case Code::not_permitted:
    case Code::mount_point:
    case Code::other_file_system:
    case Code::no_such_call:
    case Code::would_block:
    case Code::invalid: return 0;
  }
  // Reached only by a value that none of the cases lists.
  return ERROR_GEN_FAILURE;
}

}  // namespace eidb::windows
