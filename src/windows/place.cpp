// Where the file is and the names beside it: locating it, pinning and
// reopening it, its facts by name, and the copy created, renamed or
// removed, then made durable.
#include "windows_file_system.hpp"

#include <cstring>
#include <cwchar>

namespace eidb::windows {

namespace {

// Declared by the headers only for Windows 10 1607 and later targets; the
// call itself says whether the running system knows it.
constexpr auto RenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::uint64_t random_number() noexcept {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15U ^
         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32U) ^ GetTickCount64();
}

}  // namespace

SysError WindowsFileSystem::locate(const char* path, Place& place, Handle& located, RefusedLink& refused) noexcept {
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
    return {ERROR_ACCESS_DENIED};
  }
  static_assert(sizeof place.where / sizeof place.where[0] == LongPath);
  const DWORD length = GetFinalPathNameByHandleW(file, place.where, LongPath,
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
      return {ERROR_FILENAME_EXCED_RANGE};
    }
    std::wcscpy(place.where, full);
  }
  const wchar_t* slash = std::wcsrchr(place.where, L'\\');
  if (slash == nullptr) {
    CloseHandle(file);
    return {ERROR_BAD_PATHNAME};
  }
  place.directory_length = static_cast<std::size_t>(slash - place.where);
  located = from_handle(file);
  return {};
}

SysError WindowsFileSystem::pin(const Place& place, Handle& pinned) noexcept {
  const HANDLE file = open_file(place.where, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  pinned = from_handle(file);
  return {};
}

// Asked by opening it for writing, sharing everything, for a moment.
SysError WindowsFileSystem::may_write(const Place& place, Handle /*pinned*/) noexcept {
  HANDLE file = INVALID_HANDLE_VALUE;
  const SysError error = open_located(place, GENERIC_READ | GENERIC_WRITE, ShareAll, file);
  if (!error) {
    CloseHandle(file);
  }
  return error;
}

bool WindowsFileSystem::open_may_copy_up(Handle /*file*/) noexcept { return false; }

SysError WindowsFileSystem::reopen(const Place& place, Handle /*pinned*/, Reach /*way*/, Access access,
                                   Handle& file) noexcept {
  const bool for_writing = access == Access::write;
  // By name, never through a link; the caller checks it is the same file.
  // Other writers are refused for as long as we hold it, and a program
  // that already has it open for writing makes this open fail (a sharing
  // violation): its later bytes would go between ours, or to a file we
  // replace. Readers and a rename are let through.
  HANDLE handle = INVALID_HANDLE_VALUE;
  const SysError error = open_located(place, for_writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, handle);
  if (!error) {
    file = from_handle(handle);
  }
  return error;
}

SysError WindowsFileSystem::facts_at_name(const Place& place, FileFacts& facts) noexcept {
  return facts_at(place.where, facts);
}

// The path as given is looked at again, links judged anew; the located
// file is then found again by its full name.
SysError WindowsFileSystem::facts_at_path(const char* path, const Place& place, FileFacts& facts,
                                          RefusedLink& refused) noexcept {
  static wchar_t full[LongPath];
  if (!full_path(path, full, LongPath)) {
    return last_error();
  }
  FileFacts expected;
  if (const SysError error = check_links(full, expected, refused)) {
    return error;
  }
  return facts_at(place.where, facts);
}

bool WindowsFileSystem::directory_keeps_names(const Place& /*place*/) noexcept { return false; }

void WindowsFileSystem::copy_naming(const Place& place, CopyNaming& naming) noexcept {
  const wchar_t* name = place.where + place.directory_length + 1;
  if (WideCharToMultiByte(CP_UTF8, 0, name, -1, naming.base_name, sizeof naming.base_name, nullptr,
                          nullptr) == 0) {
    naming.base_name[0] = '\0';
  }
  // 255 UTF-16 units at most; a UTF-8 byte is never fewer units.
  naming.longest = 255;
  naming.random = random_number();
}

// The full path of `name` (UTF-8) in the located file's directory.
bool WindowsFileSystem::beside(const Place& place, const char* name, wchar_t* path) noexcept {
  wchar_t wide[MAX_PATH + 1];
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, MAX_PATH + 1) == 0) {
    return false;
  }
  if (place.directory_length + 1 + std::wcslen(wide) + 1 > LongPath) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::wmemcpy(path, place.where, place.directory_length);
  path[place.directory_length] = L'\\';
  std::wcscpy(path + place.directory_length + 1, wide);
  return true;
}

SysError WindowsFileSystem::create_copy(const Place& place, CopyFile& copy) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, copy.name, path)) {
    return last_error();
  }
  // The console handler runs on a thread of its own: the copy is made
  // and published under the same lock it takes, so that it never finds
  // a copy half made, nor misses one.
  EnterCriticalSection(&interrupt_lock);
  std::wcscpy(copy_path, path);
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
    copy.file = from_handle(handle);
    return {};
  }
  if (error == ERROR_ALREADY_EXISTS) {
    return {ERROR_FILE_EXISTS};
  }
  return {error};
}

// No swap in one step here: the plain rename serves.
Swap WindowsFileSystem::swap_copy(const Place& /*place*/, const CopyFile& /*copy*/) noexcept {
  return {Swap::not_offered, {}};
}

SysError WindowsFileSystem::facts_at_copy_name(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, copy.name, path)) {
    return last_error();
  }
  return facts_at(path, facts);
}

SysError WindowsFileSystem::rename_copy(const Place& place, const CopyFile& copy, Handle still_open) noexcept {
  // One rename through the copy's handle, replacing the original: never a
  // moment without the file, and nothing deleted or moved aside first.
  // POSIX semantics (Windows 10 1607 on) also replace a file others hold
  // open, ours too; older systems and Wine know only the plain form, which
  // our own handle on the file would refuse.
  alignas(FILE_RENAME_INFO) static char storage[sizeof(FILE_RENAME_INFO) + LongPath * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage);
  const std::size_t length = std::wcslen(place.where);
  std::memset(storage, 0, sizeof storage);
  std::wmemcpy(info->FileName, place.where, length + 1);
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  const DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
  const DWORD posix = FILE_RENAME_FLAG_POSIX_SEMANTICS | FILE_RENAME_FLAG_REPLACE_IF_EXISTS;
  std::memcpy(info, &posix, sizeof posix);
  // The original's attributes, as the last step before the rename; put
  // back to hidden alone if the rename fails.
  if (!set_attributes(copy.file, copy.attributes)) {
    return {CopyNotCarried};
  }
  bool renamed = SetFileInformationByHandle(handle_of(copy.file), RenameInfoEx, info, size) != 0;
  if (!renamed && still_open != NoHandle) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
      (void)set_attributes(copy.file, FILE_ATTRIBUTE_HIDDEN);
      return {ERROR_NOT_SUPPORTED};
    }
  } else if (!renamed) {
    const DWORD plain = 0;
    std::memcpy(info, &plain, sizeof plain);
    info->ReplaceIfExists = TRUE;
    renamed = SetFileInformationByHandle(handle_of(copy.file), FileRenameInfo, info, size) != 0;
  }
  if (!renamed) {
    const DWORD error = GetLastError();
    (void)set_attributes(copy.file, FILE_ATTRIBUTE_HIDDEN);
    // Access denied is all Windows says both for a folder that lets us
    // add files but not replace this one, and for a program that holds
    // the file (without delete sharing, or at all where a rename cannot
    // replace an open file): Code::held_or_denied.
    return {error};
  }
  // Its handle now holds the file: an interrupt must not remove it.
  InterlockedExchange(&copy_live, 0);
  return {};
}

// The copy's second name, "-old" after its own: hidden, beside the file,
// and ours. Not where another program holds the file without delete
// sharing: no name of it could be removed again, and the rename would be
// refused anyway.
SysError WindowsFileSystem::link_aside(const Place& place, const CopyFile& copy, Handle /*file*/) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, copy.aside, path)) {
    return last_error();
  }
  const HANDLE deletable = open_file(place.where, DELETE, ShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (deletable == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  CloseHandle(deletable);
  EnterCriticalSection(&interrupt_lock);
  std::wcscpy(aside_path, path);
  const bool linked = CreateHardLinkW(aside_path, place.where, nullptr) != 0;
  const SysError error = linked ? SysError{} : last_error();
  InterlockedExchange(&aside_live, linked ? 1 : 0);
  LeaveCriticalSection(&interrupt_lock);
  return error;
}

SysError WindowsFileSystem::facts_aside(const Place& place, const CopyFile& copy, FileFacts& facts) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, copy.aside, path)) {
    return last_error();
  }
  const SysError error = facts_at(path, facts);
  // Wine shows every name that starts with a dot as hidden: whether the
  // file is, the attributes it had when the copy took them tell.
  facts.permissions = (facts.permissions & ~static_cast<std::uint32_t>(FILE_ATTRIBUTE_HIDDEN)) |
                      (copy.attributes & FILE_ATTRIBUTE_HIDDEN);
  return error;
}

SysError WindowsFileSystem::remove_aside(const Place& place, const char* aside) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, aside, path)) {
    return last_error();
  }
  EnterCriticalSection(&interrupt_lock);
  SysError error = DeleteFileW(path) != 0 ? SysError{} : last_error();
  if (error.code == ERROR_ACCESS_DENIED) {
    // Another program made the file read-only meanwhile, which refuses the
    // plain removal of any of its names: ours goes all the same where the
    // system can ignore the attribute, which stays theirs.
    const HANDLE name = open_file(path, DELETE, ShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (name != INVALID_HANDLE_VALUE) {
      DWORD flags = DispositionDelete | DispositionIgnoreReadOnly;
      if (SetFileInformationByHandle(name, DispositionInfoEx, &flags, sizeof flags) != 0) {
        error = {};
      }
      CloseHandle(name);
    }
  }
  InterlockedExchange(&aside_live, 0);
  LeaveCriticalSection(&interrupt_lock);
  return error;
}

void WindowsFileSystem::keep_aside() noexcept { InterlockedExchange(&aside_live, 0); }

SysError WindowsFileSystem::put_aside_back(const Place& place, const CopyFile& copy) noexcept {
  static wchar_t path[LongPath];
  if (!beside(place, copy.aside, path)) {
    return last_error();
  }
  EnterCriticalSection(&interrupt_lock);
  const bool moved = MoveFileExW(path, place.where, MOVEFILE_REPLACE_EXISTING) != 0;
  const SysError error = moved ? SysError{} : last_error();
  if (moved) {
    InterlockedExchange(&aside_live, 0);
  }
  LeaveCriticalSection(&interrupt_lock);
  return error;
}

// Through the copy's own handle, which holds it wherever its name is now:
// while it was never renamed, or where its name is still the hidden one (a
// file system said a rename was done that was not). Renamed, it is the
// file: a file system whose file ids move with a rename (FAT) may show
// another file under the hidden name, and ours must stay.
SysError WindowsFileSystem::remove_copy(const Place& place, const CopyFile& copy) noexcept {
  static wchar_t hidden[LongPath];
  EnterCriticalSection(&interrupt_lock);
  bool ours = InterlockedCompareExchange(&copy_live, 0, 0) != 0;
  if (!ours && beside(place, copy.name, hidden)) {
    static wchar_t named[LongPath];
    const DWORD length = GetFinalPathNameByHandleW(handle_of(copy.file), named, LongPath,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    ours = length != 0 && length < LongPath && CompareStringOrdinal(named, -1, hidden, -1, TRUE) == CSTR_EQUAL;
  }
  const SysError error = !ours || delete_copy(handle_of(copy.file)) ? SysError{} : last_error();
  InterlockedExchange(&copy_live, 0);
  LeaveCriticalSection(&interrupt_lock);
  return error;
}

void WindowsFileSystem::keep_copy() noexcept { InterlockedExchange(&copy_live, 0); }

// Flushing the renamed file makes its new name durable too: through the
// copy's own handle, which has written it already. Opening it anew takes
// write access, which another program reading it with only read sharing
// (as .NET's File.ReadAllText does) refuses.
SysError WindowsFileSystem::flush_directory(const Place& place, Handle placed) noexcept {
  if (placed == NoHandle) {
    return flush_file_system(place);
  }
  SysError error = flush(placed);
  error.partly_done = static_cast<bool>(error);  // the flush itself failed
  return error;
}

// No volume is flushed for us: the file, by name, as for a rename without
// the copy's handle.
SysError WindowsFileSystem::flush_file_system(const Place& place) noexcept {
  const HANDLE file = open_file(place.where, GENERIC_WRITE, ShareAll, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  const SysError error = flush(from_handle(file));
  CloseHandle(file);
  return error;
}

// The located file, by name and never through a link. Windows refuses to
// write a read-only file; that is checked here, since not every
// implementation of the API does.
SysError WindowsFileSystem::open_located(const Place& place, DWORD access, DWORD share, HANDLE& file) noexcept {
  if ((access & GENERIC_WRITE) != 0) {
    const DWORD attributes = GetFileAttributesW(place.where);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return last_error();
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return {ERROR_ACCESS_DENIED};
    }
  }
  file = open_file(place.where, access, share, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  return file == INVALID_HANDLE_VALUE ? last_error() : SysError{};
}

bool WindowsFileSystem::set_attributes(Handle file, DWORD attributes) noexcept {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;
  return SetFileInformationByHandle(handle_of(file), FileBasicInfo, &basic, sizeof basic) != 0;
}

SysError WindowsFileSystem::facts_at(const wchar_t* path, FileFacts& facts) noexcept {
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

}  // namespace eidb::windows
