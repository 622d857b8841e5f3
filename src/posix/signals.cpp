// Signals: a copy is never left behind by one, a rewrite never stops
// halfway for one, and a wait on the file system never outlasts one.
//
// Where the file lies on a file system whose waits only a signal that
// kills can end (FUSE, NFS, SMB: a server that stops answering), a thread
// of ours waits for every signal that would end the process, and the main
// thread blocks them. Their disposition stays the default, so that such a
// wait still ends when one comes: the signal thread removes the copy, then
// lets the signal end the process, which ends the wait too. A handler
// would make the wait go on until the server answers. On a local disk,
// where no signal ends a wait on the device, and where no thread can be
// had (a limit on processes, a sandbox), handlers do the same work, in the
// main thread, once the call returns. Faults that belong to the main
// thread's own instruction (SIGSEGV, SIGBUS, ...) always get a handler:
// only their own thread can take them.
#include "posix_file_system.hpp"

#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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
// Those the kernel may give the thread whose instruction caused them.
// (SIGABRT too: abort() raises it on its own thread, letting it through.)
constexpr int Faults[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
// Stopping halfway would show other programs a torn file for as long as the
// stop lasts: these wait too, though they need no handler.
constexpr int Stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

bool is_fault(int signal_number) noexcept {
  return std::find(std::begin(Faults), std::end(Faults), signal_number) != std::end(Faults);
}

// Calls `each` with every signal that ends us: those above, then the
// real-time ones the C library lets us have.
template <class Each>
void for_each_ending_signal(Each each) noexcept {
  for (const int signal_number : Fatal) {
    each(signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    each(signal_number);
  }
}

void change_mask(int how, const SignalBits* set, SignalBits* old) noexcept {
  (void)syscall(SYS_rt_sigprocmask, how, set, old, sizeof(SignalBits));
}

SignalBits bits_of(const int* first, const int* last) noexcept {
  return std::accumulate(first, last, SignalBits{0},
                         [](SignalBits bits, int signal_number) { return bits | bit(signal_number); });
}

SignalBits stop_bits() noexcept { return bits_of(std::begin(Stops), std::end(Stops)); }

SignalBits every_fatal_bit() noexcept {
  SignalBits set = bits_of(std::begin(Fatal), std::end(Fatal));
  for (int signal_number = KernelRealTimeMin; signal_number <= KernelRealTimeMax; ++signal_number) {
    set |= bit(signal_number);
  }
  return set;
}

// The signal thread ends us now: nothing more may be done meanwhile.
[[noreturn]] void wait_to_be_ended() noexcept {
  for (;;) {
    (void)pause();
  }
}

// Ends the process with the signal's own status: its disposition is the
// default here, and the calling thread has let it through.
[[noreturn]] void die_of(int signal_number) noexcept {
  (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal_number);
  wait_to_be_ended();
}

// Async-signal-safe.
void remove_copy_if_live() noexcept {
  if (copy_live != 0) {
    unlinkat(copy_directory, copy_path, 0);
  }
}

extern "C" void remove_copy_and_die(int signal_number) {
  remove_copy_if_live();
  // Installed with SA_RESETHAND: this ends the process with the signal's own
  // status once the handler returns.
  (void)raise(signal_number);
}

// What the signal thread and the main thread share. The copy's name is
// published under `copy_lock` (see CopyPublished), so that the thread never
// removes a name being written, nor one whose file is still being created.
pthread_mutex_t signal_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t signal_released = PTHREAD_COND_INITIALIZER;
bool signals_held = false;  // under signal_lock
int signal_pending = 0;     // under signal_lock
sigset_t waited_signals;
// How long the copy's removal may take once a signal came.
constexpr int GraceSeconds = 2;

extern "C" void* wait_for_signals(void* /*unused*/) {
  const SignalBits all = ~SignalBits{0};
  change_mask(SIG_SETMASK, &all, nullptr);
  int signal_number = sigwaitinfo(&waited_signals, nullptr);
  while (signal_number <= 0) {
    // Only a handled signal interrupts this, and there is none here: any
    // other failure is waited out, not spun on.
    if (errno != EINTR) {
      const timespec pause_for{0, 10'000'000};
      (void)nanosleep(&pause_for, nullptr);
    }
    signal_number = sigwaitinfo(&waited_signals, nullptr);
  }
  pthread_mutex_lock(&signal_lock);
  signal_pending = signal_number;
  while (signals_held) {
    pthread_cond_wait(&signal_released, &signal_lock);
  }
  // A file system that no longer answers cannot remove the copy either:
  // the signal comes again after a grace, to this thread alone that lets it
  // through, and ends the process even while the removal waits (the copy
  // then stays where the file system keeps it).
  const SignalBits only = bit(signal_number);
  change_mask(SIG_UNBLOCK, &only, nullptr);
  sigevent again{};
  again.sigev_notify = SIGEV_THREAD_ID;
  again.sigev_signo = signal_number;
  again._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t grace{};
  itimerspec when{};
  when.it_value.tv_sec = GraceSeconds;
  const bool bounded = timer_create(CLOCK_MONOTONIC, &again, &grace) == 0 && timer_settime(grace, 0, &when, nullptr) == 0;
  bool locked = true;
  if (bounded) {
    pthread_mutex_lock(&copy_lock);
  } else {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += GraceSeconds;
    locked = pthread_mutex_timedlock(&copy_lock, &until) == 0;
  }
  if (locked) {
    remove_copy_if_live();
  }
  die_of(signal_number);
}

// On a local disk the kernel waits for the device whatever signal comes,
// even SIGKILL: a thread would end no wait there, and its start and end
// cost a twentieth of a small run. Anywhere else (FUSE, NFS, SMB, an
// overlay whose lower layer may be any of them, what we cannot tell) a
// wait may be one that only a signal that kills can end.
bool waits_only_for_a_disk(int fd) noexcept {
  constexpr std::uint32_t Local[] = {
      EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC,
      TMPFS_MAGIC,      RAMFS_MAGIC,       F2FS_SUPER_MAGIC,
      MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, static_cast<std::uint32_t>(ZfsMagic),
      static_cast<std::uint32_t>(BcachefsMagic)};
  return on_file_system(fd, Local);
}

}  // namespace

CopyPublished::CopyPublished() noexcept { pthread_mutex_lock(&copy_lock); }
CopyPublished::~CopyPublished() { pthread_mutex_unlock(&copy_lock); }

void PosixFileSystem::start_writing(const Place& place, Handle located) noexcept {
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
  if (handlers_installed_) {
    return;
  }
  handlers_installed_ = true;
  // Asked before interrupts are held: a stalled server must not keep
  // Ctrl+C waiting. The copy is written in the directory, the file in
  // place where it is: both must be on a local disk.
  const bool local = waits_only_for_a_disk(fd_of(place.directory)) && waits_only_for_a_disk(fd_of(located));
  // Every one of them held meanwhile, so that none meets half of this.
  hold_interrupts();
  install_interrupt_handlers(is_fault);
  if (local || !start_signal_thread()) {
    install_interrupt_handlers([](int signal_number) { return !is_fault(signal_number); });
  }
  release_interrupts();
}


// The thread waits for those that end us and that our caller lets through:
// one blocked or ignored (nohup) stays so.
bool PosixFileSystem::start_signal_thread() noexcept {
  sigemptyset(&waited_signals);
  SignalBits waited = 0;
  const auto add = [&](int signal_number) {
    struct sigaction current {};
    if (is_fault(signal_number) || (base_mask_ & bit(signal_number)) != 0 ||
        sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      return;
    }
    sigaddset(&waited_signals, signal_number);
    waited |= bit(signal_number);
  };
  for_each_ending_signal(add);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  // It needs next to nothing; a small stack fits a tight memory limit.
  (void)pthread_attr_setstacksize(&attributes, std::max(static_cast<std::size_t>(PTHREAD_STACK_MIN), std::size_t{64} << 10));
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // On the processor we run on: waking it to end it as the process ends
  // then costs no other processor's wake-up, which in a virtual machine is
  // dear.
  cpu_set_t here;
  CPU_ZERO(&here);
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    CPU_SET(static_cast<unsigned>(cpu), &here);
    (void)pthread_attr_setaffinity_np(&attributes, sizeof here, &here);
  }
  pthread_t thread{};
  const bool started = pthread_create(&thread, &attributes, wait_for_signals, nullptr) == 0;
  (void)pthread_attr_destroy(&attributes);
  if (started) {
    thread_waits_ = waited;
  }
  return started;
}

void PosixFileSystem::hold_interrupts() noexcept {
  interrupts_held_ = true;
  if (thread_waits_ != 0) {
    pthread_mutex_lock(&signal_lock);
    signals_held = true;
    pthread_mutex_unlock(&signal_lock);
  }
  apply_mask();
}

// A signal that came meanwhile is acted on now.
void PosixFileSystem::release_interrupts() noexcept {
  interrupts_held_ = false;
  apply_mask();
  if (thread_waits_ != 0) {
    pthread_mutex_lock(&signal_lock);
    signals_held = false;
    const bool pending = signal_pending != 0;
    pthread_cond_broadcast(&signal_released);
    pthread_mutex_unlock(&signal_lock);
    if (pending) {
      wait_to_be_ended();
    }
  }
}

void PosixFileSystem::hold_stops() noexcept {
  stops_held_ = true;
  apply_mask();
}

void PosixFileSystem::release_stops() noexcept {
  stops_held_ = false;
  apply_mask();
}

// The mask the caller gave us, with what the signal thread waits for and
// what is held now added to it.
void PosixFileSystem::apply_mask() noexcept {
  if (!mask_known_) {
    change_mask(SIG_BLOCK, nullptr, &base_mask_);
    mask_known_ = true;
  }
  SignalBits set = base_mask_ | thread_waits_;
  if (stops_held_ || interrupts_held_) {
    set |= stop_bits();
  }
  if (interrupts_held_) {
    set |= every_fatal_bit();
  }
  change_mask(SIG_SETMASK, &set, nullptr);
}

// Called with every signal held. A signal that our caller ignores (nohup)
// stays ignored: put back at once, before it could meet our handler.
void PosixFileSystem::install_interrupt_handlers(bool (*which)(int)) noexcept {
  struct sigaction action {};
  action.sa_handler = remove_copy_and_die;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  const auto install = [&](int signal_number) {
    struct sigaction previous {};
    if (which(signal_number) && sigaction(signal_number, &action, &previous) == 0 &&
        previous.sa_handler == SIG_IGN) {
      sigaction(signal_number, &previous, nullptr);
    }
  };
  for_each_ending_signal(install);
}

}  // namespace eidb::posix
