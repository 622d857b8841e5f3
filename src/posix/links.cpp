// The walk to the file, name by name, and which links and second names
// it may follow, and why not where it may not.
#include "posix_file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstring>

namespace eidb::posix {

namespace {

// Why a link was not followed.
constexpr char OwnerReason[] =
    "it belongs to another user, who owns neither what it points to nor this run";
constexpr char StickyReason[] =
    "it lies in a shared sticky directory and is neither yours nor the directory owner's";
constexpr char HardLinkReason[] =
    "it is a second name for a file, in a directory another user controls, where anyone may "
    "link any file (fs.protected_hardlinks is 0)";
constexpr char HardLinkUnknownReason[] =
    "it is a second name for a file, in a directory another user controls, where anyone may "
    "link any file for all this run can tell (fs.protected_hardlinks cannot be read)";

constexpr char MountedByAnotherReason[] =
    "it lies on a file system another user mounted, who may say it is anyone's";

// Who mounted the file system whose device is `device`, where its mount
// says (a FUSE mount's user_id=); false where /proc/self/mountinfo does
// not tell.
bool fuse_mounter(dev_t device, uid_t& mounter) noexcept {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char wanted[32];
  (void)std::snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
  static char text[1 << 16];
  std::size_t held = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return read(fd, text + held, sizeof text - 1 - held); });
    if (n <= 0) {
      break;
    }
    held += static_cast<std::size_t>(n);
    text[held] = '\0';
    char* line = text;
    for (char* end = nullptr; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS"
      const char* at = std::strstr(line, wanted);
      const char* super = std::strstr(line, " - ");
      if (at != nullptr && super != nullptr && at < super) {
        const char* user = std::strstr(super, "user_id=");
        found = user != nullptr;
        mounter = found ? static_cast<uid_t>(std::strtoul(user + 8, nullptr, 10)) : 0;
        break;
      }
    }
    if (found || line == text) {
      break;  // found, or a line longer than the buffer
    }
    held = static_cast<std::size_t>(text + held - line);
    std::memmove(text, line, held);
  }
  close_quietly(fd);
  return found;
}

// Where no name on the path is a link, the kernel walks it to the last
// name's directory in one call that refuses every link (openat2): the same
// directories, by the same rules, as the walk a name at a time, which
// takes over on any link, any failure, or a kernel or sandbox without
// openat2, and so also says why. False then, with nothing left open.
bool walk_without_links(const char* path, int& directory, int& object, struct stat& st,
                        char (&name)[NAME_MAX + 1]) noexcept {
  const char* slash = std::strrchr(path, '/');
  const char* last = slash == nullptr ? path : slash + 1;
  const std::size_t name_length = std::strlen(last);
  if (name_length == 0 || name_length > NAME_MAX || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
    return false;
  }
  char parent[PATH_MAX];
  std::size_t parent_length = 1;
  parent[0] = '.';
  if (slash != nullptr) {
    parent_length = static_cast<std::size_t>(last - path);
    if (parent_length >= sizeof parent) {
      return false;
    }
    std::memcpy(parent, path, parent_length);
  }
  parent[parent_length] = '\0';
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const auto held = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, parent, &how, sizeof how));
  if (held < 0) {
    return false;
  }
  std::memcpy(name, last, name_length + 1);
  const int found = openat(held, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (found < 0 || fstat(found, &st) != 0 || S_ISLNK(st.st_mode)) {
    close_quietly(found);
    close_quietly(held);
    return false;
  }
  directory = held;
  object = found;
  return true;
}

}  // namespace

// Whether the kernel vouches for the owners the file system under
// `directory` reports: a FUSE file system says whatever its daemon says,
// and only one that root mounted is root's word. `mounter` is who
// mounted it, (uid_t)-1 where that cannot be told.
bool PosixFileSystem::owners_vouched(int directory, dev_t device, uid_t& mounter) noexcept {
  struct statfs place {};
  if (fstatfs(directory, &place) != 0 || place.f_type != static_cast<decltype(place.f_type)>(FuseMagic)) {
    return true;
  }
  if (!fuse_mounter(device, mounter)) {
    mounter = static_cast<uid_t>(-1);
    return false;
  }
  return mounter == 0;
}

// Whether the kernel's protection of links (fs.protected_symlinks or
// fs.protected_hardlinks) is on. Where that cannot be read (no /proc,
// /proc/sys masked, as containers do), it is taken to be off, the
// kernel's own default: the rule that protects least.
PosixFileSystem::Protection PosixFileSystem::protection(const char* setting) noexcept {
  char value[8];
  if (!read_small(setting, value, sizeof value)) {
    return Protection::unknown;
  }
  return value[0] != '0' ? Protection::on : Protection::off;
}

bool PosixFileSystem::symlinks_protected() noexcept {
  return protection("/proc/sys/fs/protected_symlinks") == Protection::on;
}

// Walks the located path from the working directory. Its last name must
// be a file's, and a file with other names must be one whoever controls
// its directory could have linked there.
SysError PosixFileSystem::walk_path(const char* path, Reached& reached, RefusedLink& refused) noexcept {
  refusal_ = nullptr;
  if (std::strlen(path) > PATH_MAX) {
    return error_of(ENAMETOOLONG);
  }
  SysError error;
  if (!walk_without_links(path, reached.directory, reached.object, reached.facts, reached.name)) {
    int hops = 0;
    error = walk(AT_FDCWD, path, true, hops, reached);
  }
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

namespace {

// The next name on a path, from `at`: copied to `name`, where the rest
// begins, and whether it is the last.
struct Component {
  SysError error;
  const char* next = nullptr;
  bool last = false;
};

Component next_component(const char* at, bool file_name, char (&name)[NAME_MAX + 1]) noexcept {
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
    return {error_of(EISDIR)};
  }
  if (length > NAME_MAX) {
    return {error_of(ENAMETOOLONG)};
  }
  name[0] = '.';
  name[1] = '\0';
  if (length > 0) {  // a target that ends in "/" names the directory itself
    std::memcpy(name, at, length);
    name[length] = '\0';
  }
  return {{}, next, last};
}

}  // namespace

// Walks `path` from `start` one name at a time, as the system would, but
// reads each link itself, through a descriptor of that very link, and
// follows it only where trusted: swapping the link afterwards changes
// nothing. A link's target is walked first, since whether the link may be
// followed depends on who owns what it leads to. `file_name`: the last
// name must be a file's ("dir/", "." and ".." are not).
SysError PosixFileSystem::walk(int start, const char* path, bool file_name, int& hops, Reached& reached) noexcept {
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
    char name[NAME_MAX + 1];
    const Component component = next_component(at, file_name, name);
    if (component.error) {
      return fail(component.error);
    }
    at = component.next;
    const bool last = component.last;
    const int object = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (object < 0 || fstat(object, &st) != 0) {
      return fail(last_error(), object);
    }
    Reached inner;
    if (!S_ISLNK(st.st_mode)) {
      inner = {directory, object, st, {}};
      std::memcpy(inner.name, name, sizeof name);
      directory = -1;  // now the reached one's
    } else {
      if (const SysError error = follow(directory, object, st, name, last && file_name, hops, inner)) {
        return fail(error, object);
      }
      close_quietly(object);
    }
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

// Follows the link `object` (with the facts `st`, named `name` in
// `directory`): its target walked from there, if its owner is trusted.
SysError PosixFileSystem::follow(int directory, int object, const struct stat& st, const char* name, bool file_name,
                                 int& hops, Reached& inner) noexcept {
  if (++hops > 40) {
    return error_of(ELOOP);
  }
  char target[PATH_MAX];
  const ssize_t target_length = readlinkat(object, "", target, sizeof target);
  if (target_length < 0 || static_cast<std::size_t>(target_length) >= sizeof target) {
    return target_length < 0 ? last_error() : error_of(ENAMETOOLONG);
  }
  target[target_length] = '\0';
  if (const SysError error = walk(directory, target, file_name, hops, inner)) {
    // Nothing of where another user's link leads is told, not even
    // whether it is there: that walk ran with our rights, not theirs.
    const bool theirs = st.st_uid != 0 && st.st_uid != geteuid();
    if (theirs) {
      refuse(directory, name, OwnerReason);
    }
    return theirs ? error_of(EACCES) : error;
  }
  if (!trusted(directory, name, st, inner.facts)) {
    close_quietly(inner.object);
    close_quietly(inner.directory);
    return error_of(EACCES);
  }
  return {};
}

// Whether the link `name` in `directory`, with the facts `link`, may be
// followed to what has the facts `target`; if not, why, and where the
// link lies, for the line.
bool PosixFileSystem::trusted(int directory, const char* name, const struct stat& link,
                              const struct stat& target) noexcept {
  const uid_t user = geteuid();
  // On a file system another user mounted, every link is that user's,
  // whoever it says owns it.
  uid_t link_owner = link.st_uid;
  uid_t mounter = 0;
  const bool vouched = owners_vouched(directory, link.st_dev, mounter);
  if (!vouched) {
    link_owner = mounter;
  }
  LinkOwner owner;
  owner.privileged = link_owner == 0;
  owner.running_user = link_owner == user;
  owner.owns_target = link_owner == target.st_uid;
  if (!may_follow_link(owner)) {
    return refuse(directory, name, vouched ? OwnerReason : MountedByAnotherReason);
  }
  // Its owner need not be who put it here.
  if (link.st_nlink > 1 && !second_name_trusted(directory, name, target.st_uid)) {
    return false;
  }
  // The system's own rule, which a link read by hand must keep: in a
  // shared sticky directory, only ours or the directory owner's.
  if (link_owner == user) {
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
bool PosixFileSystem::second_name_trusted(int directory, const char* name, uid_t owner) noexcept {
  struct stat place {};
  const bool looked = fstat(directory, &place) == 0;
  const Protection hard_links = protection("/proc/sys/fs/protected_hardlinks");
  if (looked && hard_links == Protection::on) {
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
  return refuse(directory, name, hard_links == Protection::unknown ? HardLinkUnknownReason : HardLinkReason);
}

bool PosixFileSystem::refuse(int directory, const char* name, const char* why) noexcept {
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

}  // namespace eidb::posix
