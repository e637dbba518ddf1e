// The pool binding reports its own loading once per process; a test executable that asserts exact
// output includes this to load the binding, silently, before its first test.
#ifndef PEMO_TESTS_QUIET_POOL_BINDING_H
#define PEMO_TESTS_QUIET_POOL_BINDING_H

#include <gtest/gtest.h>

#include "capture.h"
#include "qorBase/qor_mem_static.h"

class QuietPoolBinding : public ::testing::Environment {
 public:
  void SetUp() override {
    captureOutput([] { getMemPoolLibrary(); });
  }
};
inline const ::testing::Environment* const kQuietPoolBinding =
    ::testing::AddGlobalTestEnvironment(new QuietPoolBinding);

#endif
