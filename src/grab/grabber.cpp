/*
 * Hands out pictures of a screen, a monitor, a window or a moving test pattern. open() picks
 * between the pattern, which has no connection, and an X server, where resolve() finds the target
 * and sets up a ChangeWatch and a PictureSource. grab() collects events, runs resolve() again when
 * the geometry changed, reads a picture only when something changed or the caller insists, and
 * leaves conversion and the frame's fields to hand_out(). wait() looks at the same events without
 * reading. sequence_ counts frames handed out and reads_ counts pictures taken, which tells
 * whether the converted copy is still current.
 */
#include "grab/grabber.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/last_error.h"
#include "common/monotonic_clock.h"
#include "x11/display_info.h"

namespace kavrix {

namespace {

// A frame's rectangle: the region's origin (a negative one counts as 0) and
// size, or the whole area, clipped at the area's right and bottom edges, as
// a screenshot's is. Width 0 when nothing of it is left.
GrabRect clip_region(const CaptureOptions& o, int32_t area_width, int32_t area_height) {
  // A negative origin moves to 0 without shrinking the size: -50 with width 200 covers 0 to 200.
  // The size is then held to what lies beyond the origin: 1800 with width 300 in an area 1920 wide
  // leaves 120. An origin past the edge leaves a negative size, which becomes the empty rectangle.
  const int64_t x = o.region_x >= 0 ? o.region_x : 0;
  const int64_t y = o.region_y >= 0 ? o.region_y : 0;
  int64_t w = o.has_region ? o.region_w : area_width;
  int64_t h = o.has_region ? o.region_h : area_height;
  w = std::min<int64_t>(w, area_width - x);
  h = std::min<int64_t>(h, area_height - y);
  if (w <= 0 || h <= 0) return {0, 0, 0, 0};
  return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
          static_cast<int32_t>(h)};
}

}  // namespace

void set_no_server_error(const CaptureOptions& o) {
  if (o.x_display[0]) {
    set_last_error("no X server answered at \"%s\"", o.x_display);
    return;
  }
  const char* env = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty is reported as not set.
  if (env && env[0]) {
    set_last_error("no X server answered (tried DISPLAY \"%s\", \":99\" and \":0\")", env);
  } else {
    set_last_error("no X server answered (tried \":99\" and \":0\"; DISPLAY is not set)");
  }
}

// *out is assigned only on success. On every early return g goes out of scope and closes whatever
// was opened so far.
int32_t Grabber::open(const CaptureOptions& options, std::unique_ptr<Grabber>* out) {
  std::unique_ptr<Grabber> g(new (std::nothrow) Grabber());
  if (!g) {
    set_last_error("out of memory");
    return KAVRIX_E_MEMORY;
  }
  g->options_ = options;
  // The id of the process that opened this grabber; a child made by fork has another one.
  g->owner_ = getpid();
  // Checked ahead of the pattern, so a bad display name fails even where no server is needed.
  if (options.x_display_bad) {
    set_last_error("\"x_display\" must be the name of an X display, such as \":1\"");
    return KAVRIX_E_ARGUMENT;
  }
  if (options.test_pattern) {
    // The headless screen: one monitor, no windows.
    if (options.display_index != 0) {
      set_last_error("display index %d out of range", options.display_index);
      return KAVRIX_E_TARGET;
    }
    // A window asked for together with the pattern is dropped, not refused; monitor choices still
    // count.
    CaptureOptions screen_only = options;
    screen_only.window = 0;
    screen_only.window_asked = 0;
    g->area_ = choose_capture_area(nullptr, screen_only, kHeadlessWidth, kHeadlessHeight);
    if (g->area_.monitor_asked && !g->area_.monitor_found) {
      set_no_monitor_error(options, g->area_);
      return KAVRIX_E_TARGET;
    }
    g->rect_ = clip_region(options, g->area_.width, g->area_.height);
    // A width of 0 is how clip_region() says that nothing is left.
    if (g->rect_.width == 0) {
      set_last_error("the region lies outside the screen (%dx%d)", g->area_.width,
                     g->area_.height);
      return KAVRIX_E_TARGET;
    }
    // The pattern's source is built without a connection, and conn_ stays null; grab() and wait()
    // recognise the pattern by that.
    SourceSetup setup;
    setup.rect = g->rect_;
    try {
      g->source_ = std::make_unique<PictureSource>(nullptr, setup);
    } catch (const std::bad_alloc&) {
      set_last_error("out of memory");
      return KAVRIX_E_MEMORY;
    }
    *out = std::move(g);
    return KAVRIX_OK;
  }

  g->conn_ = XConnection::open_for_host(options.x_display);
  if (!g->conn_) {
    set_no_server_error(options);
    return KAVRIX_E_NO_SERVER;
  }
  // Declared after g, so on a failure this scope ends before g closes the connection it points to.
  XCallScope call(g->conn_.get());
  // A screen in the display's name (":0.1") is the screen, unless the
  // options name one.
  if (options.x_display[0] && !options.display_asked) {
    // Stored in the grabber's own copy of the options, which resolve() reads, so later runs stay
    // on the same screen.
    g->options_.display_index = DefaultScreen(g->conn_->display());
  }
  int32_t rc;
  // resolve() allocates with make_unique, which throws; here that becomes an error code like the
  // others.
  try {
    rc = g->resolve();
  } catch (const std::bad_alloc&) {
    set_last_error("out of memory");
    rc = KAVRIX_E_MEMORY;
  }
  if (rc != KAVRIX_OK) return rc;
  *out = std::move(g);
  return KAVRIX_OK;
}

// The order is written out because watch_ and source_ were built on a plain pointer to the
// connection and must go while it still exists.
Grabber::~Grabber() {
  // The damage object and the segment go on the live connection, then the
  // connection; a server that stops answering meanwhile cannot hold the
  // close for longer than a call.
  if (conn_) conn_->begin_call();
  watch_.reset();
  source_.reset();
  conn_.reset();
}

// Lets go of the three objects without running their destructors: no request is sent, and their
// memory stays allocated. The destructor afterwards finds null pointers and does nothing.
void Grabber::abandon() {
  (void)watch_.release();
  (void)source_.release();
  (void)conn_.release();
}

// Sets the message and gives the code, so callers can end with it in one statement.
int32_t Grabber::lost() {
  set_last_error(
      "the connection to the X server was lost (it went away, or did not answer in time)");
  return KAVRIX_E_SERVER_LOST;
}

// Finds the target from scratch and may be run any number of times. Once the old source is
// dropped, a target that is not found leaves source_ null; the next grab() or wait() sees that and
// tries again.
int32_t Grabber::resolve() {
  Display* display = conn_->display();
  int32_t screen_width = 0, screen_height = 0, refresh = 0;
  if (display_info_on(conn_.get(), options_.display_index, &screen_width, &screen_height,
                      &refresh) != 0) {
    // A dead connection makes the lookup fail too, so it is ruled out before the index is blamed.
    if (conn_->dead()) return lost();
    set_last_error("display index %d out of range", options_.display_index);
    return KAVRIX_E_TARGET;
  }
  const int screen = select_screen(display, options_.display_index);
  root_ = RootWindow(display, screen);
  // The size now: Xlib's record of it is the one of the connection's set-up,
  // and RandR may have changed it since.
  XWindowAttributes root_attrs;
  if (!XGetWindowAttributes(display, root_, &root_attrs)) return lost();
  screen_width = root_attrs.width;
  screen_height = root_attrs.height;
  // The fresh size goes back into Xlib's own record, so DisplayWidth() and DisplayHeight() on this
  // connection agree with it.
  ScreenOfDisplay(display, screen)->width = screen_width;
  ScreenOfDisplay(display, screen)->height = screen_height;
  // Either sign makes this a window source, so an id of 0 that was asked for is not taken for the
  // screen.
  window_source_ = options_.window_asked != 0 || options_.window != 0;
  const Window window = window_source_ ? static_cast<Window>(options_.window) : 0;
  // The watch comes first: whatever changes after it is set up is seen.
  source_.reset();
  // Reset first, because the assignment below would otherwise build the new watch while the old
  // one still lives.
  watch_.reset();
  watch_ = std::make_unique<ChangeWatch>(conn_.get(), window_source_ ? window : root_, window,
                                         root_);
  area_ = choose_capture_area(conn_.get(), options_, screen_width, screen_height);
  if (conn_->dead()) return lost();
  if (area_.monitor_asked && !area_.monitor_found) {
    set_no_monitor_error(options_, area_);
    return KAVRIX_E_TARGET;
  }
  if (area_.window_asked && !area_.window_found) {
    // A window counts as gone only if an earlier run found it or its destruction was seen;
    // otherwise the id is reported as one that was not found.
    if (window_seen_ || watch_->window_destroyed()) {
      set_last_error("window 0x%lx is gone", static_cast<unsigned long>(area_.window));
    } else {
      set_no_window_error(area_);
    }
    return KAVRIX_E_TARGET;
  }
  const GrabRect inside = clip_region(options_, area_.width, area_.height);
  if (inside.width == 0) {
    set_last_error("the region lies outside the %s (%dx%d)",
                   window_source_ ? "window" : (area_.monitor_asked ? "monitor" : "screen"),
                   area_.width, area_.height);
    return KAVRIX_E_TARGET;
  }
  window_seen_ = window_seen_ || area_.window_found;
  // Moves the region from the area's coordinates to those the source reads in: 100,50 on a monitor
  // at 1920,0 is read at 2020,50.
  rect_ = {inside.x + area_.x, inside.y + area_.y, inside.width, inside.height};
  SourceSetup setup;
  setup.root = root_;
  setup.window = area_.window;
  setup.rect = rect_;
  setup.cursor = options_.cursor != 0;
  source_ = std::make_unique<PictureSource>(conn_.get(), setup);
  if (conn_->dead()) return lost();
  // A window read from its area of the screen shows what covers it too,
  // which its own damage does not tell.
  damage_on_window_ = window_source_;
  // When this is false, grab() reads every time and reports the change as unknown.
  damage_known_ = watch_->damage_known() &&
                  (!window_source_ || source_->window_method() == WindowMethod::composite);
  // Everything above has been answered: geometry events of those requests
  // are from before the geometry just read.
  watch_->settle(NextRequest(display) - 1);
  watch_->collect(false);
  watch_->take_geometry();
  // No picture of the new source exists yet, so the next grab() has to read even without damage,
  // and wait() returns at once.
  must_read_ = true;
  return KAVRIX_OK;
}

// Cuts each area to rect_ and counts it from the source's origin. With rect_ at 100,100 sized
// 200x200, an area at 50,150 sized 100x100 becomes 0,50 sized 50x100. The edges are summed in 64
// bits so that they cannot overflow.
std::vector<kavrix_rect> Grabber::in_source(const std::vector<GrabRect>& areas) const {
  std::vector<kavrix_rect> out;
  for (const GrabRect& a : areas) {
    const int64_t x0 = std::max<int64_t>(a.x, rect_.x);
    const int64_t y0 = std::max<int64_t>(a.y, rect_.y);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(a.x) + a.width,
                                         static_cast<int64_t>(rect_.x) + rect_.width);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(a.y) + a.height,
                                         static_cast<int64_t>(rect_.y) + rect_.height);
    // Areas outside the source, or only touching its edge, are left out.
    if (x1 <= x0 || y1 <= y0) continue;
    out.push_back({static_cast<int32_t>(x0 - rect_.x), static_cast<int32_t>(y0 - rect_.y),
                   static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)});
  }
  return out;
}

// Takes its size from view_width_ and view_height_, so these must be set for the new picture
// before the call.
void Grabber::whole_frame_changed() {
  changes_.assign(1, kavrix_rect{0, 0, view_width_, view_height_});
}

// The last row needs no padding: 100x10 pixels of 4 bytes with a stride of 512 need 512 * 9 + 400
// = 5008 bytes.
int64_t Grabber::bytes_needed(PixelOrder order, int32_t stride) const {
  const int64_t row = static_cast<int64_t>(rect_.width) * bytes_per_pixel(order);
  const int64_t step = stride > 0 ? stride : row;
  return step * (rect_.height - 1) + row;
}

// Goes from the widest cause to the narrowest: a lost connection, a window destroyed, a window not
// shown, and last a plain refusal.
int32_t Grabber::read_failed() {
  if (conn_ && conn_->dead()) return lost();
  const unsigned long id = static_cast<unsigned long>(area_.window);
  if (window_source_) {
    const WindowCapture* reader = source_ ? source_->window() : nullptr;
    if (watch_->window_destroyed() || (reader && reader->gone())) {
      set_last_error("window 0x%lx is gone", id);
    } else {
      set_last_error("window 0x%lx is not shown: an unmapped window has no picture", id);
    }
    return KAVRIX_E_TARGET;
  }
  set_last_error("the X server refused to read %dx%d at %d,%d of screen %d", rect_.width,
                 rect_.height, rect_.x, rect_.y, options_.display_index);
  return KAVRIX_E_TARGET;
}

// Has to be repeated after each resolve(), since the frame may have outgrown the caller's buffer.
// Without a buffer there is nothing to check, because the grabber lends its own memory. A stride
// of 0 means rows without padding; a negative one is less than a row and is refused.
int32_t Grabber::check_target(PixelOrder order, const GrabTarget& target) const {
  if (!target.buffer) return KAVRIX_OK;
  const int64_t row = static_cast<int64_t>(rect_.width) * bytes_per_pixel(order);
  if (target.stride != 0 && target.stride < row) {
    set_last_error("stride %d is less than a row of the frame (%lld bytes)", target.stride,
                   static_cast<long long>(row));
    return KAVRIX_E_ARGUMENT;
  }
  const int64_t needed = bytes_needed(order, target.stride);
  if (target.size < needed) {
    set_last_error("buffer of %lld bytes is too small: the frame needs %lld (%dx%d, %d bytes "
                   "a pixel)",
                   static_cast<long long>(target.size), static_cast<long long>(needed),
                   rect_.width, rect_.height, bytes_per_pixel(order));
    return KAVRIX_E_BUFFER;
  }
  return KAVRIX_OK;
}

int32_t Grabber::grab(PixelOrder order, int32_t flags, const GrabTarget& target,
                      kavrix_frame* frame) {
  if (!conn_) {
    // The test pattern, moving with every grab.
    if (const int32_t rc = check_target(order, target); rc != KAVRIX_OK) return rc;
    view_ = source_->grab(sequence_);
    if (!view_.pixels) {
      set_last_error("out of memory");
      return KAVRIX_E_MEMORY;
    }
    view_width_ = rect_.width;
    view_height_ = rect_.height;
    ++reads_;
    whole_frame_changed();
    return hand_out(order, target, 1, frame);
  }

  XCallScope call(conn_.get());
  if (conn_->dead()) return lost();
  // A source that could not be found at the last try is looked for again.
  if (!source_) {
    if (const int32_t rc = resolve(); rc != KAVRIX_OK) return rc;
  }
  // What came since the latest grab: damage, and changes of geometry, which
  // are followed before anything is read.
  watch_->collect(true);
  if (conn_->dead()) return lost();
  if (watch_->geometry_changed()) {
    watch_->take_geometry();
    if (const int32_t rc = resolve(); rc != KAVRIX_OK) return rc;
  }
  // Comes after resolve(), which may have given rect_ another size.
  if (const int32_t rc = check_target(order, target); rc != KAVRIX_OK) return rc;

  const bool pointer_moved = options_.cursor != 0 && source_->cursor_changed();
  if (conn_->dead()) return lost();
  std::vector<kavrix_rect> areas;
  // Damage is taken before the picture is read, so what arrives during the read stays for the next
  // grab. Damage outside the source leaves the list empty and does not count as a change.
  if (damage_known_ && watch_->damaged()) areas = in_source(watch_->take_damage());
  const bool whole = must_read_ || !damage_known_;
  const bool changed = whole || pointer_moved || !areas.empty();
  // view_ still belongs to the current source here: a new source sets must_read_, which makes
  // whole true.
  if (!changed && (flags & KAVRIX_GRAB_ALWAYS) == 0) {
    // Nothing to read: the latest frame stands.
    changes_.clear();
    return hand_out(order, target, 0, frame);
  }

  // Remembers a resolve() inside the loop: the areas taken above were cut to the old rectangle, so
  // the whole frame has to be reported instead.
  bool resolved = false;
  for (int attempt = 0;; ++attempt) {
    view_ = source_->grab(reads_);
    // Events that came in with the replies were sent before the picture was
    // taken: a change of geometry among them may have torn it.
    watch_->collect(false);
    if (conn_->dead()) return lost();
    // Up to three pictures are thrown away for a change of geometry. The fourth is used and the
    // change stays pending for the next grab, so a window that keeps moving cannot hold the call
    // forever.
    if (watch_->geometry_changed() && attempt < 3) {
      watch_->take_geometry();
      if (const int32_t rc = resolve(); rc != KAVRIX_OK) return rc;
      if (const int32_t rc = check_target(order, target); rc != KAVRIX_OK) return rc;
      resolved = true;
      continue;
    }
    if (!view_.pixels) {
      set_last_error("out of memory");
      return KAVRIX_E_MEMORY;
    }
    // The retry shares its counter with the geometry rounds, so a refusal after one of those is
    // final.
    if (!view_.from_screen) {
      // Refused: the geometry may have changed without an event yet (a
      // window shown anew, a screen made smaller). Once more, found anew.
      if (attempt == 0 && !watch_->window_destroyed()) {
        if (const int32_t rc = resolve(); rc != KAVRIX_OK) return rc;
        if (const int32_t rc = check_target(order, target); rc != KAVRIX_OK) return rc;
        resolved = true;
        continue;
      }
      return read_failed();
    }
    break;
  }
  // A new number makes the converted copy in hand_out() out of date.
  ++reads_;
  view_width_ = rect_.width;
  view_height_ = rect_.height;
  must_read_ = false;
  // A moved pointer brings no rectangle of its own, so it counts as a change of the whole frame.
  if (whole || resolved || pointer_moved) {
    whole_frame_changed();
  } else {
    // Empty when the caller forced a read though nothing had changed.
    changes_ = std::move(areas);
  }
  // 1 means changed, 0 the same as before, and -1 that the damage cannot tell.
  const int32_t known = damage_known_ ? (changed || resolved ? 1 : 0) : -1;
  return hand_out(order, target, known, frame);
}

// Pixels go into the caller's buffer, or are lent straight from view_, or are lent from
// converted_. Lent memory belongs to the grabber, and a later grab may overwrite or free it.
int32_t Grabber::hand_out(PixelOrder order, const GrabTarget& target, int32_t changed,
                          kavrix_frame* frame) {
  const int bpp = bytes_per_pixel(order);
  const int32_t w = view_width_, h = view_height_;
  const bool opaque = !view_.has_alpha;
  const uint8_t* pixels;
  int32_t stride;
  if (target.buffer) {
    stride = target.stride > 0 ? target.stride : w * bpp;
    convert_pixels(view_.pixels, view_.stride, target.buffer, stride, w, h, order, opaque);
    pixels = target.buffer;
  } else if (order == PixelOrder::bgra) {
    pixels = view_.pixels;
    stride = view_.stride;
  } else {
    stride = w * bpp;
    // An unchanged frame asked for again in the same order reuses the copy made last time.
    if (converted_read_ != reads_ || converted_order_ != order) {
      const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
      if (size > converted_size_) {
        // The old contents are not needed, so they are freed before the larger buffer is allocated
        // and the two are never held together.
        converted_.reset();
        converted_size_ = 0;
        converted_.reset(new (std::nothrow) uint8_t[size]);
        if (!converted_) {
          set_last_error("out of memory");
          return KAVRIX_E_MEMORY;
        }
        converted_size_ = size;
      }
      convert_pixels(view_.pixels, view_.stride, converted_.get(), stride, w, h, order, opaque);
      converted_read_ = reads_;
      converted_order_ = order;
    }
    pixels = converted_.get();
  }
  // Unchanged frames are counted too, unlike in reads_.
  ++sequence_;
  // The first frame has nothing to be compared with; a last width of 0 keeps it from counting as
  // resized.
  const bool resized = last_width_ != 0 && (w != last_width_ || h != last_height_);
  last_width_ = w;
  last_height_ = h;
  frame->pixels = pixels;
  frame->width = w;
  frame->height = h;
  frame->stride = stride;
  frame->pixel_format = static_cast<int32_t>(order);
  frame->changed = changed;
  frame->change_count = static_cast<int32_t>(changes_.size());
  frame->resized = resized ? 1 : 0;
  frame->x = rect_.x;
  frame->y = rect_.y;
  frame->from_screen = view_.from_screen ? 1 : 0;
  frame->sequence = sequence_;
  return KAVRIX_OK;
}

// Gives 1 when a grab is worth making, 0 when the time is up, or an error code. Changes that
// concern the source are only looked at and left in place for grab() to take.
int32_t Grabber::wait(int32_t timeout_ms) {
  if (!conn_) return 1;  // the pattern moves with every grab
  // Without a source the flag speaks of an earlier one, so the question waits until resolve() has
  // run.
  if (!damage_known_ && source_) {
    set_last_error(window_source_ && watch_->damage_known()
                       ? "changes are unknown: the window is read from the screen"
                       : "changes are unknown: the X server has no DAMAGE extension");
    return KAVRIX_E_NO_DAMAGE;
  }
  if (conn_->dead()) return lost();
  if (!source_) {
    // This scope ends with the block, before the waiting starts.
    XCallScope call(conn_.get());
    if (const int32_t rc = resolve(); rc != KAVRIX_OK) return rc;
  }
  if (must_read_) return 1;
  // A negative timeout waits without end, with INT64_MAX standing for no deadline.
  const int64_t deadline =
      timeout_ms < 0 ? INT64_MAX : now_ms() + static_cast<int64_t>(timeout_ms);
  for (;;) {
    watch_->collect(true);
    if (conn_->dead()) return lost();
    if (watch_->geometry_changed()) return 1;
    if (watch_->damaged()) {
      if (!in_source(watch_->areas()).empty()) return 1;
      // Damage elsewhere on the screen only: forgotten, so that it cannot
      // pile up into a box that overlaps the source.
      (void)watch_->take_damage();
    }
    // A timeout of 0 is a poll: one look at the events, then back.
    if (timeout_ms == 0 || (deadline != INT64_MAX && now_ms() >= deadline)) return 0;
    if (!watch_->wait(deadline)) {
      // A wait that ends without news is either a lost connection or the deadline; only the first
      // is an error.
      if (conn_->dead()) return lost();
      return 0;
    }
  }
}

// The text belongs to description_ and holds until the next call or the end of the grabber. With
// no live source to ask, the method reads "pattern".
const char* Grabber::describe() {
  const char* method = "pattern";
  if (conn_ && !conn_->dead() && source_) {
    switch (source_->path()) {
      case GrabPath::shm: method = "shm"; break;
      case GrabPath::core: method = "core"; break;
      case GrabPath::pattern: break;
    }
  }
  // Keys and values at their longest stay under 200 bytes, so the text is not cut.
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"width\":%d,\"height\":%d,\"x\":%d,\"y\":%d,\"method\":\"%s\",\"damage\":%s,"
                "\"grabs\":%lld,\"reads\":%lld}",
                rect_.width, rect_.height, rect_.x, rect_.y, method,
                damage_known_ ? "true" : "false", static_cast<long long>(sequence_),
                static_cast<long long>(reads_));
  description_ = text;
  return description_.c_str();
}

}  // namespace kavrix
