// Reaches the log of the test-only pool library that the binding has opened.
#ifndef PEMO_TESTS_POOL_FIXTURE_ACCESS_H
#define PEMO_TESTS_POOL_FIXTURE_ACCESS_H

#include <dlfcn.h>

#include "../fixtures/mempool_fixture.h"

inline FixturePoolLog* openedPoolLog() {
  void* h = dlopen("libpemo.mempool.so", RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<FixturePoolLogFn>(dlsym(h, "fixturePoolLog"));
  dlclose(h);  // drops only the reference taken here
  return fn ? fn() : nullptr;
}

#endif
