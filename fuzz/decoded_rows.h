// What the decoding fuzz targets check of vexa_decode_rows: the status of
// the decode into a buffer and, decoded, the same rows in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vexa.h"

namespace fuzz_rows {

struct Rows {
  uint32_t width;
  bool deep;
  std::vector<uint16_t> samples;
};

inline int take_rows(void* user, uint32_t y, uint32_t count, const void* samples, size_t stride) {
  Rows* r = static_cast<Rows*>(user);
  if (y != r->samples.size() / r->width || count == 0 || stride < r->width) std::abort();
  for (size_t i = 0; i < count; ++i)
    for (size_t x = 0; x < r->width; ++x)
      r->samples.push_back(r->deep ? static_cast<const uint16_t*>(samples)[i * stride + x]
                                   : static_cast<const uint8_t*>(samples)[i * stride + x]);
  return 0;
}

// vexa_decode_rows against `whole_status` and `whole`, what the decode into
// a buffer of the image gave with the same options.
inline void check_rows(const uint8_t* data, size_t size, const vexa_decode_options& opts, const vexa_info& info,
                       vexa_status whole_status, const std::vector<uint16_t>& whole) {
  Rows rows{info.width, info.sample_depth > 8, {}};
  if (vexa_decode_rows(data, size, &opts, take_rows, &rows) != whole_status) std::abort();
  if (whole_status == VEXA_OK && rows.samples != whole) std::abort();
}

}  // namespace fuzz_rows
