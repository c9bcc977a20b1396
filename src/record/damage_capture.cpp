#include "record/damage_capture.h"

#include <cstring>

#include "x11/x_connection.h"

namespace kavrix {

DamageCapture::DamageCapture(XConnection* conn, const SourceSetup& setup, uint8_t* compose,
                             int64_t refresh_ms)
    : conn_(conn), setup_(setup), refresh_ms_(refresh_ms), compose_(compose) {
  const bool live = conn_ && !conn_->dead() && setup_.root != 0;
  if (live) {
    const Drawable watched = setup_.window != 0 ? setup_.window : setup_.root;
    watch_ = std::make_unique<ChangeWatch>(conn_, watched, setup_.window, setup_.root);
    if (!watch_->damage_known() || conn_->dead()) watch_.reset();
  }
  // Driven by damage, the pointer is drawn here, onto a copy of the rows it
  // covers: drawn where the picture is kept, it would stay in rows that are
  // not read again.
  SourceSetup reader = setup_;
  reader.cursor = setup_.cursor && !watch_;
  source_ = std::make_unique<PictureSource>(conn_, reader, compose_);
  if (watch_ && setup_.window != 0 && source_->window_method() != WindowMethod::composite) {
    // Read from its area of the screen, the window shows what covers it,
    // which its own damage does not tell.
    watch_.reset();
    source_.reset();
    source_ = std::make_unique<PictureSource>(conn_, setup_, compose_);
  }
  if (watch_ && setup_.cursor) {
    const Window root =
        source_->window() && source_->window()->root() != 0 ? source_->window()->root()
                                                            : setup_.root;
    cursor_ = std::make_unique<CursorOverlay>(conn_, setup_.window != 0 ? setup_.window : root,
                                              root);
    if (!cursor_->available()) cursor_.reset();
  }
  bands_ = watch_ && setup_.window == 0 && source_->grabs_in_bands() && compose_ != nullptr;
}

DamageCapture::~DamageCapture() = default;

void DamageCapture::release_connection() {
  if (watch_) watch_->release_connection();
  if (cursor_) cursor_->release_connection();
  source_->release_connection();
  conn_ = nullptr;
}

GrabView DamageCapture::compose(const GrabView& clean, const std::vector<RowBand>* rows) {
  const int32_t w = setup_.rect.width, h = setup_.rect.height;
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  if (clean.pixels != compose_) {
    auto copy = [&](int32_t first, int32_t end) {
      for (int32_t y = first; y < end; ++y) {
        std::memcpy(compose_ + static_cast<std::size_t>(y) * row_bytes,
                    clean.pixels + static_cast<std::ptrdiff_t>(y) * clean.stride, row_bytes);
      }
    };
    if (rows) {
      for (const RowBand& b : *rows) copy(b.first, b.end);
    } else {
      copy(0, h);
    }
  }
  cursor_->draw(compose_, static_cast<int32_t>(row_bytes), w, h, setup_.rect.x, setup_.rect.y,
                clean.has_alpha);
  return {compose_, static_cast<int32_t>(row_bytes), clean.from_screen, clean.has_alpha,
          clean.whole};
}

GrabView DamageCapture::whole(int64_t frame, int64_t now_ms, ChangedRows* changed) {
  GrabView view = source_->grab(frame);
  changed->set_whole();
  ++counts_.whole_reads;
  last_whole_ms_ = now_ms;
  // The pattern moves with every picture: a picture with any of it is
  // never kept.
  have_picture_ = view.pixels != nullptr && view.whole;
  if (cursor_ && view.pixels && view.from_screen) view = compose(view, nullptr);
  last_ = view;
  return view;
}

GrabView DamageCapture::grab(int64_t frame, int64_t now_ms, ChangedRows* changed) {
  ++counts_.pictures;
  if (!watch_ || !conn_ || conn_->dead()) return whole(frame, now_ms, changed);
  Display* display = conn_->display();
  // Whatever the server did before this moment has been reported once the
  // round trip is back: the picture is the one a whole read would give now.
  XSync(display, False);
  watch_->collect(false);
  if (conn_->dead()) return whole(frame, now_ms, changed);
  const bool geometry = watch_->geometry_changed();
  watch_->take_geometry();
  // Taken now: the next request (a read, or the next slot's round trip)
  // empties the server's record first.
  const std::vector<GrabRect> areas = watch_->take_damage();
  const bool pointer = cursor_ && cursor_->changed_since_draw();
  if (conn_->dead()) return whole(frame, now_ms, changed);
  if (!have_picture_ || geometry || now_ms - last_whole_ms_ >= refresh_ms_) {
    return whole(frame, now_ms, changed);
  }

  // The damaged areas in the picture's pixels.
  const int32_t h = setup_.rect.height;
  std::vector<GrabRect> touched = areas_within(areas, setup_.rect);
  if (touched.empty() && !pointer) {
    XFlush(display);
    ++counts_.unchanged;
    changed->set_unchanged();
    return last_;
  }
  if (!bands_) return whole(frame, now_ms, changed);

  // The rows under the pointer, where it was and where it goes, are made
  // anew with the damaged ones, and the pointer drawn onto them once.
  if (cursor_) {
    touched.push_back(cursor_->drawn_box());
    touched.push_back(cursor_->next_box(setup_.rect.x, setup_.rect.y));
  }
  const std::vector<RowBand> rows = rows_of(touched, h);
  if (rows.empty()) {
    ++counts_.unchanged;
    changed->set_unchanged();
    return last_;
  }
  if (!source_->grab_rows(rows)) return whole(frame, now_ms, changed);
  ++counts_.band_reads;
  for (const RowBand& b : rows) counts_.rows_read += b.end - b.first;
  GrabView view = source_->banded_view();
  if (cursor_) view = compose(view, &rows);
  changed->whole = false;
  changed->bands = rows;
  last_ = view;
  return view;
}

}  // namespace kavrix
