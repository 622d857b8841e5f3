// The one file system this process has, as the protocol and the failure
// line reach it.
#include "posix_file_system.hpp"

namespace eidb {
namespace posix {
namespace {

PosixFileSystem& the_platform() noexcept {
  static PosixFileSystem platform;
  return platform;
}

}  // namespace
}  // namespace posix

FileSystem& platform_file_system() noexcept { return posix::the_platform(); }
Reporting& platform_reporting() noexcept { return posix::the_platform(); }

}  // namespace eidb
