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
      !region_ok || o.audio_mode < 0 || o.audio_mode > 5 ||
      (o.audio_mode == 5) != (o.audio_source[0] != '\0') || o.audio_source[255] != '\0' || o.codec[15] != '\0' ||
      o.codec[0] == '\0' || o.png_level < 0 || o.png_level > 9 || o.quality < 1 ||
      o.quality > 100) {
    std::abort();
  }
  // What to capture: flags 0 or 1, a name that ends in the record, a name
  // only for a monitor asked by name, an X id within 29 bits.
  if ((o.has_monitor != 0 && o.has_monitor != 1) || (o.cursor != 0 && o.cursor != 1) ||
      o.monitor_name[kavrix::kMonitorNameSize - 1] != '\0' ||
      (o.monitor_name[0] != '\0' && (o.has_monitor != 1 || o.monitor_index != -1)) ||
      (o.has_monitor == 1 && o.monitor_index < -1) || o.window > 0x1FFFFFFFu) {
    std::abort();
  }
  return 0;
}
