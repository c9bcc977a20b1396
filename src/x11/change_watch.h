// What changed in one source of a screen since it was last read: its pixels,
// through the DAMAGE extension, and its geometry, through the structure
// events of its window and RandR's screen events. Everything arrives as
// events, which are read from the connection without a round trip.
//
// The damage object reports each area as it first becomes damaged (the
// "delta rectangles" level). take_damage() hands the areas over and, with
// the next request that the caller sends, empties the server's record: an
// area damaged while a read is under way is reported again afterwards, so a
// change is never lost, only sometimes reported twice.
#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>

#include "x11/frame_grab.h"

namespace kavrix {

class XConnection;

class ChangeWatch {
 public:
  // Watches `drawable` (the root window, or the window a source reads) for
  // damage, `window` (0: none) for its structure, and the screen of `root`
  // for RandR changes. damage_known() is false where the server lacks DAMAGE
  // or refuses it; the geometry is watched all the same.
  ChangeWatch(XConnection* conn, Drawable drawable, Window window, Window root);
  // Destroys the damage object on a live connection.
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  bool damage_known() const { return damage_ != 0; }

  // Takes in the events that have come (`read_socket`: also those waiting on
  // the socket, read without blocking; otherwise only Xlib's queue).
  void collect(bool read_socket);

  // Whether damage has come since the last take_damage().
  bool damaged() const { return damaged_; }
  // The geometry of the window or the screen changed (or the window went),
  // since the last take_geometry().
  bool geometry_changed() const { return geometry_changed_; }
  bool window_destroyed() const { return destroyed_; }

  // The damaged areas, in pixels of the drawable, since the last call; many
  // small ones come as their bounding box. Empties the server's record with
  // the next request sent.
  std::vector<GrabRect> take_damage();
  // The areas take_damage() would give, left in place.
  const std::vector<GrabRect>& areas() const { return areas_; }
  void take_geometry() { geometry_changed_ = false; }
  // Geometry events of requests before `serial` are from before what the
  // caller has just read of the geometry: they are ignored.
  void settle(unsigned long serial) { settled_serial_ = serial; }

  // Waits until an event comes or `deadline_ms` (monotonic clock, INT64_MAX:
  // none) passes; collects what came. False at the deadline, or when the
  // connection is lost.
  bool wait(int64_t deadline_ms);

  void release_connection() { conn_ = nullptr; damage_ = 0; }

 private:
  void take_event(const XEvent& event);

  XConnection* conn_;
  Window window_;
  int damage_opcode_ = 0;
  int damage_event_ = -1;  // the DamageNotify event type; -1: none
  int randr_event_ = -1;   // the first RandR event type; -1: none
  XID damage_ = 0;
  bool damaged_ = false;
  bool geometry_changed_ = false;
  bool destroyed_ = false;
  std::vector<GrabRect> areas_;
  unsigned long settled_serial_ = 0;
};

}  // namespace kavrix
