/* Converts a 2x2 mid-grey frame and checks the library's answer: with the identity curve, matrix
 * and gains, a 10-bit Y, U, V of 512 gives 512 at every site. */
#include <stdio.h>
#include <string.h>

#include <pemodeRaw.h>

int main(void) {
  const DeRawVersionInfo v = pemodeRawGetVersion();
  if (strcmp(v.versionText, "libpemo_deRaw 1.0.0.2") != 0) {
    fprintf(stderr, "consumer: unexpected version \"%s\"\n", v.versionText);
    return 1;
  }
  uint16_t y[4] = {512, 512, 512, 512}, uv[2] = {512, 512}, out[4] = {0, 0, 0, 0};
  DeRawYuvFrame yuv;
  memset(&yuv, 0, sizeof yuv);
  yuv.yPlane = y;
  yuv.uvPlane = uv;
  yuv.yStride = 4;
  yuv.uvStride = 4;
  DeRawBayerFrame bayer;
  memset(&bayer, 0, sizeof bayer);
  bayer.width = 2;
  bayer.height = 2;
  bayer.rowStride = 4;
  bayer.pixels = out;
  bayer.bitDepth = 10;
  bayer.bayerPattern = DERAW_PATTERN_RGGB;
  const int32_t curve[2] = {0, 1023};
  const DeRawColorMatrix identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const int32_t status =
      DeRawProcess(&yuv, &bayer, 10, curve, 2, &identity, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f);
  if (status != DERAW_OK) {
    fprintf(stderr, "consumer: DeRawProcess returned %d\n", (int)status);
    return 1;
  }
  for (int i = 0; i < 4; ++i)
    if (out[i] != 512) {
      fprintf(stderr, "consumer: sample %d is %u, expected 512\n", i, out[i]);
      return 1;
    }
  printf("consumer: ok\n");
  return 0;
}
