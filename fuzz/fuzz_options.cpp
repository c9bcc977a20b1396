// The options reader on arbitrary bytes: never a crash, and the record
// always within its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/capture_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavrix::CaptureOptions o;
  kavrix::parse_options_n(reinterpret_cast<const char*>(data), size, &o);
  const bool region_ok = o.has_region == ((o.region_w > 0 && o.region_h > 0) ? 1 : 0);
  if (o.fps < 1 || o.fps > 120 || o.bitrate_kbps <= 100 || (o.gif != 0 && o.gif != 1) ||
      (o.test_pattern != 0 && o.test_pattern != 1) ||
      !region_ok || o.audio_mode < 0 || o.audio_mode > 3 || o.codec[15] != '\0' ||
      o.codec[0] == '\0') {
    std::abort();
  }
  return 0;
}
