// The handles of the process's open grabbers: 1 and up, never given twice,
// so that a closed handle is told apart from one that never was. Used from
// any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace kavrix {

class Grabber;

enum class HandleState { open, never_opened, closed };

// Enters the grabber; gives its handle, or 0 when no handle is left.
int32_t add_grabber(std::unique_ptr<Grabber> grabber);

// The grabber of `handle`, which stays alive while the caller holds it
// (even when another thread closes the handle meanwhile); null, with the
// reason in `state`, when the handle names none.
std::shared_ptr<Grabber> find_grabber(int32_t handle, HandleState* state);

// Takes the grabber out: the handle counts as closed from now on.
std::shared_ptr<Grabber> remove_grabber(int32_t handle, HandleState* state);

}  // namespace kavrix
