// Whether two Windows security descriptors give the same access: the rename
// path may only put a copy in the file's place if it carries exactly the
// original's access list.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace eidb {

// The same discretionary access list, entry for entry and in the same order
// (type, flags including "inherited", access mask, account), and the same
// protection from the folder's inheritable entries. Order counts: an
// access list out of the usual order grants what its order says, and a
// copy with the usual order would grant something else.
bool same_access_list(PSECURITY_DESCRIPTOR original, PSECURITY_DESCRIPTOR copy) noexcept;

}  // namespace eidb
