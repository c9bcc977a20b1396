// A long-running host without an X server: hundreds of calls, and nothing
// left behind (descriptors, threads, children, intermediate files; memory is
// LeakSanitizer's part in the sanitizer build).
#include "support/headless.h"
#include "support/leak_workload.h"
#include "support/temp_dir.h"

KAVRIX_HEADLESS_TESTS();

namespace {

TEST(HeadlessLeaks, TwoHundredScreenshotsAndFiftyJobsLeaveNothingBehind) {
  kavrix_test::TempDir dir;
  kavrix_test::expect_workload_leaves_nothing(dir.path(), 200, 50);
}

}  // namespace
