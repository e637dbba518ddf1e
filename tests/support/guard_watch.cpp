// Stands between the library and the platform log in every test executable: the library's objects
// are linked in statically, so their log calls bind to this definition, which passes each message
// on unchanged and fails the running test when it is a guard report nobody expected.
#include "guard_watch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pemolog.h"

namespace {

std::atomic<int> g_expected{0};

using LogPrintFn = int (*)(int, const char*, const char*, ...);

LogPrintFn platformLogPrint() {
  static const LogPrintFn fn =
      reinterpret_cast<LogPrintFn>(dlsym(RTLD_NEXT, "__p_android_log_print"));
  return fn;
}

bool isGuardReport(const char* fmt) {
  static const char kPrefix[] = "error, memory out of ";
  return fmt && std::strncmp(fmt, kPrefix, sizeof kPrefix - 1) == 0;
}

}  // namespace

GuardReportsExpected::GuardReportsExpected() { ++g_expected; }
GuardReportsExpected::~GuardReportsExpected() { --g_expected; }

extern "C" int __p_android_log_print(int prio, const char* tag, const char* fmt, ...) {
  // Formatted on the stack: the watch must not allocate, since tests count the allocations.
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);

  if (isGuardReport(fmt) && g_expected.load() == 0)
    ADD_FAILURE() << "unexpected guard report: " << text;
  const LogPrintFn real = platformLogPrint();
  return real ? real(prio, tag, "%s", text) : 0;
}
