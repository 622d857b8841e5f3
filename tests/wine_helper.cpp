// Test helper for the Wine race cases: reads and sets what a Windows program
// sees of a file, through the same calls the tool uses, so that the checks do
// not depend on how Wine maps them onto the Linux file.
//
//   wine_helper stat PATH              prints "attributes 0x... created N written N links N"
//   wine_helper set PATH ATTRIBUTES CREATED
//                                      ATTRIBUTES in hex, CREATED as a FILETIME count
//   wine_helper final PATH             prints the path the system opens for PATH
//   wine_helper dacl PATH [SDDL]       sets the access list from SDDL, or prints it
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

namespace {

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
  std::fputs("usage: wine_helper stat PATH | set PATH ATTRIBUTES CREATED | final PATH | dacl PATH [SDDL]\n",
             stderr);
  return 2;
}
