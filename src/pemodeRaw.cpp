// The pipeline unit: the two exported entry points, the driver and its stages.
#include "pemodeRaw.h"

#include <cstdio>

#include "qorBase/qor_mem_static.h"

namespace {

constexpr const char* kVersionText = "libpemo_deRaw 1.0.0.2";
char g_buildStamp[256];

// Build date and time as the compiler fixed them, e.g. "Sep  3 2025,16:31:56".
void formatBuildStamp() { std::snprintf(g_buildStamp, sizeof g_buildStamp, "%s,%s", __DATE__, __TIME__); }

}  // namespace

extern "C" PEMODERAW_API DeRawVersionInfo pemodeRawGetVersion(void) {
  DeRawVersionInfo info{};
  info.info[0] = 1;
  info.versionText = kVersionText;
  // Formed once under the thread-safe static initialisation: no query sees a partial stamp.
  static const bool stampFormed = (formatBuildStamp(), true);
  (void)stampFormed;
  info.buildStamp = g_buildStamp;
  QOR_LOG(kLogDebug, "%s %s %s\n", info.versionText, info.buildStamp, "pemodeRawGetVersion");
  return info;
}

// PIPELINE-STUB: replaced by the pipeline driver; refuses every call until then.
extern "C" PEMODERAW_API int32_t DeRawProcess(const DeRawYuvFrame*, const DeRawBayerFrame*, int32_t,
                                              const int32_t*, int32_t, const DeRawColorMatrix*,
                                              float, float, float, float, float) {
  return 3;
}
