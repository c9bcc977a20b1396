/*
 * Gets the picture for a slot and passes it through the output's convert_picture() and, if that
 * asks for it, send_converted(). The constructor settles on either lease_ (a shared capture) or
 * own_, and send() reads from the lease as long as there is one. When the shared capture fails,
 * read_alone() drops the lease for good, and the same send() call carries on with own_.
 */
#include "record/recording_source.h"

#include "common/monotonic_clock.h"
#include "record/frame_times.h"
#include "record/job_table.h"
#include "record/media_output.h"
#include "x11/display_info.h"

namespace kavrix {

RecordingSource::RecordingSource(RecordingJob& job, MediaOutput& output, XConnectionPtr& display)
    : job_(job), output_(output), display_(display) {
  const CaptureOptions& options = job.options;
  setup_ = {0, options.window, {options.region_x, options.region_y, job.width, job.height},
            options.cursor != 0};
  if (options.test_pattern) {
    own_ = std::make_unique<DamageCapture>(nullptr, setup_, output_.pixels());
    return;
  }
  bool opened = false;
  if (setup_.window == 0 && !setup_.cursor) {
    lease_ = join_shared_screen(options.display_index, setup_.rect, options.fps,
                                job.stop_requested, &display_, &opened);
    if (lease_) return;
  }
  // join_shared_screen() may have opened display_ without giving a lease; that connection is then
  // used rather than a second one opened.
  if (!opened) display_ = XConnection::open_for_worker();
  open_own();
}

RecordingSource::~RecordingSource() = default;

// Without a connection, own_ gets a null display, just as for the test pattern, so send() has a
// source either way.
void RecordingSource::open_own() {
  if (display_) {
    // A stop can wake the worker out of a request that the server leaves
    // unanswered.
    publish_x_socket(job_, display_->socket_fd());
    Display* d = display_->display();
    setup_.root = RootWindow(d, select_screen(d, job_.options.display_index));
  }
  // Reads what changed since the picture before, and composes into the
  // output's pixel buffer where a picture cannot be read where it lies.
  own_ = std::make_unique<DamageCapture>(display_.get(), setup_, output_.pixels());
}

void RecordingSource::read_alone(bool server_lost) {
  lease_.reset();
  if (server_lost) {
    own_ = std::make_unique<DamageCapture>(nullptr, setup_, output_.pixels());
    return;
  }
  display_ = XConnection::open_for_worker();
  open_own();
}

int64_t RecordingSource::aligned_start(int64_t start_ms, int32_t fps) const {
  return lease_ ? lease_->screen().aligned_start(start_ms, fps) : start_ms;
}

void RecordingSource::set_paused(bool paused) {
  if (lease_) lease_->set_taking(!paused);
}

bool RecordingSource::send(int64_t frame, int64_t pts, int64_t due_ms, Taken* taken) {
  if (lease_) {
    SharedScreen& screen = lease_->screen();
    SharedScreen::State state = screen.wait_for(due_ms, job_.stop_requested);
    if (state == SharedScreen::State::stopped) return false;
    if (state == SharedScreen::State::ready) {
      bool to_send = false;
      const bool read = screen.read(job_.stop_requested, [&](const SharedPicture& picture) {
        // The rectangle's corner within the shared picture, which may itself start away from the
        // screen's origin: a rectangle at x 100 in a picture starting at x 40 gives 60, so corner
        // lies 240 bytes into its row.
        const int32_t x = setup_.rect.x - picture.x, y = setup_.rect.y - picture.y;
        const ChangedRows changed =
            screen.changes(last_sequence_, picture.sequence, y, setup_.rect.height);
        const uint8_t* corner = picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride +
                                static_cast<std::ptrdiff_t>(x) * 4;
        to_send = output_.convert_picture(pts, corner, picture.stride, changed);
        // Moves on even when nothing is to be sent, since the next changes must count from the
        // picture last converted.
        last_sequence_ = picture.sequence;
        taken->repeat = changed.unchanged();
        taken->captured_ns = picture.captured_ns;
      });
      if (read) {
        if (to_send) output_.send_converted(pts);
        taken->from_screen = true;
        taken->sent = to_send;
        return true;
      }
      state = screen.state();
      if (state == SharedScreen::State::ready) return false;  // stopped
    }
    // No return here: the slot that found the shared capture failed still gets its picture, from
    // own_ below.
    read_alone(state == SharedScreen::State::lost);
  }
  ChangedRows changed;
  taken->captured_ns = monotonic_now_ns();
  const GrabView view = own_->grab(frame, now_ms(), &changed);
  taken->sent = output_.convert_picture(pts, view.pixels, view.stride, changed);
  if (taken->sent) output_.send_converted(pts);
  taken->from_screen = view.from_screen;
  taken->repeat = changed.unchanged();
  return true;
}

}  // namespace kavrix
