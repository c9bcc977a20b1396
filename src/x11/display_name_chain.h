// The chain of display names that the library's connections go through, in
// order: Xlib's default (DISPLAY), getenv("DISPLAY"), ":99", ":0", each name
// once. Every name is first tested on a socket of the library's own, with a
// deadline (server_answer.h), and XOpenDisplay (connect_deadline.h) runs only
// for a server that has just answered. The whole chain of names shares one
// budget of about two seconds.
#pragma once

#include <cstdint>

#include "x11/connect_deadline.h"

namespace kavrix {

// Opens the first name of the chain whose server answers in time; with
// `only_name` (not null, not empty) that one name alone, with the same
// budget. False, with nothing in `out`, when none does, or as soon as this
// thread's abort descriptor (exchange_connect_abort_fd) is readable. The
// connection is guarded as open_with_deadline says.
bool open_display_chain(const ConnectionGuard& guard, OpenedDisplay* out,
                        const char* only_name = nullptr);

}  // namespace kavrix
