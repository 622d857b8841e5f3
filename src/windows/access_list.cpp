/*
 * Reads the access list and its protection flag out of both descriptors, then compares flags,
 * entry counts and the entries' raw bytes, stopping at the first difference. A failed call counts
 * as a difference, so true means everything was read and matched.
 */
#include "access_list.hpp"

#include <cstring>

namespace eidb {
namespace {

struct AccessList {
  bool present = false;
  bool is_protected = false;
  // Points into the descriptor, which must outlive it; stays null when no list is present.
  PACL list = nullptr;
};

bool read(PSECURITY_DESCRIPTOR descriptor, AccessList& out) noexcept {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision) == 0 ||
      GetSecurityDescriptorDacl(descriptor, &present, &out.list, &defaulted) == 0) {
    return false;
  }
  out.present = present != FALSE;
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

}  // namespace

bool same_access_list(PSECURITY_DESCRIPTOR original, PSECURITY_DESCRIPTOR copy) noexcept {
  AccessList a;
  AccessList b;
  if (!read(original, a) || !read(copy, b) || a.is_protected != b.is_protected ||
      a.present != b.present) {
    return false;
  }
  // No list at all (everyone may do everything), or a null one: alike.
  if (!a.present || a.list == nullptr || b.list == nullptr) {
    // True only if both are null: a null list against an empty one (AceCount 0), which grants
    // nobody anything, differs.
    return a.list == b.list;
  }
  if (a.list->AceCount != b.list->AceCount) {
    return false;
  }
  // Entries compared whole; the list's own revision may differ harmlessly.
  for (DWORD i = 0; i < a.list->AceCount; ++i) {
    void* x = nullptr;
    void* y = nullptr;
    if (GetAce(a.list, i, &x) == 0 || GetAce(b.list, i, &y) == 0) {
      return false;
    }
    const auto* hx = static_cast<const ACE_HEADER*>(x);
    const auto* hy = static_cast<const ACE_HEADER*>(y);
    // Sizes first, so that memcmp never runs past the shorter entry.
    if (hx->AceSize != hy->AceSize || std::memcmp(x, y, hx->AceSize) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace eidb
