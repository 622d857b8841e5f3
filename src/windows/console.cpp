// The console control handler: Ctrl+C, Ctrl+Break or closing the console
// never leaves a copy behind nor ends a rewrite halfway.
#include "windows_file_system.hpp"

#ifndef STATUS_CONTROL_C_EXIT
#define STATUS_CONTROL_C_EXIT 0xC000013AL
#endif

namespace eidb::windows {

namespace {

// Ctrl+C, Ctrl+Break and closing the console run this on a thread of their
// own: it waits for a rewrite in place to finish, removes a copy not yet in
// place, and ends the process with the status Windows gives an interrupted
// program (the default handler under some systems ends it with 0).
BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&interrupt_lock);
  if (InterlockedCompareExchange(&copy_live, 0, 0) != 0) {
    (void)delete_copy(copy_handle);
  }
  // The old file's second name, which the run would have dropped.
  if (InterlockedCompareExchange(&aside_live, 0, 0) != 0) {
    (void)DeleteFileW(aside_path);
  }
  // The copy goes when its last handle closes; some systems lose that when
  // the process is ended with the handle still open, so it is closed here.
  if (copy_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(copy_handle);
  }
  // Not ExitProcess: it would take the loader lock, which the main thread
  // may hold while it ends on its own; there is nothing left to run.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

// The handler goes in first thing: an interrupt at any moment must end
// the run with the interrupted status, never with 0 as some systems'
// default handler does.
WindowsFileSystem::WindowsFileSystem() noexcept {
  InitializeCriticalSection(&interrupt_lock);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void WindowsFileSystem::start_writing(const Place& /*place*/, Handle /*located*/) noexcept {}

void WindowsFileSystem::hold_interrupts() noexcept { EnterCriticalSection(&interrupt_lock); }

void WindowsFileSystem::release_interrupts() noexcept { LeaveCriticalSection(&interrupt_lock); }

// Windows has no stop signals.
void WindowsFileSystem::hold_stops() noexcept {}

void WindowsFileSystem::release_stops() noexcept {}

}  // namespace eidb::windows
