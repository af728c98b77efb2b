// The parts of the C interface that belong to neither direction.
#include <cstdlib>

#include "vexa.h"

extern "C" {

uint32_t vexa_version(void) {
  return VEXA_VERSION_MAJOR * 1000000u + VEXA_VERSION_MINOR * 1000u + VEXA_VERSION_PATCH;
}

const char* vexa_status_string(vexa_status status) {
  switch (status) {
    case VEXA_OK: return "success";
    case VEXA_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case VEXA_ERROR_UNSUPPORTED: return "image not supported by the format";
    case VEXA_ERROR_CORRUPT_DATA: return "data is corrupted";
    case VEXA_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VEXA_ERROR_LIMIT: return "image exceeds the pixel limit";
    case VEXA_ERROR_CANCELLED: return "cancelled";
    case VEXA_ERROR_NOT_VEXA: return "not a vexa file";
  }
  return "unknown status";
}

void vexa_free(void* p) { std::free(p); }

}  // extern "C"
