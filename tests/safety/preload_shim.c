/* A system that fails where a real one may, for the safety scripts: loaded
 * into zevrin with LD_PRELOAD (harness.shim builds it), steered by the
 * environment.
 *
 *   ZEVRIN_SHIM_FLOCK=enolck  every flock fails with ENOLCK, as on an NFS
 *                             mount without its lock service
 *   ZEVRIN_SHIM_FLOCK=eio     every flock fails with EIO
 *   ZEVRIN_SHIM_FLOCK=nfs     an exclusive flock on a descriptor that is not
 *                             open for writing fails with EBADF, as an NFS
 *                             client's does (flock(2))
 *   ZEVRIN_SHIM_REWRITE=name  a file whose last path component is `name` is
 *                             saved in place by someone else when it is
 *                             sought back to its start: at the
 *                             ZEVRIN_SHIM_AT-th such seek (counted over every
 *                             descriptor of it) its bytes become those of the
 *                             file ZEVRIN_SHIM_WITH; with ZEVRIN_SHIM_AT=every,
 *                             at every such seek after the first a line is
 *                             appended instead, so no two reads agree.
 *                             ZEVRIN_SHIM_SAVE=path saves that file instead
 *                             of the one sought (the seek only times it);
 *                             ZEVRIN_SHIM_BY=rename saves it as an editor
 *                             that saves safely does: a new file with the
 *                             bytes, renamed over it.
 *   ZEVRIN_SHIM_SLOW=name     each write to a file whose last path component
 *                             is `name` is followed by a pause of a tenth of
 *                             a second, as on a slow disk or share, so that
 *                             writes of processes at once take turns.
 *   ZEVRIN_SHIM_MEMORY=N      the N-th allocation (malloc, calloc, realloc,
 *                             aligned) counted from the start of main, and
 *                             every one after it, fails with ENOMEM, as when
 *                             memory runs out; with ZEVRIN_SHIM_MEMORY_ONCE
 *                             set, only the N-th fails.
 *   ZEVRIN_SHIM_MEMORY_COUNT=path  the number of allocations made from the
 *                             start of main is written to `path` at exit.
 *   ZEVRIN_SHIM_PLANT=path    just before the program's first open of
 *                             `path` (as written, not through O_PATH), a
 *                             link with the text ZEVRIN_SHIM_PLANT_LINK is
 *                             put at `path`, owned by the user
 *                             ZEVRIN_SHIM_PLANT_OWNER: another user's racer
 *                             that lands between a look at the path and
 *                             its open.
 *   ZEVRIN_SHIM_UNMAKE=path   just before the program's second open of
 *                             `path` (as written, not through O_PATH), the
 *                             empty folder at `path` is removed, as another
 *                             run that made it and then needed it no
 *                             longer removes it.
 *   ZEVRIN_SHIM_CLOCK=forward every reading of the wall clock
 *                             (clock_gettime of CLOCK_REALTIME, time,
 *                             gettimeofday) after the first is a day later
 *                             than the one before, as when the clock is set
 *                             while a run waits; the monotonic clock runs
 *                             as ever.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int real_flock(int fd, int operation) {
  static int (*next)(int, int);
  if (!next) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return next(fd, operation);
}

int flock(int fd, int operation) {
  const char* mode = getenv("ZEVRIN_SHIM_FLOCK");
  if (mode && strcmp(mode, "enolck") == 0) {
    errno = ENOLCK;
    return -1;
  }
  if (mode && strcmp(mode, "eio") == 0) {
    errno = EIO;
    return -1;
  }
  if (mode && strcmp(mode, "nfs") == 0 && (operation & LOCK_EX)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return real_flock(fd, operation);
}

static int seeks;
static int rewritten;

/* The file's own bytes replaced (or a line added) through a descriptor of
 * its own, as an editor saving in place would; or, with ZEVRIN_SHIM_BY=rename,
 * a new file renamed over it. */
static void save_in_place(const char* path, int appending) {
  char buffer[1 << 16];
  char saving[4096 + 16];
  const char* by = getenv("ZEVRIN_SHIM_BY");
  const int renaming = by && strcmp(by, "rename") == 0;
  snprintf(saving, sizeof saving, "%s.saving", path);
  int to = renaming ? open(saving, O_WRONLY | O_CREAT | O_EXCL, 0644)
                    : open(path, O_WRONLY | (appending ? O_APPEND : O_TRUNC));
  if (to < 0) return;
  if (appending) {
    int length = snprintf(buffer, sizeof buffer, "; saved %d\r\n", seeks);
    if (write(to, buffer, (size_t)length) < 0) abort();
  } else {
    int from = open(getenv("ZEVRIN_SHIM_WITH"), O_RDONLY);
    ssize_t got;
    while (from >= 0 && (got = read(from, buffer, sizeof buffer)) > 0) {
      if (write(to, buffer, (size_t)got) != got) abort();
    }
    if (from >= 0) close(from);
  }
  close(to);
  if (renaming && rename(saving, path) != 0) abort();
}

static void maybe_rewrite(int fd, off_t offset, int whence) {
  const char* name = getenv("ZEVRIN_SHIM_REWRITE");
  const char* at = getenv("ZEVRIN_SHIM_AT");
  if (!name || !at || offset != 0 || whence != SEEK_SET) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* last = strrchr(path, '/');
  if (strcmp(last ? last + 1 : path, name) != 0) return;
  ++seeks;
  const char* other = getenv("ZEVRIN_SHIM_SAVE");
  if (strcmp(at, "every") == 0) {
    if (seeks > 1) save_in_place(other ? other : path, 1);
  } else if (!rewritten && seeks == atoi(at)) {
    rewritten = 1;
    save_in_place(other ? other : path, 0);
  }
}

off_t lseek(int fd, off_t offset, int whence) {
  static off_t (*next)(int, off_t, int);
  if (!next) next = (off_t (*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  maybe_rewrite(fd, offset, whence);
  return next(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  static off64_t (*next)(int, off64_t, int);
  if (!next) next = (off64_t (*)(int, off64_t, int))dlsym(RTLD_NEXT, "lseek64");
  maybe_rewrite(fd, (off_t)offset, whence);
  return next(fd, offset, whence);
}

/* The last path component of what `fd` is open on, "" when unknown. */
static const char* name_of(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, size - 1);
  if (length <= 0) return "";
  path[length] = '\0';
  const char* last = strrchr(path, '/');
  return last ? last + 1 : path;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*next)(int, const void*, size_t);
  if (!next) next = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  ssize_t written = next(fd, data, size);
  int error = errno;
  const char* slow = getenv("ZEVRIN_SHIM_SLOW");
  char path[4096];
  if (slow && strcmp(name_of(fd, path, sizeof path), slow) == 0) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  errno = error;
  return written;
}

/* ---- A link planted between a look and an open ----------------------------- */

static void maybe_plant(const char* path, int flags) {
  static int planted;
  const char* where = getenv("ZEVRIN_SHIM_PLANT");
  const char* text = getenv("ZEVRIN_SHIM_PLANT_LINK");
  const char* owner = getenv("ZEVRIN_SHIM_PLANT_OWNER");
  if (planted || !where || !text || (flags & O_PATH) || strcmp(path, where) != 0) return;
  planted = 1;
  const int error = errno;
  /* An input that stood there as a plain file is swapped for the link,
     and with ZEVRIN_SHIM_PLANT_BACK put back once the open is made. */
  if (getenv("ZEVRIN_SHIM_PLANT_REPLACE")) {
    char aside[4096];
    snprintf(aside, sizeof aside, "%s.aside", where);
    if (rename(where, aside) != 0) abort();
  }
  if (symlink(text, where) != 0 || lchown(where, (uid_t)atol(owner ? owner : "0"), (gid_t)-1) != 0) abort();
  errno = error;
}

static void maybe_put_back(const char* path) {
  static int put;
  const char* where = getenv("ZEVRIN_SHIM_PLANT");
  if (put || !where || !getenv("ZEVRIN_SHIM_PLANT_BACK") || strcmp(path, where) != 0) return;
  put = 1;
  const int error = errno;
  char aside[4096];
  snprintf(aside, sizeof aside, "%s.aside", where);
  if (rename(aside, where) != 0) abort();
  errno = error;
}

static void maybe_unmake(const char* path, int flags) {
  static int opens;
  const char* where = getenv("ZEVRIN_SHIM_UNMAKE");
  if (!where || (flags & O_PATH) || strcmp(path, where) != 0 || ++opens != 2) return;
  const int error = errno;
  if (rmdir(where) != 0) abort();
  errno = error;
}

int openat(int dir, const char* path, int flags, ...) {
  static int (*next)(int, const char*, int, ...);
  if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list rest;
    va_start(rest, flags);
    mode = (mode_t)va_arg(rest, int);
    va_end(rest);
  }
  maybe_plant(path, flags);
  maybe_unmake(path, flags);
  const int fd = next(dir, path, flags, mode);
  if (fd >= 0 && !(flags & O_PATH)) maybe_put_back(path);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list rest;
    va_start(rest, flags);
    mode = (mode_t)va_arg(rest, int);
    va_end(rest);
  }
  return openat(dir, path, flags, mode);
}

/* ---- Allocations ---------------------------------------------------------- */

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static int counting;        /* main has begun */
static long allocations;    /* since then */
static long failing_from;   /* 0: none fails */
static int failing_once;

static int allocation_fails(void) {
  if (!counting) return 0;
  long n = ++allocations;
  if (failing_from <= 0 || n < failing_from || (failing_once && n != failing_from)) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return allocation_fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return allocation_fails() ? NULL : __libc_calloc(count, size); }
void* realloc(void* old, size_t size) { return allocation_fails() ? NULL : __libc_realloc(old, size); }
void* aligned_alloc(size_t alignment, size_t size) {
  return allocation_fails() ? NULL : __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (allocation_fails()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

static void write_count(void) {
  const char* path = getenv("ZEVRIN_SHIM_MEMORY_COUNT");
  if (!path) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", allocations);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, text, (size_t)length) < 0) abort();
  close(fd);
}

static int (*real_main)(int, char**, char**);

static int counting_main(int argc, char** argv, char** envp) {
  const char* from = getenv("ZEVRIN_SHIM_MEMORY");
  failing_from = from ? atol(from) : 0;
  failing_once = getenv("ZEVRIN_SHIM_MEMORY_ONCE") != NULL;
  /* The shim's own lookups are made now, while they cannot fail. */
  flock(-1, 0);
  lseek(-1, 0, SEEK_CUR);
  if (write(-1, "", 0) < 0) errno = 0;
  if (getenv("ZEVRIN_SHIM_MEMORY_COUNT")) atexit(write_count);
  counting = 1;
  return real_main(argc, argv, envp);
}

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  int (*next)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void), void*) =
      (int (*)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void), void*))
          dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return next(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* The wall clock, set forward by a day at each reading after the first. */
static time_t wall_offset(void) {
  static time_t offset = -86400;
  const char* mode = getenv("ZEVRIN_SHIM_CLOCK");
  if (!mode || strcmp(mode, "forward") != 0) return 0;
  offset += 86400;
  return offset;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*next)(clockid_t, struct timespec*);
  if (!next) next = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = next(clock, now);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += wall_offset();
  return result;
}

time_t time(time_t* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
  struct timespec then;
  (void)zone;
  const int result = clock_gettime(CLOCK_REALTIME, &then);
  if (result == 0 && now) {
    now->tv_sec = then.tv_sec;
    now->tv_usec = then.tv_nsec / 1000;
  }
  return result;
}
