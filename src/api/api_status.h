// The edge of the C interface: what a call throws becomes its status, and
// its detail the text vexa_error_detail gives on the calling thread.
#pragma once

#include <new>

#include "common/failure.h"
#include "vexa.h"

namespace vexa {

// Keeps the detail of this thread's last call ("" for a success).
void set_error_detail(const char* text);

// Runs f: VEXA_OK, or the status of what it throws, with its detail kept.
template <typename F>
vexa_status api_status(F&& f) noexcept {
  try {
    f();
    set_error_detail("");
    return VEXA_OK;
  } catch (const Error& e) {
    set_error_detail(e.detail.c_str());
    return e.status;
  } catch (...) {
    // Nothing else is thrown on purpose; what the standard library may throw
    // (storage, a thread it cannot start, a length it cannot hold) is a lack
    // of resources.
    set_error_detail("Can't allocate memory!");
    return VEXA_ERROR_OUT_OF_MEMORY;
  }
}

}  // namespace vexa
