/* The floor under the tool's headerless runs: what any program converting P010 frames to files
 * must do, and nothing more. Each thread takes the next frame, reads it with pread into buffers
 * it keeps, shifts P010 down in place, runs DeRawProcess (the tool's default parameters) into a
 * mosaic it keeps, and writes the samples to a file of their own: a temporary name, fsync,
 * rename. No metadata, no checks, no FFmpeg: libpemo_deRaw and the C library only.
 * Usage: io_floor INPUT WIDTH HEIGHT BIT_DEPTH OUTDIR THREADS
 * Prints the seconds the frames took (after the process started) to standard output. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pemodeRaw.h"

static int g_fd, g_width, g_height, g_bitDepth;
static int64_t g_frames;
static const char* g_outDir;
static atomic_long g_next;
static atomic_int g_failed;

static int readAll(int fd, void* dst, size_t n, off_t at) {
  for (size_t done = 0; done < n;) {
    const ssize_t got = pread(fd, (char*)dst + done, n - done, at + (off_t)done);
    if (got <= 0) return -1;
    done += (size_t)got;
  }
  return 0;
}

static int writeAll(int fd, const void* src, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t put = write(fd, (const char*)src + done, n - done);
    if (put <= 0) return -1;
    done += (size_t)put;
  }
  return 0;
}

static void* work(void* unused) {
  (void)unused;
  const size_t w = (size_t)g_width, h = (size_t)g_height;
  const size_t uvw = (w + 1) / 2 * 2, ch = (h + 1) / 2;
  const size_t ySamples = w * h, uvSamples = uvw * ch;
  uint16_t* y = malloc(ySamples * 2);
  uint16_t* uv = malloc(uvSamples * 2);
  uint16_t* mosaic = malloc(ySamples * 2);
  if (!y || !uv || !mosaic) {
    atomic_fetch_add(&g_failed, 1);
    return NULL;
  }
  const int32_t curve[2] = {0, 1023};
  DeRawColorMatrix matrix = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  for (;;) {
    const long i = atomic_fetch_add(&g_next, 1);
    if (i >= g_frames) break;
    const off_t at = (off_t)i * (off_t)((ySamples + uvSamples) * 2);
    if (readAll(g_fd, y, ySamples * 2, at) ||
        readAll(g_fd, uv, uvSamples * 2, at + (off_t)(ySamples * 2))) {
      atomic_fetch_add(&g_failed, 1);
      break;
    }
    for (size_t k = 0; k < ySamples; ++k) y[k] >>= 6;
    for (size_t k = 0; k < uvSamples; ++k) uv[k] >>= 6;
    DeRawYuvFrame yuv = {0};
    yuv.yPlane = y;
    yuv.uvPlane = uv;
    yuv.yStride = (int32_t)(w * 2);
    yuv.uvStride = (int32_t)(uvw * 2);
    DeRawBayerFrame bayer = {0};
    bayer.width = g_width;
    bayer.height = g_height;
    bayer.rowStride = (int32_t)(w * 2);
    bayer.pixels = mosaic;
    bayer.bitDepth = g_bitDepth;
    bayer.bayerPattern = DERAW_PATTERN_RGGB;
    if (DeRawProcess(&yuv, &bayer, 10, curve, 2, &matrix, 1, 1, 1, 1, 1) != DERAW_OK) {
      atomic_fetch_add(&g_failed, 1);
      break;
    }
    char temp[4096], name[4096];
    snprintf(temp, sizeof temp, "%s/.floor.XXXXXX", g_outDir);
    snprintf(name, sizeof name, "%s/f_%ld.raw", g_outDir, i);
    const int out = mkostemp(temp, O_CLOEXEC);
    if (out < 0 || writeAll(out, mosaic, ySamples * 2) || fsync(out) || close(out) ||
        rename(temp, name)) {
      atomic_fetch_add(&g_failed, 1);
      break;
    }
  }
  free(y);
  free(uv);
  free(mosaic);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s INPUT WIDTH HEIGHT BIT_DEPTH OUTDIR THREADS\n", argv[0]);
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  g_width = atoi(argv[2]);
  g_height = atoi(argv[3]);
  g_bitDepth = atoi(argv[4]);
  g_outDir = argv[5];
  const int threads = atoi(argv[6]);
  g_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (g_width < 1 || g_height < 1 || threads < 1 || threads > 256 || g_fd < 0 || fstat(g_fd, &st)) {
    fprintf(stderr, "io_floor: bad arguments or unreadable input\n");
    return 2;
  }
  const int64_t frameBytes =
      ((int64_t)g_width * g_height + (int64_t)(g_width + 1) / 2 * 2 * ((g_height + 1) / 2)) * 2;
  g_frames = st.st_size / frameBytes;
  pthread_t pool[256];
  for (int t = 1; t < threads; ++t) pthread_create(&pool[t], NULL, work, NULL);
  work(NULL);
  for (int t = 1; t < threads; ++t) pthread_join(pool[t], NULL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9);
  return atomic_load(&g_failed) ? 1 : 0;
}
