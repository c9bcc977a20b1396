// The sound of a recording, decoded back, and the strength of a tone in it.
#pragma once

#include <string>
#include <vector>

namespace kavrix_test {

struct DecodedSound {
  bool ok = false;
  std::string error;
  std::string codec;
  int sample_rate = 0;
  double start_s = 0;          // the first decoded sample's time on the file's time line
  std::vector<float> samples;  // the channels averaged
  double length_s() const { return sample_rate ? static_cast<double>(samples.size()) / sample_rate : 0; }
};

// Decodes the first audio stream of the file.
DecodedSound decode_sound(const std::string& path);

// The amplitude of the sine of `hz` in `samples` from `from_s` for `length_s`
// seconds (a Goertzel filter over a Hann window): about the tone's amplitude
// for a pure tone, near 0 where there is none.
double tone_amplitude(const DecodedSound& sound, double hz, double from_s, double length_s);

// The loudest frequency between `low_hz` and `high_hz` in steps of `step_hz`.
double loudest_frequency(const DecodedSound& sound, double from_s, double length_s,
                         double low_hz = 100, double high_hz = 4000, double step_hz = 10);

}  // namespace kavrix_test
