// What the file is besides its bytes: its facts and origin, the owner,
// permissions, extended attributes and flags a copy must carry, set-id
// privileges, times, and the room a write has.
#include "posix_file_system.hpp"

#include <link.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace eidb::posix {

// The linker's name for this program's own ELF header, mapped with its
// first page; weak, so a link without it leaves it null.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((weak, visibility("hidden")));

namespace {

// --- Metadata ------------------------------------------------------------------

// Names and values of extended attributes are bounded by the kernel; fixed
// buffers need no allocation.
char original_names[XATTR_LIST_MAX];
char copy_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];

// The kernel takes as much memory for a call as the buffer it is given
// (64 KiB here, zeroed for a value): a page is offered first, and the
// whole buffer only where that is too small (ERANGE).
constexpr std::size_t FirstOffer = 4096;

ssize_t list_names(int fd, char* names, std::size_t size) noexcept {
  const ssize_t length = flistxattr(fd, names, std::min(size, FirstOffer));
  return length < 0 && errno == ERANGE ? flistxattr(fd, names, size) : length;
}

ssize_t value_of(int fd, const char* name, char* value, std::size_t size) noexcept {
  const ssize_t length = fgetxattr(fd, name, value, std::min(size, FirstOffer));
  return length < 0 && errno == ERANGE ? fgetxattr(fd, name, value, size) : length;
}

bool listed(const char* names, ssize_t length, const char* name) noexcept {
  for (ssize_t at = 0; at < length;) {
    const char* candidate = names + at;
    if (std::strcmp(candidate, name) == 0) {
      return true;
    }
    at += static_cast<ssize_t>(std::strlen(candidate)) + 1;
  }
  return false;
}

// Every extended attribute of `from` onto `to` (ACLs, capabilities, labels,
// user attributes), and none besides: a copy may have inherited a
// directory's default ACL that the original does not have.
SysError carry_extended_attributes(int from, int to) noexcept {
  ssize_t original_length = list_names(from, original_names, sizeof original_names);
  if (original_length < 0) {
    if (errno != ENOTSUP) {
      return last_error();
    }
    original_length = 0;
  }
  ssize_t copy_length = list_names(to, copy_names, sizeof copy_names);
  if (copy_length < 0) {
    if (errno != ENOTSUP) {
      return last_error();
    }
    copy_length = 0;
  }
  for (ssize_t at = 0; at < copy_length;) {
    const char* name = copy_names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    if (!listed(original_names, original_length, name) && fremovexattr(to, name) != 0) {
      return last_error();
    }
  }
  for (ssize_t at = 0; at < original_length;) {
    const char* name = original_names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = value_of(from, name, attribute_value, sizeof attribute_value);
    if (size < 0 || fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) {
      return last_error();
    }
  }
  return {};
}

// The inode flags a user sets with chattr and that describe the file rather
// than where it lies; append-only and immutable would stop our own writes.
constexpr unsigned CarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                  FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL |
                                  FS_JOURNAL_DATA_FL | FS_NOTAIL_FL;
// Of the extended flags, those that no inode flag above already carries,
// with the extent size hints they switch on.
constexpr unsigned CarriedExtendedFlags = FS_XFLAG_DAX | FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM |
                                          FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE;

// Whether a file whose inode flags cannot be asked for shows some all the
// same: statx tells a few of them.
bool flags_shown_otherwise(int fd) noexcept {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, 0, &sx) != 0) {
    return true;  // unknown
  }
  return (sx.stx_attributes & sx.stx_attributes_mask) != 0;
}

// The flags are set and then read back: some file systems take a flag
// without error and ignore it. Flags that cannot be read are never taken
// for none: a sandbox that refuses the call says nothing of them.
SysError carry_inode_flags(int from, int to) noexcept {
  int original = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &original) != 0) {
    if (refused_by_sandbox(errno) || !unsupported(errno)) {
      return last_error();
    }
    return flags_shown_otherwise(from) ? error_of(EOPNOTSUPP) : SysError{};
  }
  int current = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &current) != 0) {
    return last_error();
  }
  const unsigned want = static_cast<unsigned>(original) & CarriedFlags;
  const auto wanted = static_cast<int>((static_cast<unsigned>(current) & ~CarriedFlags) | want);
  if (wanted == current) {
    return {};
  }
  if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0 || ioctl(to, FS_IOC_GETFLAGS, &current) != 0) {
    return last_error();
  }
  return (static_cast<unsigned>(current) & CarriedFlags) == want ? SysError{} : error_of(EOPNOTSUPP);
}

// The project a file counts against (xfs, ext4 with project quotas) and
// DAX; a new file takes its directory's project where that one says so.
SysError carry_extended_flags(int from, int to) noexcept {
  struct fsxattr original {};
  if (ioctl(from, FS_IOC_FSGETXATTR, &original) != 0) {
    return unsupported(errno) && !refused_by_sandbox(errno) ? SysError{} : last_error();
  }
  struct fsxattr current {};
  if (ioctl(to, FS_IOC_FSGETXATTR, &current) != 0) {
    return last_error();
  }
  // A file on a real-time device cannot be made again by a copy.
  if ((original.fsx_xflags & FS_XFLAG_REALTIME) != 0) {
    return error_of(EOPNOTSUPP);
  }
  const unsigned want = original.fsx_xflags & CarriedExtendedFlags;
  const auto same = [&](const struct fsxattr& now) {
    return now.fsx_projid == original.fsx_projid && (now.fsx_xflags & CarriedExtendedFlags) == want &&
           now.fsx_extsize == original.fsx_extsize && now.fsx_cowextsize == original.fsx_cowextsize;
  };
  if (same(current)) {
    return {};
  }
  struct fsxattr wanted = current;
  wanted.fsx_projid = original.fsx_projid;
  wanted.fsx_xflags = (current.fsx_xflags & ~CarriedExtendedFlags) | want;
  wanted.fsx_extsize = original.fsx_extsize;
  wanted.fsx_cowextsize = original.fsx_cowextsize;
  if (ioctl(to, FS_IOC_FSSETXATTR, &wanted) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &current) != 0) {
    return last_error();
  }
  return same(current) ? SysError{} : error_of(EOPNOTSUPP);
}

bool in_group(gid_t group) noexcept {
  if (getegid() == group) {
    return true;
  }
  gid_t groups[NGROUPS_MAX];
  const int count = getgroups(NGROUPS_MAX, groups);
  return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

constexpr char CapabilityName[] = "security.capability";

// File systems that never share a file's blocks with another file: tmpfs,
// ramfs, ext2/3/4, vfat, exfat, f2fs.
constexpr long NeverShared[] = {0x01021994, static_cast<long>(0x858458f6), 0xEF53, 0x4d44, 0x2011BAB0,
                                static_cast<long>(0xF2F52010)};

// Extents shared with another file (reflinks, snapshots) make any file
// system copy on write for this one. Where the look is refused, they may
// be shared but on a file system that never shares them (an overlay on
// xfs may share the lower layer's blocks).
bool has_shared_extents(int fd, long file_system, std::uint64_t offset, std::uint64_t length) noexcept {
  constexpr std::size_t Extents = 64;
  alignas(struct fiemap) char storage[sizeof(struct fiemap) + Extents * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(storage);
  std::uint64_t start = offset;
  const std::uint64_t end = offset + length;
  while (start < end) {
    std::memset(storage, 0, sizeof storage);
    map->fm_start = start;
    map->fm_length = end - start;
    map->fm_extent_count = Extents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      return refused_by_sandbox(errno) && std::find(std::begin(NeverShared), std::end(NeverShared),
                                                    file_system) == std::end(NeverShared);
    }
    if (map->fm_mapped_extents == 0) {
      return false;
    }
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        return true;
      }
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
        return false;
      }
      start = extent.fe_logical + extent.fe_length;
    }
  }
  return false;
}

// File systems whose files are the kernel's state and whose writes are
// commands to it: proc, sysfs, debugfs, tracefs, securityfs, cgroup v1 and
// v2, bpf, selinuxfs, smackfs, pstore, efivarfs, configfs, fusectl,
// binfmt_misc, nsfs, rpc_pipefs, nfsd, resctrl, usbdevfs, functionfs, xenfs.
constexpr std::uint64_t PseudoFileSystems[] = {
    0x9fa0,     0x62656572, 0x64626720, 0x74726163, 0x73636673, 0x27e0eb,   0x63677270,
    0xcafe4a11, 0xf97cff8c, 0x43415d53, 0x6165676c, 0xde5e81e4, 0x62656570, 0x65735543,
    0x42494e4d, 0x6e736673, 0x67596969, 0x6e667364, 0x07655821, 0x9fa2,     0x0a647361,
    0xabba1974};

}  // namespace

SysError PosixFileSystem::origin(Handle file, const FileStamp& stamp, FileOrigin& origin) noexcept {
  struct statfs place {};
  if (fstatfs(fd_of(file), &place) != 0) {
    return last_error();
  }
  origin.pseudo_file_system = std::find(std::begin(PseudoFileSystems), std::end(PseudoFileSystems),
                                        static_cast<std::uint64_t>(place.f_type)) !=
                              std::end(PseudoFileSystems);
  // This program's own ELF header, as mapped, tells this very build by its
  // first bytes however it was started (through fexecve without /proc,
  // under an emulator such as qemu-user, whose /proc names the emulator).
  // The names tell the rest, asked once the bytes read begin as an
  // executable does: no look by name for a file that cannot be one.
  if (&__ehdr_start != nullptr) {
    origin.program_start = {reinterpret_cast<const char*>(&__ehdr_start), sizeof __ehdr_start};
  }
  origin.executable_start = ELFMAG;
  (void)stamp;
  return {};
}

bool PosixFileSystem::is_this_program(const FileStamp& stamp) noexcept {
  const auto is_program = [&](const char* name) {
    struct stat program {};
    return name != nullptr && stat(name, &program) == 0 &&
           static_cast<std::uint64_t>(program.st_dev) == stamp.device &&
           static_cast<std::uint64_t>(program.st_ino) == stamp.inode;
  };
  return is_program("/proc/self/exe") ||
         // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel's own pointer
         is_program(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
}

SysError PosixFileSystem::facts(Handle file, FileFacts& facts) noexcept {
  struct stat st {};
  if (fstat(fd_of(file), &st) != 0) {
    return last_error();
  }
  facts = facts_of(st);
  return {};
}

SysError PosixFileSystem::carry_before_data(Handle original, Handle copy) noexcept {
  // Before the first byte: btrfs takes No_COW only on an empty file.
  if (const SysError error = carry_inode_flags(fd_of(original), fd_of(copy))) {
    return error;
  }
  return carry_extended_flags(fd_of(original), fd_of(copy));
}

SysError PosixFileSystem::set_modified(Handle file, std::int64_t ns) noexcept {
  if (ns == ModifiedNow) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return futimens(fd_of(file), times) == 0 ? SysError{} : last_error();
  }
  // Rounded down: a time before 1970 has whole seconds below it and
  // nanoseconds above them, never negative ones, which the system refuses.
  std::int64_t seconds = ns / 1000000000;
  std::int64_t nanoseconds = ns % 1000000000;
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += 1000000000;
  }
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (futimens(fd_of(file), times) != 0) {
    return last_error();
  }
  return {};
}

SysError PosixFileSystem::set_both_times_now(Handle file) noexcept {
  return futimens(fd_of(file), nullptr) == 0 ? SysError{} : last_error();
}

SysError PosixFileSystem::carry_after_data(Handle original, CopyFile& made) noexcept {
  const Handle copy = made.file;
  struct stat from {};
  struct stat to {};
  if (fstat(fd_of(original), &from) != 0 || fstat(fd_of(copy), &to) != 0) {
    return last_error();
  }
  // An owner or group this namespace shows only as the overflow id cannot
  // be given to the copy: it would get whoever that id is here.
  if (owner_unknown_here(from.st_uid, from.st_gid)) {
    return error_of(EPERM);
  }
  // Changing the owner clears set-id bits and capabilities: owner first,
  // then attributes, then the permission bits.
  if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) &&
      fchown(fd_of(copy), from.st_uid, from.st_gid) != 0) {
    return last_error();
  }
  if (const SysError error = carry_extended_attributes(fd_of(original), fd_of(copy))) {
    return error;
  }
  if (fchmod(fd_of(copy), from.st_mode & 07777) != 0) {
    return last_error();
  }
  // The system drops a set-group-ID bit it will not set without a word
  // (not in the file's group, no CAP_FSETID that applies to it): read back.
  if (fstat(fd_of(copy), &to) != 0) {
    return last_error();
  }
  if ((to.st_mode & 07777) != (from.st_mode & 07777) || to.st_uid != from.st_uid || to.st_gid != from.st_gid) {
    return error_of(EPERM);
  }
  return {};
}

SysError PosixFileSystem::note_privileges(Handle file, Privileges& noted) noexcept {
  struct stat st {};
  if (fstat(fd_of(file), &st) != 0) {
    return last_error();
  }
  noted.mode = st.st_mode & 07777;
  noted.stripped_by_writes = S_ISUID | S_ISGID;
  const ssize_t size = fgetxattr(fd_of(file), CapabilityName, noted.capability, sizeof noted.capability);
  if (size < 0 && errno != ENODATA && errno != ENOTSUP) {
    return last_error();
  }
  noted.capability_size = size;
  // A write without CAP_FSETID clears set-id bits; only the owner (in the
  // file's group, for set-group-id) may set them again. In a user
  // namespace a capability counts only for a file whose owner and group
  // are mapped there.
  const bool set_id = (noted.mode & (S_ISUID | S_ISGID)) != 0;
  const bool owner_unknown = set_id && owner_unknown_here(st.st_uid, st.st_gid);
  const bool capable = !owner_unknown && (has_capability(CAP_FSETID) || has_capability(CAP_FOWNER));
  if (set_id && !capable &&
      (owner_unknown || st.st_uid != geteuid() || ((noted.mode & S_ISGID) != 0 && !in_group(st.st_gid)))) {
    return error_of(EPERM);
  }
  // Any write removes a file capability; setting one needs CAP_SETFCAP.
  if (noted.capability_size >= 0 && !has_capability(CAP_SETFCAP)) {
    return error_of(EPERM);
  }
  return {};
}

SysError PosixFileSystem::privileges_now(Handle file, bool with_capability, Privileges& now) noexcept {
  struct stat st {};
  if (fstat(fd_of(file), &st) != 0) {
    return last_error();
  }
  now.mode = st.st_mode & 07777;
  now.stripped_by_writes = S_ISUID | S_ISGID;
  now.capability_size =
      with_capability ? fgetxattr(fd_of(file), CapabilityName, now.capability, sizeof now.capability) : -1;
  return {};
}

SysError PosixFileSystem::set_capability(Handle file, const Privileges& noted) noexcept {
  if (fsetxattr(fd_of(file), CapabilityName, noted.capability, static_cast<std::size_t>(noted.capability_size),
                0) != 0) {
    return last_error();
  }
  return {};
}

SysError PosixFileSystem::set_mode(Handle file, std::uint32_t mode) noexcept {
  return fchmod(fd_of(file), static_cast<mode_t>(mode)) == 0 ? SysError{} : last_error();
}

SysError PosixFileSystem::room(Handle file, std::uint64_t offset, std::uint64_t length, Room& found) noexcept {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    found.size_limit = limit.rlim_cur;
  }
  struct statfs fs {};
  if (fstatfs(fd_of(file), &fs) != 0) {
    return last_error();
  }
  found.free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  found.copy_on_write = fs.f_type == static_cast<decltype(fs.f_type)>(BTRFS_SUPER_MAGIC) ||
                       fs.f_type == ZfsMagic || fs.f_type == BcachefsMagic ||
                       has_shared_extents(fd_of(file), static_cast<long>(fs.f_type), offset, length);
  return {};
}

}  // namespace eidb::posix
