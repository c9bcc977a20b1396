// A recording's pictures, read as far as the screen changed: the server's
// damage reports say which rows changed since the picture before, only
// those rows are read (through shared memory, into the kept picture) and
// converted, and a slot where nothing changed reads and converts nothing.
//
// Where that cannot serve, every picture is read whole, as PictureSource
// reads it: no DAMAGE extension, the core request, a pixel format that is
// converted, a window (whose pixmap is read whole when it changed), the test
// pattern, a geometry that changed, a read that failed. A whole read also
// comes every `refresh_ms`, so that damage the server never reported (an
// event lost, a driver that draws behind its back) lasts that long at most.
#pragma once

#include <cstdint>
#include <memory>

#include "x11/change_watch.h"
#include "x11/changed_rows.h"
#include "x11/cursor_overlay.h"
#include "x11/frame_grab.h"
#include "x11/picture_source.h"

namespace kavrix {

class XConnection;

// How often a damage-driven capture reads the picture whole regardless.
constexpr int64_t kDamageRefreshMs = 2000;

struct DamageCaptureCounts {
  int64_t pictures = 0;
  int64_t whole_reads = 0;  // pictures read whole
  int64_t band_reads = 0;   // pictures of which only some rows were read
  int64_t rows_read = 0;    // rows read by those
  int64_t unchanged = 0;    // pictures for which nothing was read
};

class DamageCapture {
 public:
  // As PictureSource: `conn` may be null (the pattern), `compose` is the
  // rect.width x rect.height x 4 buffer (packed rows) that pictures with the
  // pointer drawn in are made in.
  DamageCapture(XConnection* conn, const SourceSetup& setup, uint8_t* compose,
                int64_t refresh_ms = kDamageRefreshMs);
  ~DamageCapture();
  DamageCapture(const DamageCapture&) = delete;
  DamageCapture& operator=(const DamageCapture&) = delete;

  // The picture of frame number `frame` at `now_ms` (monotonic clock), and
  // what changed since the picture before (all of it for the first).
  GrabView grab(int64_t frame, int64_t now_ms, ChangedRows* changed);

  // Whether pictures are read as far as they changed (else always whole).
  bool damage_driven() const { return watch_ != nullptr; }
  WindowMethod window_method() const { return source_->window_method(); }
  const DamageCaptureCounts& counts() const { return counts_; }

  void release_connection();

 private:
  GrabView whole(int64_t frame, int64_t now_ms, ChangedRows* changed);
  // The picture with the pointer drawn onto `rows` of it (all: null).
  GrabView compose(const GrabView& clean, const std::vector<RowBand>* rows);

  XConnection* conn_;
  SourceSetup setup_;
  int64_t refresh_ms_;
  uint8_t* compose_;
  std::unique_ptr<PictureSource> source_;  // without the pointer when driven by damage
  std::unique_ptr<ChangeWatch> watch_;     // null: every picture is read whole
  std::unique_ptr<CursorOverlay> cursor_;  // the pointer, drawn here when driven by damage
  bool bands_ = false;  // rows can be read alone (a screen rectangle, shared memory, BGRA)
  bool have_picture_ = false;
  GrabView last_{};
  int64_t last_whole_ms_ = 0;
  DamageCaptureCounts counts_;
};

}  // namespace kavrix
