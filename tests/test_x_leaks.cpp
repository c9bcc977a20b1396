// A long-running host beside a private Xvfb server: hundreds of calls, each
// with connections of its own, and nothing left behind (descriptors, X
// connections, threads, children, intermediate files; memory is
// LeakSanitizer's part in the sanitizer build).
#include <gtest/gtest.h>

#include "support/leak_workload.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace {

TEST(XLeaks, TwoHundredScreenshotsAndFiftyJobsLeaveNothingBehind) {
  kavrix_test::XvfbServer server({160, 120, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  kavrix_test::TempDir dir;
  kavrix_test::expect_workload_leaves_nothing(dir.path(), 200, 50);
}

}  // namespace
