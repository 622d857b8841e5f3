// The file system primitives on Linux: each one a system call or a few,
// with no policy of its own (that is in whole_file.cpp).
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <numeric>

#include "file_system.hpp"
#include "whole_file.hpp"

namespace eidb {
namespace {

SysError last_error() noexcept { return {static_cast<std::uint32_t>(errno), false}; }
SysError error_of(int code) noexcept { return {static_cast<std::uint32_t>(code), false}; }

int fd_of(Handle handle) noexcept { return static_cast<int>(handle); }

FileFacts facts_of(const struct stat& st) noexcept {
  FileFacts facts;
  facts.stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  facts.kind = S_ISREG(st.st_mode)   ? FileKind::regular
               : S_ISDIR(st.st_mode) ? FileKind::directory
                                     : FileKind::other;
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.permissions = st.st_mode & 07777;
  facts.owner = st.st_uid;
  facts.group = st.st_gid;
  return facts;
}

// Calls `call` again while it fails with EINTR (a signal, or a network or
// FUSE file system interrupted). Bounded, so that a call that can only ever
// be interrupted ends in an error rather than a spin.
template <class Call>
auto retry_interrupted(Call call) noexcept {
  for (int tries = 0;; ++tries) {
    const auto result = call();
    if (result >= 0 || errno != EINTR || tries == 1000) {
      return result;
    }
  }
}

// Negative values (AT_FDCWD among them) are no descriptor and stay as they are.
void close_quietly(int fd) noexcept {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) {
    (void)::close(fd);
  }
}

// --- Memory for a whole file -------------------------------------------------

constexpr std::size_t HugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// Large files go into anonymous memory aligned to huge pages: filling a fresh
// buffer of 4 KiB pages costs more page faults than reading the file does.
// The file itself is not mapped, since another program truncating it would
// kill us with SIGBUS.
char* allocate_aligned(std::size_t size, std::size_t& mapped_length) noexcept {
  mapped_length = 0;
  if (size < HugePage) {
    return static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
  }
  if (size > SIZE_MAX - 2 * HugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t length = round_up(size, HugePage);
  void* region = mmap(nullptr, length + HugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    return nullptr;
  }
  char* start = static_cast<char*>(region);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* aligned = start + (round_up(address, HugePage) - address);
  if (aligned != start) {
    munmap(start, static_cast<std::size_t>(aligned - start));
  }
  const auto tail = static_cast<std::size_t>(start + length + HugePage - (aligned + length));
  if (tail != 0) {
    munmap(aligned + length, tail);
  }
  // Where huge pages are off, this fails and ordinary pages serve.
  madvise(aligned, length, MADV_HUGEPAGE);
  mapped_length = length;
  return aligned;
}

// --- The copy, and the interrupts that must not strand it --------------------

// What a signal handler needs to remove the copy: plain data, since only
// async-signal-safe calls may touch it.
volatile sig_atomic_t copy_live = 0;
int copy_directory = -1;
char copy_path[NAME_MAX + 1];

// Every signal whose default ends the process and that can be caught: any
// of them must remove the copy, and wait while the file is being rewritten
// or renamed. SIGPIPE and SIGXFSZ are ignored instead; the real-time
// signals are added where they are known, at run time.
constexpr int Fatal[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                         SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT,
                         SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
// Stopping halfway would show other programs a torn file for as long as the
// stop lasts: these wait too, though they need no handler.
constexpr int Stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The lease's notice that another program wants the file comes as this
// signal, whose default is to be ignored: lease_intact() asks instead.
constexpr int LeaseSignal = SIGURG;

// Signal masks as the kernel takes them. The C library will not block the
// two real-time signals it keeps for itself (32 and 33), whose default also
// ends the process, and which any program of the same user may send: the
// masks go to the kernel directly. This program uses neither threads nor
// what those two signals serve.
using SignalBits = std::uint64_t;
constexpr SignalBits bit(int signal_number) noexcept { return SignalBits{1} << (signal_number - 1); }
constexpr int KernelRealTimeMin = 32;
constexpr int KernelRealTimeMax = 64;

void change_mask(int how, const SignalBits* set, SignalBits* old) noexcept {
  (void)syscall(SYS_rt_sigprocmask, how, set, old, sizeof(SignalBits));
}

SignalBits bits_of(const int* first, const int* last) noexcept {
  return std::accumulate(first, last, SignalBits{0},
                         [](SignalBits bits, int signal_number) { return bits | bit(signal_number); });
}

SignalBits stop_bits() noexcept { return bits_of(std::begin(Stops), std::end(Stops)); }

extern "C" void remove_copy_and_die(int signal_number) {
  if (copy_live != 0) {
    unlinkat(copy_directory, copy_path, 0);
  }
  // Installed with SA_RESETHAND: this ends the process with the signal's own
  // status once the handler returns.
  (void)raise(signal_number);
}

std::uint64_t random_number() noexcept {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15U ^
            static_cast<std::uint64_t>(getpid()) << 32U ^ static_cast<std::uint64_t>(now.tv_sec);
  }
  return value;
}

// --- Metadata ------------------------------------------------------------------

// Names and values of extended attributes are bounded by the kernel; fixed
// buffers need no allocation.
char original_names[XATTR_LIST_MAX];
char copy_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];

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
  ssize_t original_length = flistxattr(from, original_names, sizeof original_names);
  if (original_length < 0) {
    if (errno != ENOTSUP) {
      return last_error();
    }
    original_length = 0;
  }
  ssize_t copy_length = flistxattr(to, copy_names, sizeof copy_names);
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
    const ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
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

// The file system (or kernel) offers no such thing: no flags to lose, no
// swap to make.
bool unsupported(int code) noexcept {
  return code == ENOTTY || code == ENOTSUP || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
}

// The flags are set and then read back: some file systems take a flag
// without error and ignore it.
SysError carry_inode_flags(int from, int to) noexcept {
  int original = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &original) != 0) {
    return unsupported(errno) ? SysError{} : last_error();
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
    return unsupported(errno) ? SysError{} : last_error();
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

// Whether this process has `capability` in its effective set.
bool has_capability(unsigned capability) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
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

// Extents shared with another file (reflinks, snapshots) make any file
// system copy on write for this one.
bool has_shared_extents(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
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
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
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

// The name under /proc that reaches exactly the file a descriptor holds,
// without walking its path again.
struct ProcPath {
  explicit ProcPath(int fd) noexcept { (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
  char path[32] = {};
};

// File systems whose files are the kernel's state and whose writes are
// commands to it: proc, sysfs, debugfs, tracefs, securityfs, cgroup v1 and
// v2, bpf, selinuxfs, smackfs, pstore, efivarfs, configfs, fusectl,
// binfmt_misc, nsfs, rpc_pipefs, nfsd, resctrl, usbdevfs, functionfs, xenfs.
constexpr std::uint64_t PseudoFileSystems[] = {
    0x9fa0,     0x62656572, 0x64626720, 0x74726163, 0x73636673, 0x27e0eb,   0x63677270,
    0xcafe4a11, 0xf97cff8c, 0x43415d53, 0x6165676c, 0xde5e81e4, 0x62656570, 0x65735543,
    0x42494e4d, 0x6e736673, 0x67596969, 0x6e667364, 0x07655821, 0x9fa2,     0x0a647361,
    0xabba1974};

// Why a link was not followed.
constexpr char OwnerReason[] =
    "it belongs to another user, who owns neither what it points to nor this run";
constexpr char StickyReason[] =
    "it lies in a shared sticky directory and is neither yours nor the directory owner's";
constexpr char HardLinkReason[] =
    "it is a second name for a file, in a directory another user controls, where anyone may "
    "link any file (fs.protected_hardlinks is 0)";

constexpr long ZfsMagic = 0x2fc12fc1;
constexpr long CifsMagic = static_cast<long>(0xFF534D42);
constexpr long Smb2Magic = static_cast<long>(0xFE534D42);
constexpr long BcachefsMagic = static_cast<long>(0xca451a4e);

class PosixFileSystem final : public FileSystem {
 public:
  ~PosixFileSystem() override {
    close_quietly(directory_);
  }

  SysError locate(const char* path, Handle& located, RefusedLink& refused) noexcept override {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof path_) {
      return error_of(ENAMETOOLONG);
    }
    std::memcpy(path_, path, length + 1);
    Reached reached;
    if (const SysError error = walk_path(reached, refused)) {
      return error;
    }
    located = reached.object;
    close_quietly(directory_);
    directory_ = reached.directory;
    std::memcpy(name_, reached.name, sizeof name_);
    return {};
  }

  SysError open_for_reading(Handle located, Handle& file) noexcept override {
    const SysError error = reopen(located, Access::read, file);
    if (!error) {
      posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return error;
  }

  SysError origin(Handle file, const FileStamp& stamp, FileOrigin& origin) noexcept override {
    struct statfs place {};
    if (fstatfs(fd_of(file), &place) != 0) {
      return last_error();
    }
    origin.pseudo_file_system = std::find(std::begin(PseudoFileSystems), std::end(PseudoFileSystems),
                                          static_cast<std::uint64_t>(place.f_type)) !=
                                std::end(PseudoFileSystems);
    // Through /proc where it is there, else by the name it was started as.
    const auto is_program = [&](const char* name) {
      struct stat program {};
      return name != nullptr && stat(name, &program) == 0 &&
             static_cast<std::uint64_t>(program.st_dev) == stamp.device &&
             static_cast<std::uint64_t>(program.st_ino) == stamp.inode;
    };
    origin.this_program = is_program("/proc/self/exe") ||
                          // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel's own pointer
                          is_program(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
    return {};
  }

  SysError facts(Handle file, FileFacts& facts) noexcept override {
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0) {
      return last_error();
    }
    facts = facts_of(st);
    return {};
  }

  SysError allocate(std::uint64_t size, char*& memory, std::size_t& token) noexcept override {
    if (size > SIZE_MAX) {
      return error_of(ENOMEM);
    }
    memory = allocate_aligned(static_cast<std::size_t>(size), token);
    return memory == nullptr ? error_of(ENOMEM) : SysError{};
  }

  void release(char* memory, std::size_t token) noexcept override {
    if (token != 0) {
      munmap(memory, token);
    } else {
      std::free(memory);
    }
  }

  SysError read_at(Handle file, std::uint64_t offset, char* buffer, std::size_t size,
                   std::size_t& got) noexcept override {
    // One call takes at most this much, so no count overflows ssize_t.
    size = std::min<std::size_t>(size, std::size_t{1} << 30);
    const ssize_t n = retry_interrupted(
        [&] { return pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
    if (n < 0) {
      return last_error();
    }
    got = static_cast<std::size_t>(n);
    return {};
  }

  void close(Handle file) noexcept override { close_quietly(fd_of(file)); }

  std::int64_t now_ns() noexcept override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  std::int64_t steady_ns() noexcept override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  void start_writing() noexcept override {
    // Past a file-size limit a write then fails with EFBIG, which we can
    // clean up after, instead of killing us halfway through a rewrite.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No handler can be had for the C library's own two signals, so they
    // wait until the run is over, when they are dropped.
    const SignalBits reserved = bit(KernelRealTimeMin) | bit(KernelRealTimeMin + 1);
    change_mask(SIG_BLOCK, &reserved, nullptr);
    // From here on a copy may exist: every signal that ends us removes it.
    install_interrupt_handlers();
  }

  SysError pin(Handle& pinned) noexcept override {
    const int fd = openat(directory_, name_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return last_error();
    }
    pinned = fd;
    return {};
  }

  SysError may_write(Handle pinned) noexcept override {
    // Effective ids, as an open would use; ACLs, read-only mounts and the
    // immutable flag count too.
    const ProcPath own(fd_of(pinned));
    int result = faccessat(AT_FDCWD, own.path, W_OK, AT_EACCESS);
    if (result != 0 && errno == ENOENT) {
      result = faccessat(directory_, name_, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
    }
    return result == 0 ? SysError{} : last_error();
  }

  SysError reopen(Handle pinned, Access access, Handle& file) noexcept override {
    const bool for_writing = access == Access::write;
    // O_NONBLOCK: a lease another program holds is not waited for here; its
    // holder is told to let go all the same.
    const int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const ProcPath own(fd_of(pinned));
    int fd = open(own.path, flags);
    if (fd < 0 && errno == ENOENT) {
      // No /proc: through the file's own handle, where we may.
      fd = open_by_own_handle(fd_of(pinned), flags);
    }
    if (fd < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
      // Else by name, never through a link; the caller checks it is the
      // same file.
      fd = openat(directory_, name_, flags | O_NOFOLLOW);
    }
    if (fd < 0) {
      return {static_cast<std::uint32_t>(errno), false, errno == EWOULDBLOCK};
    }
    file = fd;
    return {};
  }

  SysError facts_at_name(FileFacts& facts) noexcept override {
    return facts_at(name_, facts);
  }

  SysError facts_at_path(FileFacts& facts, RefusedLink& refused) noexcept override {
    Reached reached;
    if (const SysError error = walk_path(reached, refused)) {
      return error;
    }
    close_quietly(reached.object);
    close_quietly(reached.directory);
    facts = facts_of(reached.facts);
    return {};
  }

  bool directory_keeps_names() noexcept override {
    struct statx sx {};
    if (statx(directory_, "", AT_EMPTY_PATH, 0, &sx) != 0) {
      return false;
    }
    const std::uint64_t keeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (sx.stx_attributes & sx.stx_attributes_mask & keeping) != 0;
  }

  SysError take_lease(Handle file, Lease kind) noexcept override {
    if (fcntl(fd_of(file), F_SETSIG, LeaseSignal) != 0 ||
        fcntl(fd_of(file), F_SETLEASE, kind == Lease::exclusive ? F_WRLCK : F_RDLCK) != 0) {
      const int error = errno;
      // An SMB share refuses a lease for want of the server's say-so, not
      // because anyone writes: that is no lease to be had, not a writer.
      struct statfs place {};
      const bool smb = fstatfs(fd_of(file), &place) == 0 &&
                       (place.f_type == static_cast<decltype(place.f_type)>(CifsMagic) ||
                        place.f_type == static_cast<decltype(place.f_type)>(Smb2Magic));
      return {static_cast<std::uint32_t>(error), false, error == EAGAIN && !smb};
    }
    return {};
  }

  bool lease_intact(Handle file) noexcept override {
    // A lease being broken reports the kind it is to become.
    const int kind = fcntl(fd_of(file), F_GETLEASE);
    return kind == F_RDLCK || kind == F_WRLCK;
  }

  void pause(std::int64_t ns) noexcept override {
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }

  SysError create_copy(Handle& copy) noexcept override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      char candidate[NAME_MAX + 1];
      detail::copy_name(name_, random_number(), candidate, NAME_MAX);
      // Published before the file exists, so that no moment has a file the
      // handler would not remove.
      copy_live = 0;
      std::memcpy(copy_path, candidate, sizeof candidate);
      copy_directory = directory_;
      copy_live = 1;
      const int fd = openat(directory_, copy_path,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        copy = fd;
        return {};
      }
      const int error = errno;
      copy_live = 0;
      if (error != EEXIST) {
        // We may write the file but not create files beside it.
        return {static_cast<std::uint32_t>(error),
                error == EACCES || error == EPERM || error == EROFS};
      }
    }
    return error_of(EEXIST);
  }

  SysError carry_before_data(Handle original, Handle copy) noexcept override {
    // Before the first byte: btrfs takes No_COW only on an empty file.
    if (const SysError error = carry_inode_flags(fd_of(original), fd_of(copy))) {
      return error;
    }
    return carry_extended_flags(fd_of(original), fd_of(copy));
  }

  SysError write_at(Handle file, std::uint64_t offset, ByteSpans pieces) noexcept override {
    constexpr std::size_t MaxChunk = std::size_t{1} << 30;
    for (const std::string_view piece : pieces) {
      std::size_t done = 0;
      while (done < piece.size()) {
        // Several pieces in one call would save little: there are three.
        const std::size_t chunk = std::min(piece.size() - done, MaxChunk);
        iovec part{const_cast<char*>(piece.data() + done), chunk};
        const ssize_t n = retry_interrupted(
            [&] { return pwritev(fd_of(file), &part, 1, static_cast<off_t>(offset)); });
        if (n < 0) {
          return last_error();
        }
        if (n == 0) {
          return error_of(EIO);
        }
        done += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
      }
    }
    return {};
  }

  bool mapping_refuses_cut() noexcept override { return false; }

  SysError truncate(Handle file, std::uint64_t size) noexcept override {
    if (retry_interrupted([&] { return ftruncate(fd_of(file), static_cast<off_t>(size)); }) != 0) {
      return last_error();
    }
    return {};
  }

  SysError set_modified(Handle file, std::int64_t ns) noexcept override {
    if (ns == ModifiedNow) {
      // The modification time alone, as a write moves it: the access time
      // says when the file was last read, which this is not. That takes
      // the owner (or CAP_FOWNER); a writer who is neither may only set
      // both times to now, which still says the file was written.
      const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      if (futimens(fd_of(file), times) == 0) {
        return {};
      }
      if (errno != EPERM || futimens(fd_of(file), nullptr) != 0) {
        return last_error();
      }
      return {};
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

  SysError carry_after_data(Handle original, Handle copy) noexcept override {
    struct stat from {};
    struct stat to {};
    if (fstat(fd_of(original), &from) != 0 || fstat(fd_of(copy), &to) != 0) {
      return last_error();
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
    return {};
  }

  SysError note_privileges(Handle file, Privileges& noted) noexcept override {
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0) {
      return last_error();
    }
    noted.mode = st.st_mode & 07777;
    const ssize_t size = fgetxattr(fd_of(file), CapabilityName, noted.capability, sizeof noted.capability);
    if (size < 0 && errno != ENODATA && errno != ENOTSUP) {
      return last_error();
    }
    noted.capability_size = size;
    // A write without CAP_FSETID clears set-id bits; only the owner (in the
    // file's group, for set-group-id) may set them again.
    const bool set_id = (noted.mode & (S_ISUID | S_ISGID)) != 0;
    if (set_id && !has_capability(CAP_FSETID) && !has_capability(CAP_FOWNER) &&
        (st.st_uid != geteuid() || ((noted.mode & S_ISGID) != 0 && !in_group(st.st_gid)))) {
      return error_of(EPERM);
    }
    // Any write removes a file capability; setting one needs CAP_SETFCAP.
    if (noted.capability_size >= 0 && !has_capability(CAP_SETFCAP)) {
      return error_of(EPERM);
    }
    return {};
  }

  SysError restore_privileges(Handle file, const Privileges& noted) noexcept override {
    char now[sizeof noted.capability];
    for (int pass = 0; pass < 2; ++pass) {
      struct stat st {};
      if (fstat(fd_of(file), &st) != 0) {
        return last_error();
      }
      const bool mode_kept = (st.st_mode & 07777) == noted.mode;
      const ssize_t size =
          noted.capability_size < 0 ? -1 : fgetxattr(fd_of(file), CapabilityName, now, sizeof now);
      const bool capability_kept =
          noted.capability_size < 0 ||
          (size == noted.capability_size && std::memcmp(now, noted.capability, static_cast<std::size_t>(size)) == 0);
      if (mode_kept && capability_kept) {
        return {};
      }
      if (pass == 1) {
        return error_of(EPERM);
      }
      // The capability first: setting it may clear set-id bits again.
      if (!capability_kept && fsetxattr(fd_of(file), CapabilityName, noted.capability,
                                        static_cast<std::size_t>(noted.capability_size), 0) != 0) {
        return last_error();
      }
      if (fchmod(fd_of(file), noted.mode) != 0) {
        return last_error();
      }
    }
    return {};
  }

  SysError flush(Handle file) noexcept override {
    if (retry_interrupted([&] { return fsync(fd_of(file)); }) != 0) {
      return last_error();
    }
    return {};
  }

  SysError swap_copy(bool& swapped) noexcept override {
    swapped = false;
    if (syscall(SYS_renameat2, directory_, copy_path, directory_, name_, RENAME_EXCHANGE) != 0) {
      const int error = errno;
      // Not every file system can swap (FUSE, NFS, older kernels).
      if (unsupported(error)) {
        return {};
      }
      return refused_rename(error);
    }
    swapped = true;
    return {};
  }

  SysError facts_at_copy_name(FileFacts& facts) noexcept override {
    return facts_at(copy_path, facts);
  }

  SysError rename_copy(Handle /*copy*/) noexcept override {
    if (renameat(directory_, copy_path, directory_, name_) != 0) {
      return refused_rename(errno);
    }
    copy_live = 0;
    return {};
  }

  SysError remove_copy() noexcept override {
    if (copy_live != 0) {
      if (unlinkat(directory_, copy_path, 0) != 0) {
        return last_error();
      }
      copy_live = 0;
    }
    return {};
  }

  void keep_copy() noexcept override { copy_live = 0; }

  SysError flush_directory(Handle /*placed*/) noexcept override {
    // A directory we may search but not read cannot be opened to flush it:
    // flushing its whole file system, through the file, then makes the
    // rename durable.
    const int directory = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int result = 0;
    if (directory >= 0) {
      result = retry_interrupted([&] { return fsync(directory); });
      const int error = errno;
      close_quietly(directory);
      errno = error;
      // Some file systems cannot flush a directory (EINVAL); the rename is
      // then as durable as they make it.
      if (result != 0 && errno == EINVAL) {
        result = 0;
      }
    } else {
      const int file = openat(directory_, name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) {
        return last_error();
      }
      result = syncfs(file);
      const int error = errno;
      close_quietly(file);
      errno = error;
    }
    return result == 0 ? SysError{} : last_error();
  }

  SysError room(Handle file, std::uint64_t offset, std::uint64_t length, Room& found) noexcept override {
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
                         has_shared_extents(fd_of(file), offset, length);
    return {};
  }

  SysError lock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept override {
    // Linux locks are advisory: no write is ever refused for one.
    return {};
  }
  void unlock_range(Handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept override {}

  void hold_interrupts() noexcept override {
    interrupts_held_ = true;
    apply_mask();
  }
  // A signal that came meanwhile is acted on now.
  void release_interrupts() noexcept override {
    interrupts_held_ = false;
    apply_mask();
  }
  void hold_stops() noexcept override {
    stops_held_ = true;
    apply_mask();
  }
  void release_stops() noexcept override {
    stops_held_ = false;
    apply_mask();
  }

  bool physical_path(const char* path, char* out, std::size_t size) noexcept override {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
      return false;
    }
    const std::size_t length = std::strlen(resolved);
    if (length >= size) {
      return false;
    }
    std::memcpy(out, resolved, length + 1);
    return true;
  }

  Found what_is_at(const char* path) noexcept override {
    struct stat name {};
    if (lstat(path, &name) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? Found::nothing : Found::unknown;
    }
    // statx: the flags chattr sets, without opening the file (a FIFO or a
    // device must not be opened just to word a message).
    struct statx target {};
    if (statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_TYPE, &target) != 0) {
      const bool gone = S_ISLNK(name.st_mode) && (errno == ENOENT || errno == ENOTDIR);
      return gone ? Found::dangling_link : Found::unknown;
    }
    if (S_ISDIR(target.stx_mode)) {
      return Found::directory;
    }
    if ((target.stx_attributes_mask & target.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) {
      return Found::immutable;
    }
    if ((target.stx_attributes_mask & target.stx_attributes & STATX_ATTR_APPEND) != 0) {
      return Found::append_only;
    }
    return Found::other;
  }

  void describe(std::uint32_t code, char* buffer, std::size_t size) noexcept override {
    // strerror_r as GNU declares it may return a static text instead of
    // filling the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, size);
    if (text != buffer && size > 0) {
      std::strncpy(buffer, text, size - 1);
      buffer[size - 1] = '\0';
    }
  }

  std::uint32_t code_for(Code code) noexcept override {
    switch (code) {
      case Code::out_of_memory: return ENOMEM;
      case Code::too_large: return EFBIG;
      case Code::no_space: return ENOSPC;
    }
    return EIO;
  }

 private:
  SysError facts_at(const char* name, FileFacts& facts) const noexcept {
    struct stat st {};
    if (fstatat(directory_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_error();
    }
    facts = facts_of(st);
    return {};
  }

  // A bind-mounted file (EBUSY, EXDEV) or a sticky directory (EPERM,
  // EACCES) cannot be renamed over; the file can still be rewritten.
  static SysError refused_rename(int error) noexcept {
    return {static_cast<std::uint32_t>(error),
            error == EBUSY || error == EXDEV || error == EPERM || error == EACCES};
  }

  // Opens exactly the file `pinned` holds without /proc: by its file
  // handle, which needs CAP_DAC_READ_SEARCH and a readable directory.
  int open_by_own_handle(int pinned, int flags) const noexcept {
    // struct file_handle ends in an array of no size: room for the largest.
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(pinned, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
      return -1;
    }
    // Any descriptor on the same file system that is not a mere path.
    const int mount = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount < 0) {
      return -1;
    }
    const int fd = open_by_handle_at(mount, handle, flags);
    const int error = errno;
    close_quietly(mount);
    errno = error;
    return fd;
  }

  // Whether the kernel's protection of links (fs.protected_symlinks or
  // fs.protected_hardlinks) is on; where that cannot be read, it is taken
  // to be, as it is by default.
  static bool protection_on(const char* setting) noexcept {
    const int fd = open(setting, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return true;
    }
    char value = '1';
    const bool read_it = read(fd, &value, 1) == 1;
    close_quietly(fd);
    return !read_it || value != '0';
  }
  static bool symlinks_protected() noexcept {
    return protection_on("/proc/sys/fs/protected_symlinks");
  }
  static bool hardlinks_protected() noexcept {
    return protection_on("/proc/sys/fs/protected_hardlinks");
  }

  // Where a walk ends: the directory that holds the last name, that name
  // (never a link), and a descriptor of what it names that grants nothing.
  struct Reached {
    int directory = -1;
    int object = -1;
    struct stat facts {};
    char name[NAME_MAX + 1] = {};
  };

  // Walks the located path from the working directory. Its last name must
  // be a file's, and a file with other names must be one whoever controls
  // its directory could have linked there.
  SysError walk_path(Reached& reached, RefusedLink& refused) noexcept {
    refusal_ = nullptr;
    int hops = 0;
    SysError error = walk(AT_FDCWD, path_, true, hops, reached);
    if (!error && S_ISREG(reached.facts.st_mode) && reached.facts.st_nlink > 1 &&
        !second_name_trusted(reached.directory, reached.name, reached.facts.st_uid)) {
      close_quietly(reached.object);
      close_quietly(reached.directory);
      error = error_of(EACCES);
    }
    if (error && refusal_ != nullptr) {
      refused = {refused_link_, refusal_};
    }
    return error;
  }

  // Walks `path` from `start` one name at a time, as the system would, but
  // reads each link itself, through a descriptor of that very link, and
  // follows it only where trusted: swapping the link afterwards changes
  // nothing. A link's target is walked first, since whether the link may be
  // followed depends on who owns what it leads to. `file_name`: the last
  // name must be a file's ("dir/", "." and ".." are not).
  SysError walk(int start, const char* path, bool file_name, int& hops, Reached& reached) noexcept {
    int directory = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                    : start == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                        : fcntl(start, F_DUPFD_CLOEXEC, 0);
    if (directory < 0) {
      return last_error();
    }
    const auto fail = [&](SysError error, int also = -1) {
      close_quietly(also);
      close_quietly(directory);
      return error;
    };
    for (const char* at = path;;) {
      while (*at == '/') {
        ++at;
      }
      const char* end = std::strchr(at, '/');
      const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
      const char* next = at + length;
      while (*next == '/') {
        ++next;
      }
      const bool last = *next == '\0';
      const bool dot = length == 0 || (length == 1 && at[0] == '.') ||
                       (length == 2 && at[0] == '.' && at[1] == '.');
      if (last && dot && file_name) {
        return fail(error_of(EISDIR));
      }
      if (length > NAME_MAX) {
        return fail(error_of(ENAMETOOLONG));
      }
      char name[NAME_MAX + 1] = ".";
      if (length > 0) {  // a target that ends in "/" names the directory itself
        std::memcpy(name, at, length);
        name[length] = '\0';
      }
      at = next;
      const int object = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (object < 0 || fstat(object, &st) != 0) {
        return fail(last_error(), object);
      }
      if (!S_ISLNK(st.st_mode)) {
        if (last) {
          reached.directory = directory;
          reached.object = object;
          reached.facts = st;
          std::memcpy(reached.name, name, sizeof name);
          return {};
        }
        if (!S_ISDIR(st.st_mode)) {
          return fail(error_of(ENOTDIR), object);
        }
        close_quietly(directory);
        directory = object;
        continue;
      }
      if (++hops > 40) {
        return fail(error_of(ELOOP), object);
      }
      char target[PATH_MAX];
      const ssize_t target_length = readlinkat(object, "", target, sizeof target);
      if (target_length < 0 || static_cast<std::size_t>(target_length) >= sizeof target) {
        return fail(target_length < 0 ? last_error() : error_of(ENAMETOOLONG), object);
      }
      target[target_length] = '\0';
      Reached inner;
      if (const SysError error = walk(directory, target, last && file_name, hops, inner)) {
        // Nothing of where another user's link leads is told, not even
        // whether it is there: that walk ran with our rights, not theirs.
        const bool theirs = st.st_uid != 0 && st.st_uid != geteuid();
        if (theirs) {
          refuse(directory, name, OwnerReason);
        }
        return fail(theirs ? error_of(EACCES) : error, object);
      }
      if (!trusted(directory, name, st, inner.facts)) {
        close_quietly(inner.object);
        close_quietly(inner.directory);
        return fail(error_of(EACCES), object);
      }
      close_quietly(object);
      if (last) {
        close_quietly(directory);
        reached = inner;
        return {};
      }
      close_quietly(inner.directory);
      if (!S_ISDIR(inner.facts.st_mode)) {
        return fail(error_of(ENOTDIR), inner.object);
      }
      close_quietly(directory);
      directory = inner.object;
    }
  }

  // Whether the link `name` in `directory`, with the facts `link`, may be
  // followed to what has the facts `target`; if not, why, and where the
  // link lies, for the line.
  bool trusted(int directory, const char* name, const struct stat& link,
               const struct stat& target) noexcept {
    const uid_t user = geteuid();
    LinkOwner owner;
    owner.privileged = link.st_uid == 0;
    owner.running_user = link.st_uid == user;
    owner.owns_target = link.st_uid == target.st_uid;
    if (!may_follow_link(owner)) {
      return refuse(directory, name, OwnerReason);
    }
    // Its owner need not be who put it here.
    if (link.st_nlink > 1 && !second_name_trusted(directory, name, target.st_uid)) {
      return false;
    }
    // The system's own rule, which a link read by hand must keep: in a
    // shared sticky directory, only ours or the directory owner's.
    if (link.st_uid == user) {
      return true;
    }
    struct stat place {};
    if (fstat(directory, &place) != 0 ||
        ((place.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
         link.st_uid != place.st_uid && symlinks_protected())) {
      return refuse(directory, name, StickyReason);
    }
    return true;
  }

  // A second name for a file, or for a link, can be made by whoever may
  // write a directory; where the kernel does not limit that to what they
  // own or may write (fs.protected_hardlinks is 0), the directory's owner
  // must be one a link of theirs would be trusted from, and no one else may
  // write there. `owner`: whose the file it leads to is.
  bool second_name_trusted(int directory, const char* name, uid_t owner) noexcept {
    struct stat place {};
    const bool looked = fstat(directory, &place) == 0;
    if (looked && hardlinks_protected()) {
      return true;
    }
    const uid_t user = geteuid();
    LinkOwner maker;
    maker.privileged = place.st_uid == 0;
    maker.running_user = place.st_uid == user;
    maker.owns_target = place.st_uid == owner;
    const bool shared = (place.st_mode & (S_IWGRP | S_IWOTH)) != 0 && owner != user;
    if (looked && may_follow_link(maker) && !shared) {
      return true;
    }
    return refuse(directory, name, HardLinkReason);
  }

  bool refuse(int directory, const char* name, const char* why) noexcept {
    const ProcPath place(directory);
    const ssize_t length = readlink(place.path, refused_link_, sizeof refused_link_ - 1);
    std::size_t at = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (at > 0 && refused_link_[at - 1] != '/' && at + 1 < sizeof refused_link_) {
      refused_link_[at++] = '/';
    }
    const std::size_t left = sizeof refused_link_ - 1 - at;
    const std::size_t name_length = std::min(std::strlen(name), left);
    std::memcpy(refused_link_ + at, name, name_length);
    refused_link_[at + name_length] = '\0';
    refusal_ = why;
    return false;
  }

  // The mask the caller gave us, with what is held now added to it.
  void apply_mask() noexcept {
    if (!mask_known_) {
      change_mask(SIG_BLOCK, nullptr, &base_mask_);
      mask_known_ = true;
    }
    SignalBits set = base_mask_;
    if (stops_held_ || interrupts_held_) {
      set |= stop_bits();
    }
    if (interrupts_held_) {
      set |= bits_of(std::begin(Fatal), std::end(Fatal));
      for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {
        set |= bit(signal_number);
      }
    }
    change_mask(SIG_SETMASK, &set, nullptr);
  }

  void install_interrupt_handlers() noexcept {
    if (handlers_installed_) {
      return;
    }
    handlers_installed_ = true;
    struct sigaction action {};
    action.sa_handler = remove_copy_and_die;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    // A signal that our caller ignores (nohup) stays ignored: put back at
    // once, with every one of them held meanwhile, so that none can meet our
    // handler in between (a held one that is ignored again is dropped).
    hold_interrupts();
    const auto install = [&](int signal_number) {
      struct sigaction previous {};
      if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
        sigaction(signal_number, &previous, nullptr);
      }
    };
    for (const int signal_number : Fatal) {
      install(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
      install(signal_number);
    }
    release_interrupts();
  }

  int directory_ = -1;
  char name_[NAME_MAX + 1] = {};
  char path_[PATH_MAX + 1] = {};
  // The last link refused, and why.
  char refused_link_[PATH_MAX + NAME_MAX + 2] = {};
  const char* refusal_ = nullptr;
  SignalBits base_mask_ = 0;
  bool mask_known_ = false;
  bool interrupts_held_ = false;
  bool stops_held_ = false;
  bool handlers_installed_ = false;
};

}  // namespace

FileSystem& platform_file_system() noexcept {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace eidb
