// Measures, in a run that rewrites the file in place, the time from the
// tool's last look at the file (fstat) to the cut (ftruncate): the window
// in which another program's append would be lost. Preloaded by
// bench/cut_window.sh into a dynamically linked build.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>
static struct timespec last;
static long long ns(struct timespec t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }
int fstatat64(int d, const char* p, void* s, int f) {
  static int (*real)(int, const char*, void*, int);
  if (!real) real = dlsym(RTLD_NEXT, "fstatat64");
  int r = real(d, p, s, f);
  clock_gettime(CLOCK_MONOTONIC, &last);
  return r;
}
int fstat64(int d, void* s) {
  static int (*real)(int, void*);
  if (!real) real = dlsym(RTLD_NEXT, "fstat64");
  int r = real(d, s);
  clock_gettime(CLOCK_MONOTONIC, &last);
  return r;
}
int ftruncate64(int d, long l) {
  static int (*real)(int, long);
  if (!real) real = dlsym(RTLD_NEXT, "ftruncate64");
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "window %lld ns\n", ns(now) - ns(last));
  return real(d, l);
}
