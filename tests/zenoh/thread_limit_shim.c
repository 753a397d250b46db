/* Preloaded into a test's child process: pthread_create fails with EAGAIN
 * while ZENOH_TEST_THREAD_LIMIT threads it started are still running, as it
 * does on a host whose task limit is reached. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int live;

struct start {
  void* (*fn)(void*);
  void* arg;
};

static void* trampoline(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  void* result = s.fn(s.arg);
  atomic_fetch_sub(&live, 1);
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static create_fn real;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* text = getenv("ZENOH_TEST_THREAD_LIMIT");
  const int limit = text ? atoi(text) : 0;
  if (limit <= 0) return real(thread, attr, fn, arg);
  if (atomic_fetch_add(&live, 1) >= limit) {
    atomic_fetch_sub(&live, 1);
    return EAGAIN;
  }
  struct start* s = malloc(sizeof *s);
  if (!s) {
    atomic_fetch_sub(&live, 1);
    return EAGAIN;
  }
  s->fn = fn;
  s->arg = arg;
  int rc = real(thread, attr, trampoline, s);
  if (rc != 0) {
    free(s);
    atomic_fetch_sub(&live, 1);
  }
  return rc;
}
