// The parts of the C interface that belong to neither direction.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "common/failure.h"
#include "common/thread_pool.h"
#include "decoder/decode.h"
#include "encoder/container_encode.h"
#include "encoder/encode.h"
#include "format/container.h"
#include "format/file_header.h"
#include "vexa.h"

namespace vexa {

namespace {

// One string per thread, so a failure on one thread never replaces the text another thread is
// about to read.
thread_local std::string error_detail;

}  // namespace

void set_error_detail(const char* text) {
  // An out-of-memory failure must not fail again here: the text is dropped.
  try {
    error_detail = text;
  } catch (...) {
    // clear() needs no allocation, so nothing can throw out of this handler.
    error_detail.clear();
  }
}

}  // namespace vexa


namespace {

// Copies bytes into memory the caller releases with vexa_free.
void hand_over(const uint8_t* data, size_t size, uint8_t** out, size_t* out_size) {
  // malloc(0) may return null, which would read as a failure here. An empty result therefore gets
  // one byte: a non-null pointer with size 0.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) vexa::fail(VEXA_ERROR_OUT_OF_MEMORY, "Out of memory!");
  // memcpy must not get a null source even for zero bytes, and vexa_get_metadata passes null when
  // there is no metadata.
  if (size != 0) std::memcpy(copy, data, size);
  *out = copy;
  *out_size = size;
}

}  // namespace

extern "C" {

uint32_t vexa_version(void) {
  // Three decimal digits each for minor and patch: 1.2.3 gives 1002003. Versions compare in order
  // only while both stay below 1000.
  return VEXA_VERSION_MAJOR * 1000000u + VEXA_VERSION_MINOR * 1000u + VEXA_VERSION_PATCH;
}

const char* vexa_status_string(vexa_status status) {
  // A C caller can pass a number outside the enumeration; it matches no case and falls through to
  // the last return.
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

// The pointer refers to the calling thread's string. The next set_error_detail on that thread may
// invalidate it, so copy text that must last longer.
const char* vexa_error_detail(void) { return vexa::error_detail.c_str(); }

int vexa_signature_format(const uint8_t* data, size_t size) {
  if (data == nullptr) return -1;
  // At most 8 bytes reach the signature checks, so the cast fits for every size and a short input
  // passes its true length.
  const int64_t bytes = size > 8 ? 8 : static_cast<int64_t>(size);
  if (vexa::looks_like_container(data, bytes)) return VEXA_FORMAT_CONTAINER;
  if (vexa::looks_like_codestream(data, bytes)) return VEXA_FORMAT_CODESTREAM;
  return -1;
}

vexa_status vexa_check_size(uint64_t width, uint64_t height, int format) {
  return vexa::api_status([&] {
    // Beyond every limit either way (the messages name the sides as given).
    const int64_t w = width > INT64_MAX ? INT64_MAX : static_cast<int64_t>(width);
    // A plain cast would turn 2^63 into a negative side; clamped, it stays huge and positive.
    const int64_t h = height > INT64_MAX ? INT64_MAX : static_cast<int64_t>(height);
    if (format == VEXA_FORMAT_CONTAINER) {
      vexa::check_container_image_size(w, h);
    } else if (format == VEXA_FORMAT_CODESTREAM) {
      if (w < 1 || h < 1) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!");
      vexa::check_codestream_size(w, h);
    } else {
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Option format = %d is outside 0..1!", format);
    }
  });
}

int vexa_default_threads(void) { return vexa::default_thread_count(); }

vexa_status vexa_set_metadata(const uint8_t* data, size_t size, const uint8_t* metadata, size_t metadata_size,
                              uint8_t** out, size_t* out_size) {
  // Cleared before any check, so a failed call leaves null and 0. The pointers are tested here
  // because null ones are refused only further down.
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  return vexa::api_status([&] {
    // Null metadata is accepted with size 0, as an empty block.
    if (data == nullptr || out == nullptr || out_size == nullptr || (metadata == nullptr && metadata_size != 0))
      vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Null pointer!");
    if (size > INT64_MAX) vexa::fail(VEXA_ERROR_INVALID_ARGUMENT, "Data too large!");
    // The vector dies with this scope, so hand_over copies it into malloc memory that vexa_free
    // can release.
    const std::vector<uint8_t> bytes = vexa::replace_metadata(data, static_cast<int64_t>(size), metadata, metadata_size);
    hand_over(bytes.data(), bytes.size(), out, out_size);
  });
}

vexa_status vexa_get_metadata(const uint8_t* data, size_t size, uint8_t** metadata, size_t* metadata_size) {
  if (metadata != nullptr) *metadata = nullptr;
  if (metadata_size != nullptr) *metadata_size = 0;
  return vexa::api_status([&] {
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
    // A negative offset means there is no metadata to point at; hand_over then gets null, which
    // works only with size 0.
    hand_over(layout.metadata_offset >= 0 ? data + layout.metadata_offset : nullptr, layout.metadata_size, metadata,
              metadata_size);
  });
}

}  // extern "C"
