/* Runs a command under a seccomp filter that fails the named system calls
 * with one error, as a container runtime's or a service manager's profile
 * does with calls it does not know or allow:
 *
 *     seccomp_run [--noroot] ERROR CALL[,CALL...] -- COMMAND [ARG...]
 *
 * --noroot: root's exec grants no capabilities but those of the file
 * itself (the noroot securebit), as a hardened service is run.
 * ERROR is EPERM or ENOSYS (or any errno number); a CALL is a system call's
 * name, or fcntl:F_SETLEASE or lseek:SEEK_DATA for that one use of the
 * call. Everything else
 * is allowed. Run by root, it loads the filter as a container runtime does,
 * without no_new_privs: file capabilities still count in COMMAND. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int error_named(const char *name) {
  if (strcmp(name, "EPERM") == 0) return EPERM;
  if (strcmp(name, "ENOSYS") == 0) return ENOSYS;
  if (strcmp(name, "EACCES") == 0) return EACCES;
  return atoi(name);
}

static int refuse(scmp_filter_ctx filter, unsigned error, const char *call) {
  const char *command = strchr(call, ':');
  char name[64];
  size_t length = command ? (size_t)(command - call) : strlen(call);
  if (length >= sizeof name) return -1;
  memcpy(name, call, length);
  name[length] = '\0';
  int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR) {
    fprintf(stderr, "seccomp_run: unknown system call %s\n", name);
    return -1;
  }
  if (command == NULL) return seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), number, 0);
  if (strcmp(command + 1, "F_SETLEASE") == 0) {
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), number, 1, SCMP_A1(SCMP_CMP_EQ, F_SETLEASE));
  }
  if (strcmp(command + 1, "SEEK_DATA") == 0) {
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), number, 1, SCMP_A2(SCMP_CMP_EQ, SEEK_DATA));
  }
  fprintf(stderr, "seccomp_run: unknown use %s\n", command + 1);
  return -1;
}

int main(int argc, char *argv[]) {
  if (argc > 1 && strcmp(argv[1], "--noroot") == 0) {
    if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT) != 0) {
      perror("seccomp_run: PR_SET_SECUREBITS");
      return 2;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: seccomp_run [--noroot] ERROR CALL[,CALL...] -- COMMAND [ARG...]\n");
    return 2;
  }
  const unsigned error = (unsigned)error_named(argv[1]);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == NULL) return 2;
  if (geteuid() == 0 && seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0) != 0) return 2;
  char *calls = strdup(argv[2]);
  for (char *call = strtok(calls, ","); call != NULL; call = strtok(NULL, ",")) {
    if (refuse(filter, error, call) != 0) return 2;
  }
  if (seccomp_load(filter) != 0) {
    perror("seccomp_run: seccomp_load");
    return 2;
  }
  seccomp_release(filter);
  execvp(argv[4], argv + 4);
  perror("seccomp_run: exec");
  return 127;
}
