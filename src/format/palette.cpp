/*
 * Packs and unpacks the front of a palette tile's payload: entry count, samples and kind byte,
 * with the index codestream right behind them. The writer stops after the kind byte; the reader
 * checks the same layout and reports where the remaining bytes lie, without decoding them. Both
 * derive the sample width from the caller's maxval, which is not in these bytes, so reading needs
 * the maxval used for writing.
 */
#include "format/palette.h"

#include "common/failure.h"
#include "vexa.h"

namespace vexa {

namespace {

int32_t sample_bytes(int32_t maxval) { return maxval > 255 ? 2 : 1; }

}  // namespace

std::vector<uint8_t> write_palette_prefix(const TilePalette& palette, int32_t maxval, int32_t index_kind) {
  if (palette.entries < 1 || palette.entries > kMaxPaletteEntries ||
      palette.samples.size() != static_cast<size_t>(palette.entries) * palette.planes)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette holds 1..%d entries!", kMaxPaletteEntries);
  const int32_t s = sample_bytes(maxval);
  std::vector<uint8_t> out;
  out.reserve(3 + palette.samples.size() * static_cast<size_t>(s));
  out.push_back(static_cast<uint8_t>(palette.entries >> 8));
  out.push_back(static_cast<uint8_t>(palette.entries));
  for (const uint16_t v : palette.samples) {
    // Tested before the narrowing below, which at one byte a sample would turn 256 into 0.
    if (v > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette entry's sample %d is above maxval %d!", v, maxval);
    if (s == 2) out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  out.push_back(static_cast<uint8_t>(index_kind));
  return out;
}

PaletteTile read_palette_tile(const uint8_t* data, uint32_t size, int32_t planes, int32_t maxval) {
  if (size < 2) fail(VEXA_ERROR_CORRUPT_DATA, "Its palette is truncated!");
  PaletteTile t;
  t.palette.planes = planes;
  t.palette.entries = static_cast<int32_t>(data[0]) << 8 | data[1];
  if (t.palette.entries < 1 || t.palette.entries > kMaxPaletteEntries)
    fail(VEXA_ERROR_CORRUPT_DATA, "Its palette of %d entries is not of 1..%d!", t.palette.entries,
         kMaxPaletteEntries);
  const int32_t s = sample_bytes(maxval);
  // Three entries of three 1-byte samples give 9 here, so the payload needs at least 2 + 9 + 2 =
  // 13 bytes.
  const int64_t samples = static_cast<int64_t>(t.palette.entries) * planes;
  // The entries, the codestream's kind and at least a byte of it.
  if (static_cast<int64_t>(size) < 2 + samples * s + 2) fail(VEXA_ERROR_CORRUPT_DATA, "Its palette is truncated!");
  t.palette.samples.resize(static_cast<size_t>(samples));
  const uint8_t* p = data + 2;
  for (int64_t i = 0; i < samples; ++i, p += s) {
    const int32_t v = s == 2 ? static_cast<int32_t>(p[0]) << 8 | p[1] : p[0];
    if (v > maxval) fail(VEXA_ERROR_CORRUPT_DATA, "Its palette holds a sample above maxval!");
    t.palette.samples[static_cast<size_t>(i)] = static_cast<uint16_t>(v);
  }
  t.index_kind = *p++;
  if (t.index_kind != 1 && t.index_kind != 2)
    fail(VEXA_ERROR_CORRUPT_DATA, "Its indices are coded as kind %d, not 1 or 2!", t.index_kind);
  // p is now just past the kind byte, at 3 + samples * s; the length check above leaves
  // index_bytes at least 1.
  t.index_offset = p - data;
  t.index_bytes = size - static_cast<uint32_t>(t.index_offset);
  return t;
}

}  // namespace vexa
