// The container's encoder: the image cut into square tiles, each tile padded
// to multiples of 8 and encoded as its own codestream, the tiles in parallel,
// then the header, the tile table and the tiles put together.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/image.h"
#include "encoder/optimisation_driver.h"
#include "format/palette.h"
#include "vexa.h"

namespace vexa {

// The tile side the encoder takes when the options leave it open: the
// smallest multiple of 8 (so the most tiles, coded and decoded side by side)
// whose tiles still hold kMinTilePixels on average, at equal sides for the
// tile counts it gives; each tile repeats its own side information, which
// costs little against that many pixels. An image no such split fits is one
// tile (its larger side, rounded up to a multiple of 8), unless a side
// exceeds the largest tile, 65528: then as few tiles as hold it.
constexpr int64_t kMinTilePixels = int64_t{2048} * 2048;
int32_t default_tile_size(int64_t width, int64_t height);

// Refuses an image the container cannot hold (see check_container_geometry),
// before the pixels are read.
void check_container_image_size(int64_t width, int64_t height);

// Encodes a checked image as a container with the public options (their
// tile_size, 0 for default_tile_size; source_type and source_bit_depth are
// recorded). Every tile gets the same options, M and K resolved for its
// padded size, so the bytes do not depend on the thread count. Progress
// events carry the tile and are passed on one at a time; report, when not
// null, receives the sums over the tiles (the container's own bytes counted
// in header_bits) and the first tile's parameters. version 0 writes the
// container of today (version 4); 1 to 3 the fixed layout earlier libraries
// wrote, for the tests of its reader.
void encode_container(const ImageView& image, const vexa_encode_options& opts, const ProgressSink& sink,
                      OutStream* out, vexa_report* report, int32_t version = 0);

// encode_container of 16-bit samples of maxval 256..65535 (checked): a
// container whose tiles are codestreams of version 7 with the
// depth the container records (deep_container_depth), and whose pixel CRCs
// take each sample as two bytes, the most significant first. Each tile's
// encoder holds its padded samples and their coarse values (3 bytes per
// pixel of the tile) besides what the 8-bit encoder takes.
void encode_container16(const ImageView16& image, const vexa_encode_options& opts, const ProgressSink& sink,
                        OutStream* out, vexa_report* report, int32_t version = 0);

// The planes of a tile a version-4 container's section holds together: a
// colour image's in one, a stack's in groups of this many, which are encoded
// and decoded side by side.
constexpr int64_t kPlanesPerGroup = 16;

// encode_container of an image of 2 to 65535 planes (checked): a container
// of version 4 whose tiles' plane groups are codestreams of version 9, their
// pixel CRCs over the tile's samples plane by plane.
void encode_planes_container(const PlanesView& image, const vexa_encode_options& opts, const ProgressSink& sink,
                             OutStream* out, vexa_report* report);

// An image of indices (one a byte, rows `stride` apart) into a palette of
// 2..4 channels of samples up to maxval.
struct IndexedView {
  const uint8_t* pixels = nullptr;
  int64_t stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxval = 0;
  const TilePalette* palette = nullptr;
  const uint8_t* row(int64_t y) const { return pixels + y * stride; }
};

// A palette image as a container whose every tile is coded as indices into
// the whole palette (its order, repeated and unused entries kept), so that
// the indices decode exactly; refuses an index past the palette and samples
// above maxval (VEXA_ERROR_INVALID_ARGUMENT).
void encode_indexed_container(const IndexedView& image, const vexa_encode_options& opts, const ProgressSink& sink,
                              OutStream* out, vexa_report* report);

}  // namespace vexa
