/*
 * Every entry point of libpemo_deraw_io's C interface once, from C, on good and bad input, with
 * error buffers too small for the message: the Python package's calls, where the sanitizer
 * builds (which cannot load the library into an interpreter) can watch them.
 * Usage: deraw_io_check FOLDER [DAMAGED] (FOLDER: where it writes its deraw_io_check.* files,
 * removed again; DAMAGED: a clip of 4 frames whose third one cannot be decoded)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pemo_deraw_io.h"

static int failures = 0;
static const char* const kFiles[] = {"two.p010", "m.dng", "m.png", "m.raw", "s.dng", "media.dng"};
static char folder[4000];

static const char* file(const char* name) {
  static char path[4096];
  snprintf(path, sizeof path, "%s/deraw_io_check.%s", folder, name);
  return path;
}

static void removeFiles(void) {
  for (size_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) unlink(file(kFiles[i]));
}

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* ---- Output names and claims ------------------------------------------------------------------
 */

static void checkOutputNames(void) {
  static const struct {
    const char *input, *folder;
    int32_t numbered;
    int64_t frame;
    const char *extension, *name;
  } names[] = {
      {"clip.p010", "out", 0, 0, ".dng", "out/clip.dng"},
      {"in/clip.p010", "out/", 1, 12, ".dng", "out/clip_00012.dng"},
      {"in/clip.p010", "", 1, 123456, ".raw", "in/clip_123456.raw"}, /* beside the input */
      {"in/clip.p010", NULL, 0, 0, ".dng", "in/clip.dng"},
      {"in/.hidden", "o", 0, 0, ".dng", "o/.hidden.dng"},
      {"in/a.b.c", "o", 0, 0, ".dng", "o/a.b.dng"},
  };
  char name[64], error[256], tiny[4];
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const size_t n = DerawIoOutputName(names[i].input, names[i].folder, names[i].numbered,
                                       names[i].frame, names[i].extension, name, sizeof name);
    if (n != strlen(names[i].name) || strcmp(name, names[i].name) != 0)
      fprintf(stderr, "output name %zu: \"%s\", not \"%s\"\n", i, name, names[i].name), ++failures;
  }
  CHECK(DerawIoOutputName("clip.p010", "out", 0, 0, ".dng", tiny, sizeof tiny) == 12 &&
        strcmp(tiny, "out") == 0);
  CHECK(DerawIoOutputStem("a/b.c.d", name, sizeof name) == 3 && strcmp(name, "b.c") == 0);
  CHECK(DerawIoOutputStem("a/b.c.d", NULL, 0) == 3);

  size_t length = 0;
  CHECK(DerawIoOutputPatternName("f_%05d.dng", 7, name, sizeof name, &length, error,
                                 sizeof error) == 0 &&
        strcmp(name, "f_00007.dng") == 0 && length == 11);
  CHECK(DerawIoOutputPatternName("100%%_%d", 12, name, sizeof name, &length, error, sizeof error) ==
            0 &&
        strcmp(name, "100%_12") == 0);
  CHECK(DerawIoOutputPatternName("f_%05d.dng", 7, tiny, sizeof tiny, &length, error,
                                 sizeof error) == 1 &&
        length == 11);
  CHECK(DerawIoOutputPatternName("f_%x.dng", 7, name, sizeof name, NULL, error, sizeof error) ==
            1 &&
        strstr(error, "only %d or %05d") != NULL);
  CHECK(DerawIoOutputPatternName("%d_%d", 7, name, sizeof name, NULL, error, sizeof error) == 1 &&
        strstr(error, "more than one frame number") != NULL);

  /* Claims by the file, whatever the spelling: an input, a name taken, a folder not made yet. */
  char in[4096], spelled[4200], link[4096], under[4200];
  snprintf(in, sizeof in, "%s", file("claims.in"));
  FILE* f = fopen(in, "wb");
  CHECK(f != NULL);
  if (f) fclose(f);
  snprintf(link, sizeof link, "%s", file("claims.link"));
  CHECK(symlink(in, link) == 0);
  DerawIoOutputClaims* claims = DerawIoOutputClaimsCreate();
  CHECK(claims != NULL);
  DerawIoClaim c;
  CHECK(DerawIoOutputClaimsProtectInput(claims, in, 3, error, sizeof error) == 0);
  CHECK(DerawIoOutputClaimsProtectInput(claims, file("claims.none"), 4, error, sizeof error) == 0);
  CHECK(DerawIoOutputClaimsProtectInput(claims, in, -1, error, sizeof error) == 1);
  snprintf(spelled, sizeof spelled, "%s/./deraw_io_check.claims.in", folder);
  CHECK(DerawIoOutputClaim(claims, spelled, 0, 0, &c, error, sizeof error) ==
            DERAW_IO_CLAIM_INPUT &&
        c.input == 3 && c.exists == 1 && strstr(error, "claims.in") != NULL);
  CHECK(DerawIoOutputClaim(claims, link, 0, 0, &c, error, sizeof error) == DERAW_IO_CLAIM_INPUT &&
        c.input == 3);
  CHECK(DerawIoOutputClaim(claims, file("claims.out"), 0, 5, &c, error, sizeof error) ==
            DERAW_IO_CLAIMED &&
        c.exists == 0);
  CHECK(DerawIoOutputClaim(claims, file("claims.out"), 0, 5, &c, error, sizeof error) ==
        DERAW_IO_CLAIMED);
  snprintf(spelled, sizeof spelled, "%s//deraw_io_check.claims.out", folder);
  CHECK(DerawIoOutputClaim(claims, spelled, 1, 6, &c, tiny, sizeof tiny) == DERAW_IO_CLAIM_TAKEN &&
        c.input == 0 && c.frame == 5 && strlen(tiny) == 3);
  snprintf(under, sizeof under, "%s/deraw_io_check.new/a/../x.dng", folder);
  CHECK(DerawIoOutputClaim(claims, under, 2, 0, &c, error, sizeof error) == DERAW_IO_CLAIMED &&
        c.exists == 0);
  snprintf(under, sizeof under, "%s/deraw_io_check.new/./b/../x.dng", folder);
  CHECK(DerawIoOutputClaim(claims, under, 2, 1, &c, error, sizeof error) == DERAW_IO_CLAIM_TAKEN &&
        c.frame == 0);
  snprintf(under, sizeof under, "%s/x.dng", in); /* a file is no folder */
  CHECK(DerawIoOutputClaim(claims, under, 2, 2, &c, error, sizeof error) == DERAW_IO_CLAIM_FAILED &&
        strstr(error, "claims.in/x.dng") != NULL);
  CHECK(DerawIoOutputClaim(claims, file("claims.out"), -1, 0, &c, error, sizeof error) ==
        DERAW_IO_CLAIM_FAILED);
  DerawIoOutputClaimsDestroy(claims);
  unlink(link);
  unlink(in);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: deraw_io_check FOLDER [DAMAGED]\n");
    return 2;
  }
  char error[256], tiny[4], key[32];
  snprintf(folder, sizeof folder, "%s", argv[1]);
  removeFiles();
  const char* path;

  /* Parameters: defaults, a file's text, the checks naming the key, warnings. */
  DerawIoParams* p = DerawIoParamsCreate();
  CHECK(p != NULL);
  const char* text =
      "{\"curve\": [0, 600, 1023], \"redGain\": 1.9, \"bayerPattern\": \"GBRG\", \"bitDepth\": 12}";
  CHECK(DerawIoParamsParseJson(p, text, strlen(text), "text", error, sizeof error) == 0);
  int32_t curve[8], pattern = -1, depth = -1;
  float matrix[9], gains[5];
  CHECK(DerawIoParamsGet(p, NULL, 0, NULL, NULL, NULL, NULL) == 3);
  CHECK(DerawIoParamsGet(p, curve, 2, matrix, gains, &pattern, &depth) ==
        3); /* 2 of 3 points written */
  CHECK(curve[1] == 600 && pattern == 3 && depth == 12 && gains[2] > 1.89f && matrix[0] == 1.0f);
  CHECK(DerawIoParamsGet(p, curve, 8, matrix, gains, &pattern, &depth) == 3 && curve[2] == 1023);
  CHECK(DerawIoParamsValidate(p, key, sizeof key, error, sizeof error) == 0 && key[0] == '\0');
  CHECK(DerawIoParamsParseJson(p, "{\"redGain\": ", 12, "cut", tiny, sizeof tiny) == 1 &&
        strlen(tiny) == 3);
  CHECK(DerawIoParamsParseJson(p, "{\"bitDepth\": 12.5}", 18, "x", error, 1) == 1 &&
        error[0] == '\0');
  const float bad[5] = {1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  DerawIoParamsSet(p, curve, 3, matrix, bad, 0, 10);
  CHECK(DerawIoParamsValidate(p, key, sizeof key, error, sizeof error) == 1 &&
        strcmp(key, "greenGain") == 0);
  /* The tool's own checks reach the package too: one curve point, a subnormal gain. */
  const float subnormal[5] = {1.0f, 1.0f, 1e-40f, 1.0f, 1.0f};
  DerawIoParamsSet(p, curve, 3, matrix, subnormal, 0, 10);
  CHECK(DerawIoParamsValidate(p, key, sizeof key, error, sizeof error) == 1 &&
        strcmp(key, "redGain") == 0);
  DerawIoParamsSet(p, curve, 1, matrix, gains, 0, 10);
  CHECK(DerawIoParamsValidate(p, key, sizeof key, error, sizeof error) == 1 &&
        strcmp(key, "curve") == 0 && strstr(error, "at least two points") != NULL);
  const float zero[9] = {0};
  DerawIoParamsSet(p, curve, 3, zero, gains, 0, 10);
  CHECK(DerawIoParamsWarnings(p, 10, tiny, sizeof tiny) >= 1 && strlen(tiny) == 3);
  path = file("missing.json");
  CHECK(DerawIoParamsLoadJson(p, path, error, sizeof error) == 1 &&
        strstr(error, "missing.json") != NULL);

  /* Frames: a 3 x 5 P010 file of two frames, decoded and read back. */
  DerawIoGeometry g = {DerawIoFormatFromName("p010"), 5, 3, 0, 0, 10};
  int64_t bytes = 0;
  int32_t bits = 0;
  CHECK(DerawIoFormatFromName("p012") == -1 && DerawIoFormatFromName(NULL) == -1);
  CHECK(DerawIoFrameSize(&g, &bytes, &bits, error, sizeof error) == 0 && bytes == 2 * (15 + 12) &&
        bits == 10);
  uint8_t frames[108];
  for (size_t i = 0; i < sizeof frames; ++i) frames[i] = (uint8_t)(i & 1 ? i : 0x40);
  uint16_t y[15], uv[12];
  CHECK(DerawIoDecodeFrame(frames, 54, &g, y, uv, error, sizeof error) == 0 &&
        y[0] == (uint16_t)(0x0140 >> 6));
  CHECK(DerawIoDecodeFrame(frames, 53, &g, y, uv, error, sizeof error) == 1);
  path = file("two.p010");
  FILE* f = fopen(path, "wb");
  CHECK(f && fwrite(frames, 1, sizeof frames, f) == sizeof frames && fclose(f) == 0);
  DerawIoReader* r = NULL;
  CHECK(DerawIoReaderOpen(path, &g, &r, error, sizeof error) == 0 && r != NULL);
  if (r) {
    CHECK(DerawIoReaderNext(r, y, uv, error, sizeof error) == 1);
    CHECK(DerawIoReaderNext(r, y, uv, error, sizeof error) == 1 && y[0] == (uint16_t)(0x3740 >> 6));
    CHECK(DerawIoReaderNext(r, y, uv, error, sizeof error) == 0);
    DerawIoReaderClose(r);
  }
  path = file("none.p010");
  CHECK(DerawIoReaderOpen(path, &g, &r, error, sizeof error) == DERAW_IO_SYSTEM && r == NULL &&
        strstr(error, "none.p010: cannot open") != NULL);
  DerawIoGeometry wrong = {99, 5, 3, 0, 0, 10};
  CHECK(DerawIoFrameSize(&wrong, &bytes, &bits, error, sizeof error) == 1);

  /* Writers: a new file, an existing one kept, then replaced; a padded mosaic. */
  uint16_t mosaic[3][6] = {
      {1, 2, 3, 4, 5, 0xffff}, {6, 7, 8, 9, 10, 0xffff}, {11, 12, 13, 14, 15, 0xffff}};
  DerawIoParamsSet(p, curve, 3, matrix, gains, 3, 12);
  path = file("m.dng");
  DerawIoDngOptions dng = {&g, NULL, 0, NULL, NULL, 0, NULL, NULL};
  CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 0);
  const DerawIoDngOptions plain = {NULL, NULL, -1, NULL, NULL, 0, NULL, NULL},
                          replace = {NULL, NULL, -1, NULL, NULL, 1, NULL, NULL};
  CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &plain, error, sizeof error) ==
            DERAW_IO_EXISTS &&
        strstr(error, ": exists") != NULL);
  CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &replace, error, sizeof error) == 0);
  path = file("m.png");
  CHECK(DerawIoWritePreviewPng(path, &mosaic[0][0], 5, 3, 12, p, 0, error, sizeof error) == 0);
  path = file("m.raw");
  CHECK(DerawIoWriteRaw16(path, &mosaic[0][0], 5, 3, 12, 0, error, sizeof error) == 0);
  CHECK(DerawIoWriteRaw16(path, &mosaic[0][0], 5, 3, 8, 1, error, sizeof error) ==
        1); /* rows overlap */
  f = fopen(path, "rb");
  uint8_t raw[31];
  CHECK(f && fread(raw, 1, sizeof raw, f) == 30 && raw[0] == 1 && raw[10] == 6 && raw[29] == 0);
  if (f) fclose(f);
  path = file("no/such/folder/m.raw");
  CHECK(DerawIoWriteRaw16(path, &mosaic[0][0], 5, 3, 12, 0, error, sizeof error) == 1);

  /* The sensor stage (p: GBRG, 12 bits): the pedestal alone is exact, black + v 3839 / 4095 to the
   * nearest integer, a sample above white taken as white; the padding stays; bad models and
   * strides are refused; the DNG writer takes the model and a JSON record. */
  DerawIoSensor sensor = {{256, 256, 256, 256}, 0.0, 0.0, 7, 0};
  uint16_t m2[2][4] = {{0, 2048, 4095, 0xabcd}, {9999, 1, 2, 0xabcd}};
  CHECK(DerawIoSensorApply(&m2[0][0], 3, 2, 8, p, &sensor, error, sizeof error) == 0);
  CHECK(m2[0][0] == 256 && m2[0][1] == 2176 && m2[0][2] == 4095 && m2[0][3] == 0xabcd);
  CHECK(m2[1][0] == 4095 && m2[1][1] == 257 && m2[1][2] == 258 && m2[1][3] == 0xabcd);
  sensor.blackLevel[2] = 4095;
  CHECK(DerawIoSensorApply(&m2[0][0], 3, 2, 8, p, &sensor, error, sizeof error) == 1 &&
        strstr(error, "black"));
  sensor.blackLevel[2] = 256;
  sensor.shotNoise = 1e-3;
  CHECK(DerawIoSensorApply(&m2[0][0], 3, 2, 7, p, &sensor, error, sizeof error) == 1);
  CHECK(DerawIoSensorApply(&m2[0][0], 3, 2, 8, p, &sensor, error, sizeof error) == 0 &&
        m2[0][3] == 0xabcd);
  path = file("s.dng");
  dng = (DerawIoDngOptions){NULL, NULL, -1, &sensor, "{\"seed\": 7}", 0, NULL, NULL};
  CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 0);
  dng = (DerawIoDngOptions){NULL, NULL, -1, &sensor, "not JSON", 1, NULL, NULL};
  CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 1);

  /* A frame's sensor from the tool's settings: the model, the camera put into the parameters
   * and the tool's record; a short record buffer fails with the length it needs and changes
   * nothing; the settings' refusals are the tool's. */
  DerawIoParams* q = DerawIoParamsCreate();
  CHECK(q != NULL);
  DerawIoSensorSettings st = {
      1, {64, 0, 0, 0}, DERAW_IO_NOISE_ISO | DERAW_IO_SEED, 1600.0, 0.0, 0.0, 5, 0};
  DerawIoSensor fs = {{0, 0, 0, 0}, 0.0, 0.0, 0, 0};
  char rec[2048];
  size_t recLength = 1;
  CHECK(DerawIoSensorFrame(&st, 3, q, &fs, rec, sizeof rec, &recLength, error, sizeof error) == 0);
  CHECK(fs.blackLevel[0] == 64 && fs.blackLevel[3] == 64 && fs.seed == 5 && fs.frame == 3);
  CHECK(fs.shotNoise == 1e-4 * 16.0 && fs.readNoise == 1e-8 * (16.0 * 16.0));
  CHECK(recLength == strlen(rec) && strstr(rec, "\"noiseIso\":1600.0") &&
        strstr(rec, "\"frame\":3") && !strstr(rec, "camera"));
  CHECK(DerawIoParamsGet(q, NULL, 0, NULL, NULL, NULL, NULL) == 2); /* no camera: parameters kept */
  st.given = DERAW_IO_RANDOM_PARAMS | DERAW_IO_SHOT_NOISE | DERAW_IO_READ_NOISE;
  st.randomParamsSeed = 1;
  st.shotNoise = 2e-3;
  st.readNoise = 0.0;
  DerawIoSensor before = fs;
  CHECK(DerawIoSensorFrame(&st, 0, q, &fs, rec, 16, &recLength, tiny, sizeof tiny) == 1 &&
        strlen(tiny) == 3);
  CHECK(recLength > 16 && memcmp(&before, &fs, sizeof fs) == 0);
  CHECK(DerawIoParamsGet(q, NULL, 0, NULL, NULL, NULL, NULL) == 2);
  CHECK(DerawIoSensorFrame(&st, 0, q, &fs, rec, recLength, NULL, error, sizeof error) == 1 &&
        strstr(error, "bytes") != NULL);
  CHECK(DerawIoSensorFrame(&st, 0, q, &fs, NULL, 0, &recLength, error, sizeof error) == 0 &&
        recLength > 16);
  CHECK(DerawIoSensorFrame(&st, 0, q, &fs, rec, recLength + 1, NULL, error, sizeof error) == 0 &&
        strlen(rec) == recLength);
  CHECK(fs.seed == 1 && fs.shotNoise == 2e-3 && fs.readNoise == 0.0 && fs.blackLevel[1] == 64);
  CHECK(strstr(rec, "\"camera\":{") && strstr(rec, "\"redGain\":1.51679754") &&
        strstr(rec, "\"shotNoise\":0.002"));
  CHECK(DerawIoParamsGet(q, curve, 8, matrix, gains, &pattern, &depth) == 33 &&
        gains[2] == 1.51679754f && gains[0] == 1.0f && matrix[0] == 1.7471559f && depth == 10);
  const struct {
    int32_t count, black;
    uint32_t given;
    double iso, shot;
    const char* reason;
  } refused[] = {
      {2, 64, 0, 0.0, 0.0, "takes 1, 3"},
      {5, 64, 0, 0.0, 0.0, "takes 1, 3"},
      {1, 1023, 0, 0.0, 0.0, "white level 1023"},
      {0, 0, DERAW_IO_NOISE_ISO, 0.0, 0.0, "--noise-iso"},
      {0, 0, DERAW_IO_SHOT_NOISE, 0.0, 1.5, "--shot-noise"},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    DerawIoSensorSettings bad = {refused[i].count,
                                 {refused[i].black, 0, 0, 0},
                                 refused[i].given,
                                 refused[i].iso,
                                 refused[i].shot,
                                 0.0,
                                 0,
                                 0};
    CHECK(DerawIoSensorFrame(&bad, 0, q, &fs, rec, sizeof rec, NULL, error, sizeof error) == 1 &&
          strstr(error, refused[i].reason) != NULL);
  }
  CHECK(DerawIoSensorFrame(NULL, 0, q, &fs, rec, sizeof rec, &recLength, error, sizeof error) ==
            1 &&
        recLength == 0);
  CHECK(DerawIoSensorFrame(&st, 0, NULL, &fs, rec, sizeof rec, NULL, error, sizeof error) == 1);
  DerawIoParamsDestroy(q);

  /* Media: the preview PNG just written, read back as a picture; the refusals name the file. */
  char png[4096];
  snprintf(png, sizeof png, "%s", file("m.png"));
  CHECK(DerawIoIsMedia(png) == 1 && DerawIoIsMedia(file("two.p010")) == 0 &&
        DerawIoIsMedia(NULL) == 0);
  CHECK(DerawIoIsMedia(file("missing.png")) == 0 && DerawIoIsMedia("-") == 2);
  DerawIoMediaInfo info = {0, 0, 0};
  CHECK(DerawIoMediaProbe(png, 0, -1, NULL, &info, error, sizeof error) == 0 &&
        info.frameCount == 1 && info.selectedCount == 1 && info.picture == 1);
  CHECK(DerawIoMediaProbe(png, 1, -1, NULL, &info, error, sizeof error) == 0 &&
        info.selectedCount == 0);
  CHECK(DerawIoMediaProbe(file("two.p010"), 0, -1, NULL, &info, tiny, sizeof tiny) == 1 &&
        strlen(tiny) == 3);
  CHECK(DerawIoMediaProbe(png, 2, 1, NULL, &info, error, sizeof error) == 1 &&
        strstr(error, "m.png: frames 2:1"));
  /* The system's refusals apart from a file that holds no media. */
  CHECK(DerawIoMediaProbe(file("missing.png"), 0, -1, NULL, &info, error, sizeof error) ==
            DERAW_IO_SYSTEM &&
        strstr(error, "missing.png: cannot open") != NULL);
  DerawIoMediaEntry entry;
  size_t entries = 9;
  CHECK(DerawIoMediaEntries(file("missing.png"), &entry, 1, &entries, error, sizeof error) ==
            DERAW_IO_SYSTEM &&
        entries == 0 && strstr(error, "missing.png: cannot open") != NULL);
  CHECK(DerawIoMediaEntries(file("two.p010"), &entry, 1, &entries, error, sizeof error) ==
            DERAW_IO_FAILED &&
        strstr(error, "two.p010: is not a video or picture") != NULL);
  DerawIoMedia* media = NULL;
  CHECK(DerawIoMediaOpen(png, 0, -1, NULL, NULL, &media, error, sizeof error) == 0 &&
        media != NULL);
  if (media) {
    DerawIoMediaFrame mf;
    CHECK(DerawIoMediaPlanes(media, y, uv, error, sizeof error) == 1); /* no frame yet */
    CHECK(DerawIoMediaNext(media, &mf, error, sizeof error) == 1 && mf.index == 0 &&
          mf.inputBits == 8);
    CHECK(mf.width == 5 && mf.height == 3 && mf.dngTime > 0);
    CHECK(DerawIoMediaPlanes(media, y, uv, error, sizeof error) == 0);
    char origin[512];
    const size_t length = DerawIoMediaSource(media, origin, sizeof origin);
    CHECK(length == strlen(origin) && strncmp(origin, "frame 0 (0.000 s) of ", 21) == 0 &&
          strstr(origin, "m.png: png"));
    CHECK(DerawIoMediaSource(media, tiny, sizeof tiny) == length && strlen(tiny) == 3);
    path = file("media.dng");
    dng = (DerawIoDngOptions){NULL, origin, mf.dngTime, NULL, NULL, 0, NULL, NULL};
    CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 0);
    dng = (DerawIoDngOptions){NULL, origin, -1, NULL, NULL, 0, NULL, NULL};
    CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, tiny, sizeof tiny) ==
              DERAW_IO_EXISTS &&
          strlen(tiny) == 3);
    dng = (DerawIoDngOptions){NULL, origin, -1, &sensor, "{}", 1, NULL, NULL};
    CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 0);
    dng = (DerawIoDngOptions){&g, origin, -1, NULL, NULL, 1, NULL, NULL}; /* two origins */
    CHECK(DerawIoWriteDng(path, &mosaic[0][0], 5, 3, 12, p, &dng, error, sizeof error) == 1);
    CHECK(DerawIoMediaNext(media, &mf, error, sizeof error) == 0 &&
          DerawIoMediaNext(media, &mf, error, 1) == 0);
    CHECK(DerawIoMediaPlanes(media, y, uv, error, sizeof error) == 1 &&
          DerawIoMediaSource(media, NULL, 0) == 0);
    DerawIoMediaClose(media);
  }
  /* a range past the picture: no frames */
  CHECK(DerawIoMediaOpen(png, 1, -1, NULL, NULL, &media, error, sizeof error) == 0 &&
        media != NULL);
  if (media) {
    DerawIoMediaFrame mf;
    CHECK(DerawIoMediaNext(media, &mf, error, sizeof error) == 0);
    DerawIoMediaClose(media);
  }
  CHECK(DerawIoMediaOpen(file("two.p010"), 0, -1, NULL, NULL, &media, error, sizeof error) ==
            DERAW_IO_FAILED &&
        media == NULL && strstr(error, "two.p010: is not a video or picture") != NULL);
  CHECK(DerawIoMediaOpen(file("missing.png"), 0, -1, NULL, NULL, &media, tiny, sizeof tiny) ==
            DERAW_IO_SYSTEM &&
        media == NULL && strlen(tiny) == 3);
  CHECK(DerawIoMediaOpen(folder, 0, -1, NULL, NULL, &media, error, sizeof error) ==
            DERAW_IO_FAILED &&
        strstr(error, "is a folder") != NULL);
  CHECK(DerawIoMediaOpen(NULL, 0, -1, NULL, NULL, &media, error, sizeof error) == DERAW_IO_FAILED &&
        media == NULL);
  CHECK(DerawIoMediaNext(NULL, NULL, error, sizeof error) == -1);
  DerawIoMediaClose(NULL);

  /* A damaged frame: reported by its file and number, and the frames after it still come. */
  if (argc == 3) {
    CHECK(DerawIoMediaOpen(argv[2], 0, -1, NULL, NULL, &media, error, sizeof error) == 0 &&
          media != NULL);
    if (media) {
      DerawIoMediaFrame mf;
      int64_t seen[5] = {-1, -1, -1, -1, -1};
      int32_t got[5] = {-9, -9, -9, -9, -9};
      for (int i = 0; i < 5; ++i) {
        got[i] = DerawIoMediaNext(media, &mf, i == 2 ? tiny : error,
                                  i == 2 ? sizeof tiny : sizeof error);
        seen[i] = mf.index;
        if (got[i] == 2) CHECK(DerawIoMediaPlanes(media, y, uv, error, sizeof error) == 1);
      }
      CHECK(got[0] == 1 && got[1] == 1 && got[2] == 2 && got[3] == 1 && got[4] == 0);
      CHECK(seen[2] == 2 && seen[3] == 3 && strlen(tiny) == 3);
      DerawIoMediaClose(media);
    }
    DerawIoMediaOpen(argv[2], 2, 3, NULL, NULL, &media, error, sizeof error);
    if (media) {
      DerawIoMediaFrame mf;
      CHECK(DerawIoMediaNext(media, &mf, error, sizeof error) == 2 &&
            strstr(error, "damaged.mkv: frame 2: cannot be decoded") != NULL);
      CHECK(DerawIoMediaNext(media, &mf, error, sizeof error) == 0);
      DerawIoMediaClose(media);
    }
  }

  DerawIoParamsDestroy(p);
  checkOutputNames();
  removeFiles();
  if (failures) return 1;
  printf("deraw_io C interface: ok\n");
  return 0;
}
