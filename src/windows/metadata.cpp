// What the file is besides its bytes: its facts and origin, the times,
// attributes, owner and access list a copy must carry, and the room a
// write has.
#include "windows_file_system.hpp"

#include <aclapi.h>

#include "access_list.hpp"

namespace eidb::windows {

SysError WindowsFileSystem::origin(Handle /*file*/, const FileStamp& stamp, FileOrigin& origin) noexcept {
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

SysError WindowsFileSystem::facts(Handle file, FileFacts& facts) noexcept {
  if (!facts_of(handle_of(file), GetFileType(handle_of(file)), facts)) {
    return last_error();
  }
  return {};
}

// NTFS takes every attribute of a file at any time.
SysError WindowsFileSystem::carry_before_data(Handle /*original*/, Handle /*copy*/) noexcept { return {}; }

SysError WindowsFileSystem::set_modified(Handle file, std::int64_t ns) noexcept {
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
SysError WindowsFileSystem::note_privileges(Handle /*file*/, Privileges& /*noted*/) noexcept { return {}; }

SysError WindowsFileSystem::restore_privileges(Handle /*file*/, const Privileges& /*noted*/) noexcept {
  return {};
}

SysError WindowsFileSystem::carry_after_data(Handle original, Handle copy) noexcept {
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

// NTFS rewrites in place, and Windows has no file-size limit.
SysError WindowsFileSystem::room(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                                 Room& /*room*/) noexcept {
  return {};
}

}  // namespace eidb::windows
