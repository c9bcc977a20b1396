// Recordings with captured sound, against a private PulseAudio server with
// null sinks: tones played into them come out of the file at their
// frequencies, in step with the pictures, and a server that is missing, a
// source it lacks or a server that goes away leave a silent track as long as
// the video, with the report saying why.
#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_decode.h"
#include "support/headless.h"
#include "support/media_probe.h"
#include "support/pulse_server.h"
#include "support/recording_host.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/unresponsive_peer.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::DecodedSound;
using kavrix_test::PulseServer;
using kavrix_test::TempDir;
using kavrix_test::TonePlayer;

constexpr double kSystemHz = 440;
constexpr double kMicHz = 1000;
// A tone played at 0.5 decodes at about that amplitude (the channels of
// one mono tone averaged); silence, or a tone left out, near 0.
constexpr double kHeard = 0.2;
constexpr double kUnheard = 0.02;

// Where a tone first sounds in the track (a tenth of a second that holds
// it, looked for every 0.05 s), -1 where it never does. A sound server
// starved by a loaded machine may start delivering a new stream late: the
// checks count from here, not from the start of the file.
double tone_onset(const DecodedSound& sound, double hz) {
  const double end = sound.start_s + sound.length_s();
  for (double t = sound.start_s; t + 0.1 <= end; t += 0.05) {
    if (tone_amplitude(sound, hz, t, 0.1) > kHeard) return t;
  }
  return -1;
}

std::string options_for(const std::string& audio) {
  return "{\"test_pattern\":true,\"fps\":30,\"audio\":\"" + audio + "\"}";
}

struct Recorded {
  std::string report;
  kavrix_test::ProbedFile probed;
  DecodedSound sound;
};

// Records about `seconds` into `path`, calling `meanwhile` once the first
// picture is in (after which it may take its time: a pause, a kill).
template <typename Meanwhile>
Recorded record(const std::string& path, const std::string& audio, int64_t ms,
                Meanwhile&& meanwhile) {
  Recorded out;
  int32_t job = 0;
  EXPECT_EQ(kavrix_start(path.c_str(), options_for(audio).c_str(), &job), 0) << kavrix_last_error();
  if (job == 0) return out;
  EXPECT_TRUE(kavrix_test::wait_for_frames(job, 1));
  meanwhile(job);
  kavrix_test::sleep_for_ms(ms);
  const char* report = nullptr;
  EXPECT_EQ(kavrix_stop(job, &report), 0);
  out.report = report ? report : "";
  out.probed = kavrix_test::probe_media(path);
  out.sound = kavrix_test::decode_sound(path);
  return out;
}

Recorded record(const std::string& path, const std::string& audio, int64_t ms) {
  return record(path, audio, ms, [](int32_t) {});
}

// The sound lasts as long as the pictures: it ends with the last one (less
// than one audio frame before it) and has no gap.
void expect_track_as_long_as_video(const Recorded& r) {
  ASSERT_TRUE(r.probed.ok) << r.probed.error;
  const auto* video = r.probed.video();
  const auto* audio = r.probed.audio();
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr) << r.report;
  ASSERT_TRUE(r.sound.ok) << r.sound.error;
  const double sound_end = r.sound.start_s + r.sound.length_s();
  EXPECT_NEAR(sound_end, video->end_s, 0.08) << r.report;
  EXPECT_NEAR(audio->end_s, video->end_s, 0.08) << r.report;
}

class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
  }
  PulseServer server_;
  TempDir dir_;
};

TEST_F(AudioCapture, EachSourceGivesItsTones) {
  TonePlayer system("kx_sink", kSystemHz);
  TonePlayer mic("kx_mic", kMicHz);
  ASSERT_TRUE(system.ok() && mic.ok());
  struct Case {
    const char* audio;
    const char* file;
    bool system_heard, mic_heard;
    const char* codec;
  };
  const Case cases[] = {
      {"system", "system.mp4", true, false, "aac"},
      {"mic", "mic.mkv", false, true, "aac"},
      {"both", "both.webm", true, true, "opus"},
      {"kx_mic.monitor", "named.mp4", false, true, "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    const Recorded r = record(dir_.file(c.file), c.audio, 3000);
    EXPECT_NE(r.report.find(",\"audio\":\"captured\",\"source\":"), std::string::npos) << r.report;
    EXPECT_EQ(r.report.find("audio_error"), std::string::npos) << r.report;
    expect_track_as_long_as_video(r);
    ASSERT_NE(r.probed.audio(), nullptr);
    EXPECT_EQ(r.probed.audio()->codec, c.codec);
    EXPECT_EQ(r.probed.audio()->sample_rate, 48000);
    // Half a second from where the tones begin; a tone not asked for
    // nowhere in the track.
    const double end = r.sound.start_s + r.sound.length_s();
    double from = 0;
    for (const auto& [heard, hz] : {std::pair{c.system_heard, kSystemHz}, {c.mic_heard, kMicHz}}) {
      if (!heard) {
        EXPECT_LT(tone_amplitude(r.sound, hz, 0.2, end - 0.4), kUnheard) << hz << " Hz";
        continue;
      }
      const double onset = tone_onset(r.sound, hz);
      ASSERT_GE(onset, 0) << hz << " Hz never sounds";
      EXPECT_LT(onset, 2.0) << hz << " Hz";
      from = std::max(from, onset + 0.1);
    }
    ASSERT_LE(from + 0.5, end - 0.1);
    if (c.system_heard) {
      EXPECT_GT(tone_amplitude(r.sound, kSystemHz, from, 0.5), kHeard);
    }
    if (c.mic_heard) {
      EXPECT_GT(tone_amplitude(r.sound, kMicHz, from, 0.5), kHeard);
    }
    if (c.system_heard != c.mic_heard) {
      EXPECT_NEAR(loudest_frequency(r.sound, from, 0.5), c.system_heard ? kSystemHz : kMicHz, 10);
    }
  }
}

TEST_F(AudioCapture, ToneHasNoGapsAndStaysInStep) {
  TonePlayer system("kx_sink", kSystemHz);
  ASSERT_TRUE(system.ok());
  const Recorded r = record(dir_.file("steady.mp4"), "system", 3000);
  expect_track_as_long_as_video(r);
  // Every tenth of a second from the first half second to the last frames
  // holds the tone: no block was left out or silenced while steering the
  // rate.
  const double end = r.sound.start_s + r.sound.length_s();
  const double onset = tone_onset(r.sound, kSystemHz);
  ASSERT_GE(onset, 0);
  EXPECT_LT(onset, 1.5);
  for (double t = onset + 0.1; t + 0.1 < end - 0.3; t += 0.1) {
    EXPECT_GT(tone_amplitude(r.sound, kSystemHz, t, 0.1), kHeard) << "at " << t << " s " << r.report;
  }
}

TEST_F(AudioCapture, PausedRecordingKeepsTheTrackWithTheVideo) {
  TonePlayer system("kx_sink", kSystemHz);
  ASSERT_TRUE(system.ok());
  const Recorded r = record(dir_.file("paused.mkv"), "system", 1000, [](int32_t job) {
    kavrix_test::sleep_for_ms(1000);
    ASSERT_EQ(kavrix_pause(job), 0);
    kavrix_test::sleep_for_ms(1000);
    ASSERT_EQ(kavrix_resume(job), 0);
  });
  expect_track_as_long_as_video(r);
  // About 2 s recorded, the second of the pause left out.
  ASSERT_NE(r.probed.video(), nullptr);
  EXPECT_LT(r.probed.video()->end_s, 2.6);
  // Before the pause (from where the tone begins) and after it.
  const double onset = tone_onset(r.sound, kSystemHz);
  ASSERT_GE(onset, 0);
  EXPECT_LT(onset, r.probed.video()->end_s - 1.0);
  EXPECT_GT(tone_amplitude(r.sound, kSystemHz, r.probed.video()->end_s - 0.8, 0.4), kHeard);
}

TEST_F(AudioCapture, MissingSourceLeavesTheSilentTrack) {
  TonePlayer system("kx_sink", kSystemHz);
  const Recorded r = record(dir_.file("unknown.mp4"), "alsa_input.no_such_card", 1500);
  EXPECT_NE(r.report.find(",\"audio\":\"silent\",\"audio_error\":\"sound source "
                          "'alsa_input.no_such_card': No such entity\",\"source\":"),
            std::string::npos)
      << r.report;
  expect_track_as_long_as_video(r);
  EXPECT_LT(tone_amplitude(r.sound, kSystemHz, 0.5, 0.8), kUnheard);
}

TEST_F(AudioCapture, ServerGoingAwayLeavesSilenceWithoutAGap) {
  TonePlayer system("kx_sink", kSystemHz);
  ASSERT_TRUE(system.ok());
  const Recorded r = record(dir_.file("lost.mp4"), "system", 1200, [this](int32_t) {
    kavrix_test::sleep_for_ms(2500);
    server_.kill_server();
  });
  EXPECT_NE(r.report.find(",\"audio\":\"captured\",\"audio_error\":\"the sound server "
                          "connection was lost"),
            std::string::npos)
      << r.report;
  expect_track_as_long_as_video(r);
  // The tone until the server went (about 2.5 s in), silence after.
  const double onset = tone_onset(r.sound, kSystemHz);
  ASSERT_GE(onset, 0);
  EXPECT_LT(onset, 2.2);
  EXPECT_GT(tone_amplitude(r.sound, kSystemHz, onset + 0.05, 0.2), kHeard);
  const double end = r.sound.start_s + r.sound.length_s();
  EXPECT_LT(tone_amplitude(r.sound, kSystemHz, end - 0.6, 0.5), kUnheard);
}

// No server answers: the recording starts at once all the same, lasts as
// long as it ran, and its track is the silent one.
TEST(AudioWithoutServer, RecordsSilenceAndSaysWhy) {
  TempDir dir;
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + dir.file("nobody-here")).c_str(), 1);
  const std::string path = dir.file("nobody.mp4");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), options_for("both").c_str(), &job), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kavrix_test::wait_for_frames(job, 1));
  kavrix_test::sleep_for_ms(1500);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  const double ran =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  const std::string text = report;
  EXPECT_NE(text.find(",\"audio\":\"silent\",\"audio_error\":\"no sound server answered"),
            std::string::npos)
      << text;
  Recorded r{text, kavrix_test::probe_media(path), kavrix_test::decode_sound(path)};
  expect_track_as_long_as_video(r);
  ASSERT_NE(r.probed.video(), nullptr);
  EXPECT_NEAR(r.probed.video()->end_s, ran, 0.4);
  EXPECT_LT(tone_amplitude(r.sound, kSystemHz, 0.2, 1.0), 1e-4);
}

// The probe lists the server's sources by the names "audio" takes; a server
// that takes the connection and never answers costs the probe its deadline,
// not a hang, and the report then has no sources.
TEST_F(AudioCapture, ProbeListsTheSourcesOfAServerThatAnswers) {
  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  rapidjson::Document doc;
  doc.Parse(report);
  ASSERT_FALSE(doc.HasParseError()) << report;
  ASSERT_TRUE(doc.HasMember("audio_sources")) << report;
  std::vector<std::string> names;
  for (const auto& source : doc["audio_sources"].GetArray()) {
    names.push_back(source["name"].GetString());
    EXPECT_TRUE(source["monitor"].GetBool()) << names.back();
    EXPECT_GT(source["description"].GetStringLength(), 0u) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kx_mic.monitor", "kx_sink.monitor"})) << report;
}

TEST(AudioWithoutServer, ProbeOfASilentServerEndsWithoutSources) {
  kavrix_test::UnresponsivePeer peer(kavrix_test::PeerMode::kAcceptsSilently);
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string display = peer.display_name();
  const int port = 6000 + std::stoi(display.substr(display.find(':') + 1));
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  const char* report = nullptr;
  const int32_t rc = kavrix_probe(&report);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::strstr(report, "audio_sources"), nullptr) << report;
  EXPECT_LT(took, 10.0) << "the probe waited on a server that never answers";
}

// A host killed mid-recording: the fragments on disk hold the sound as far
// as they hold the pictures (the muxer interleaves the two streams), and it
// is the tone up to its end.
TEST_F(AudioCapture, AKilledHostLeavesTheSoundAsFarAsThePictures) {
  TonePlayer system("kx_sink", kSystemHz);
  ASSERT_TRUE(system.ok());
  kavrix_test::RecordingHost host(dir_.path(), 0, "wait", "\"audio\":\"system\"");
  ASSERT_TRUE(host.started());
  kavrix_test::sleep_for_ms(3500);
  host.kill_now();
  host.wait_status();
  for (const char* name : {"a.mp4", "a.mov", "a.mkv"}) {
    const std::string path = dir_.file(name);
    SCOPED_TRACE(path);
    const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    ASSERT_NE(probed.audio(), nullptr);
    EXPECT_GT(probed.video()->end_s, 1.0);
    EXPECT_NEAR(probed.audio()->end_s, probed.video()->end_s, 0.15);
    const DecodedSound sound = kavrix_test::decode_sound(path);
    ASSERT_TRUE(sound.ok) << sound.error;
    const double end = sound.start_s + sound.length_s();
    const double onset = tone_onset(sound, kSystemHz);
    ASSERT_GT(onset, -0.5) << "no tone";  // -1: none
    EXPECT_GT(tone_amplitude(sound, kSystemHz, end - 0.3, 0.2), kHeard);
  }
}

// A replay saved while the job records holds the sound of its seconds, with
// the pictures: the tone, as long as the video.
TEST_F(AudioCapture, ASavedReplayHoldsTheSoundWithItsPictures) {
  TonePlayer system("kx_sink", kSystemHz);
  ASSERT_TRUE(system.ok());
  const std::string options =
      "{\"test_pattern\":true,\"fps\":30,\"audio\":\"system\",\"replay_s\":2}";
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir_.file("live.mkv").c_str(), options.c_str(), &job), 0)
      << kavrix_last_error();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 1));
  kavrix_test::sleep_for_ms(3500);
  const std::string saved = dir_.file("replay.mp4");
  ASSERT_EQ(kavrix_save_replay(job, saved.c_str(), nullptr), 0) << kavrix_last_error();
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(saved);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  ASSERT_NE(probed.audio(), nullptr);
  EXPECT_EQ(probed.audio()->sample_rate, 48000);
  EXPECT_GT(probed.video()->end_s, 1.5);
  const DecodedSound sound = kavrix_test::decode_sound(saved);
  ASSERT_TRUE(sound.ok) << sound.error;
  EXPECT_NEAR(sound.start_s + sound.length_s(), probed.video()->end_s, 0.08);
  EXPECT_GT(tone_amplitude(sound, kSystemHz, sound.start_s + 0.2, 1.0), kHeard);
}

TEST_F(AudioCapture, NoneAndSilentKeepTheirTracks) {
  TonePlayer system("kx_sink", kSystemHz);
  const Recorded none = record(dir_.file("none.mp4"), "none", 500);
  ASSERT_TRUE(none.probed.ok);
  EXPECT_EQ(none.probed.audio(), nullptr);
  EXPECT_EQ(none.report.find("\"audio\""), std::string::npos) << none.report;
  // The default track, as it always was: silent AAC at 44.1 kHz, no report key.
  const Recorded silent = record(dir_.file("silent.mp4"), "silent", 500);
  expect_track_as_long_as_video(silent);
  EXPECT_EQ(silent.probed.audio()->sample_rate, 44100);
  EXPECT_EQ(silent.report.find("\"audio\""), std::string::npos) << silent.report;
  EXPECT_LT(tone_amplitude(silent.sound, kSystemHz, 0.1, 0.4), 1e-4);
}

}  // namespace
