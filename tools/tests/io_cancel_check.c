/*
 * The C interface's cancel: a media read on a FIFO whose writer never delivers (nothing at all,
 * or the start of a clip and then nothing) ends within 2 s of DerawIoCancel from another thread,
 * or of SIGTERM once DerawIoCancelOnSignals is installed (the handler installed before it still
 * runs), with "reading was interrupted"; after DerawIoCancelReset reading works again.
 * Usage: io_cancel_check FOLDER CLIP (FOLDER: where its FIFO is made; CLIP: a Matroska clip)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pemo_deraw_io.h"

static int failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static char fifo[4200];
static const char* clip;
static size_t clipBytes; /* of the clip given to the FIFO before its writer stops */

/* Opens the FIFO for writing, gives it clipBytes of the clip, then keeps it open without a
 * further byte until the reader is done. */
static volatile sig_atomic_t readerDone = 0;
static void* writer(void* unused) {
  (void)unused;
  const int fd = open(fifo, O_WRONLY);
  if (fd < 0) return NULL;
  FILE* in = fopen(clip, "rb");
  char block[4096];
  size_t left = clipBytes;
  while (in && left > 0) {
    const size_t n = fread(block, 1, left < sizeof block ? left : sizeof block, in);
    if (n == 0 || write(fd, block, n) != (ssize_t)n) break;
    left -= n;
  }
  if (in) fclose(in);
  while (!readerDone) usleep(10000);
  close(fd);
  return NULL;
}

/* The reader: opens the FIFO and reads every frame; what ended it, and when. */
static char readerError[1024];
static int32_t readerResult;
static double readerEnd;
static void* reader(void* unused) {
  (void)unused;
  DerawIoMediaOptions options = {0, 1, 0, 0}; /* no stall limit: only a cancel ends the wait */
  DerawIoMedia* media = NULL;
  DerawIoMediaOpen(fifo, 0, -1, NULL, &options, &media, readerError, sizeof readerError);
  readerResult = -2;
  if (media) {
    DerawIoMediaFrame frame;
    while ((readerResult = DerawIoMediaNext(media, &frame, readerError, sizeof readerError)) > 0) {
    }
    DerawIoMediaClose(media);
  }
  readerEnd = now();
  readerDone = 1;
  return NULL;
}

static volatile sig_atomic_t previousRan = 0;
static void previousHandler(int sig) {
  (void)sig;
  previousRan = 1;
}

/* One read on the FIFO, ended by stop() 0.3 s in: it must end within 2 s of it, interrupted. */
static void readAndStop(const char* what, size_t bytes, void (*stop)(pthread_t)) {
  clipBytes = bytes;
  readerDone = 0;
  readerError[0] = '\0';
  unlink(fifo);
  if (mkfifo(fifo, 0600) != 0) {
    fprintf(stderr, "FAIL %s: cannot make %s: %s\n", what, fifo, strerror(errno));
    ++failures;
    return;
  }
  pthread_t w, r;
  pthread_create(&w, NULL, writer, NULL);
  pthread_create(&r, NULL, reader, NULL);
  usleep(300000);
  const double stopped = now();
  stop(r);
  /* A read that never ends fails the check, not the test run. */
  for (int i = 0; i < 1000 && !readerDone; ++i) usleep(10000);
  if (!readerDone) {
    fprintf(stderr, "FAIL %s: the read did not end 10 s after the cancel\n", what);
    _exit(1);
  }
  pthread_join(r, NULL);
  pthread_join(w, NULL);
  if (!(readerEnd - stopped < 2.0 && strstr(readerError, "reading was interrupted") != NULL)) {
    fprintf(stderr, "FAIL %s: ended after %.2f s with %d: %s\n", what, readerEnd - stopped,
            readerResult, readerError);
    ++failures;
  }
  DerawIoCancelReset();
}

static void cancelFromThread(pthread_t r) {
  (void)r;
  DerawIoCancel();
}

static void terminate(pthread_t r) { pthread_kill(r, SIGTERM); }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: io_cancel_check FOLDER CLIP\n");
    return 2;
  }
  snprintf(fifo, sizeof fifo, "%s/io_cancel_check.fifo", argv[1]);
  clip = argv[2];
  char error[1024];

  /* Nothing delivered: the wait is for the bytes that recognise the input. Part of a clip: the
   * wait is inside the decoder's reads. */
  readAndStop("cancel, nothing written", 0, cancelFromThread);
  readAndStop("cancel, part of a clip written", 20000, cancelFromThread);

  /* A signal: the handler installed before (an interpreter's) runs too. */
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = previousHandler;
  sigemptyset(&a.sa_mask);
  sigaction(SIGTERM, &a, NULL);
  CHECK(DerawIoCancelOnSignals(error, sizeof error) == 0);
  readAndStop("SIGTERM, nothing written", 0, terminate);
  CHECK(previousRan == 1);
  previousRan = 0;
  readAndStop("SIGTERM, part of a clip written", 20000, terminate);
  CHECK(previousRan == 1);

  /* A handler installed after it (as an interpreter's signal.signal does) takes its place; called
   * again, it goes back in front of that one, which still runs. */
  previousRan = 0;
  sigaction(SIGTERM, &a, NULL);
  CHECK(DerawIoCancelOnSignals(error, sizeof error) == 0);
  readAndStop("SIGTERM after another handler was installed", 0, terminate);
  CHECK(previousRan == 1);

  /* After the reset, reading works again. */
  DerawIoMedia* media = NULL;
  CHECK(DerawIoMediaOpen(clip, 0, 1, NULL, NULL, &media, error, sizeof error) == 0 &&
        media != NULL);
  if (media) {
    DerawIoMediaFrame frame;
    CHECK(DerawIoMediaNext(media, &frame, error, sizeof error) == 1);
    DerawIoMediaClose(media);
  }
  unlink(fifo);
  if (failures) return 1;
  printf("deraw_io cancel: ok\n");
  return 0;
}
