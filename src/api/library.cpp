// The parts of the C interface that belong to neither direction.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "common/thread_pool.h"
#include "decoder/decode.h"
#include "format/container.h"
#include "vexa.h"

namespace {

// Copies bytes into memory the caller releases with vexa_free.
void hand_over(const uint8_t* data, size_t size, uint8_t** out, size_t* out_size) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) vexa::fail(VEXA_ERROR_OUT_OF_MEMORY, "Out of memory!");
  if (size != 0) std::memcpy(copy, data, size);
  *out = copy;
  *out_size = size;
}

}  // namespace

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

int vexa_default_threads(void) { return vexa::default_thread_count(); }

vexa_status vexa_set_metadata(const uint8_t* data, size_t size, const uint8_t* metadata, size_t metadata_size,
                              uint8_t** out, size_t* out_size) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  return vexa::status_of([&] {
    if (data == nullptr || out == nullptr || out_size == nullptr || (metadata == nullptr && metadata_size != 0))
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    const std::vector<uint8_t> bytes = vexa::replace_metadata(data, static_cast<int64_t>(size), metadata, metadata_size);
    hand_over(bytes.data(), bytes.size(), out, out_size);
  });
}

vexa_status vexa_get_metadata(const uint8_t* data, size_t size, uint8_t** metadata, size_t* metadata_size) {
  if (metadata != nullptr) *metadata = nullptr;
  if (metadata_size != nullptr) *metadata_size = 0;
  return vexa::status_of([&] {
    if (data == nullptr || metadata == nullptr || metadata_size == nullptr)
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    const int64_t bytes = static_cast<int64_t>(size);
    if (!vexa::looks_like_container(data, bytes)) {
      vexa::read_info(data, bytes);  // a codestream has none; anything else is refused as it is
      hand_over(nullptr, 0, metadata, metadata_size);
      return;
    }
    const vexa::ContainerLayout layout = vexa::read_container_layout(data, bytes);
    hand_over(layout.metadata_offset >= 0 ? data + layout.metadata_offset : nullptr, layout.metadata_size, metadata,
              metadata_size);
  });
}

}  // extern "C"
