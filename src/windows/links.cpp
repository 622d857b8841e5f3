// Each name on the way to the file, and whether a link or junction there
// may be followed.
#include "windows_file_system.hpp"

#include <cwchar>

namespace eidb::windows {

namespace {

// What a look at a link or at where it leads may read: its owner and attributes.
constexpr DWORD Look = READ_CONTROL | FILE_READ_ATTRIBUTES;

}  // namespace

// Each name on the way, from the volume's root: a symbolic link or
// junction must be trusted (may_follow_link) by the owners Windows keeps.
// `reached`: the facts of what the last name leads to, which the file
// found through them must have.
SysError WindowsFileSystem::check_links(wchar_t* full, FileFacts& reached, RefusedLink& refused) noexcept {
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

SysError WindowsFileSystem::check_name(const wchar_t* name, bool last, FileFacts& reached,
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
  PSID sid = nullptr;
  if (const SysError unread = owner_of_link(name, sid)) {
    return unread;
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
  return refuse(name, refused);
}

// Owners are read only of links: reading one needs a right that a user
// passing through a directory may not have. `sid` points into storage of
// its own, good until the next call.
SysError WindowsFileSystem::owner_of_link(const wchar_t* name, PSID& sid) noexcept {
  static unsigned char link_owner[SECURITY_MAX_SID_SIZE + 64];
  const HANDLE own = open_file(name, Look, ShareAll, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (own == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  const bool owned = owner_of(own, link_owner, sizeof link_owner);
  const SysError unread = owned ? SysError{} : last_error();
  CloseHandle(own);
  sid = owned ? sid_in(link_owner) : nullptr;
  if (sid == nullptr) {
    return owned ? SysError{ERROR_INVALID_SECURITY_DESCR} : unread;
  }
  return {};
}

// Refuses the link `name`, which the line names.
SysError WindowsFileSystem::refuse(const wchar_t* name, RefusedLink& refused) noexcept {
  // Shown as the user types it, without \\?\.
  const wchar_t* shown = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
  if (WideCharToMultiByte(CP_UTF8, 0, shown, -1, refused_link_, sizeof refused_link_, nullptr,
                          nullptr) <= 0) {
    refused_link_[0] = '\0';
  }
  refused = {refused_link_, "it belongs to another user, who owns neither what it points to nor "
                            "this run"};
  return {ERROR_ACCESS_DENIED};
}

}  // namespace eidb::windows
