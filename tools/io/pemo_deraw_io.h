/*
 * libpemo_deraw_io: the deraw tool's parameter file reader and checks, frame readers and output
 * writers, as a small C interface for the Python package (through ctypes). The tool links the
 * same shared object, so both read and write through one implementation.
 *
 * Internal to this project: installed beside libpemo_deRaw.so for the Python package, no
 * header installed, no stability promised beyond the package of the same build.
 *
 * Every function that can fail returns 0 on success and a failure code otherwise, with a
 * one-line reason (naming the file, for file functions) written into error (errorSize bytes,
 * always NUL-terminated, cut short if needed). No function keeps a pointer it was given.
 */
#ifndef DERAW_IO_H
#define DERAW_IO_H

#include <stddef.h>
#include <stdint.h>

#include "pemodeRaw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DERAW_IO_EXPORT __attribute__((visibility("default")))

/* Failure codes. */
#define DERAW_IO_FAILED 1 /* refused or failed: the reason says which and why */
#define DERAW_IO_EXISTS 2 /* a writer kept an existing output: overwrite was not given */
#define DERAW_IO_SYSTEM                                                         \
  3 /* an input's reader: the system refused to open or read it, or to load the \
       media reader; any other failure of an input is its content's */

/* ---- Parameters: what the forward processing did, and the Bayer format wanted back ---------- */

typedef struct DerawIoParams DerawIoParams; /* opaque */

/* The tool's defaults: curve {0, 1023}, identity matrix, gains 1, RGGB, 10 bits. */
DERAW_IO_EXPORT DerawIoParams* DerawIoParamsCreate(void);
DERAW_IO_EXPORT void DerawIoParamsDestroy(DerawIoParams* params);

/* A parameter file read over params (keys left out keep their values), as the tool reads -p:
 * from the file at path, or, with DerawIoParamsParseJson, from length bytes of text whose
 * messages name source. */
DERAW_IO_EXPORT int32_t DerawIoParamsLoadJson(DerawIoParams* params, const char* path, char* error,
                                              size_t errorSize);
DERAW_IO_EXPORT int32_t DerawIoParamsParseJson(DerawIoParams* params, const char* text,
                                               size_t length, const char* source, char* error,
                                               size_t errorSize);

/* Fields. gains: gainDivisor, gainFactor, redGain, greenGain, blueGain. Get writes up to
 * curveCapacity points and returns the number of points (call with 0 to learn it). */
DERAW_IO_EXPORT int32_t DerawIoParamsGet(const DerawIoParams* params, int32_t* curve,
                                         int32_t curveCapacity, float matrix[9], float gains[5],
                                         int32_t* bayerPattern, int32_t* bitDepth);
DERAW_IO_EXPORT void DerawIoParamsSet(DerawIoParams* params, const int32_t* curve,
                                      int32_t curvePoints, const float matrix[9],
                                      const float gains[5], int32_t bayerPattern, int32_t bitDepth);

/* 1 when params' curve was given (read from a parameter file's "curve", or a --random-params
 * camera's), 0 when it is the default: then a video's or picture's own transfer is undone
 * (DerawIoMediaColour), as the tool does. DerawIoParamsSet leaves it as it was. */
DERAW_IO_EXPORT int32_t DerawIoParamsCurveGiven(const DerawIoParams* params);

/* The tool's checks: 0 when the library can take params, else DERAW_IO_FAILED with the tool's
 * reason, and the parameter file's key at fault ("curve", "colorMatrix", "redGain", ...) in key. */
DERAW_IO_EXPORT int32_t DerawIoParamsValidate(const DerawIoParams* params, char* key,
                                              size_t keySize, char* error, size_t errorSize);

/* The name of a bayerPattern value as a parameter file writes it ("RGGB", "GRBG", "BGGR",
 * "GBRG" for 0 to 3); NULL for any other value. */
DERAW_IO_EXPORT const char* DerawIoBayerPatternName(int32_t bayerPattern);

/* The significant bits the library takes in input samples, lowest and highest. */
DERAW_IO_EXPORT int32_t DerawIoInputBitsRange(int32_t* lowest, int32_t* highest);

/* The tool's warnings for values the library takes but that are almost certainly mistakes (a
 * singular matrix, a falling curve, a curve beyond the inputBits range, ...), for input of
 * inputBits: their number, and the sentences, one a line, in text. inputBits 0: a decoded picture
 * or video, whose depth is the source's, as the tool takes it unless --input-bits is given (the
 * library rescales the curve to the input's top: its scale is no mistake); warned once for a
 * run's parameters, not for each frame's camera of --random-params. */
DERAW_IO_EXPORT int32_t DerawIoParamsWarnings(const DerawIoParams* params, int32_t inputBits,
                                              char* text, size_t textSize);

/* ---- Frame files: headerless YUV 4:2:0, one frame after another ------------------------------ */

/* The input formats of the tool's -f, by its names ("p010", "p016", "yuv16", "nv12",
 * "yuv420p10", "yuv420p16", ...); -1 for a name it does not read. */
DERAW_IO_EXPORT int32_t DerawIoFormatFromName(const char* name);

/* One frame's layout in a file. yStride, uvStride: bytes per row in the file, 0 for packed;
 * bits: significant bits of yuv16 input. */
typedef struct DerawIoGeometry {
  int32_t format;
  int32_t width;
  int32_t height;
  int32_t yStride;
  int32_t uvStride;
  int32_t bits;
} DerawIoGeometry;

/* Bytes of one frame in the file and the bits the library is told its samples hold, after the
 * tool's checks of the geometry (and of the frame size the library takes). */
DERAW_IO_EXPORT int32_t DerawIoFrameSize(const DerawIoGeometry* geometry, int64_t* frameBytes,
                                         int32_t* inputBits, char* error, size_t errorSize);

/* The tool's check of a frame's size against the largest frame the library takes (width and
 * height at least 1). */
DERAW_IO_EXPORT int32_t DerawIoFrameSizeCheck(int32_t width, int32_t height, char* error,
                                              size_t errorSize);

/* DeRawProcess (same arguments) of a frame whose samples are checked first: when a plane holds a
 * sample above 2^inputBits - 1 (y: height rows of width samples, uv: ceil(height / 2) rows of
 * 2 * ceil(width / 2)), the library is not called and the output is untouched; *above then names
 * the planes (DERAW_IO_Y_ABOVE, DERAW_IO_UV_ABOVE) and the return is DERAW_IO_FAILED. Otherwise
 * *above is 0, *status is the library's status and the return is 0. */
#define DERAW_IO_Y_ABOVE 1
#define DERAW_IO_UV_ABOVE 2
DERAW_IO_EXPORT int32_t DerawIoProcessChecked(const DeRawYuvFrame* yuvFrame,
                                              const DeRawBayerFrame* bayerFrame, int32_t inputBits,
                                              const int32_t* curve, int32_t curvePoints,
                                              const DeRawColorMatrix* colorMatrix,
                                              float gainDivisor, float gainFactor, float redGain,
                                              float greenGain, float blueGain, int32_t* above,
                                              int32_t* status);

/* One frame's bytes into the library's layout: y, height rows of width samples; uv,
 * ceil(height / 2) rows of 2 * ceil(width / 2) samples (U, V pairs); both packed. */
DERAW_IO_EXPORT int32_t DerawIoDecodeFrame(const uint8_t* bytes, size_t length,
                                           const DerawIoGeometry* geometry, uint16_t* y,
                                           uint16_t* uv, char* error, size_t errorSize);

/* The tool's reader of a file, FIFO, device or "-" (standard input): frames in order, one at a
 * time. Open sets *reader (NULL on failure). Next writes the next frame as DecodeFrame does and
 * returns 1, returns 0 after the last frame, and -1 on failure (a read error, a trailing
 * partial frame, a sample beyond its depth). Their messages name the file. */
typedef struct DerawIoReader DerawIoReader; /* opaque */
DERAW_IO_EXPORT int32_t DerawIoReaderOpen(const char* path, const DerawIoGeometry* geometry,
                                          DerawIoReader** reader, char* error, size_t errorSize);
DERAW_IO_EXPORT int32_t DerawIoReaderNext(DerawIoReader* reader, uint16_t* y, uint16_t* uv,
                                          char* error, size_t errorSize);
DERAW_IO_EXPORT void DerawIoReaderClose(DerawIoReader* reader);

/* ---- Videos and pictures: decoded through FFmpeg's libraries, as the tool's -f auto -----------
 */

/* 1 when path is a regular file whose first bytes are a video or picture the tool reads, 0 when
 * it is anything else (headerless YUV, a folder, a missing file), 2 for a stream ("-", a FIFO, a
 * device), which is recognised only when it is opened; -1 when the media reader cannot be loaded
 * (DerawIoMediaOpen says why). */
DERAW_IO_EXPORT int32_t DerawIoIsMedia(const char* path);
/* DerawIoIsMedia of each of count paths into kinds, looked at on up to `threads` threads (0: one
 * per usable CPU): a dataset of thousands of files is recognised in parallel. -1 when the media
 * reader cannot be loaded. */
DERAW_IO_EXPORT int32_t DerawIoIsMediaEach(const char* const* paths, size_t count, int32_t* kinds,
                                           int32_t threads);

/* How media is read (DerawIoMediaOpen, DerawIoMediaProbe; NULL: the defaults). */
typedef struct DerawIoMediaOptions {
  int64_t
      maxPixels; /* a picture declared larger is refused before decoding; 0: the library's limit */
  int32_t threads;     /* decoder threads, within the caller's budget; 0: one per core */
  int32_t keepDamaged; /* 1: deliver damaged frames (DerawIoMediaDamage says why); 0: refuse them */
  double stallSeconds; /* a read that brings no byte for this long fails; 0: no limit; < 0: 30 s */
} DerawIoMediaOptions;

/* What the container says of a file without decoding it, for the frames first..end (end -1:
 * to the last), as the tool's --frames A:B. Counts are -1 when the container does not say. */
typedef struct DerawIoMediaInfo {
  int64_t frameCount;    /* frames in the stream */
  int64_t selectedCount; /* of those, frames the selection delivers */
  int32_t picture;       /* 1: a still picture (PNG, JPEG, TIFF, ...) */
} DerawIoMediaInfo;

/* Fails ("NAME: REASON") for a file that cannot be opened as media, and for a picture declared
 * larger than options->maxPixels (the other options do not apply). */
DERAW_IO_EXPORT int32_t DerawIoMediaProbe(const char* path, int64_t first, int64_t end,
                                          const DerawIoMediaOptions* options,
                                          DerawIoMediaInfo* info, char* error, size_t errorSize);

/* A keyframe where a video can be entered: every frame from it on comes out, numbered and decoded,
 * as a decode from the start gives it. */
typedef struct DerawIoMediaEntry {
  int64_t frame; /* the keyframe's index, as DerawIoMediaFrame numbers it */
  int64_t pts;   /* its packet's time stamps in the stream's time base: where the reader seeks */
  int64_t dts;
} DerawIoMediaEntry;
/* The entries of the file's video in frame order, found in one pass over its packets (nothing is
 * decoded); their spacing is the keyframes'. Writes up to capacity of them to entries and their
 * number to *count (call again with more room when it is larger). None (*count 0) when the frames
 * cannot be numbered without decoding from the start: a packet without time stamps, a picture, a
 * file that cannot be read to its end. Fails ("NAME: REASON") as DerawIoMediaProbe. */
DERAW_IO_EXPORT int32_t DerawIoMediaEntries(const char* path, DerawIoMediaEntry* entries,
                                            size_t capacity, size_t* count, char* error,
                                            size_t errorSize);

/* The tool's media reader of a file, "-" or a FIFO, for the frames first..end (end -1: to the
 * last), into *media (NULL on failure); a file or stream that is not media fails with the tool's
 * reason ("NAME: REASON"). It enters the video at entry (one of DerawIoMediaEntries of this file,
 * at or before first; NULL: from the start) instead of decoding every frame before it. The frames,
 * their indices and their damage are a decode from the start's: where the file does not bear the
 * entry out (the seek lands elsewhere, a frame after it fails or is damaged), or for a stream, the
 * reader decodes from the start instead. */
typedef struct DerawIoMedia DerawIoMedia; /* opaque */
DERAW_IO_EXPORT int32_t DerawIoMediaOpen(const char* path, int64_t first, int64_t end,
                                         const DerawIoMediaEntry* entry,
                                         const DerawIoMediaOptions* options, DerawIoMedia** media,
                                         char* error, size_t errorSize);

/* One decoded frame, converted as the tool converts it. */
typedef struct DerawIoMediaFrame {
  int64_t index; /* in the file, from 0, counting frames that failed */
  double time;   /* presentation time in seconds from the start of the file; -1 unknown */
  int32_t width; /* of the converted frame */
  int32_t height;
  int32_t inputBits; /* significant bits of its samples */
  int64_t dngTime;   /* DateTime of its DNG as the tool writes it (seconds since 1970), -1 none */
} DerawIoMediaFrame;

/* Decodes and converts the next selected frame. Returns 1 with frame filled in (its planes then
 * come from DerawIoMediaPlanes, its origin for the DNG from DerawIoMediaSource); 2 for a frame
 * that cannot be used, with frame->index and the tool's message ("NAME: frame N: REASON") in
 * error: the next call goes on with the frames after it; 0 after the last frame; -1 when the
 * file cannot be read further ("NAME: REASON"). */
DERAW_IO_EXPORT int32_t DerawIoMediaNext(DerawIoMedia* media, DerawIoMediaFrame* frame, char* error,
                                         size_t errorSize);
/* The last frame's planes in the library's layout, as DerawIoDecodeFrame writes them (y:
 * width x height samples; uv: ceil(height / 2) rows of 2 * ceil(width / 2)). Fails when no frame
 * was delivered. */
DERAW_IO_EXPORT int32_t DerawIoMediaPlanes(const DerawIoMedia* media, uint16_t* y, uint16_t* uv,
                                           char* error, size_t errorSize);
/* The last frame's origin as its DNG describes it ("frame 12 (0.400 s) of clip.mp4: h264 ..."):
 * its length; text (textSize bytes, NUL-terminated, cut short if needed) may be NULL. */
DERAW_IO_EXPORT size_t DerawIoMediaSource(const DerawIoMedia* media, char* text, size_t textSize);
/* The last frame's file's colour as the tool takes it by default: its own tone curve (the
 * transfer undone, the tool's default when no curve is given), up to capacity points written to
 * curve, their number returned (call with 0 to learn it), and its name ("bt709",
 * "iec61966-2-1 (assumed)") in transfer; 0 points for a transfer that is not undone by default
 * (PQ, HLG), with the tool's reason in transfer instead. primaries: those its DNG's colour is
 * made for ("bt709", "bt2020", "smpte432"). Texts as for DerawIoMediaSource; -1 when no frame
 * was delivered. */
DERAW_IO_EXPORT int32_t DerawIoMediaColour(const DerawIoMedia* media, int32_t* curve,
                                           int32_t capacity, char* transfer, size_t transferSize,
                                           char* primaries, size_t primariesSize);

/* Why the last frame is damaged (kept under keepDamaged): its length, 0 for a clean frame; text as
 * for DerawIoMediaSource. */
DERAW_IO_EXPORT size_t DerawIoMediaDamage(const DerawIoMedia* media, char* text, size_t textSize);
DERAW_IO_EXPORT void DerawIoMediaClose(DerawIoMedia* media);

/* Ends every media read in progress within a fraction of a second, and every later one, with
 * "reading was interrupted" (DerawIoMediaNext returns -1), until DerawIoCancelReset.
 * Async-signal-safe. DerawIoCancelOnSignals installs it for SIGINT and SIGTERM, ahead of the
 * handlers installed before (an interpreter's), which still run: a read inside a C call then
 * ends, and the interpreter sees the signal when the call returns. Calling it again does nothing
 * while it is in place, and puts it back in front of a handler installed since (an interpreter's
 * signal.signal replaces it); blocking calls restart after a signal only when that handler's did.
 */
DERAW_IO_EXPORT void DerawIoCancel(void);
DERAW_IO_EXPORT void DerawIoCancelReset(void);
DERAW_IO_EXPORT int32_t DerawIoCancelOnSignals(char* error, size_t errorSize);

/* ---- Output files: as the tool writes them --------------------------------------------------- */

/* Every writer writes as the tool writes an output: a regular file under a temporary name in
 * its folder, renamed into place when complete (a failure leaves nothing behind); a FIFO, a
 * device or "-" (descriptor 1) straight. An existing file is kept, and the call fails with
 * DERAW_IO_EXISTS ("NAME: exists"), unless overwrite is non-zero. samples: height rows of width
 * samples, rowStride bytes apart. */
DERAW_IO_EXPORT int32_t DerawIoWriteRaw16(const char* path, const uint16_t* samples, int32_t width,
                                          int32_t height, int32_t rowStride, int32_t overwrite,
                                          char* error, size_t errorSize);
DERAW_IO_EXPORT int32_t DerawIoWritePreviewPng(const char* path, const uint16_t* samples,
                                               int32_t width, int32_t height, int32_t rowStride,
                                               const DerawIoParams* params, int32_t overwrite,
                                               char* error, size_t errorSize);
/* length bytes as a file of their own (a parameter file, an array), written as the outputs are. */
DERAW_IO_EXPORT int32_t DerawIoWriteFile(const char* path, const void* bytes, size_t length,
                                         int32_t overwrite, char* error, size_t errorSize);

/* The finished file at staged (written by the writers above under a name of the caller's, on the
 * file system of output's folder) put at output as the tool commits an output: renamed onto it,
 * links followed. A file at output is kept, also one that appears meanwhile, and the call fails
 * with DERAW_IO_EXISTS ("NAME: exists ...") unless overwrite is non-zero; staged is then left as
 * it was. A FIFO or a device is refused (the writers write those straight). */
DERAW_IO_EXPORT int32_t DerawIoCommitFile(const char* staged, const char* output, int32_t overwrite,
                                          char* error, size_t errorSize);

/* Whether the files the writers above finish on the calling thread are fsync'ed before they are
 * renamed into place: 1 (the default) or 0, the tool's --no-sync, for scratch outputs only (after
 * a crash such a file can come back empty, and a run that skips existing outputs would take it
 * as done). For the calling thread alone; returns its setting before the call. */
DERAW_IO_EXPORT int32_t DerawIoSyncOutputs(int32_t sync);

/* A file finished by the writers above on a thread whose setting was 0, synced as they sync one:
 * fsync'ed, its pages given back; nothing when the calling thread's setting (or the process's)
 * is 0. So one frame's file is synced on another thread while the next frame converts, before
 * DerawIoCommitFile. name: the output the file becomes, named in the message; DERAW_IO_SYSTEM
 * when the system refused ("cannot write NAME: ..."). */
DERAW_IO_EXPORT int32_t DerawIoSyncFile(const char* path, const char* name, char* error,
                                        size_t errorSize);

/* The DateTime of a DNG made from the input at path, as the tool writes it (seconds since
 * 1970): a regular file's modification time; -1 for a stream or "-". */
DERAW_IO_EXPORT int64_t DerawIoInputTime(const char* path);

struct DerawIoSensor;

/* How a DNG's mosaic was made, for its metadata. Zero-filled with time -1: no origin, the time
 * of writing, no sensor stage. */
typedef struct DerawIoDngOptions {
  const struct DerawIoGeometry* input; /* the frame file's layout, named in ImageDescription; or */
  const char* source; /* a decoded frame's origin (DerawIoMediaSource) in its place */
  int64_t time;       /* DateTime, seconds since 1970 in local time; -1: time of writing */
  const struct DerawIoSensor*
      sensor;               /* the sensor stage's model: BlackLevel, WhiteLevel, NoiseProfile */
  const char* sensorRecord; /* with sensor: a JSON object's text, at the end of the comment */
  int32_t overwrite;
  const char* curve;     /* with source: the transfer its default curve undoes (DerawIoMediaColour);
                            NULL: the parameters' */
  const char* primaries; /* with source: its primaries, for the DNG's colour; NULL: bt709 */
} DerawIoDngOptions;

/* The DNG, with the tool's metadata. */
DERAW_IO_EXPORT int32_t DerawIoWriteDng(const char* path, const uint16_t* samples, int32_t width,
                                        int32_t height, int32_t rowStride,
                                        const DerawIoParams* params,
                                        const DerawIoDngOptions* options, char* error,
                                        size_t errorSize);

/* ---- Sensor realism: the tool's --black-level, --shot-noise, --read-noise and --seed --------- */

typedef struct DerawIoSensor {
  int32_t blackLevel[4]; /* R, Gr (the green of red rows), Gb, B */
  double shotNoise;      /* noise variance shotNoise x + readNoise, x and variance in [0, 1] of */
  double readNoise;      /* white minus the largest black */
  uint64_t seed;
  uint64_t frame; /* the frame's number: with the seed, it fixes the frame's noise */
} DerawIoSensor;

/* The tool's sensor settings, as its flags give them: --black-level (blackLevelCount values:
 * 0 none, 1, 3 R,G,B or 4 R,Gr,Gb,B), and each of --noise-iso, --shot-noise, --read-noise,
 * --seed, --random-params only when its bit is in given. */
#define DERAW_IO_NOISE_ISO 1u
#define DERAW_IO_SHOT_NOISE 2u
#define DERAW_IO_READ_NOISE 4u
#define DERAW_IO_SEED 8u
#define DERAW_IO_RANDOM_PARAMS 16u
typedef struct DerawIoSensorSettings {
  int32_t blackLevelCount;
  int32_t blackLevel[4];
  uint32_t given;
  double noiseIso;
  double shotNoise;
  double readNoise;
  uint64_t seed;
  uint64_t randomParamsSeed;
} DerawIoSensorSettings;

/* The black level of each colour of the tile (R, Gr, Gb, B, as DerawIoSensor holds them) from
 * settings' blackLevelCount values, as the tool expands --black-level; fails for another count
 * (0 too: no values). */
DERAW_IO_EXPORT int32_t DerawIoSensorBlackLevels(const DerawIoSensorSettings* settings,
                                                 int32_t blackLevel[4], char* error,
                                                 size_t errorSize);

/* The tool's checks of the settings for outputs of bitDepth: 0 when fine, else DERAW_IO_FAILED
 * with the tool's reason and the setting at fault in key ("blackLevel", "noiseIso", "shotNoise",
 * "readNoise", or "bitDepth"). */
DERAW_IO_EXPORT int32_t DerawIoSensorCheck(const DerawIoSensorSettings* settings, int32_t bitDepth,
                                           char* key, size_t keySize, char* error,
                                           size_t errorSize);

/* One frame's sensor as the tool makes it for frame number frame (the run's --frame-index plus
 * the frame's position in it), after the tool's checks of the settings against params' bit
 * depth: under --random-params the frame's camera (colour matrix, gains, curve) goes into params;
 * sensor gets the frame's model (for DerawIoSensorApply and the writers); record gets the tool's
 * "sensor" record (JSON text, the camera included, as in --json and the DNG's description),
 * recordSize bytes with its NUL. *recordLength (when not NULL) is set to the record's length
 * without the NUL, also when the call fails because recordSize is too small. On failure params
 * and sensor are left as they were. */
DERAW_IO_EXPORT int32_t DerawIoSensorFrame(const DerawIoSensorSettings* settings, uint64_t frame,
                                           DerawIoParams* params, DerawIoSensor* sensor,
                                           char* record, size_t recordSize, size_t* recordLength,
                                           char* error, size_t errorSize);

/* The tool's sensor stage in place on a mosaic (rowStride bytes apart, even, either way) of
 * params' bit depth and colour filter arrangement: the same bytes as deraw gives. */
DERAW_IO_EXPORT int32_t DerawIoSensorApply(uint16_t* samples, int32_t width, int32_t height,
                                           int32_t rowStride, const DerawIoParams* params,
                                           const DerawIoSensor* sensor, char* error,
                                           size_t errorSize);

/* ---- Output names and claims: how the tool names its outputs and keeps them apart ------------ */

/* The name of frame frame's output of the file input when no name is given, as the tool names it
 * without -o: the input's stem and extension (".dng") in folder (NULL or "": beside the input),
 * numbered STEM_00012.dng when numbered is non-zero. Returns the name's length without its NUL;
 * name (nameSize bytes, NUL-terminated, cut short if needed) may be NULL. */
DERAW_IO_EXPORT size_t DerawIoOutputName(const char* input, const char* folder, int32_t numbered,
                                         int64_t frame, const char* extension, char* name,
                                         size_t nameSize);
/* The stem the tool names input's outputs by: its name without its folder and last extension.
 * Returns its length, as DerawIoOutputName. */
DERAW_IO_EXPORT size_t DerawIoOutputStem(const char* input, char* stem, size_t stemSize);
/* Frame frame's name by a pattern as the tool's -o takes it ("%d" or "%05d": the frame number,
 * "%%": a percent sign). *nameLength (when not NULL) is set to the name's length without its
 * NUL, also when the call fails because nameSize is too small; fails saying what is wrong with
 * a pattern the tool does not take. */
DERAW_IO_EXPORT int32_t DerawIoOutputPatternName(const char* pattern, int64_t frame, char* name,
                                                 size_t nameSize, size_t* nameLength, char* error,
                                                 size_t errorSize);

/* The outputs claimed by the frames of a run, by the file each is (device and inode, links
 * followed; a name in folders not made yet by the nearest folder that exists and the rest of
 * its path), never by spelling: no output is an input, and no two frames write one file, as
 * the tool plans its runs. Claims may come from any thread once the inputs are protected. */
typedef struct DerawIoOutputClaims DerawIoOutputClaims; /* opaque */
DERAW_IO_EXPORT DerawIoOutputClaims* DerawIoOutputClaimsCreate(void);
DERAW_IO_EXPORT void DerawIoOutputClaimsDestroy(DerawIoOutputClaims* claims);
/* The file at path is input number input (the caller's count, from 0): no output may be it. A
 * path that names nothing protects nothing. Fails for a negative input. */
DERAW_IO_EXPORT int32_t DerawIoOutputClaimsProtectInput(DerawIoOutputClaims* claims,
                                                        const char* path, int64_t input,
                                                        char* error, size_t errorSize);
/* The file open as descriptor fd carries the run's --json records (standard output): no output
 * may be it, by whatever name. A claim of it is DERAW_IO_CLAIM_INPUT with input -1. A descriptor
 * that is no file (closed) protects nothing. */
DERAW_IO_EXPORT int32_t DerawIoOutputClaimsProtectRecords(DerawIoOutputClaims* claims, int32_t fd,
                                                          char* error, size_t errorSize);

/* What DerawIoOutputClaim returns (not the 0-or-1 of the other functions). */
#define DERAW_IO_CLAIMED 0      /* claimed for the frame (or claimed by it before) */
#define DERAW_IO_CLAIM_FAILED 1 /* the system cannot say what file the name is: error says why */
#define DERAW_IO_CLAIM_INPUT 2  /* the name is input claim->input's file */
#define DERAW_IO_CLAIM_TAKEN 3  /* frame claim->frame of input claim->input claimed it first */
typedef struct DerawIoClaim {
  int32_t exists; /* 1: something is at the name already (a dangling link too); 0: nothing */
  int64_t input;
  int64_t frame;
} DerawIoClaim;
/* Claims output for frame frame of input input (both 0 or more). Any result but
 * DERAW_IO_CLAIM_FAILED fills claim in; every result but DERAW_IO_CLAIMED writes a reason
 * naming output into error. */
DERAW_IO_EXPORT int32_t DerawIoOutputClaim(DerawIoOutputClaims* claims, const char* output,
                                           int64_t input, int64_t frame, DerawIoClaim* claim,
                                           char* error, size_t errorSize);

/* 1 when the library takes its blocks from the optional memory-pool library (libpemo.mempool.so),
 * 0 when from its own guarded heap; for a version or verbose line. */
DERAW_IO_EXPORT int32_t DerawIoMemoryPoolFound(void);

/* The CPUs this process may use: its affinity mask (taskset), lowered to a cgroup CPU quota where
 * one is set; at least 1. The default number of workers. */
DERAW_IO_EXPORT int32_t DerawIoUsableCpus(void);

#ifdef __cplusplus
}
#endif

#endif
