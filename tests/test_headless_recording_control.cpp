// kavrix_start / kavrix_status / kavrix_stop without an X server: codes and
// messages, the handle rule, slots, and the two reports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/process_resources.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "common/file_size.h"
#include "record/job_table.h"
#include "kavrix.h"
#include "api/recording_control.h"

// Drives the C calls of the recording API and compares their codes, messages and out-pointers with
// the slots of the global table kavrix::g_jobs. Handle n belongs to slot n - 1, so the tests find
// a job's counters, paths and report buffers directly. The usual path is a start through the
// fixture, a wait for frames, a status or stop, then a look at the slot, which can still be read
// after the stop. The table and the worker spawner are shared by the whole process, so a test that
// changes either puts it back before the next start.
KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

constexpr const char* kSmall = "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}";

// TearDown stops whatever a test left running, because several tests expect their first job to get
// handle 1. It runs before dir_ is destroyed, so the jobs end while the folder object still
// exists.
class RecordingControl : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  // Uses EXPECT, not ASSERT, because a fatal assertion needs a function that returns void. After a
  // failed start the result is 0, which is no valid handle.
  int32_t start_ok(const std::string& name, const char* options = kSmall) {
    int32_t job = 0;
    const int32_t rc = kavrix_start(dir_.file(name).c_str(), options, &job);
    EXPECT_EQ(rc, 0) << kavrix_last_error();
    return job;
  }

  TempDir dir_;
};

// One refused call of kavrix_start: the arguments, and the code and exact message it must leave.
// With null_job set, the call gets a null job pointer instead of the address of a local.
struct StartFailure {
  const char* label;
  const char* path;  // "" stands for the empty path, nullptr for null
  const char* options;
  bool null_job;
  int32_t code;
  std::string message;
};

TEST_F(RecordingControl, StartFailuresGiveTheirCodeAndMessage) {
  // One byte more than the 1023 that the next test shows to be accepted.
  const std::string long_path(1024, 'a');
  // The intermediate file's name adds a dot, twelve letters and ".tmp.mp4".
  const std::string longest_gif_path = "/tmp/" + std::string(1023 - 5 - 21 + 1, 'g');
  // The first row breaks two rules at once and expects the path's message, so the path is tested
  // before the job pointer. The GIF path has 5 + 998 = 1003 bytes; the 21 added for the
  // intermediate file make 1024, one too many, although the output path alone would fit.
  const StartFailure cases[] = {
      {"null path, null job", nullptr, nullptr, true, -1, "output path cannot be empty"},
      {"empty path", "", nullptr, false, -1, "output path cannot be empty"},
      {"null job", "/tmp/x.mp4", nullptr, true, -1, "job pointer is NULL"},
      {"1024-byte path", long_path.c_str(), nullptr, false, -1, "output path too long"},
      {"GIF path whose intermediate name does not fit", longest_gif_path.c_str(),
       "{\"gif\":true}", false, -1, "output path too long"},
      {"screen 1 without a server", "/tmp/x.mp4", "{\"display\":1}", false, -2,
       "display index 1 out of range"},
      {"screen -1", "/tmp/x.mp4", "{\"display\":-1}", false, -2,
       "display index -1 out of range"},
  };
  for (const StartFailure& c : cases) {
    // An arbitrary mark that no start in this table would write; finding it unchanged shows that a
    // failed start leaves the caller's variable alone.
    int32_t job = 12345;
    const int32_t rc = kavrix_start(c.path, c.options, c.null_job ? nullptr : &job);
    EXPECT_EQ(rc, c.code) << c.label;
    EXPECT_EQ(std::string(kavrix_last_error()), c.message) << c.label;
    EXPECT_EQ(job, 12345) << c.label << ": job written on failure";
  }
  // A refused start must not keep a slot, or repeated failures would use up the table.
  for (const auto& slot : kavrix::g_jobs) EXPECT_EQ(slot.in_use, 0);
}

TEST_F(RecordingControl, PathsJustInsideTheLimitsAreTakenWhole) {
  // 1023 bytes for a video job, 1002 for a GIF job, whose intermediate file
  // (made at the start, in folders of names short enough) adds a dot, twelve
  // letters and ".tmp.mp4". For the video job only the slot is checked: its
  // name is longer than a file name may be.
  const std::string video = std::string(1019, 'v') + ".mp4";
  std::string gif = dir_.path();
  // Adds folders of 201 bytes, slash included, until the rest fits in one file name. From a
  // 20-byte base the path grows to 221, 422, 623 and 824; another folder would give 1025, so the
  // loop ends. The name then gets 1002 - 824 - 1 - 4 = 173 letters before ".gif".
  while (gif.size() + 1 + 200 < 1002 - 5) {
    gif += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(gif.c_str(), 0700), 0) << std::strerror(errno);
  }
  gif += "/" + std::string(1002 - gif.size() - 1 - 4, 'g') + ".gif";
  ASSERT_EQ(video.size(), 1023u);
  ASSERT_EQ(gif.size(), 1002u);
  for (const auto& [path, options] : {std::pair{video, "{}"}, std::pair{gif, "{\"gif\":true}"}}) {
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), options, &job), 0) << kavrix_last_error();
    const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
    EXPECT_EQ(std::string(slot.output_path), path);
    if (slot.options.gif) {
      // 1002 bytes of output path plus the 21 added ones: the longest intermediate path that is
      // taken, with nothing cut off.
      EXPECT_EQ(std::strlen(slot.temp_path), 1023u);
      EXPECT_TRUE(kavrix_test::is_gif_intermediate_of(path, slot.temp_path)) << slot.temp_path;
    } else {
      // Only the GIF job has an intermediate file; for the video job the field stays empty.
      EXPECT_EQ(slot.temp_path[0], '\0');
    }
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  }
}

TEST_F(RecordingControl, InvalidHandlesFailForStatusAndStop) {
  const int32_t live = start_ok("live.mp4");
  ASSERT_EQ(live, 1);
  // Covers zero and negatives, free slots inside the table (2 and 8), the first number past it (9)
  // and both ends of the 32-bit range. The smallest value is written as a subtraction because
  // 2147483648 does not fit an int, and the list's elements must have one type.
  for (int32_t handle : {0, -1, 2, 8, 9, 2147483647, -2147483647 - 1}) {
    // A non-null mark that is compared but never read through; a failed call must leave the report
    // pointer as it was.
    const char* report = reinterpret_cast<const char*>(0x1);
    EXPECT_EQ(kavrix_status(handle, &report), -1) << handle;
    EXPECT_EQ(std::string(kavrix_last_error()), "invalid job handle " + std::to_string(handle));
    EXPECT_EQ(report, reinterpret_cast<const char*>(0x1));
    EXPECT_EQ(kavrix_stop(handle, &report), -1) << handle;
    EXPECT_EQ(std::string(kavrix_last_error()), "invalid job handle " + std::to_string(handle));
    EXPECT_EQ(report, reinterpret_cast<const char*>(0x1));
  }
  // A slot that once held a job is still checked for its handle.
  kavrix::g_jobs[live - 1].handle = 5;
  EXPECT_EQ(kavrix_stop(live, nullptr), -1);
  // The handle is put back so that the job, still running, can be stopped in TearDown.
  kavrix::g_jobs[live - 1].handle = live;
}

TEST_F(RecordingControl, StatusTestsItsReportPointerFirst) {
  // Both arguments are bad here, and the message about the pointer wins, so the handle has not
  // been judged yet.
  EXPECT_EQ(kavrix_status(0, nullptr), -1);
  EXPECT_STREQ(kavrix_last_error(), "out_json pointer is NULL");
  const int32_t job = start_ok("a.mp4");
  EXPECT_EQ(kavrix_status(job, nullptr), -1);
  EXPECT_STREQ(kavrix_last_error(), "out_json pointer is NULL");
}

TEST_F(RecordingControl, SlotsAreTakenLowestFirstAndReused) {
  int32_t jobs[8];
  for (int i = 0; i < 8; ++i) {
    jobs[i] = start_ok("j" + std::to_string(i) + ".mp4");
    EXPECT_EQ(jobs[i], i + 1);
  }
  // With the table full, the start fails with -3 and leaves this value in place.
  int32_t ninth = 77;
  EXPECT_EQ(kavrix_start(dir_.file("ninth.mp4").c_str(), kSmall, &ninth), -3);
  EXPECT_STREQ(kavrix_last_error(), "maximum concurrent recording jobs reached (8)");
  EXPECT_EQ(ninth, 77);
  for (const auto& slot : kavrix::g_jobs) EXPECT_EQ(slot.in_use, 1);

  ASSERT_EQ(kavrix_stop(3, nullptr), 0);
  EXPECT_EQ(start_ok("again3.mp4"), 3);
  // Slot 6 is freed last, so a table that reused the latest slot first would hand out 6 before 2.
  ASSERT_EQ(kavrix_stop(2, nullptr), 0);
  ASSERT_EQ(kavrix_stop(6, nullptr), 0);
  EXPECT_EQ(start_ok("again2.mp4"), 2);  // lowest free, not the latest freed
  EXPECT_EQ(start_ok("again6.mp4"), 6);
}

TEST_F(RecordingControl, SecondStopFailsAndTheReportOutlivesTheSlot) {
  const int32_t job = start_ok("once.mp4");
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  // A copy, since report points to memory that belongs to the slot and is compared with this text
  // after further calls have failed.
  const std::string text = report;
  EXPECT_EQ(kavrix_stop(job, nullptr), -1);
  EXPECT_EQ(std::string(kavrix_last_error()), "invalid job handle " + std::to_string(job));
  const char* status = nullptr;
  EXPECT_EQ(kavrix_status(job, &status), -1);
  EXPECT_EQ(std::string(report), text);  // still readable after the stop

  // Once a new job takes the slot, both reports of the old one are gone.
  const int32_t next = start_ok("next.mp4");
  // The checks below mean something only if the new job took the same slot: the old report pointer
  // then reads as an empty string, because the start cleared the buffer.
  ASSERT_EQ(next, job);
  EXPECT_STREQ(report, "");
  EXPECT_STREQ(kavrix::g_jobs[job - 1].status_json, "");
}

TEST_F(RecordingControl, StopWithoutReportPointerStillFreesTheSlot) {
  const int32_t job = start_ok("quiet.mp4");
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  EXPECT_EQ(kavrix::g_jobs[job - 1].in_use, 0);
  // The report is written into the slot even when the caller does not ask for it.
  EXPECT_NE(std::strstr(kavrix::g_jobs[job - 1].result_json, "\"output\":"), nullptr);
}

TEST_F(RecordingControl, ReportsCarryExactlyWhatTheJobHolds) {
  const std::string path = dir_.file("report.mkv");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":25,\"region\":{\"w\":40,\"h\":30}}", &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 10));

  const char* status = nullptr;
  ASSERT_EQ(kavrix_status(job, &status), 0);
  // The caller gets the slot's own buffer, not a copy.
  EXPECT_EQ(status, kavrix::g_jobs[job - 1].status_json);
  double elapsed = -1, size_mb = -1;
  long long dropped = -1, status_frames = -1;
  int consumed = 0;
  // %n stores how many characters were matched and does not count towards the result of 4. It is
  // reached only if the closing brace matched too, so comparing it with the length below proves
  // that nothing follows the object.
  ASSERT_EQ(std::sscanf(status,
                        "{\"progress_percent\":0,\"elapsed_s\":%lf,\"size_mb\":%lf,"
                        "\"dropped_frames\":%lld,\"frames\":%lld}%n",
                        &elapsed, &size_mb, &dropped, &status_frames, &consumed),
            4)
      << status;
  EXPECT_GE(status_frames, 10) << "the pictures encoded when the status was taken";
  EXPECT_EQ(static_cast<size_t>(consumed), std::strlen(status)) << status;
  // Ten pictures at 25 per second span 0.4 s; 0.05 s is allowed for timing.
  EXPECT_GE(elapsed, 10 / 25.0 - 0.05);
  EXPECT_LT(elapsed, 60.0);

  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
  const long long frames = slot.frames.load();
  // The job goes on recording between the status and the stop, so the count may have grown.
  EXPECT_GE(frames, status_frames);
  char expected[2048];
  // Built from the slot's counters after the stop. The duration comes from timeline_frames, not
  // from frames: 50 of them at 25 per second give 2.00. The path goes in unescaped, so it must
  // hold nothing that JSON would escape.
  std::snprintf(expected, sizeof expected,
                "{\"output\":\"%s\",\"size_mb\":%.2f,\"duration_s\":%.2f,\"frames\":%lld,"
                "\"dropped_frames\":%lld,\"source\":\"pattern\"}",
                path.c_str(), kavrix::file_size_of(path.c_str()) / 1048576.0,
                static_cast<double>(slot.timeline_frames.load()) / 25.0,
                frames, static_cast<long long>(slot.dropped_frames.load()));
  EXPECT_STREQ(report, expected);
  const auto probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->packets, frames);
}

TEST_F(RecordingControl, StopReportEscapesThePath) {
  // Backslash and quote are legal in file names and must not break the JSON.
  const std::string path = dir_.file("back\\slash \"quoted\".mp4");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), kSmall, &job), 0);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  // Each backslash of the name becomes two in JSON, hence four in this literal, and each quote
  // gets a backslash before it.
  const std::string escaped = dir_.path() + "/back\\\\slash \\\"quoted\\\".mp4";
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the size
  // and later fields open.
  EXPECT_EQ(std::string(report).rfind("{\"output\":\"" + escaped + "\",\"size_mb\":", 0), 0u)
      << report;
  EXPECT_TRUE(kavrix_test::file_exists(path));
}

TEST_F(RecordingControl, ElapsedIsZeroBeforeTheWorkersFirstMark) {
  // Arguments are the start mark and the present time in milliseconds. A mark of 0 means not
  // started, and a time before the mark gives 0 rather than a negative value; 1000 to 3500 is 2.5
  // s.
  EXPECT_EQ(kavrix::elapsed_seconds(0, 123456789), 0.0);
  EXPECT_EQ(kavrix::elapsed_seconds(2000, 1500), 0.0);
  EXPECT_DOUBLE_EQ(kavrix::elapsed_seconds(1000, 3500), 2.5);

  kavrix_test::HeldWorkers held;
  const int32_t job = start_ok("held.mp4");
  const char* status = nullptr;
  ASSERT_EQ(kavrix_status(job, &status), 0);
  EXPECT_STREQ(status,
               "{\"progress_percent\":0,\"elapsed_s\":0.00,\"size_mb\":0.00,\"dropped_frames\":0,"
               "\"frames\":0}");
}

TEST_F(RecordingControl, StopBeforeTheFirstFrameGivesAFinishedEmptyFile) {
  kavrix_test::HeldWorkers held;  // the stop request comes before the worker's first step
  const std::string path = dir_.file("empty.mp4");
  const int32_t job = start_ok("empty.mp4");
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_NE(std::strstr(report, "\"duration_s\":0.00,\"frames\":0,\"dropped_frames\":0,"
                                  "\"source\":\"pattern\"}"),
            nullptr)
      << report;
  // Header and trailer are written: the file opens (MP4 leaves tracks without
  // samples out, so there are no streams and no packets to read).
  const auto probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  // Passes with no streams at all, and otherwise demands that each is empty.
  for (const auto& s : probed.streams) EXPECT_EQ(s.packets, 0);
  EXPECT_EQ(kavrix::g_jobs[job - 1].frames.load(), 0);
  EXPECT_EQ(kavrix::g_jobs[job - 1].error_text[0], '\0');
}

// Stands in for pthread_create and reports a lack of resources without starting a thread.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(RecordingControl, UncreatableWorkerLeavesItsSlotFree) {
  const int32_t first = start_ok("first.mp4");
  ASSERT_EQ(kavrix_stop(first, nullptr), 0);  // slot 1 keeps a stop report
  kavrix::g_worker_spawner = &refuse_thread;
  int32_t job = 99;
  const int32_t rc = kavrix_start(dir_.file("never.mp4").c_str(), kSmall, &job);
  // Restored before the checks, so that the last start of this test gets a real thread again.
  kavrix::g_worker_spawner = &pthread_create;
  EXPECT_EQ(rc, -4);
  EXPECT_STREQ(kavrix_last_error(), "failed to create recording thread");
  EXPECT_EQ(job, 99);
  EXPECT_EQ(kavrix::g_jobs[0].in_use, 0);
  EXPECT_STREQ(kavrix::g_jobs[0].result_json, "");  // the slot was taken, and cleared
  EXPECT_EQ(kavrix_status(1, reinterpret_cast<const char**>(&job)), -1);
  EXPECT_EQ(start_ok("after.mp4"), 1);
}

// Blocked signals of thread `tid` of this process, from /proc.
uint64_t blocked_mask_of(const std::string& tid) {
  // Gives 0 when the file cannot be opened or has no such line, which reads as nothing blocked.
  FILE* f = std::fopen(("/proc/self/task/" + tid + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  unsigned long long mask = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) break;
  }
  std::fclose(f);
  return mask;
}

// Signal n is bit n - 1 of the mask: SIGINT, number 2, is 0x2.
bool has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Global because a spawner's signature has no room for a result.
sigset_t g_inherited_mask;

int spawn_noting_mask(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  // A new thread inherits the mask of the thread that creates it, so this reads the caller's mask
  // just before the creation. With a null set, pthread_sigmask changes nothing.
  pthread_sigmask(SIG_SETMASK, nullptr, &g_inherited_mask);  // what the new thread inherits
  return pthread_create(t, a, fn, arg);
}

TEST_F(RecordingControl, WorkersRunWithTheHostsSignalsBlocked) {
  sigset_t none, before;
  sigemptyset(&none);
  // Starts with nothing blocked, so that blocked signals found later come from kavrix_start and
  // not from the test's surroundings.
  pthread_sigmask(SIG_SETMASK, &none, &before);

  kavrix::g_worker_spawner = &spawn_noting_mask;
  const int32_t job = start_ok("signals.mp4");
  kavrix::g_worker_spawner = &pthread_create;
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE}) {
    EXPECT_TRUE(sigismember(&g_inherited_mask, sig)) << "signal " << sig;
  }

  // Every other thread of the process is the worker or one that it started
  // (the encoder's); none may take the host's signals.
  const std::string self = std::to_string(gettid());
  int others = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = entry.path().filename().string();
    if (tid == self) continue;
    ++others;
    const uint64_t mask = blocked_mask_of(tid);
    EXPECT_TRUE(has(mask, SIGINT) && has(mask, SIGTERM) && has(mask, SIGUSR1))
        << "thread " << tid << " SigBlk " << std::hex << mask;
  }
  // Without another thread the loop above would have checked nothing.
  EXPECT_GE(others, 1);
  EXPECT_FALSE(has(blocked_mask_of(self), SIGINT)) << "the caller's mask was not restored";
  EXPECT_FALSE(has(blocked_mask_of(self), SIGUSR1));

  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

TEST_F(RecordingControl, ThreadsPerJobDoNotGrowWithTheProcessorCount) {
  // Eight jobs at once: each is its worker plus the encoder's few threads,
  // however many processors the machine has; all are gone after the stops.
  // The snapshot follows a first job, so that threads a runtime starts once
  // with the first thread of the process (ThreadSanitizer's) count as idle.
  const int32_t first = start_ok("first.mp4");
  ASSERT_TRUE(kavrix_test::wait_for_frames(first, 1));
  ASSERT_EQ(kavrix_stop(first, nullptr), 0);
  const kavrix_test::ProcessResources idle = kavrix_test::take_process_resources();
  const int before = idle.threads;
  int32_t jobs[8] = {};
  for (int i = 0; i < 8; ++i) {
    jobs[i] = start_ok("threads" + std::to_string(i) + ".mp4",
                       "{\"fps\":30,\"region\":{\"w\":320,\"h\":240}}");
  }
  // Each job must have encoded pictures before the count, so that its encoder's threads are
  // running.
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  const kavrix_test::ProcessResources during = kavrix_test::take_process_resources();
  // At most six threads for each job, 48 in all, whatever the machine.
  EXPECT_LE(during.threads - before, 8 * 6) << during.thread_names;
  for (int32_t job : jobs) EXPECT_EQ(kavrix_stop(job, nullptr), 0);
  EXPECT_EQ(kavrix_test::settle_to(idle).threads, before);
}
