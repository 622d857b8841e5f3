// enable-internal-db: turns on the companion application's internal database
// by editing ../conf/tolvane.yml, relative to the working directory.
//
// The whole flow: read the file, switch the first disabled InternalDB section
// on (text step), put the new text in the file's place (file layer). The
// environment is not read, and of the arguments only --help and --version
// (-h, -V), which print and open nothing: people type them before reading
// anything. Success is silent with status 0, also when nothing needed
// switching; any failure prints one line and ends with 1.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "internal_db_switch.hpp"
#include "reporting.hpp"
#include "whole_file.hpp"

namespace {

constexpr char ProgramName[] = "enable-internal-db";
constexpr char ConfigDirectory[] = "../conf";
constexpr char ConfigFileName[] = "tolvane.yml";
#ifdef _WIN32
constexpr char Separator = '\\';
#else
constexpr char Separator = '/';
#endif

template <std::size_t A, std::size_t B>
constexpr std::array<char, A + B> join_path(const char (&directory)[A], const char (&name)[B]) {
  std::array<char, A + B> out{};
  for (std::size_t i = 0; i + 1 < A; ++i) {
    out[i] = directory[i];
  }
  out[A - 1] = '/';
  for (std::size_t i = 0; i < B; ++i) {
    out[A + i] = name[i];
  }
  return out;
}

constexpr auto ConfigPath = join_path(ConfigDirectory, ConfigFileName);

// Generated from project(VERSION) and the copyright holder: the version
// line, then the copyright line.
extern "C" const char eidb_version_text[];

#ifdef _WIN32
#define EIDB_DIR "\\"
#define EIDB_EXAMPLE_BIN "C:\\Tolvane\\bin"
#define EIDB_DOCS "README.txt, beside enable-internal-db.exe\n"
#else
#define EIDB_DIR "/"
#define EIDB_EXAMPLE_BIN "/opt/tolvane/bin"
#define EIDB_DOCS                                                    \
  "man enable-internal-db, and README.md in\n"                      \
  "/usr/share/doc/enable-internal-db/ (from the .deb) or\n"         \
  "/usr/local/share/doc/enable-internal-db/ (from the tarball)\n"
#endif

constexpr char Usage[] =
    "Usage: enable-internal-db [--help | --version]\n"
    "\n"
    "Turns on the Tolvane companion's internal database. Run from the directory\n"
    "beside the companion's conf" EIDB_DIR " folder (such as " EIDB_EXAMPLE_BIN "), it edits\n"
    ".." EIDB_DIR "conf" EIDB_DIR "tolvane.yml: the first line \"InternalDB:\" followed, after one line\n"
    "feed, by \"  Enabled: false\" (two blanks) is switched to \"  Enabled: true\".\n"
    "Every other byte stays as it was. Any other argument is ignored and the\n"
    "file is edited at once: there is no dry run.\n"
    "\n"
#ifdef _WIN32
    "  -h, --help, /?  show this help; nothing is opened\n"
    "  -V, --version   show the version; nothing is opened\n"
#else
    "  -h, --help     show this help; nothing is opened\n"
    "  -V, --version  show the version; nothing is opened\n"
#endif
    "\n"
    "Exit status:\n"
    "  0  the file was written back, switched or with nothing to switch: CRLF\n"
    "     line ends or other indentation are left as they are, so check it\n"
    "  1  the file could not be read or written back and is as it was; one\n"
    "     line on standard error says why\n"
    "\n"
    "More: " EIDB_DOCS;

// How many bytes the UTF-8 character at `text` takes, of at most `size`;
// 0 where it is not one: a stray or missing continuation byte, an overlong
// form, a surrogate or a code point past U+10FFFF.
std::size_t utf8_length(const unsigned char* text, std::size_t size) noexcept {
  const unsigned char lead = text[0];
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's bounds, which rule out the
  unsigned char high = 0xBF;  // overlong forms, surrogates and past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (size < length || text[1] < low || text[1] > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if ((text[i] & 0xC0U) != 0x80U) {
      return 0;
    }
  }
  return length;
}

// The code point of the valid UTF-8 character of `length` bytes at `text`.
char32_t code_point(const unsigned char* text, std::size_t length) noexcept {
  static constexpr unsigned char LeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = text[0] & LeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    point = (point << 6U) | (text[i] & 0x3FU);
  }
  return point;
}

// Unicode's format characters (Cf): bidirectional controls and isolates,
// which reorder what a terminal shows, zero-width ones, which hide a
// difference, and the rest of the category.
bool format_character(char32_t point) noexcept {
  static constexpr char32_t Ranges[][2] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}};
  return std::any_of(std::begin(Ranges), std::end(Ranges),
                     [&](const char32_t (&range)[2]) { return point >= range[0] && point <= range[1]; });
}

// Makes `text` safe to show on a terminal, in place: each byte of a control
// character (C0, DEL, C1: a line feed would break the line apart, an 8-bit
// CSI steer the terminal, raw or as UTF-8), of a format character (which
// could make the path read as another), and each byte that is not part of
// valid UTF-8 becomes '?'.
void mask_unprintable(char* text, std::size_t size) noexcept {
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t length = utf8_length(bytes + i, size - i);
    const bool control = length == 1 ? bytes[i] < 0x20 || bytes[i] == 0x7F
                                     : length == 2 && bytes[i] == 0xC2 && bytes[i + 1] <= 0x9F;
    if (length == 0 || control || (length > 1 && format_character(code_point(bytes + i, length)))) {
      std::fill_n(text + i, length == 0 ? 1 : length, '?');
    }
    i += length == 0 ? 1 : length;
  }
}

// Appends `text` to a line of fixed size, cutting it short rather than
// allocating: the line may have to report that memory ran out.
class Line {
 public:
  Line& operator<<(const char* text) noexcept {
    const std::size_t room = sizeof buffer_ - 1 - length_;
    const std::size_t n = std::min(std::strlen(text), room);
    std::memcpy(buffer_ + length_, text, n);
    length_ += n;
    return *this;
  }
  // `path` with this system's separator, as the user would type it.
  Line& native(const char* path) noexcept {
    const std::size_t start = length_;
    *this << path;
    std::replace(buffer_ + start, buffer_ + length_, '/', Separator);
    return *this;
  }
  // A path as the system gave it, safe to show (see mask_unprintable); one
  // path must leave room for the rest of the line, so a long one keeps its
  // end, where the names a user recognises are.
  Line& directory(const char* path) noexcept {
    constexpr std::size_t Longest = 512;
    const std::size_t length = std::strlen(path);
    if (length > Longest) {
      path += length - Longest;
      while ((static_cast<unsigned char>(*path) & 0xC0) == 0x80) {
        ++path;
      }
      *this << "...";
    }
    const std::size_t start = length_;
    *this << path;
    mask_unprintable(buffer_ + start, length_ - start);
    return *this;
  }
  bool ends_with(char c) const noexcept { return length_ > 0 && buffer_[length_ - 1] == c; }
  void write_to(std::FILE* stream) noexcept {
    buffer_[length_++] = '\n';
#ifdef _WIN32
    // A console shows UTF-16 in any code page; a file or pipe gets UTF-8.
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) != 0) {
      wchar_t wide[sizeof buffer_];
      const int units = MultiByteToWideChar(CP_UTF8, 0, buffer_, static_cast<int>(length_), wide,
                                            static_cast<int>(sizeof buffer_));
      DWORD written = 0;
      if (units > 0 && WriteConsoleW(console, wide, static_cast<DWORD>(units), &written, nullptr) != 0) {
        return;
      }
    }
#endif
    // Where stderr itself cannot be written, the exit status still tells.
    (void)std::fwrite(buffer_, 1, length_, stream);
    (void)std::fflush(stream);
  }

 private:
  char buffer_[2048] = {};
  std::size_t length_ = 0;
};

// A system's reason without its line end and final full stop, so that every
// platform's reads alike: Windows ends its sentences, in every script
// (ideographic, fullwidth, Arabic-Indic, Devanagari, Armenian, Ethiopic).
void trim_sentence_end(char* text) noexcept {
  static constexpr std::string_view Ends[] = {"\r", "\n", " ", ".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                              "\xDB\x94", "\xE0\xA5\xA4", "\xD6\x89", "\xE1\x8D\xA2"};
  std::size_t length = std::strlen(text);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string_view end : Ends) {
      if (length >= end.size() && std::memcmp(text + length - end.size(), end.data(), end.size()) == 0) {
        length -= end.size();
        trimmed = true;
      }
    }
  }
  text[length] = '\0';
}

// "enable-internal-db: PATH (in DIRECTORY): what failed: reason", the one
// line a user sees, with "; what to do" after it where a hint is given. ".." is the working directory's physical parent, which
// is not where a user who reached it through a link would look: the line
// says which directory that was.
void report(eidb::Reporting& fs, const eidb::FileError& error, const char* hint) noexcept {
  Line line;
  line << ProgramName << ": " << ConfigPath.data();
  char place[4096] = {};
  // Not through a link that was refused: where it leads is not ours to tell.
  const bool found =
      error.link == nullptr && fs.physical_path(ConfigDirectory, place, sizeof place);
  if (found || fs.physical_path(".", place, sizeof place)) {
    line << " (in ";
    line.directory(place);
    if (!found) {  // the working directory, then the way from it
      if (line.ends_with(Separator)) {
        // A root (/, Z:\) is its own parent: conf/ would be right there.
        line.native(ConfigDirectory + sizeof "../" - 1);
      } else {
        line.native("/");
        line.native(ConfigDirectory);
      }
    }
    line << ")";
  }
  line << ": ";
  if (error.contents_replaced) {
    line << "warning: ";
  }
  line << error.what;
  if (error.link != nullptr) {
    line << " ";
    line.directory(error.link);
  }
  char reason[512] = {};
  if (error.reason != nullptr) {
    line << ": " << error.reason;
  } else if (error.code != 0) {
    fs.describe(error.code, reason, sizeof reason);
    trim_sentence_end(reason);
    line << ": " << reason;
  }
  if (error.copy_left) {
    line << "; a hidden copy is left beside it";
  }
  if (error.second_name_left) {
    line << "; a second name for the old file is left beside it";
  }
  if (hint != nullptr) {
    line << "; " << hint;
  }
  line.write_to(stderr);
}

using Found = eidb::Reporting::Found;

#ifdef _WIN32
constexpr char RunBesideConf[] = "run it from a directory beside conf\\";
#else
constexpr char RunBesideConf[] = "run it from a directory beside conf/";
#endif

// What to do about a failure to read, where the system's reason misleads:
// decided from what is there, never from the reason's words.
const char* reading_hint(eidb::Reporting& fs) noexcept {
  // Not where the working directory itself is gone: elsewhere is no answer.
  char here[4096] = {};
  if (fs.what_is_at(ConfigDirectory) == Found::nothing && fs.physical_path(".", here, sizeof here)) {
    return RunBesideConf;
  }
  if (fs.what_is_at(ConfigPath.data()) == Found::dangling_link) {
    return "tolvane.yml is a link to a missing file";
  }
  return nullptr;
}

// Why root, too, may not write the file: permissions do not tell.
const char* writing_hint(eidb::Reporting& fs) noexcept {
  switch (fs.what_is_at(ConfigPath.data())) {
    case Found::immutable:
      return "the file is immutable (chattr -i lifts it)";
    case Found::append_only:
      return "the file is append-only (chattr -a lifts it)";
    case Found::read_only:
      return "the file is read-only (attrib -r clears it)";
    default:
      return nullptr;
  }
}

// --help and --version: printed and done before anything is opened.
// Status 1, and a line on stderr, where the text could not be written (a
// closed pipe or stdout, a full disk).
int print(const char* text) noexcept {
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) {
    return 0;
  }
  const char* reason = std::strerror(errno);
  Line line;
  line << ProgramName << ": write error: " << reason;
  line.write_to(stderr);
  return 1;
}

// "/?", the way Windows users ask a command for help, is asking too there.
bool asks_help_here(const char* argument) noexcept {
#ifdef _WIN32
  return std::strcmp(argument, "/?") == 0;
#else
  (void)argument;
  return false;
#endif
}

// Whether the arguments ask for help or the version; the first that does
// decides. Anything else stays ignored, as it always was.
const char* requested_text(int argc, char* argv[]) noexcept {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || asks_help_here(argv[i])) {
      return Usage;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      return eidb_version_text;
    }
  }
  return nullptr;
}

#ifndef _WIN32
// Whether this run holds privileges its user does not: started set-user-ID
// or set-group-ID, or with file capabilities (the kernel then marks the
// start secure), or with real and effective ids apart otherwise. Such a
// run would take the working directory, the links and the signals of a
// user who may not write what it writes.
bool started_with_borrowed_privileges() noexcept {
  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}
#endif

// Ends the process with `status`. On Windows without the loader's shutdown:
// a console interrupt arriving during it starts a thread that some systems
// leave waiting for the loader's lock forever; nothing is left to clean up.
int finish(int status) noexcept {
#ifdef _WIN32
  (void)std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
  // Text mode would end the message with CRLF.
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // A reader of stderr that went away, or a log it appends to that is past
  // the file-size limit, must not turn a report into a death.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // Started with stdin, stdout or stderr closed, the configuration could be
  // opened as descriptor 2 and the error line written into it. What takes
  // the place can be neither read nor written, so that a closed stdout
  // still fails --help, and it needs no /dev/null (minimal images, chroots).
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/", O_PATH | O_DIRECTORY) != fd) {
      return 1;
    }
  }
  if (started_with_borrowed_privileges()) {
    Line line;
    line << ProgramName << ": refusing to run with privileges its user does not have (installed "
         << "set-user-ID, set-group-ID or with file capabilities); run it as root, or as the owner "
         << "of " << ConfigPath.data();
    line.write_to(stderr);
    return 1;
  }
#endif
  if (const char* text = requested_text(argc, argv)) {
    return finish(print(text));
  }
  eidb::FileSystem& fs = eidb::platform_file_system();
  eidb::Reporting& system = eidb::platform_reporting();
  eidb::WholeFile original;
  if (const auto error = eidb::read_whole_file(fs, ConfigPath.data(), original)) {
    // Where a refused link leads is not told, not even by a hint.
    report(system, *error, error->link == nullptr ? reading_hint(system) : nullptr);
    return finish(1);
  }
  const eidb::Pieces contents = eidb::enable_internal_db(original.bytes());
  if (const auto error =
          eidb::replace_contents(fs, ConfigPath.data(), original, {contents.data(), contents.size()})) {
    // The hint explains a refusal of the system's; another program's
    // change is its own story.
    const bool refused_by_the_system = error->kind == eidb::FileError::Kind::system &&
                                       !error->contents_replaced && error->link == nullptr;
    report(system, *error, refused_by_the_system ? writing_hint(system) : nullptr);
    // The new text is in place; only its durability is in doubt.
    return finish(error->contents_replaced ? 0 : 1);
  }
  return finish(0);
}
