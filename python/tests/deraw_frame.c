/*
 * Runs one frame through DeRawProcess from C, for the Python binding's tests to compare against.
 *
 * Usage: deraw_frame JOB OUT
 * JOB (native byte order): "PDRF", int32 width, height, inputBits, bitDepth, bayerPattern,
 * curvePoints; float32 gainDivisor, gainFactor, redGain, greenGain, blueGain, m[9]; int32
 * curve[curvePoints]; uint16 luma[height][width]; uint16 chroma[(height + 1) / 2][width rounded
 * up to even]. Both planes are packed.
 * OUT: int32 status, then, on status 0, uint16 samples[height][width].
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pemodeRaw.h"

static int readAll(FILE* f, void* dst, size_t bytes) { return fread(dst, 1, bytes, f) == bytes; }

static void* readBlock(FILE* f, size_t bytes) {
  /* One spare byte keeps an empty block a real allocation. */
  void* p = malloc(bytes + 1);
  if (p && !readAll(f, p, bytes)) {
    free(p);
    p = NULL;
  }
  return p;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: deraw_frame JOB OUT\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  char magic[4];
  int32_t head[6];
  float gains[5];
  DeRawColorMatrix matrix;
  if (!readAll(in, magic, 4) || memcmp(magic, "PDRF", 4) != 0 || !readAll(in, head, sizeof head) ||
      !readAll(in, gains, sizeof gains) || !readAll(in, matrix.m, sizeof matrix.m)) {
    fprintf(stderr, "%s: bad job header\n", argv[1]);
    return 1;
  }
  const int32_t width = head[0], height = head[1], inputBits = head[2];
  const int32_t curvePoints = head[5];
  if (width < 0 || height < 0 || curvePoints < 0) {
    fprintf(stderr, "%s: negative size\n", argv[1]);
    return 1;
  }
  const size_t chromaWidth = ((size_t)width + 1) / 2 * 2;
  const size_t chromaRows = ((size_t)height + 1) / 2;
  const size_t lumaSamples = (size_t)width * (size_t)height;
  int32_t* curve = readBlock(in, (size_t)curvePoints * sizeof(int32_t));
  uint16_t* luma = readBlock(in, lumaSamples * 2);
  uint16_t* chroma = readBlock(in, chromaRows * chromaWidth * 2);
  uint16_t* samples = malloc(lumaSamples * 2 + 1);
  fclose(in);
  if (!curve || !luma || !chroma || !samples) {
    fprintf(stderr, "%s: short job file or no memory\n", argv[1]);
    return 1;
  }

  DeRawYuvFrame yuv;
  memset(&yuv, 0, sizeof yuv);
  yuv.yPlane = luma;
  yuv.uvPlane = chroma;
  yuv.yStride = width * 2;
  yuv.uvStride = (int32_t)(chromaWidth * 2);
  DeRawBayerFrame bayer;
  memset(&bayer, 0, sizeof bayer);
  bayer.width = width;
  bayer.height = height;
  bayer.rowStride = width * 2;
  bayer.pixels = samples;
  bayer.bitDepth = head[3];
  bayer.bayerPattern = head[4];

  const int32_t status = DeRawProcess(&yuv, &bayer, inputBits, curve, curvePoints, &matrix,
                                      gains[0], gains[1], gains[2], gains[3], gains[4]);

  FILE* out = fopen(argv[2], "wb");
  int ok = out && fwrite(&status, sizeof status, 1, out) == 1;
  if (ok && status == DERAW_OK) ok = fwrite(samples, 2, lumaSamples, out) == lumaSamples;
  if (out && fclose(out) != 0) ok = 0;
  free(curve);
  free(luma);
  free(chroma);
  free(samples);
  if (!ok) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
