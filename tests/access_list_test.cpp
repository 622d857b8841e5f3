// Which access lists a copy must carry for the rename path to be kept, on
// security descriptors written the way NTFS keeps them. The copy is given the
// original's list with the original's protection; where the system's
// inheritance makes its list come out otherwise, the file is rewritten in
// place instead, so the table says which outcomes keep the rename.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include "windows/access_list.hpp"

namespace {

class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_,
                                                             nullptr) == 0) {
      ADD_FAILURE() << "bad SDDL, error " << GetLastError();
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { LocalFree(descriptor_); }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

struct Row {
  const char* what;
  const wchar_t* original;
  const wchar_t* copy;  // what the copy's list came out as
  bool rename_kept;
};

const Row Rows[] = {
    {"explicit entries only, carried", L"D:P(A;;FA;;;SY)(A;;FR;;;BU)", L"D:P(A;;FA;;;SY)(A;;FR;;;BU)",
     true},
    {"inherited entries, given back by the same folder", L"D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)",
     L"D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)", true},
    {"explicit and inherited mixed, carried",
     L"D:AI(D;;FW;;;WD)(A;;FA;;;BA)(A;ID;FA;;;SY)(A;ID;FR;;;BU)",
     L"D:AI(D;;FW;;;WD)(A;;FA;;;BA)(A;ID;FA;;;SY)(A;ID;FR;;;BU)", true},
    {"the folder's entries changed since: inherited ones differ", L"D:AI(A;;FA;;;BA)(A;ID;FR;;;BU)",
     L"D:AI(A;;FA;;;BA)(A;ID;FA;;;BU)", false},
    {"inherited entries made explicit", L"D:AI(A;ID;FA;;;SY)", L"D:P(A;;FA;;;SY)", false},
    {"protected original, copy not protected", L"D:P(A;;FA;;;SY)", L"D:(A;;FA;;;SY)", false},
    {"unprotected original, copy protected with the same entries", L"D:AI(A;ID;FA;;;SY)",
     L"D:PAI(A;ID;FA;;;SY)", false},
    {"out of the usual order, kept as it is", L"D:P(A;;FA;;;SY)(D;;FW;;;BU)",
     L"D:P(A;;FA;;;SY)(D;;FW;;;BU)", true},
    {"out of the usual order, put in order", L"D:P(A;;FA;;;SY)(D;;FW;;;BU)",
     L"D:P(D;;FW;;;BU)(A;;FA;;;SY)", false},
    {"an extra entry", L"D:P(A;;FA;;;SY)", L"D:P(A;;FA;;;SY)(A;;FR;;;WD)", false},
    {"another account", L"D:P(A;;FA;;;SY)", L"D:P(A;;FA;;;BA)", false},
    {"an empty list denies everyone, kept", L"D:P", L"D:P", true},
    {"an empty list against no list at all", L"D:P", L"D:NO_ACCESS_CONTROL", false},
};

TEST(AccessList, TheRenameIsKeptExactlyWhenTheCopyHoldsTheOriginalsList) {
  for (const Row& row : Rows) {
    const Descriptor original(row.original);
    const Descriptor copy(row.copy);
    EXPECT_EQ(eidb::same_access_list(original.get(), copy.get()), row.rename_kept) << row.what;
    // The comparison is the same either way round.
    EXPECT_EQ(eidb::same_access_list(copy.get(), original.get()), row.rename_kept) << row.what;
  }
}

// A protected descriptor whose list is null (everyone may do everything) or
// empty (no one may do anything), built by the calls themselves: SDDL
// parsers differ on "D:PNO_ACCESS_CONTROL".
class ProtectedDescriptor {
 public:
  explicit ProtectedDescriptor(bool null_list) {
    InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(list(), sizeof list_, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor_, TRUE, null_list ? nullptr : list(), FALSE);
    SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  PSECURITY_DESCRIPTOR get() { return &descriptor_; }

 private:
  PACL list() { return reinterpret_cast<PACL>(list_); }
  SECURITY_DESCRIPTOR descriptor_{};
  alignas(DWORD) unsigned char list_[sizeof(ACL)] = {};
};

TEST(AccessList, AProtectedNullListIsNotAProtectedEmptyOne) {
  // Both protected: only the list tells a deny-all file from an open one.
  ProtectedDescriptor null_list(true);
  ProtectedDescriptor empty_list(false);
  EXPECT_FALSE(eidb::same_access_list(empty_list.get(), null_list.get()));
  EXPECT_FALSE(eidb::same_access_list(null_list.get(), empty_list.get()));
  EXPECT_TRUE(eidb::same_access_list(null_list.get(), ProtectedDescriptor(true).get()));
  EXPECT_TRUE(eidb::same_access_list(empty_list.get(), ProtectedDescriptor(false).get()));
}

}  // namespace
