// Signals: a copy is never left behind by one, and a rewrite never stops
// halfway for one.
#include "posix_file_system.hpp"

#include <sys/syscall.h>

#include <iterator>
#include <numeric>

namespace eidb::posix {

namespace {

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

}  // namespace

void PosixFileSystem::start_writing() noexcept {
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

void PosixFileSystem::hold_interrupts() noexcept {
  interrupts_held_ = true;
  apply_mask();
}

// A signal that came meanwhile is acted on now.
void PosixFileSystem::release_interrupts() noexcept {
  interrupts_held_ = false;
  apply_mask();
}

void PosixFileSystem::hold_stops() noexcept {
  stops_held_ = true;
  apply_mask();
}

void PosixFileSystem::release_stops() noexcept {
  stops_held_ = false;
  apply_mask();
}

// The mask the caller gave us, with what is held now added to it.
void PosixFileSystem::apply_mask() noexcept {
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

void PosixFileSystem::install_interrupt_handlers() noexcept {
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

}  // namespace eidb::posix
