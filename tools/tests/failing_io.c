/* Preloaded by the tool's tests: makes one system call fail on deraw's temporary files (and the
 * batch's staged files, which its commit thread syncs), as a network file system reports a
 * deferred write error at fsync or close. FAIL_CALL names the call
 * (write, pwrite, fsync or close), FAIL_ERRNO the error number (default EIO). FAIL_CALL=rename
 * fails every rename (rename, renameat2) of a temporary file onto a name ending in FAIL_SUFFIX, as
 * an immutable file or another user's sticky folder refuses it. FAIL_CALL=exchange is a file
 * system that cannot swap two names (renameat2's RENAME_EXCHANGE gives EINVAL) where the same
 * renames fail; an old file renamed aside is put back unless FAIL_PUTBACK is set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int failing(const char* call, int fd) {
  const char* which = getenv("FAIL_CALL");
  if (!which || strcmp(which, call) != 0) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  if (!strstr(target, "/.deraw.") && !strstr(target, "/.pemo_deraw-batch-")) return 0;
  const char* e = getenv("FAIL_ERRNO");
  errno = e ? atoi(e) : EIO;
  return 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
  if (failing("write", fd)) return -1;
  return NEXT(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (failing("pwrite", fd)) return -1;
  return NEXT(pwrite)(fd, buf, n, off);
}

int fsync(int fd) {
  if (failing("fsync", fd)) return -1;
  return NEXT(fsync)(fd);
}

int close(int fd) {
  if (failing("close", fd)) {
    const int err = errno;
    NEXT(close)(fd); /* the descriptor is gone, as after a real failed close */
    errno = err;
    return -1;
  }
  return NEXT(close)(fd);
}

/* The names old files were renamed aside to (a user's file renamed onto a temporary name). */
static char asides[64][4096];
static int asideCount;

static int setAside(const char* name) {
  for (int i = 0; i < asideCount; ++i)
    if (strcmp(asides[i], name) == 0) return 1;
  return 0;
}

static int failingRename(const char* from, const char* to) {
  const char* which = getenv("FAIL_CALL");
  const char* suffix = getenv("FAIL_SUFFIX");
  if (!which || (strcmp(which, "rename") != 0 && strcmp(which, "exchange") != 0) || !suffix ||
      !strstr(from, "/.deraw."))
    return 0;
  if (strcmp(which, "exchange") == 0 && setAside(from) && !getenv("FAIL_PUTBACK")) return 0;
  const size_t n = strlen(to), k = strlen(suffix);
  if (n < k || strcmp(to + n - k, suffix) != 0) return 0;
  const char* e = getenv("FAIL_ERRNO");
  errno = e ? atoi(e) : EPERM;
  return 1;
}

int rename(const char* from, const char* to) {
  if (failingRename(from, to)) return -1;
  const char* which = getenv("FAIL_CALL");
  if (which && strcmp(which, "exchange") == 0 && strstr(to, "/.deraw.") &&
      !strstr(from, "/.deraw.") && asideCount < 64)
    snprintf(asides[asideCount++], sizeof asides[0], "%s", to);
  return NEXT(rename)(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const char* which = getenv("FAIL_CALL");
  if (which && strcmp(which, "exchange") == 0 && (flags & RENAME_EXCHANGE)) {
    errno = EINVAL;
    return -1;
  }
  if (failingRename(from, to)) return -1;
  return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
