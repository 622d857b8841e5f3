// What the file is besides its bytes: its facts and origin, the times,
// attributes, owner and access list a copy must carry, and the room a
// write has.
#include "windows_file_system.hpp"

#include <aclapi.h>
#include <winioctl.h>

#include <cwchar>
#include <iterator>

#include "access_list.hpp"
#include "uncarried.hpp"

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

namespace {

// The answer that sends the edit in place: the copy could not be all the
// original is.
constexpr SysError CannotCarry{ERROR_NOT_SUPPORTED};

// A stream besides the unnamed one (a Zone.Identifier, a companion's own).
// A file system without streams (FAT) has none to lose.
bool has_named_streams(HANDLE file, bool& known) noexcept {
  alignas(FILE_STREAM_INFO) static unsigned char buffer[64 * 1024];
  known = true;
  if (GetFileInformationByHandleEx(file, FileStreamInfo, buffer, sizeof buffer) == 0) {
    const DWORD error = GetLastError();
    known = error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
            error == ERROR_INVALID_FUNCTION;
    return false;
  }
  static constexpr wchar_t Unnamed[] = L"::$DATA";
  for (std::size_t at = 0;;) {
    const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(buffer + at);
    const std::size_t length = entry->StreamNameLength / sizeof(wchar_t);
    if (length != std::size(Unnamed) - 1 || std::wmemcmp(entry->StreamName, Unnamed, length) != 0) {
      return true;
    }
    if (entry->NextEntryOffset == 0) {
      return false;
    }
    at += entry->NextEntryOffset;
  }
}

// Extended attributes (FILE_EA_INFORMATION), which no documented call but
// ntdll's gives.
bool has_extended_attributes(HANDLE file, bool& known) noexcept {
  // IO_STATUS_BLOCK: a status (or pointer) and a count, neither read here.
  struct IoStatus {
    ULONG_PTR words[2];
  };
  using Query = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  constexpr int FileEaInformation = 7;
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  ULONG size = 0;
  IoStatus io{};
  known = query != nullptr && query(file, &io, &size, sizeof size, FileEaInformation) >= 0;
  return known && size > 0;
}

// An object ID (what link tracking finds the file by); asked for without
// creating one. A refusal says there is none.
bool has_object_id(HANDLE file, bool& known) noexcept {
  unsigned char id[64];
  DWORD got = 0;
  known = true;
  return DeviceIoControl(file, FSCTL_GET_OBJECT_ID, nullptr, 0, id, sizeof id, &got, nullptr) != 0;
}

// A mandatory integrity label set on the file itself (a Low label lets a
// low-integrity companion write it).
bool has_label(HANDLE file, bool& known) noexcept {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  known = GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                          &descriptor) == ERROR_SUCCESS;
  const bool labelled = known && sacl != nullptr && sacl->AceCount > 0;
  if (descriptor != nullptr) {
    LocalFree(descriptor);
  }
  return labelled;
}

}  // namespace

// What a new file cannot be given through the calls a copy is made with:
// named streams, extended attributes, an object ID, a mandatory label, and
// the compressed, sparse and encrypted states (an encrypted file would come
// out in plaintext in an unencrypted folder). A file that has any of them,
// or whose having them cannot be told, is rewritten in place, which keeps
// them all. (A SACL, auditing, can be read only with a privilege the tool
// does not take: it is not kept by a rename.)
SysError WindowsFileSystem::carry_before_data(Handle original, Handle /*copy*/) noexcept {
  const HANDLE file = handle_of(original);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
    return last_error();
  }
  // Asked only where the volume keeps such a thing: elsewhere (FAT, Wine)
  // there is none to lose, and some systems do not know the questions.
  DWORD volume = 0;
  if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &volume, nullptr, 0) == 0) {
    return CannotCarry;
  }
  constexpr DWORD ExtendedAttributes = 0x00800000;  // FILE_SUPPORTS_EXTENDED_ATTRIBUTES
  Uncarried found;
  found.attributes = basic.FileAttributes;
  const auto ask = [&](Uncarried::Thing& thing, DWORD kept_by, bool (*has)(HANDLE, bool&)) {
    thing.kept_here = (volume & kept_by) != 0;
    if (thing.kept_here) {
      thing.present = has(file, thing.known);
    }
  };
  ask(found.named_streams, FILE_NAMED_STREAMS, has_named_streams);
  ask(found.extended_attributes, ExtendedAttributes, has_extended_attributes);
  ask(found.object_id, FILE_SUPPORTS_OBJECT_IDS, has_object_id);
  ask(found.label, FILE_PERSISTENT_ACLS, has_label);
  if (!copy_can_carry(found)) {
    return CannotCarry;
  }
  return {};
}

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

// Never asked for: setting the modification time takes no more than a
// writer's right here.
SysError WindowsFileSystem::set_both_times_now(Handle file) noexcept {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return SetFileTime(handle_of(file), nullptr, &now, &now) != 0 ? SysError{} : last_error();
}

// Writing strips nothing on Windows.
SysError WindowsFileSystem::note_privileges(Handle /*file*/, Privileges& /*noted*/) noexcept { return {}; }

SysError WindowsFileSystem::privileges_now(Handle /*file*/, bool /*with_capability*/, Privileges& /*now*/) noexcept {
  return {};
}
SysError WindowsFileSystem::set_capability(Handle /*file*/, const Privileges& /*noted*/) noexcept {
  return {};
}
SysError WindowsFileSystem::set_mode(Handle /*file*/, std::uint32_t /*mode*/) noexcept { return {}; }

SysError WindowsFileSystem::carry_after_data(Handle original, CopyFile& made) noexcept {
  const Handle copy = made.file;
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
  made.attributes = basic.FileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : basic.FileAttributes;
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
