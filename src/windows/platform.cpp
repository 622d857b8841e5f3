// The one file system this process has, as the protocol and the failure
// line reach it.
#include "windows_file_system.hpp"

namespace eidb {
namespace windows {
namespace {

WindowsFileSystem& the_platform() noexcept {
  static WindowsFileSystem platform;
  return platform;
}

}  // namespace
}  // namespace windows

FileSystem& platform_file_system() noexcept { return windows::the_platform(); }
Reporting& platform_reporting() noexcept { return windows::the_platform(); }

}  // namespace eidb
