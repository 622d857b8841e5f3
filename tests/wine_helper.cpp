// Test helper for the Wine race cases: reads and sets what a Windows program
// sees of a file, through the same calls the tool uses, so that the checks do
// not depend on how Wine maps them onto the Linux file.
//
//   wine_helper stat PATH              prints "attributes 0x... created N written N links N"
//   wine_helper set PATH ATTRIBUTES CREATED
//                                      ATTRIBUTES in hex, CREATED as a FILETIME count
//   wine_helper final PATH             prints the path the system opens for PATH
//   wine_helper dacl PATH [SDDL]       sets the access list from SDDL, or prints it
//   wine_helper link EXISTING NEW      gives EXISTING the second name NEW
//
// Other programs at work on the file while the tool runs. Each prints a word
// once it is in place, then does its part until its input is closed:
//   wine_helper hold PATH              holds PATH open for reading, sharing reading and
//                                      writing but not deletion ("held")
//   wine_helper rewrite PATH OLD THEIRS
//                                      holds PATH open for reading and writing, sharing both
//                                      but not deletion ("held"); reads a number of
//                                      milliseconds, waits that long, writes the bytes of the
//                                      file THEIRS over it through that handle, closes it and
//                                      prints whether it found the bytes of OLD there first
//                                      ("saw old", "saw other N bytes")
//   wine_helper read PATH OLD NEW [read-sharing]
//                                      opens PATH sharing everything (or reading only),
//                                      reads it whole and closes it, again and again
//                                      ("reading"); prints counts of the refusals and of
//                                      reads that were neither text
//   wine_helper map PATH [OLD NEW]     maps PATH for reading and closes its handle, so that
//                                      only the mapping remains ("mapped"); with OLD and NEW,
//                                      also reads PATH whole again and again meanwhile, as
//                                      read does, and prints its counts
//   wine_helper lock PATH FROM TO [OLD NEW]
//                                      holds a shared byte-range lock on the bytes FROM up to
//                                      TO of PATH ("locked"), open for reading sharing
//                                      everything: no program may write those bytes; with OLD
//                                      and NEW, also reads PATH whole again and again
//                                      meanwhile, as read does, and prints its counts
//
//   wine_helper append PATH PAUSE      a log-style writer: opens PATH sharing everything,
//                                      appends a numbered line ("line N"), closes it, waits
//                                      PAUSE milliseconds (0: none), and again ("appending");
//                                      a refused open is tried again at once. Told "pause", it
//                                      stops between two lines and prints "paused N" (the lines
//                                      written in full so far); told "go", it goes on
//
//   wine_helper try-lock PATH FROM TO  takes an exclusive byte-range lock on the bytes FROM up
//                                      to TO of PATH, failing at once if another program holds
//                                      one there, and lets go; prints "error N"
//   wine_helper probe WHAT             what this system does, in the current folder:
//                                      rename-held, truncate-mapped, delete-read-only;
//                                      prints "error N"
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What most programs ask for: others may read and write it, but not delete
// or rename over it.
constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

unsigned long long join(DWORD high, DWORD low) {
  return (static_cast<unsigned long long>(high) << 32U) | low;
}

int fail(const char* what) {
  std::fprintf(stderr, "wine_helper: %s: error %lu\n", what, GetLastError());
  return 1;
}

HANDLE open_attributes(const wchar_t* path, DWORD access) {
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int show(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail("GetFileAttributesW");
  }
  const HANDLE file = open_attributes(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (ok == 0) {
    return fail("GetFileInformationByHandle");
  }
  std::printf("attributes 0x%08lx created %llu written %llu links %lu\n", attributes,
              join(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime),
              join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
              info.nNumberOfLinks);
  return 0;
}

int set(const wchar_t* path, const wchar_t* attributes, const wchar_t* created) {
  const unsigned long long time = std::wcstoull(created, nullptr, 10);
  FILETIME creation{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32U)};
  // The time first: a system or read-only attribute may refuse writes after.
  const HANDLE file = open_attributes(path, FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  const BOOL ok = SetFileTime(file, &creation, nullptr, nullptr);
  CloseHandle(file);
  if (ok == 0) {
    return fail("SetFileTime");
  }
  if (SetFileAttributesW(path, static_cast<DWORD>(std::wcstoul(attributes, nullptr, 16))) == 0) {
    return fail("SetFileAttributesW");
  }
  return 0;
}

int final_name(const wchar_t* path) {
  const HANDLE file = open_attributes(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  static wchar_t name[32768];
  const DWORD length =
      GetFinalPathNameByHandleW(file, name, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  if (length == 0 || length >= 32768) {
    return fail("GetFinalPathNameByHandleW");
  }
  char utf8[4 * 32768];
  if (WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr) == 0) {
    return fail("WideCharToMultiByte");
  }
  std::printf("%s\n", utf8);
  return 0;
}

// The access list, as SDDL: what the tool must carry to its copy.
int dacl(const wchar_t* path, const wchar_t* sddl) {
  if (sddl != nullptr) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                             nullptr) == 0) {
      return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    const BOOL ok = SetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return ok != 0 ? 0 : fail("SetFileSecurityW");
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  const DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return fail("GetNamedSecurityInfoW");
  }
  wchar_t* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text,
                                                           nullptr) == 0) {
    LocalFree(descriptor);
    return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  }
  std::printf("%ls\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}

int give_link(const wchar_t* existing, const wchar_t* name) {
  return CreateHardLinkW(name, existing, nullptr) != 0 ? 0 : fail("CreateHardLinkW");
}

void say(const char* word) {
  std::puts(word);
  std::fflush(stdout);
}

// The next line of standard input, without its end; false once it is closed.
bool read_line(std::string& line) {
  line.clear();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (ReadFile(input, &c, 1, &n, nullptr) == 0 || n == 0) {
      return !line.empty();
    }
    if (c == '\n') {
      return true;
    }
    line += c;
  }
}

void until_input_closes() {
  std::string line;
  while (read_line(line)) {
  }
}

// Reads `file` from its first byte until its end, or until more than `limit`
// bytes; false with the error left for GetLastError().
bool read_all(HANDLE file, std::vector<char>& out, std::size_t limit) {
  out.resize(limit + 1);
  std::size_t got = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(got);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(got) >> 32U);
    DWORD n = 0;
    if (ReadFile(file, out.data() + got, static_cast<DWORD>(out.size() - got), &n, &at) == 0) {
      if (GetLastError() != ERROR_HANDLE_EOF) {
        return false;
      }
      n = 0;
    }
    got += n;
    if (n == 0 || got == out.size()) {
      out.resize(got);
      return true;
    }
  }
}

bool load(const wchar_t* path, std::vector<char>& out) {
  const HANDLE file =
      CreateFileW(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // Sized by the file: a buffer for the largest text would take a second or
  // two to clear, on every start.
  LARGE_INTEGER size{};
  const bool ok = GetFileSizeEx(file, &size) != 0 &&
                  read_all(file, out, static_cast<std::size_t>(size.QuadPart));
  CloseHandle(file);
  return ok;
}

bool store(const wchar_t* path, const std::vector<char>& bytes) {
  const HANDLE file =
      CreateFileW(path, GENERIC_WRITE, ShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD n = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(file);
  return ok != 0 && n == bytes.size();
}

int hold(const wchar_t* path) {
  const HANDLE file = CreateFileW(path, GENERIC_READ, ShareReadWrite, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  say("held");
  until_input_closes();
  CloseHandle(file);
  return 0;
}

// An editor saving its own version through the handle it has held all along.
int rewrite(const wchar_t* path, const wchar_t* old_path, const wchar_t* theirs_path) {
  std::vector<char> old;
  std::vector<char> theirs;
  if (!load(old_path, old) || !load(theirs_path, theirs)) {
    return fail("reading the texts");
  }
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, ShareReadWrite, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  say("held");
  std::string line;
  if (!read_line(line)) {
    CloseHandle(file);
    return fail("no delay given");
  }
  Sleep(static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10)));
  std::vector<char> found;
  if (!read_all(file, found, old.size() + theirs.size())) {
    return fail("ReadFile");
  }
  DWORD n = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      WriteFile(file, theirs.data(), static_cast<DWORD>(theirs.size()), &n, nullptr) == 0 ||
      n != theirs.size() || SetEndOfFile(file) == 0) {
    return fail("writing their version");
  }
  CloseHandle(file);
  if (found == old) {
    say("saw old");
  } else {
    std::printf("saw other %zu bytes\n", found.size());
  }
  return 0;
}

volatile LONG input_closed = 0;

DWORD WINAPI watch_input(void* /*unused*/) {
  until_input_closes();
  InterlockedExchange(&input_closed, 1);
  return 0;
}

// A reader as a viewer or a backup program is: it shares everything, so it
// must never be refused, nor find the file missing or half written. Or one
// that shares reading only, as .NET's File.ReadAllText and many a config
// reloader do: it refuses any other program's write access while it reads.
// `ready`: the word it says once it reads.
// The appender's input: "pause" waits until it is between two lines and
// says "paused N" (the lines written in full so far); "go" lets it on.
volatile LONG append_paused = 0;
volatile unsigned long appended = 0;
HANDLE append_stopped = nullptr;
HANDLE append_resumed = nullptr;

DWORD WINAPI steer_appender(void* /*unused*/) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "pause", 5) == 0) {
      InterlockedExchange(&append_paused, 1);
      WaitForSingleObject(append_stopped, INFINITE);
      std::printf("paused %lu\n", appended);
      std::fflush(stdout);
    } else if (std::strncmp(line, "go", 2) == 0) {
      InterlockedExchange(&append_paused, 0);
      SetEvent(append_resumed);
    }
  }
  InterlockedExchange(&input_closed, 1);
  InterlockedExchange(&append_paused, 0);
  SetEvent(append_resumed);
  return 0;
}

int append_again_and_again(const wchar_t* path, const wchar_t* pause_text) {
  const DWORD pause = static_cast<DWORD>(std::wcstoul(pause_text, nullptr, 10));
  append_stopped = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  append_resumed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE steer = CreateThread(nullptr, 0, steer_appender, nullptr, 0, nullptr);
  if (steer == nullptr || append_stopped == nullptr || append_resumed == nullptr) {
    return fail("CreateThread");
  }
  say("appending");
  while (InterlockedCompareExchange(&input_closed, 0, 0) == 0) {
    if (InterlockedCompareExchange(&append_paused, 0, 0) != 0) {
      SetEvent(append_stopped);
      WaitForSingleObject(append_resumed, INFINITE);
      continue;
    }
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, ShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      continue;  // refused (the tool holds it) or between names: at once again
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "line %lu\n", appended + 1);
    DWORD done = 0;
    if (WriteFile(file, line, static_cast<DWORD>(length), &done, nullptr) != 0 &&
        done == static_cast<DWORD>(length)) {
      appended = appended + 1;
    }
    CloseHandle(file);
    if (pause > 0) {
      Sleep(pause);
    }
  }
  WaitForSingleObject(steer, INFINITE);
  CloseHandle(steer);
  std::printf("appended %lu\n", appended);
  return 0;
}

int read_again_and_again(const wchar_t* path, const wchar_t* old_path, const wchar_t* new_path,
                         DWORD share, const char* ready) {
  std::vector<char> old;
  std::vector<char> changed;
  if (!load(old_path, old) || !load(new_path, changed)) {
    return fail("reading the texts");
  }
  const HANDLE watcher = CreateThread(nullptr, 0, watch_input, nullptr, 0, nullptr);
  if (watcher == nullptr) {
    return fail("CreateThread");
  }
  say(ready);
  unsigned long looks = 0;
  unsigned long refused = 0;
  unsigned long missing = 0;
  unsigned long denied = 0;
  unsigned long other = 0;
  unsigned long strange = 0;
  DWORD other_code = 0;
  std::vector<char> content;
  const std::size_t limit = std::max(old.size(), changed.size());
  while (InterlockedCompareExchange(&input_closed, 0, 0) == 0) {
    ++looks;
    const HANDLE file = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
      ok = read_all(file, content, limit);
      const DWORD code = GetLastError();
      CloseHandle(file);
      SetLastError(code);
    }
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_SHARING_VIOLATION) {
        ++refused;
      } else if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        ++missing;
      } else if (code == ERROR_ACCESS_DENIED) {
        ++denied;
      } else {
        ++other;
        other_code = code;
      }
    } else if (content != old && content != changed) {
      ++strange;
    }
  }
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
  std::printf("looks %lu refused %lu missing %lu denied %lu other %lu strange %lu code %lu\n", looks,
              refused, missing, denied, other, strange, other_code);
  return 0;
}

// Says `ready`, then waits until its input closes; or, with old_path and
// new_path, reads the file again and again meanwhile, as a program that
// holds part of it and reads the rest would: what it reads must be one text
// or the other.
int meanwhile(const wchar_t* path, const wchar_t* old_path, const wchar_t* new_path,
              const char* ready) {
  if (old_path != nullptr) {
    return read_again_and_again(path, old_path, new_path, ShareAll, ready);
  }
  say(ready);
  until_input_closes();
  return 0;
}

int map(const wchar_t* path, const wchar_t* old_path, const wchar_t* new_path) {
  const HANDLE file = CreateFileW(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  CloseHandle(file);
  if (view == nullptr) {
    return fail("mapping it");
  }
  const int status = meanwhile(path, old_path, new_path, "mapped");
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return status;
}

OVERLAPPED at_offset(unsigned long long offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  return at;
}

// Another program's byte-range lock, as a database or a log writer takes on
// the part of a file it works on.
int lock(const wchar_t* path, const wchar_t* from, const wchar_t* to, const wchar_t* old_path,
         const wchar_t* new_path) {
  const unsigned long long first = std::wcstoull(from, nullptr, 10);
  const unsigned long long length = std::wcstoull(to, nullptr, 10) - first;
  const HANDLE file = CreateFileW(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  OVERLAPPED at = at_offset(first);
  if (LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                 static_cast<DWORD>(length >> 32U), &at) == 0) {
    return fail("LockFileEx");
  }
  const int status = meanwhile(path, old_path, new_path, "locked");
  at = at_offset(first);
  UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U), &at);
  CloseHandle(file);
  return status;
}

// Whether this system tells a program that asks for a lock of another's.
int try_lock(const wchar_t* path, const wchar_t* from, const wchar_t* to) {
  const unsigned long long first = std::wcstoull(from, nullptr, 10);
  const unsigned long long length = std::wcstoull(to, nullptr, 10) - first;
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("CreateFileW");
  }
  OVERLAPPED at = at_offset(first);
  DWORD code = 0;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U), &at) == 0) {
    code = GetLastError();
  } else {
    at = at_offset(first);
    UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32U), &at);
  }
  CloseHandle(file);
  std::printf("error %lu\n", code);
  return 0;
}

// --- What this system does, for the cases to know what it can show ---

// Renames `source` over `target` through its handle, as the tool does;
// posix: with POSIX semantics. Returns 0 or the error.
DWORD rename_over(HANDLE source, const wchar_t* target, bool posix) {
  static wchar_t full[MAX_PATH];
  if (GetFullPathNameW(target, MAX_PATH, full, nullptr) == 0) {
    return GetLastError();
  }
  alignas(FILE_RENAME_INFO) static char storage[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  std::memset(storage, 0, sizeof storage);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage);
  const std::size_t length = std::wcslen(full);
  std::wmemcpy(info->FileName, full, length + 1);
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  const auto size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
  auto kind = FileRenameInfo;
  if (posix) {
    const DWORD flags = 0x1U | 0x2U;  // replace if it exists, POSIX semantics
    std::memcpy(info, &flags, sizeof flags);
    kind = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
  } else {
    info->ReplaceIfExists = TRUE;
  }
  return SetFileInformationByHandle(source, kind, info, size) != 0 ? 0 : GetLastError();
}

// A rename over a file that another program holds open sharing reading and
// writing but not deletion: Windows refuses it with access denied.
int probe_rename_held() {
  const std::vector<char> bytes{'x'};
  if (!store(L"probe-target", bytes) || !store(L"probe-source", bytes)) {
    return fail("creating the probe files");
  }
  const HANDLE held = CreateFileW(L"probe-target", GENERIC_READ, ShareReadWrite, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE source = CreateFileW(L"probe-source", GENERIC_READ | DELETE, ShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE || source == INVALID_HANDLE_VALUE) {
    return fail("opening the probe files");
  }
  const DWORD posix = rename_over(source, L"probe-target", true);
  const DWORD plain = posix == 0 ? 0 : rename_over(source, L"probe-target", false);
  CloseHandle(source);
  CloseHandle(held);
  DeleteFileW(L"probe-source");
  DeleteFileW(L"probe-target");
  std::printf("error %lu posix %lu\n", plain, posix);
  return 0;
}

// Cutting short a file that another program has mapped: Windows refuses it
// with ERROR_USER_MAPPED_FILE.
int probe_truncate_mapped() {
  const std::vector<char> bytes(4096, 'x');
  if (!store(L"probe-mapped", bytes)) {
    return fail("creating the probe file");
  }
  const HANDLE file = CreateFileW(L"probe-mapped", GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE mapping =
      file != INVALID_HANDLE_VALUE ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)
                                   : nullptr;
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (view == nullptr) {
    return fail("mapping the probe file");
  }
  CloseHandle(file);
  const HANDLE writer = CreateFileW(L"probe-mapped", GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = 0;
  if (writer == INVALID_HANDLE_VALUE) {
    code = GetLastError();
  } else {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = 100;
    if (SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end) == 0) {
      code = GetLastError();
    }
    CloseHandle(writer);
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  DeleteFileW(L"probe-mapped");
  std::printf("error %lu\n", code);
  return 0;
}

// Removing a read-only file through a handle of its own with the plain
// disposition: Windows refuses it (ERROR_ACCESS_DENIED).
int probe_delete_read_only() {
  const HANDLE file = CreateFileW(L"probe-read-only", GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("creating the probe file");
  }
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
  if (SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) == 0) {
    return fail("making it read-only");
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const DWORD code =
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0
          ? 0
          : GetLastError();
  // With FileDispositionInfoEx and the flag that ignores the attribute
  // (Windows 10 1809 on): delete, ignore read-only.
  DWORD flags = 0x1U | 0x10U;
  const DWORD ignoring =
      SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags, sizeof flags) != 0
          ? 0
          : GetLastError();
  CloseHandle(file);
  SetFileAttributesW(L"probe-read-only", FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(L"probe-read-only");
  std::printf("error %lu ignoring %lu\n", code, ignoring);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"stat") == 0) {
    return show(argv[2]);
  }
  if (argc == 5 && std::wcscmp(argv[1], L"set") == 0) {
    return set(argv[2], argv[3], argv[4]);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"final") == 0) {
    return final_name(argv[2]);
  }
  if ((argc == 3 || argc == 4) && std::wcscmp(argv[1], L"dacl") == 0) {
    return dacl(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"link") == 0) {
    return give_link(argv[2], argv[3]);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
    return hold(argv[2]);
  }
  if (argc == 5 && std::wcscmp(argv[1], L"rewrite") == 0) {
    return rewrite(argv[2], argv[3], argv[4]);
  }
  if ((argc == 5 || argc == 6) && std::wcscmp(argv[1], L"read") == 0) {
    const bool read_sharing = argc == 6 && std::wcscmp(argv[5], L"read-sharing") == 0;
    return read_again_and_again(argv[2], argv[3], argv[4], read_sharing ? FILE_SHARE_READ : ShareAll,
                                "reading");
  }
  if ((argc == 3 || argc == 5) && std::wcscmp(argv[1], L"map") == 0) {
    return map(argv[2], argc == 5 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
  }
  if ((argc == 5 || argc == 7) && std::wcscmp(argv[1], L"lock") == 0) {
    return lock(argv[2], argv[3], argv[4], argc == 7 ? argv[5] : nullptr, argc == 7 ? argv[6] : nullptr);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"append") == 0) {
    return append_again_and_again(argv[2], argv[3]);
  }
  if (argc == 5 && std::wcscmp(argv[1], L"try-lock") == 0) {
    return try_lock(argv[2], argv[3], argv[4]);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"probe") == 0 && std::wcscmp(argv[2], L"rename-held") == 0) {
    return probe_rename_held();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"probe") == 0 &&
      std::wcscmp(argv[2], L"truncate-mapped") == 0) {
    return probe_truncate_mapped();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"probe") == 0 &&
      std::wcscmp(argv[2], L"delete-read-only") == 0) {
    return probe_delete_read_only();
  }
  std::fputs("usage: wine_helper stat PATH | set PATH ATTRIBUTES CREATED | final PATH | dacl PATH [SDDL]"
             " | link EXISTING NEW | hold PATH | rewrite PATH OLD THEIRS | read PATH OLD NEW [read-sharing]"
             " | map PATH [OLD NEW] | lock PATH FROM TO [OLD NEW] | try-lock PATH FROM TO"
             " | probe rename-held|truncate-mapped|delete-read-only\n",
             stderr);
  return 2;
}
