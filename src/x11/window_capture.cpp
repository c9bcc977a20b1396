#include "x11/window_capture.h"

#include <climits>
#include <memory>
#include <new>

#include "x11/x_connection.h"
#include "x11/x_requests.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/composite.h>

namespace kavrix {

namespace {

struct RedirectRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
  CARD8 update, pad1;
  CARD16 pad2;
};
struct NamePixmapRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
  CARD32 pixmap;
};
static_assert(sizeof(RedirectRequest) == 12 && sizeof(NamePixmapRequest) == 12);

}  // namespace

const char* window_method_name(WindowMethod method) {
  switch (method) {
    case WindowMethod::composite: return "composite";
    case WindowMethod::screen: return "screen";
    case WindowMethod::missing: break;
  }
  return "missing";
}

bool window_geometry(XConnection* conn, Window window, int32_t* width, int32_t* height,
                     Window* root) {
  if (!conn || conn->dead() || window == 0) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(conn->display(), window, &attrs)) return false;
  *width = attrs.width;
  *height = attrs.height;
  *root = attrs.root;
  return true;
}

WindowCapture::WindowCapture(XConnection* conn, Window window, const GrabRect& rect,
                             uint8_t* frame_buffer)
    : conn_(conn), window_(window), rect_(rect), frame_(frame_buffer) {
  // One buffer for the pattern and for every grabber that needs to compose,
  // however often the window changes.
  const int64_t row_bytes = static_cast<int64_t>(rect_.width) * 4;
  if (!frame_ && rect_.width > 0 && rect_.height > 0 && row_bytes <= INT32_MAX) {
    own_frame_.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(row_bytes) *
                                                static_cast<std::size_t>(rect_.height)]);
    frame_ = own_frame_.get();
  }
  if (!frame_ || !conn_ || conn_->dead() || window_ == 0) return;
  Display* display = conn_->display();
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window_, &attrs)) {
    gone_ = true;
    return;
  }
  root_ = attrs.root;
  XWindowAttributes root_attrs;
  if (!XGetWindowAttributes(display, root_, &root_attrs)) return;
  root_shape_ = {root_attrs.width, root_attrs.height, root_attrs.depth, root_attrs.visual,
                 {0, 0, root_attrs.width, root_attrs.height}};
  method_ = WindowMethod::screen;
  if (window_ == root_) return;  // a root window cannot be redirected

  const XExtension composite = query_extension(display, COMPOSITE_NAME, 0, 4);
  if (!composite.present || (composite.major == 0 && composite.minor < 2)) return;
  // Automatic redirection: the server still shows the window as before, and
  // keeps its whole picture in a pixmap of its own, also where it is
  // covered. It ends with this connection.
  conn_->take_error();
  RedirectRequest redirect{0, X_CompositeRedirectWindow, 0, static_cast<CARD32>(window_),
                           CompositeRedirectAutomatic, 0, 0};
  extension_request(display, composite.opcode, &redirect, 3);
  XSync(display, False);
  if (conn_->dead() || conn_->take_error() != 0) return;
  composite_opcode_ = composite.opcode;
  method_ = WindowMethod::composite;
}

WindowCapture::~WindowCapture() = default;

void WindowCapture::release_connection() {
  if (grabber_) grabber_->release_connection();
  conn_ = nullptr;
}

bool WindowCapture::window_attributes(XWindowAttributes* attrs) {
  if (XGetWindowAttributes(conn_->display(), window_, attrs)) return true;
  if (!conn_->dead()) gone_ = true;
  return false;
}

GrabView WindowCapture::grab(int64_t frame) {
  if (!conn_ || conn_->dead() || gone_ || method_ == WindowMethod::missing) return pattern(frame);
  return method_ == WindowMethod::composite ? grab_pixmap(frame) : grab_screen_area(frame);
}

GrabView WindowCapture::grab_pixmap(int64_t frame) {
  Display* display = conn_->display();
  // The window's current pixmap: the server makes a new one whenever the
  // window is resized or shown again, so a new name is taken for each
  // picture and let go of after it. A window that is not shown has none, and
  // the request is refused (BadMatch); the attributes' reply brings that
  // error to the connection's hook.
  conn_->take_error();
  const Pixmap pixmap = XAllocID(display);
  NamePixmapRequest name{0, X_CompositeNameWindowPixmap, 0, static_cast<CARD32>(window_),
                         static_cast<CARD32>(pixmap)};
  extension_request(display, composite_opcode_, &name, 3);
  XWindowAttributes attrs;
  const bool exists = window_attributes(&attrs);
  const bool named = conn_->take_error() == 0;
  if (!exists) {
    // Gone meanwhile: the pixmap may exist all the same. Freeing one that
    // does not is refused, so a round trip brings that to the hook.
    if (named && !conn_->dead()) {
      XFreePixmap(display, pixmap);
      XSync(display, False);
      conn_->take_error();
    }
    return pattern(frame);
  }
  if (!named || attrs.map_state != IsViewable) return pattern(frame);

  // The pixmap holds the border too; the rectangle is in the inside.
  const int bw = attrs.border_width;
  const DrawableShape shape{attrs.width + 2 * bw, attrs.height + 2 * bw, attrs.depth,
                            attrs.visual, {bw, bw, attrs.width, attrs.height}};
  const GrabRect rect{rect_.x + bw, rect_.y + bw, rect_.width, rect_.height};
  const GrabView view = grabber_for(pixmap, shape, rect)->grab(frame);
  if (!conn_->dead()) XFreePixmap(display, pixmap);  // named above: never refused
  return view;
}

GrabView WindowCapture::grab_screen_area(int64_t frame) {
  Display* display = conn_->display();
  XWindowAttributes attrs;
  if (!window_attributes(&attrs)) return pattern(frame);
  if (attrs.map_state != IsViewable) return pattern(frame);
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window_, root_, 0, 0, &x, &y, &child)) {
    if (!conn_->dead()) gone_ = true;
    return pattern(frame);
  }
  // What of the screen the window's inside covers, where it is now.
  DrawableShape shape = root_shape_;
  shape.bounds = {x, y, attrs.width, attrs.height};
  const GrabRect rect{rect_.x + x, rect_.y + y, rect_.width, rect_.height};
  return grabber_for(root_, shape, rect)->grab(frame);
}

FrameGrabber* WindowCapture::grabber_for(Drawable drawable, const DrawableShape& shape,
                                         const GrabRect& rect) {
  if (!grabber_ || !(shape == shape_) || rect.x != grabbed_.x || rect.y != grabbed_.y) {
    grabber_.reset();  // its buffers go before the new one's are made
    grabber_ = std::make_unique<FrameGrabber>(conn_, drawable, shape, rect, frame_);
    shape_ = shape;
    grabbed_ = rect;
  } else {
    grabber_->set_drawable(drawable);
  }
  return grabber_.get();
}

GrabView WindowCapture::pattern(int64_t frame) {
  if (!frame_) return {};
  generate_pattern_frame(frame_, rect_.width, rect_.height, frame);
  return {frame_, static_cast<int32_t>(static_cast<int64_t>(rect_.width) * 4), false, false};
}

}  // namespace kavrix
