/*
 * Turns failures into thrown ProgramError values; the message is formatted in a fixed buffer, so
 * text beyond 1023 bytes is cut.
 */
#include "program_error.h"

#include <cstdarg>
#include <cstdio>

void fail(vexa_status status, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw ProgramError{status, text};
}

void check_status(vexa_status status) {
  if (status != VEXA_OK) throw ProgramError{status, vexa_error_detail()};
}
