// Who owns what: the owner in a security descriptor, and whether that is
// a privileged account or the user this run is.
#include "windows_file_system.hpp"

namespace eidb::windows {

// The owner in a security descriptor read into `buffer`.
bool WindowsFileSystem::owner_of(HANDLE file, unsigned char* buffer, DWORD size) noexcept {
  DWORD needed = 0;
  return GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, buffer, size, &needed) != 0;
}

PSID WindowsFileSystem::sid_in(unsigned char* descriptor) noexcept {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) != 0 && owner != nullptr
             ? owner
             : nullptr;
}

// SYSTEM, the Administrators group, TrustedInstaller.
bool WindowsFileSystem::privileged(PSID sid) noexcept {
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
bool WindowsFileSystem::running_user(PSID sid) noexcept {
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

}  // namespace eidb::windows
