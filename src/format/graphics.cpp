#include "format/graphics.h"

#include "common/failure.h"

namespace vexa {

namespace {

constexpr uint8_t kMagic0 = 'V', kMagic1 = 'X';

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

GraphicsRates make_rates() {
  GraphicsRates r;
  for (uint32_t n = 0; n <= kGraphicsRate; ++n) r.step[n] = kGraphicsOne / (n + 2);
  return r;
}

}  // namespace

const char* graphics_coder_name(int32_t coder) {
  switch (coder) {
    case kGraphicsRaw: return "raw";
    case kGraphicsPredictive: return "predictive";
    case kGraphicsLevels: return "levels";
  }
  return "?";
}

const GraphicsRates& graphics_rates() {
  static const GraphicsRates rates = make_rates();
  return rates;
}

void put_graphics_header(const GraphicsHeader& h, std::vector<uint8_t>* bytes) {
  const uint8_t b[kGraphicsHeaderBytes] = {
      kMagic0,
      kMagic1,
      static_cast<uint8_t>(kGraphicsVersion),
      static_cast<uint8_t>(h.width >> 8),
      static_cast<uint8_t>(h.width),
      static_cast<uint8_t>(h.height >> 8),
      static_cast<uint8_t>(h.height),
      static_cast<uint8_t>(h.maxval >> 8),
      static_cast<uint8_t>(h.maxval),
      static_cast<uint8_t>((h.sample_depth - 1) << 4 | h.coder),
      static_cast<uint8_t>(h.has_values << 4 | (h.step_y - 1) << 2 | (h.step_x - 1))};
  bytes->insert(bytes->end(), b, b + kGraphicsHeaderBytes);
}

bool is_graphics_codestream(const uint8_t* data, int64_t size) {
  return size >= 3 && data[0] == kMagic0 && data[1] == kMagic1 && data[2] == kGraphicsVersion;
}

int64_t minimum_graphics_size(int64_t width, int64_t height) {
  return kGraphicsHeaderBytes + (width * height + kGraphicsPixelsPerByte - 1) / kGraphicsPixelsPerByte;
}

GraphicsHeader read_graphics_header(const uint8_t* data, int64_t size) {
  if (size < 2 || data[0] != kMagic0 || data[1] != kMagic1) fail(VEXA_ERROR_NOT_VEXA, "Not a compressed file!");
  if (size < kGraphicsHeaderBytes || data[2] != kGraphicsVersion) fail_corrupted();
  GraphicsHeader h;
  h.width = static_cast<int32_t>(be16(data + 3));
  h.height = static_cast<int32_t>(be16(data + 5));
  h.maxval = static_cast<int32_t>(be16(data + 7));
  h.sample_depth = (data[9] >> 4) + 1;
  h.coder = data[9] & 15;
  h.has_values = (data[10] >> 4) & 1;
  h.step_y = ((data[10] >> 2) & 3) + 1;
  h.step_x = (data[10] & 3) + 1;
  if (h.width < 1 || h.height < 1 || h.maxval < 1 || h.maxval >= (1 << h.sample_depth) || h.coder > kGraphicsLevels ||
      (data[10] & 0xE0) != 0 || h.step_x * h.step_y > 4)
    fail_corrupted();
  if (size < minimum_graphics_size(h.width, h.height)) fail_corrupted();
  return h;
}

LevelModels create_level_models(int32_t levels) {
  LevelModels m;
  m.levels = levels;
  m.literal_bits = index_bits(static_cast<uint32_t>(levels));
  m.first.assign(size_t{1} << 16, GraphicsBit{});
  m.later.assign(static_cast<size_t>(kLevelCandidates - 1) * 1024, GraphicsBit{});
  m.literal.assign(size_t{1} << m.literal_bits, GraphicsBit{});
  return m;
}

LevelRows create_level_rows(int32_t width) {
  LevelRows rows;
  rows.width = width;
  rows.stride = width + 2 * kRowMargin;
  rows.storage.assign(static_cast<size_t>(rows.stride) * 4, 0);
  return rows;
}

}  // namespace vexa
