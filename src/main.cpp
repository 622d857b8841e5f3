// enable-internal-db: turns on the companion application's internal database
// by editing ../conf/tolvane.yml, relative to the working directory.
//
// The whole flow: read the file, switch the first disabled InternalDB section
// on (text step), put the new text in the file's place (file layer). Arguments
// and the environment are not read. Success is silent with status 0, also
// when nothing needed switching; any failure prints one line and ends with 1.
#include <cstdio>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "internal_db_switch.hpp"
#include "whole_file.hpp"

namespace {

constexpr std::string_view ProgramName = "enable-internal-db";
constexpr std::string_view ConfigDirectory = "../conf/";
constexpr std::string_view ConfigFileName = "tolvane.yml";

// "enable-internal-db: PATH: what failed: reason", the one line a user sees.
void report(const std::string& path, const eidb::FileError& error) {
  std::string line;
  line.append(ProgramName).append(": ").append(path).append(": ");
  if (error.contents_replaced) {
    line.append("warning: ");
  }
  line.append(error.what);
  if (!error.reason.empty()) {
    line.append(": ").append(error.reason);
  }
  line.push_back('\n');
  // Where stderr itself cannot be written, the exit status still tells.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

int main() {
#ifdef _WIN32
  // Text mode would end the message with CRLF.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string ConfigPath = std::string(ConfigDirectory).append(ConfigFileName);

  eidb::WholeFile original;
  if (const auto error = eidb::read_whole_file(ConfigPath, original)) {
    report(ConfigPath, *error);
    return 1;
  }
  const eidb::Pieces contents = eidb::enable_internal_db(original.bytes());
  if (const auto error = eidb::replace_contents(ConfigPath, original,
                                                {contents.data(), contents.size()})) {
    report(ConfigPath, *error);
    // The new text is in place; only its durability is in doubt.
    return error->contents_replaced ? 0 : 1;
  }
  return 0;
}
