// The file layer on Windows: wide-character Win32 calls on raw bytes. The C
// runtime is kept out of it: its text mode converts line ends, its rename
// refuses an existing target, and std::filesystem on MinGW loses the reason.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "whole_file.hpp"

#ifndef REPLACEFILE_IGNORE_ACL_ERRORS
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x00000004
#endif

namespace eidb {
namespace {

std::string narrow(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's own wording, without its line end and final period, so that
// it reads like the POSIX reasons.
std::string describe(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "error " + std::to_string(code);
  }
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

FileError system_error(const char* what, DWORD code) { return {what, describe(code), false}; }

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  bool close_checked() noexcept {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
    if (valid()) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

std::uint64_t join(DWORD high, DWORD low) noexcept {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
          join(info.nFileSizeHigh, info.nFileSizeLow),
          static_cast<std::int64_t>(
              join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)) *
              100};
}

bool busy(DWORD code) noexcept {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Antivirus scanners and indexers hold files for moments: a file that is
// busy is tried again for about a second before we give up.
template <class Attempt>
bool retry_while_busy(Attempt attempt) {
  for (int tries = 0;; ++tries) {
    if (attempt()) {
      return true;
    }
    if (!busy(GetLastError()) || tries == 20) {
      return false;
    }
    Sleep(50);
  }
}

HANDLE open_file(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  retry_while_busy([&] {
    handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  });
  return handle;
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The stamp of the file now at `path`, to compare with the one that was read.
// The path is a final one, with no links left, so this is the file itself.
bool stamp_at(const std::wstring& path, FileStamp& stamp) {
  Handle file(open_file(path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileInformationByHandle(file.get(), &info) == 0) {
    return false;
  }
  stamp = stamp_of(info);
  return true;
}

// The file's full path with backslashes and with every link resolved, or
// empty with the reason in GetLastError.
std::wstring final_path(const std::wstring& path) {
  Handle file(open_file(path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.valid()) {
    return {};
  }
  std::wstring result(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file.get(), result.data(),
                                                   static_cast<DWORD>(result.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return {};
    }
    if (length < result.size()) {
      result.resize(length);
      return result;
    }
    result.resize(length);
  }
}

// Writes every byte of `pieces` at `offset`.
DWORD write_all_at(HANDLE file, std::uint64_t offset, ByteSpans pieces) noexcept {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN) == 0) {
    return GetLastError();
  }
  for (const std::string_view piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size() - done, 1u << 30));
      DWORD written = 0;
      if (WriteFile(file, piece.data() + done, chunk, &written, nullptr) == 0) {
        return GetLastError();
      }
      if (written == 0) {
        return ERROR_WRITE_FAULT;
      }
      done += written;
    }
  }
  return ERROR_SUCCESS;
}

// What the console control handler needs to remove the temporary copy when
// the user presses Ctrl+C or closes the window.
wchar_t temporary_path[32768];
volatile LONG temporary_live = 0;

BOOL WINAPI remove_temporary(DWORD) {
  if (temporary_live != 0) {
    DeleteFileW(temporary_path);
  }
  return FALSE;  // and let the default handler end the process
}

std::uint64_t random_number() noexcept {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15u ^
         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
}

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  DWORD create(const std::wstring& directory, const std::string& base_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring candidate =
          directory + L"\\" + widen(detail::temporary_name(base_name, random_number()));
      if (candidate.size() >= std::size(temporary_path)) {
        return ERROR_FILENAME_EXCED_RANGE;
      }
      InterlockedExchange(&temporary_live, 0);
      std::wmemcpy(temporary_path, candidate.c_str(), candidate.size() + 1);
      InterlockedExchange(&temporary_live, 1);
      if (!handler_installed_) {
        handler_installed_ = SetConsoleCtrlHandler(remove_temporary, TRUE) != 0;
      }
      // Delete sharing lets the control handler remove it while it is open.
      file_.reset(CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file_.valid()) {
        path_ = candidate;
        return ERROR_SUCCESS;
      }
      const DWORD error = GetLastError();
      InterlockedExchange(&temporary_live, 0);
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        return error;
      }
    }
    return ERROR_FILE_EXISTS;
  }

  HANDLE handle() const noexcept { return file_.get(); }
  const std::wstring& path() const noexcept { return path_; }
  bool close_checked() noexcept { return file_.close_checked(); }

  void release() noexcept {
    InterlockedExchange(&temporary_live, 0);
    path_.clear();
    if (handler_installed_) {
      SetConsoleCtrlHandler(remove_temporary, FALSE);
      handler_installed_ = false;
    }
  }

  void remove() noexcept {
    file_.reset();
    if (!path_.empty()) {
      DeleteFileW(path_.c_str());
    }
    release();
  }

 private:
  Handle file_;
  std::wstring path_;
  bool handler_installed_ = false;
};

// ReplaceFileW can leave an empty "rfXXXX.tmp" of its own beside the file when
// it fails; these are the names there before we call it.
std::set<std::wstring> replace_leftovers(const std::wstring& directory) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((directory + L"\\rf*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    if (found.nFileSizeHigh == 0 && found.nFileSizeLow == 0) {
      names.insert(found.cFileName);
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  return names;
}

void remove_new_leftovers(const std::wstring& directory, const std::set<std::wstring>& before) {
  for (const std::wstring& name : replace_leftovers(directory)) {
    if (before.count(name) == 0) {
      std::wstring path = directory;
      path.append(L"\\").append(name);
      DeleteFileW(path.c_str());
    }
  }
}

bool cut_at(HANDLE file, std::uint64_t size) noexcept {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
}

// Rewrites the file through `file`, opened for writing and checked to be the
// one that was read, from the first byte that changes.
std::optional<FileError> rewrite_in_place(Handle& file, const WholeFile& original,
                                          ByteSpans contents) {
  const detail::ChangedTail tail = detail::changed_tail(original.bytes(), contents);
  DWORD error = write_all_at(file.get(), tail.offset, tail.pieces);
  if (error == ERROR_SUCCESS && !cut_at(file.get(), contents.total_size())) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    // Part of the file may be new and part old: put the old bytes back,
    // which we still hold, so that it is whole again.
    const std::string_view old_tail = original.bytes().substr(tail.offset);
    const bool restored = write_all_at(file.get(), tail.offset, {&old_tail, 1}) == ERROR_SUCCESS &&
                          cut_at(file.get(), original.size) && FlushFileBuffers(file.get()) != 0;
    return system_error(restored ? "cannot rewrite in place"
                                 : "cannot rewrite in place, nor put the old text back",
                        error);
  }
  if (FlushFileBuffers(file.get()) == 0) {
    return system_error("cannot flush to disk", GetLastError());
  }
  if (!file.close_checked()) {
    return system_error("cannot close", GetLastError());
  }
  return std::nullopt;
}

}  // namespace

void ReleaseFileMemory::operator()(char* memory) const noexcept { std::free(memory); }

std::optional<FileError> read_whole_file(const std::string& path, WholeFile& file) {
  // Backup semantics let a directory open, so that it is named as such.
  Handle handle(open_file(widen(path), GENERIC_READ, ShareAll, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN));
  if (!handle.valid()) {
    return system_error("cannot open", GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle.get(), &info) == 0) {
    return system_error("cannot read", GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileError{"cannot read", "Is a directory", false};
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return FileError{"cannot read", "not a regular file", false};
  }
  const std::uint64_t size = join(info.nFileSizeHigh, info.nFileSizeLow);
  if (size >= SIZE_MAX) {
    return system_error("cannot hold the file in memory", ERROR_NOT_ENOUGH_MEMORY);
  }
  // One byte more than the file holds, to see whether it grew meanwhile.
  char* memory = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (memory == nullptr) {
    return system_error("cannot hold the file in memory", ERROR_NOT_ENOUGH_MEMORY);
  }
  file.memory = std::unique_ptr<char, ReleaseFileMemory>(memory, ReleaseFileMemory{});
  std::size_t got = 0;
  while (got <= size) {
    const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(size + 1 - got, 1u << 30));
    DWORD n = 0;
    if (ReadFile(handle.get(), memory + got, chunk, &n, nullptr) == 0) {
      return system_error("cannot read", GetLastError());
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got != size) {
    return FileError{"changed by another program while being read; nothing was written", {}, false};
  }
  file.size = static_cast<std::size_t>(size);
  file.stamp = stamp_of(info);
  return std::nullopt;
}

std::optional<FileError> replace_contents(const std::string& path, const WholeFile& original,
                                          ByteSpans contents) {
  // ReplaceFileW wants full paths with backslashes; through a symbolic link,
  // the file it points to is edited, beside itself.
  std::wstring full = final_path(widen(path));
  if (full.empty()) {
    return system_error("cannot find the file again", GetLastError());
  }
  const std::size_t slash = full.find_last_of(L"\\/");
  const std::wstring directory = full.substr(0, slash);
  const std::string base_name = narrow(full.substr(slash + 1));

  // Windows refuses to write a read-only file; check it ourselves, since not
  // every implementation of the API does.
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return system_error("cannot open for writing", GetLastError());
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return system_error("cannot open for writing", ERROR_ACCESS_DENIED);
  }
  // Settles whether we may write the file at all, before any copy is made.
  // It also serves a rewrite in place.
  Handle target(open_file(full, GENERIC_WRITE, ShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!target.valid()) {
    return system_error("cannot open for writing", GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(target.get(), &info) == 0) {
    return system_error("cannot open for writing", GetLastError());
  }
  if (stamp_of(info) != original.stamp) {
    return detail::changed_by_another_program();
  }
  // A replace would split the file from its other names.
  if (info.nNumberOfLinks > 1) {
    return rewrite_in_place(target, original, contents);
  }

  TemporaryFile copy;
  if (const DWORD error = copy.create(directory, base_name)) {
    // We may write the file but not create files beside it.
    if (error == ERROR_ACCESS_DENIED) {
      return rewrite_in_place(target, original, contents);
    }
    return system_error("cannot create a new copy beside it", error);
  }
  // ReplaceFileW needs the file to itself.
  target.reset();
  if (const DWORD error = write_all_at(copy.handle(), 0, contents)) {
    return system_error("cannot write the new copy", error);
  }
  if (FlushFileBuffers(copy.handle()) == 0) {
    return system_error("cannot flush the new copy to disk", GetLastError());
  }
  if (!copy.close_checked()) {
    return system_error("cannot close the new copy", GetLastError());
  }
  FileStamp now{};
  if (!stamp_at(full, now) || now != original.stamp) {
    return detail::changed_by_another_program();
  }
  // ReplaceFileW, unlike MoveFileExW, keeps the original's ACL, attributes
  // and creation time.
  const std::set<std::wstring> leftovers_before = replace_leftovers(directory);
  const bool replaced = retry_while_busy([&] {
    return ReplaceFileW(full.c_str(), copy.path().c_str(), nullptr,
                        REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                        nullptr) != 0;
  });
  if (!replaced) {
    const DWORD error = GetLastError();
    // With no backup name, this one means the original is gone and the copy
    // kept its own name: move the copy into place rather than lose both.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES &&
        MoveFileExW(copy.path().c_str(), full.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
      copy.release();
      return std::nullopt;
    }
    copy.remove();
    remove_new_leftovers(directory, leftovers_before);
    return system_error("cannot put the new copy in its place", error);
  }
  copy.release();
  return std::nullopt;
}

}  // namespace eidb
