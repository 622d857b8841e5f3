// What the failure line needs from the system besides the file protocol:
// where a directory really is, what a name leads to, and the system's words
// for an error. Only main.cpp uses it; the protocol never reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace eidb {

class Reporting {
 public:
  Reporting() = default;
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;
  virtual ~Reporting() = default;

  // Where the directory `path` is, links resolved, as a path the user can
  // type (UTF-8, always terminated); false where that cannot be told.
  virtual bool physical_path(const char* path, char* out, std::size_t size) noexcept = 0;

  // What a name leads to, as a failure line's hint needs it: the system's
  // reason alone does not tell a missing name from a link to a missing
  // file, nor say why root may not write a file. Links are followed, as
  // the tool follows them; nothing is opened.
  enum class Found { unknown, nothing, dangling_link, directory, immutable, append_only, read_only, other };
  virtual Found what_is_at(const char* path) noexcept = 0;

  // The system's own words for `code`, as it gives them (UTF-8, always
  // terminated).
  virtual void describe(std::uint32_t code, char* buffer, std::size_t size) noexcept = 0;
};

// This platform's.
Reporting& platform_reporting() noexcept;

}  // namespace eidb
