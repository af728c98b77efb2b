// The programs' one way to fail: `fail` throws a ProgramError holding a
// status and the message, which run_program and the archive tool print.
// A library call's failure becomes one through check_status, with the
// library's own detail as the message.
#pragma once

#include <string>

#include "vexa.h"

struct ProgramError {
  vexa_status status = VEXA_OK;
  std::string detail;  // the message, without a line end ("Can't open x.pgm!")
};

// Formats the detail printf-style and throws it.
[[noreturn]] void fail(vexa_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Throws the failure of the library call that returned `status` on this
// thread (its vexa_error_detail); VEXA_OK returns.
void check_status(vexa_status status);
