// A system-call shim for the failing-syscall trial, loaded with LD_PRELOAD into the trial's
// child. Between sorvi_fault_arm() and sorvi_fault_disarm() it counts the file-system
// calls that touch the folder SORVI_FAULT_UNDER (a path below it, or a descriptor or folder
// opened below it) and makes the SORVI_FAULT_AT-th of them fail with errno
// SORVI_FAULT_ERRNO without doing it; every other call goes through unchanged. With
// SORVI_FAULT_CALL (a function's name, e.g. "fsync") only calls of that function count, and
// with SORVI_FAULT_COUNT that many counted calls fail from the SORVI_FAULT_AT-th on (a disk
// that keeps failing); with SORVI_FAULT_SPREAD set as well, once the first has failed the
// calls of every function count and fail, so whatever comes next finds the disk failed.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Descriptors index g_tracked directly, so this is the size of that table. A descriptor at or
// above it is treated as outside the folder, and calls on it neither count nor fail.
#define MAX_FDS 65536

static char g_under[4096];
static size_t g_under_len;
// With SORVI_FAULT_AT unset this stays 0, and with the default count of 1 no call fails: the first
// call gets number 1, and 1 - 0 is already past the window. Such a run only counts, and
// sorvi_fault_disarm() gives the total.
static uint64_t g_fail_at;
static uint64_t g_fail_count = 1;
static char g_call[64];
static int g_spread;
// Set by the first failure since arming. With g_spread it lifts the g_call filter in fails_at.
static atomic_bool g_failed_once;
static int g_errno = EIO;
static atomic_bool g_armed;
static atomic_uint_fast64_t g_calls;
// One flag per descriptor number: set when an open below the folder succeeds, cleared just before
// the number is closed. The flags are kept whether or not the shim is armed, so a file opened
// before sorvi_fault_arm() still counts afterwards.
static atomic_bool g_tracked[MAX_FDS];
static int g_trace;

// SORVI_FAULT_TRACE: each counted call is written to standard error.
typedef ssize_t (*write_fn)(int, const void*, size_t);
// The trace goes straight to the next library's write, because the shim's own write would pass
// through fails_at again.
static write_fn get_write_for_trace(void) {
  static write_fn w;
  if (w == NULL) w = (write_fn)dlsym(RTLD_NEXT, "write");
  return w;
}


// Runs when the library is loaded, before the program's main, so the settings are in place before
// the program can arm the shim.
__attribute__((constructor)) static void fault_init(void) {
  const char* under = getenv("SORVI_FAULT_UNDER");
  // A value that does not fit with its terminator is ignored. g_under_len then stays 0 and
  // path_is_under answers no for every path, so nothing is tracked or counted.
  if (under != NULL && strlen(under) < sizeof g_under) {
    strcpy(g_under, under);
    g_under_len = strlen(g_under);
  }
  const char* at = getenv("SORVI_FAULT_AT");
  if (at != NULL) g_fail_at = strtoull(at, NULL, 10);
  const char* count = getenv("SORVI_FAULT_COUNT");
  if (count != NULL) g_fail_count = strtoull(count, NULL, 10);
  const char* call = getenv("SORVI_FAULT_CALL");
  if (call != NULL && strlen(call) < sizeof g_call) strcpy(g_call, call);
  const char* e = getenv("SORVI_FAULT_ERRNO");
  if (e != NULL) g_errno = atoi(e);
  g_trace = getenv("SORVI_FAULT_TRACE") != NULL;
  g_spread = getenv("SORVI_FAULT_SPREAD") != NULL;
}

// The counter and the failed-once flag are reset before the armed flag goes up. In the other
// order, a call on another thread could be numbered from the previous round and then wiped from
// the count.
void sorvi_fault_arm(void) {
  atomic_store(&g_calls, 0);
  atomic_store(&g_failed_once, 0);
  atomic_store(&g_armed, 1);
}

// Returns how many calls were counted since arming, the failed ones included. A caller can use the
// total of a run without failures as the upper bound for SORVI_FAULT_AT.
uint64_t sorvi_fault_disarm(void) {
  atomic_store(&g_armed, 0);
  return atomic_load(&g_calls);
}

// Compares text only and resolves no links or "..". The character after the prefix must end the
// path or be a slash: for the folder /tmp/db, both /tmp/db and /tmp/db/x match, while /tmp/db2
// does not.
static int path_is_under(const char* path) {
  if (path == NULL || g_under_len == 0) return 0;
  return strncmp(path, g_under, g_under_len) == 0 && (path[g_under_len] == '/' || path[g_under_len] == '\0');
}

static int fd_is_tracked(int fd) { return fd >= 0 && fd < MAX_FDS && atomic_load(&g_tracked[fd]); }

static void track(int fd, int on) {
  if (fd >= 0 && fd < MAX_FDS) atomic_store(&g_tracked[fd], on);
}

// An absolute path makes the kernel ignore dirfd, so the path alone decides. A relative path
// belongs to the folder when its directory descriptor is tracked; one relative to the working
// directory does not count.
static int at_is_under(int dirfd, const char* path) {
  if (path != NULL && path[0] == '/') return path_is_under(path);
  return dirfd == AT_FDCWD ? 0 : fd_is_tracked(dirfd);
}

// Counts a call that touches the folder; true when this is the one to fail.
#define fails(touches) fails_at(touches, __func__)
static int fails_at(int touches, const char* what) {
  if (!touches || !atomic_load(&g_armed)) return 0;
  // A call of another function returns before the counter moves, so it takes no number. With
  // SORVI_FAULT_CALL=fsync, AT=2, COUNT=3 and SPREAD set, the second fsync fails, and then the
  // next two counted calls of whatever function fail as numbers 3 and 4.
  if (g_call[0] != '\0' && strcmp(what, g_call) != 0 && !(g_spread && atomic_load(&g_failed_once))) return 0;
  // The atomic add gives each counted call its own number, from 1, even when threads call at once.
  uint64_t n = atomic_fetch_add(&g_calls, 1) + 1;
  if (g_trace) {
    char line[96];
    int len = snprintf(line, sizeof line, "shim call %lu: %s\n", (unsigned long)n, what);
    if (len > 0 && get_write_for_trace() != NULL) get_write_for_trace()(2, line, (size_t)len);
  }
  // The window is [g_fail_at, g_fail_at + g_fail_count). With 5 and 2, calls 5 and 6 fail and call
  // 7 passes, since 7 - 5 >= 2. The first test must stay first: for a smaller n the unsigned
  // subtraction would wrap. Subtracting instead of adding the two settings also avoids overflow
  // with a huge count.
  if (n < g_fail_at || n - g_fail_at >= g_fail_count) return 0;
  atomic_store(&g_failed_once, 1);
  // Set last, after the trace's write, which could change errno itself.
  errno = g_errno;
  return 1;
}

// Defines get_<name>(), which looks the function up on first use and keeps the pointer. RTLD_NEXT
// searches the libraries after this one; a plain call by name would land in the wrapper again and
// recurse without end.
#define REAL(name, ret, ...)                                                      \
  static ret (*real_##name)(__VA_ARGS__);                                         \
  static ret (*get_##name(void))(__VA_ARGS__) {                                   \
    if (real_##name == NULL) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name); \
    return real_##name;                                                           \
  }

REAL(open, int, const char*, int, ...)
REAL(open64, int, const char*, int, ...)
REAL(openat, int, int, const char*, int, ...)
REAL(openat64, int, int, const char*, int, ...)
REAL(creat, int, const char*, mode_t)
REAL(close, int, int)
REAL(read, ssize_t, int, void*, size_t)
REAL(pread, ssize_t, int, void*, size_t, off_t)
REAL(pread64, ssize_t, int, void*, size_t, off_t)
REAL(write, ssize_t, int, const void*, size_t)
REAL(pwrite, ssize_t, int, const void*, size_t, off_t)
REAL(pwrite64, ssize_t, int, const void*, size_t, off_t)
REAL(fsync, int, int)
REAL(fdatasync, int, int)
REAL(ftruncate, int, int, off_t)
REAL(fstat, int, int, struct stat*)
REAL(fstat64, int, int, struct stat64*)
REAL(stat, int, const char*, struct stat*)
REAL(stat64, int, const char*, struct stat64*)
REAL(lstat, int, const char*, struct stat*)
REAL(lstat64, int, const char*, struct stat64*)
REAL(fstatat, int, int, const char*, struct stat*, int)
REAL(fstatat64, int, int, const char*, struct stat64*, int)
REAL(rename, int, const char*, const char*)
REAL(renameat, int, int, const char*, int, const char*)
REAL(renameat2, int, int, const char*, int, const char*, unsigned int)
REAL(link, int, const char*, const char*)
REAL(linkat, int, int, const char*, int, const char*, int)
REAL(unlink, int, const char*)
REAL(unlinkat, int, int, const char*, int)
REAL(mkdir, int, const char*, mode_t)
REAL(mkdirat, int, int, const char*, mode_t)
REAL(rmdir, int, const char*)
REAL(opendir, DIR*, const char*)
REAL(fdopendir, DIR*, int)
REAL(closedir, int, DIR*)
REAL(readdir, struct dirent*, DIR*)
REAL(readdir64, struct dirent64*, DIR*)
REAL(copy_file_range, ssize_t, int, loff_t*, int, loff_t*, size_t, unsigned int)

static mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }

// `under` is evaluated once, before the real call, and its answer serves both the count and the
// tracking. A failing call returns before `call` is reached, so no file is created or truncated.
// `call` is pasted in where `mode` is in scope, and the function's parameter must be named
// `flags`.
#define OPEN_BODY(call, under)            \
  va_list ap;                             \
  va_start(ap, flags);                    \
  mode_t mode = mode_of(flags, ap);       \
  va_end(ap);                             \
  int touches = under;                    \
  if (fails(touches)) return -1;          \
  int fd = call;                          \
  if (touches && fd >= 0) track(fd, 1);   \
  return fd;

int open(const char* path, int flags, ...) { OPEN_BODY(get_open()(path, flags, mode), path_is_under(path)) }
int open64(const char* path, int flags, ...) { OPEN_BODY(get_open64()(path, flags, mode), path_is_under(path)) }
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(get_openat()(dirfd, path, flags, mode), at_is_under(dirfd, path))
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(get_openat64()(dirfd, path, flags, mode), at_is_under(dirfd, path))
}
int creat(const char* path, mode_t mode) {
  int touches = path_is_under(path);
  if (fails(touches)) return -1;
  int fd = get_creat()(path, mode);
  if (touches && fd >= 0) track(fd, 1);
  return fd;
}

// Closing is not counted and cannot be made to fail. The flag is cleared before the real close:
// once the number is free, another thread's open may get it, and clearing afterwards would wipe
// the flag of that new file.
int close(int fd) {
  track(fd, 0);
  return get_close()(fd);
}

// The parameter list must name its descriptor `fd`, since the macro's test uses that name. On a
// failure the real function is not called, so a failed write leaves no bytes behind.
#define FD_CALL(name, ret, params, args) \
  ret name params {                      \
    if (fails(fd_is_tracked(fd))) return -1; \
    return get_##name() args;            \
  }

FD_CALL(read, ssize_t, (int fd, void* buf, size_t n), (fd, buf, n))
FD_CALL(pread, ssize_t, (int fd, void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(pread64, ssize_t, (int fd, void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(write, ssize_t, (int fd, const void* buf, size_t n), (fd, buf, n))
FD_CALL(pwrite, ssize_t, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(pwrite64, ssize_t, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(fsync, int, (int fd), (fd))
FD_CALL(fdatasync, int, (int fd), (fd))
FD_CALL(ftruncate, int, (int fd, off_t len), (fd, len))
FD_CALL(fstat, int, (int fd, struct stat* st), (fd, st))
FD_CALL(fstat64, int, (int fd, struct stat64* st), (fd, st))

// The local store's copies move their bytes between two descriptors in one call.
ssize_t copy_file_range(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t n, unsigned int flags) {
  // One call takes one number even when both descriptors are tracked. The two-path calls below,
  // such as rename and link, work the same way.
  if (fails(fd_is_tracked(fd_in) || fd_is_tracked(fd_out))) return -1;
  return get_copy_file_range()(fd_in, off_in, fd_out, off_out, n, flags);
}

// `under` is an expression over the function's own parameters, pasted into its body. Calls that
// give back a descriptor or a DIR do not fit here, because they also have to update g_tracked.
#define PATH_CALL(name, ret, params, under, args) \
  ret name params {                               \
    if (fails(under)) return -1;                  \
    return get_##name() args;                     \
  }

PATH_CALL(stat, int, (const char* p, struct stat* st), path_is_under(p), (p, st))
PATH_CALL(stat64, int, (const char* p, struct stat64* st), path_is_under(p), (p, st))
PATH_CALL(lstat, int, (const char* p, struct stat* st), path_is_under(p), (p, st))
PATH_CALL(lstat64, int, (const char* p, struct stat64* st), path_is_under(p), (p, st))
PATH_CALL(fstatat, int, (int d, const char* p, struct stat* st, int f), at_is_under(d, p), (d, p, st, f))
PATH_CALL(fstatat64, int, (int d, const char* p, struct stat64* st, int f), at_is_under(d, p), (d, p, st, f))
PATH_CALL(rename, int, (const char* a, const char* b), path_is_under(a) || path_is_under(b), (a, b))
PATH_CALL(renameat, int, (int da, const char* a, int db, const char* b), at_is_under(da, a) || at_is_under(db, b),
          (da, a, db, b))
PATH_CALL(renameat2, int, (int da, const char* a, int db, const char* b, unsigned int f),
          at_is_under(da, a) || at_is_under(db, b), (da, a, db, b, f))
PATH_CALL(link, int, (const char* a, const char* b), path_is_under(a) || path_is_under(b), (a, b))
PATH_CALL(linkat, int, (int da, const char* a, int db, const char* b, int f), at_is_under(da, a) || at_is_under(db, b),
          (da, a, db, b, f))
PATH_CALL(unlink, int, (const char* p), path_is_under(p), (p))
PATH_CALL(unlinkat, int, (int d, const char* p, int f), at_is_under(d, p), (d, p, f))
PATH_CALL(mkdir, int, (const char* p, mode_t m), path_is_under(p), (p, m))
PATH_CALL(mkdirat, int, (int d, const char* p, mode_t m), at_is_under(d, p), (d, p, m))
PATH_CALL(rmdir, int, (const char* p), path_is_under(p), (p))

DIR* opendir(const char* path) {
  int touches = path_is_under(path);
  if (fails(touches)) return NULL;
  DIR* d = get_opendir()(path);
  // The stream's own descriptor is tracked, which is how readdir and the calls relative to this
  // directory recognise it later.
  if (touches && d != NULL) track(dirfd(d), 1);
  return d;
}

// No tracking is needed here: the stream takes over a descriptor whose flag is already right, and
// closedir clears it.
DIR* fdopendir(int fd) {
  if (fails(fd_is_tracked(fd))) return NULL;
  return get_fdopendir()(fd);
}

int closedir(DIR* d) {
  // The descriptor has to be read while the stream still exists, since closedir frees it. The flag
  // is cleared first for the same reason as in close.
  track(dirfd(d), 0);
  return get_closedir()(d);
}

struct dirent* readdir(DIR* d) {
  // readdir returns NULL both at the end of a directory and on an error; errno alone tells them
  // apart. The program sees this failure only if it sets errno to 0 before the call and checks it
  // afterwards.
  if (fails(fd_is_tracked(dirfd(d)))) return NULL;
  return get_readdir()(d);
}

struct dirent64* readdir64(DIR* d) {
  if (fails(fd_is_tracked(dirfd(d)))) return NULL;
  return get_readdir64()(d);
}
