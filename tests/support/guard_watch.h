// Every test executable watches the platform log for guard reports: a test that frees a damaged
// block fails, unless it says that it expects the reports.
#ifndef PEMO_TESTS_GUARD_WATCH_H
#define PEMO_TESTS_GUARD_WATCH_H

// While one of these lives, guard reports are the test's own subject and fail nothing.
class GuardReportsExpected {
 public:
  GuardReportsExpected();
  ~GuardReportsExpected();
  GuardReportsExpected(const GuardReportsExpected&) = delete;
  GuardReportsExpected& operator=(const GuardReportsExpected&) = delete;
};

#endif
