#include "encoder/container_encode.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/failure.h"
#include "common/thread_pool.h"
#include "encoder/encode.h"
#include "encoder/effort_levels.h"
#include "encoder/graphics_encode.h"
#include "encoder/palette_encode.h"
#include "encoder/plane_encode.h"
#include "format/container.h"
#include "format/palette.h"

namespace vexa {

namespace {

// The order of the entries of the palettes the encoder finds.
constexpr PaletteOrder kPaletteOrder = PaletteOrder::kLuminance;

// Holds for non-negative v: 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
int64_t round_up_8(int64_t v) { return (v + 7) / 8 * 8; }
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// What the tiles' progress sinks share: the caller's callback, called under
// the lock so that calls never overlap, and the cancellation it asked for,
// which every tile then obeys at its next event.
struct SharedProgress {
  // Not null whenever serialised_progress runs, since encode_tiles installs that function only
  // when the caller gave a callback.
  vexa_progress_fn fn = nullptr;
  void* user = nullptr;
  std::mutex lock;
  // Goes from false to true once and is never reset; atomic because tiles read it without holding
  // the lock.
  std::atomic<bool> cancelled{false};
};

// A nonzero result asks the encoder to stop. The flag is tested before the lock so that a
// cancelled tile need not wait, and again under it because another tile's callback may have
// cancelled in the meantime; without the second test the caller could be called again after asking
// to stop.
int serialised_progress(void* user, const vexa_progress* p) {
  SharedProgress* shared = static_cast<SharedProgress*>(user);
  if (shared->cancelled.load()) return 1;
  std::lock_guard<std::mutex> hold(shared->lock);
  if (shared->cancelled.load()) return 1;
  if (shared->fn(shared->user, p) != 0) {
    shared->cancelled.store(true);
    return 1;
  }
  return 0;
}

// The tile's samples padded to multiples of 8 by repeating its last column
// and row, and the CRC of the tile's own samples. A tile that needs no
// padding and whose rows follow one another in the image (a whole image of
// multiples of 8, or whole rows of it) is read in place: *pixels points into
// the image and *tile stays empty; else *pixels is the copy in *tile.
uint32_t padded_tile(const ImageView& image, const TileRect& r, Buffer<uint8_t>* tile, const uint8_t** pixels) {
  uint32_t crc = 0;
  if (r.width == r.padded_width && r.height == r.padded_height && image.stride == r.padded_width) {
    *pixels = image.row(r.y) + r.x;
    return crc32_update(crc, *pixels, static_cast<size_t>(r.width) * static_cast<size_t>(r.height));
  }
  allocate_buffer(tile, checked_size(r.padded_width, r.padded_height));
  *pixels = tile->data();
  for (int32_t y = 0; y < r.padded_height; ++y) {
    uint8_t* dst = tile->data() + static_cast<int64_t>(y) * r.padded_width;
    if (y >= r.height) {
      std::memcpy(dst, dst - r.padded_width, static_cast<size_t>(r.padded_width));
      continue;
    }
    const uint8_t* src = image.row(r.y + y) + r.x;
    std::memcpy(dst, src, static_cast<size_t>(r.width));
    std::memset(dst + r.width, src[r.width - 1], static_cast<size_t>(r.padded_width - r.width));
    crc = crc32_update(crc, src, static_cast<size_t>(r.width));
  }
  return crc;
}

// Adds only the fields that make sense as sums; encode_tiles takes the others from the first tile.
void add_report(vexa_report* sum, const vexa_report& tile) {
  sum->header_bits += tile.header_bits;
  sum->class_map_bits += tile.class_map_bits;
  sum->predictor_bits += tile.predictor_bits;
  sum->threshold_bits += tile.threshold_bits;
  sum->error_bits += tile.error_bits;
  sum->total_bits += tile.total_bits;
  sum->first_stage_cost += tile.first_stage_cost;
}

}  // namespace

// Tries sides in steps of 8 and stops at the first whose average tile area is large enough. For
// 4096 x 4096, side 2040 gives 3 x 3 tiles, too small on average, while 2048 gives 2 x 2 tiles of
// exactly kMinTilePixels, so the result is 2048.
int32_t default_tile_size(int64_t width, int64_t height) {
  // Equal tiles for the counts: the least side that keeps them.
  auto balanced = [&](int64_t across, int64_t down) {
    const int64_t a = round_up_8(ceil_div(width, across)), d = round_up_8(ceil_div(height, down));
    return static_cast<int32_t>(a > d ? a : d);
  };
  for (int64_t t = 8; t <= kContainerMaxTileSide; t += 8) {
    const int64_t across = ceil_div(width, t), down = ceil_div(height, t);
    // One tile already covers the image, so larger sides change nothing.
    if (across * down == 1) break;
    if (width * height / (across * down) >= kMinTilePixels) return balanced(across, down);
  }
  if (width <= kContainerMaxTileSide && height <= kContainerMaxTileSide)
    return static_cast<int32_t>(round_up_8(width > height ? width : height));
  // A 70000 x 100 image needs 2 x 1 tiles; balanced then returns 35000, giving two equal tiles
  // instead of one of 65528 and a narrow rest.
  return balanced(ceil_div(width, kContainerMaxTileSide), ceil_div(height, kContainerMaxTileSide));
}

// The final tile side is not known at this point, so the check uses 8, the smallest side
// default_tile_size tries.
void check_container_image_size(int64_t width, int64_t height) {
  check_container_geometry(width, height, 8);
}

namespace {

// The options' source records, checked for an image of this maxval; the
// header of the version asked for (0: the one written today).
ContainerHeader container_header(int64_t width, int64_t height, int32_t maxval, const vexa_encode_options& o,
                                 int64_t tile_side, int32_t version) {
  check_container_geometry(width, height, tile_side);
  if (!valid_source_type(o.source_type))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Option source_type = %d is not a VEXA_SOURCE_* value!", o.source_type);
  const int depth = o.source_bit_depth;
  const bool deep = maxval > 255;
  const int32_t map = o.source_type & VEXA_SOURCE_SCALED;
  if (version == 0) version = kSectionContainerVersion;
  // A 16-bit PNG's significant bits: any depth below 16 that holds maxval;
  // shifted samples of depth 16 are those of the bits of maxval, as earlier
  // libraries took them.
  int32_t bits = 0;
  while ((maxval >> bits) != 0) ++bits;
  const int32_t significant = map != VEXA_SOURCE_SCALED && depth == 16 ? bits : depth;
  if (map != 0 && version == kSectionContainerVersion) {
    if (significant < 1 || significant > 15 || maxval > (1 << significant) - 1)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Option source_bit_depth = %d does not hold maxval %d in 1..15 bits!", depth,
           maxval);
  } else {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && !(deep && depth >= 9 && depth <= 16))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Option source_bit_depth = %d is not 1, 2, 4 or 8%s!", depth,
           deep ? " or 9..16" : "");
    if (!deep && maxval > (1 << depth) - 1)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Maxval %d does not fit the source bit depth %d!", maxval, depth);
    if (!deep && map != 0)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Shifted PNG samples need maxval above 255, not %d!", maxval);
    if (map == VEXA_SOURCE_SCALED)
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Scaled PNG samples need a container of version 4!");
  }
  if ((o.source_type & ~VEXA_SOURCE_PLAIN) == VEXA_SOURCE_PBM && depth != 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "A PBM source has bit depth 1, not %d!", depth);

  ContainerHeader header;
  header.version = version != kSectionContainerVersion ? (deep ? kDeepContainerVersion : kContainerVersion) : version;
  header.source_type = o.source_type;
  header.source_bit_depth = deep ? deep_container_depth(maxval, depth) : depth;
  if (map != 0 && header.version == kSectionContainerVersion) header.source_bit_depth = significant;
  header.width = width;
  header.height = height;
  header.maxval = maxval;
  header.tile_size = static_cast<int32_t>(tile_side);
  if (tile_count(header) > UINT32_MAX)
    fail(VEXA_ERROR_UNSUPPORTED, "Tile size %lld gives too many tiles!", static_cast<long long>(tile_side));
  return header;
}

// Encodes tile i (its rectangle r) with final options into stream; returns
// the CRC of the tile's own pixels.
// The tile's kind goes into *kind.
using TileEncoder = std::function<uint32_t(const TileRect& r, const EncoderOptions& eo, const ProgressSink& sink,
                                           OutStream* stream, vexa_report* report, int32_t* kind)>;

// The tile's codestream in a container of version 4: its plain codestream
// or one of version 8, as the effort chooses (choose_tile_codestream). The
// report of a tile of version 8 is its plane's codestream's (predictive) or
// counts its bytes as pixels, the rest with the header.
void encode_chosen(const GraphicsSource& tile, const vexa_encode_options& o, const ProgressSink& sink,
                   const std::function<void(OutStream*, vexa_report*)>& plain, OutStream* stream,
                   vexa_report* report, int32_t* kind) {
  vexa_report plain_report = {};
  TileChoice choice = choose_tile_codestream(tile, o, sink, [&] {
    OutStream s;
    plain(&s, &plain_report);
    return std::move(s.bytes);
  });
  stream->bytes = std::move(choice.bytes);
  *kind = choice.coder < 0 ? kTilePredictive : kTileGraphics;
  if (report == nullptr) return;
  if (choice.coder < 0) {
    *report = plain_report;
    return;
  }
  *report = choice.report;
  const uint64_t total = 8 * static_cast<uint64_t>(stream->bytes.size());
  if (choice.coder != kGraphicsPredictive) report->error_bits = total - 8 * kGraphicsHeaderBytes;
  report->header_bits = total - report->class_map_bits - report->predictor_bits - report->threshold_bits -
                        report->error_bits;
  report->total_bits = total;
}

// A padded 8-bit plane (r's padded sides) of a container's tile, for its
// plain codestream.
ImageView padded_view(const uint8_t* padded, const TileRect& r, int32_t maxval) {
  ImageView view;
  view.pixels = padded;
  view.stride = r.padded_width;
  view.width = r.padded_width;
  view.height = r.padded_height;
  view.maxval = maxval;
  return view;
}

// The same for the coders of version 8.
GraphicsSource gray_source(const ContainerHeader& header, const uint8_t* padded, const TileRect& r) {
  GraphicsSource source;
  source.pixels8 = padded;
  source.stride = r.padded_width;
  source.width = r.padded_width;
  source.height = r.padded_height;
  source.maxval = header.maxval;
  source.sample_depth = graphics_tile_depth(header);
  return source;
}

// A padded 8-bit plane (r's padded sides) as a tile of a container of
// version 4 whose header is `header`: its plain codestream or one of version
// 8, as encode_chosen picks; *kind receives the tile's kind.
void encode_gray_plane(const ContainerHeader& header, const uint8_t* padded, const TileRect& r,
                       const EncoderOptions& eo, const vexa_encode_options& o, const ProgressSink& sink,
                       OutStream* stream, vexa_report* report, int32_t* kind) {
  const ImageView view = padded_view(padded, r, header.maxval);
  auto plain = [&](OutStream* s, vexa_report* rep) { encode_codestream(view, eo, sink, s, rep); };
  encode_chosen(gray_source(header, padded, r), o, sink, plain, stream, report, kind);
}

// A palette tile's payload after the container's prefix: the palette and
// its padded index plane coded as a gray tile of the palette's index
// maxval. The report counts the palette with the header.
void encode_palette_tile(const ContainerHeader& header, const TilePalette& palette, const uint8_t* indices,
                         const TileRect& r, const EncoderOptions& eo, const vexa_encode_options& o,
                         const ProgressSink& sink, OutStream* stream, vexa_report* report) {
  ContainerHeader index_header = header;
  index_header.maxval = palette_index_maxval(palette.entries);
  index_header.source_bit_depth = 8;
  index_header.planes = 1;
  EncoderOptions index_eo = resolve_encode_options(o, static_cast<int64_t>(r.padded_width) * r.padded_height, false);
  index_eo.threads = eo.threads;
  OutStream plane;
  int32_t kind = kTilePredictive;
  // The levels coder, which the choice for gray tiles leaves to planes that
  // look unlike photographs, codes most index planes smallest, those of
  // quantised photographs too (by 10 to 25 % on the colour corpus's at 16,
  // 64 and 256 colours, and at level 1 in a third to a quarter of the
  // predictive coder's time): at level 1 it alone codes the indices, above
  // it is tried beside the others.
  const GraphicsSource source = gray_source(index_header, indices, r);
  const int32_t level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
  const bool levels_coder = o.huffman == 0 && o.effort != VEXA_EFFORT_NONE;
  const bool levels_first = levels_coder && level == 1;
  std::vector<uint8_t> levels;
  vexa_report levels_report = {};
  auto code_levels = [&] {
    const GraphicsPlan plan = plan_graphics(source);
    if (!graphics_coder_fits(plan, kGraphicsLevelBuckets) ||
        !encode_graphics(plan, kGraphicsLevelBuckets, o, ProgressSink{}, &levels, &levels_report))
      levels.clear();
  };
  if (levels_first) code_levels();
  if (levels.empty()) {
    encode_gray_plane(index_header, indices, r, index_eo, o, sink, &plane, report, &kind);
    // Unless the choice took the levels coder already.
    const bool chosen = kind == kTileGraphics &&
                        is_levels_coder(read_graphics_header(plane.bytes.data(), static_cast<int64_t>(plane.bytes.size())).coder);
    if (levels_coder && level > 1 && !chosen) code_levels();
  }
  if (!levels.empty() && (levels_first || levels.size() < plane.bytes.size())) {
    plane.bytes = std::move(levels);
    kind = kTileGraphics;
    if (report != nullptr) {
      const uint64_t total = 8 * static_cast<uint64_t>(plane.bytes.size());
      *report = levels_report;
      report->error_bits = total - 8 * kGraphicsHeaderBytes;
      report->header_bits = total - report->class_map_bits - report->predictor_bits - report->threshold_bits -
                            report->error_bits;
      report->total_bits = total;
    }
  }
  stream->bytes = write_palette_prefix(palette, header.maxval, kind);
  const size_t prefix = stream->bytes.size();
  stream->bytes.insert(stream->bytes.end(), plane.bytes.begin(), plane.bytes.end());
  if (report != nullptr) {
    report->header_bits += 8 * static_cast<uint64_t>(prefix);
    report->total_bits += 8 * static_cast<uint64_t>(prefix);
  }
}

// Encodes plane group g of tile i into stream; returns its table entry but
// the size.
using GroupEncoder = std::function<TileEntry(const TileRect& r, int64_t group, const EncoderOptions& eo,
                                             const ProgressSink& sink, OutStream* stream, vexa_report* report)>;

// The tiles' plane groups side by side (`groups` to a tile), then the
// container put together.
void encode_groups(const ContainerHeader& header, const vexa_encode_options& o, const ProgressSink& sink,
                   int64_t groups, const GroupEncoder& encode_group, OutStream* out, vexa_report* report) {
  const int64_t tiles = tile_count(header) * groups;
  // Tiles run side by side; threads left over go to the tiles' own encoders,
  // whose output does not depend on their thread count either.
  const int64_t threads = resolve_thread_count(o.threads);
  const int64_t parallel = threads < tiles ? threads : tiles;
  ThreadPool pool(static_cast<int32_t>(parallel));
  SharedProgress shared;
  shared.fn = sink.fn;
  shared.user = sink.user;

  std::vector<std::vector<uint8_t>> streams(static_cast<size_t>(tiles));
  std::vector<TileEntry> entries(static_cast<size_t>(tiles));
  std::vector<vexa_report> reports(static_cast<size_t>(tiles));
  parallel_for(&pool, tiles, [&](int64_t i) {
    if (shared.cancelled.load()) fail(VEXA_ERROR_CANCELLED, "Cancelled!");
    const TileRect r = tile_rect(header, i / groups);
    EncoderOptions eo = resolve_encode_options(o, static_cast<int64_t>(r.padded_width) * r.padded_height, header.maxval > 255);
    eo.threads = static_cast<int32_t>(threads / parallel);
    ProgressSink tile_sink;
    tile_sink.fn = sink.fn != nullptr ? serialised_progress : nullptr;
    tile_sink.user = &shared;
    tile_sink.tile = static_cast<uint32_t>(i);
    tile_sink.tile_count = static_cast<uint32_t>(tiles);
    OutStream stream;
    entries[i] = encode_group(r, i % groups, eo, tile_sink, &stream, &reports[i]);
    if (stream.bytes.size() > UINT32_MAX)
      fail(VEXA_ERROR_UNSUPPORTED, "Tile %lld's codestream exceeds 4 GiB; choose a smaller tile size!",
           static_cast<long long>(i));
    entries[i].bytes = static_cast<uint32_t>(stream.bytes.size());
    streams[i] = std::move(stream.bytes);
  });

  int64_t coded = 0;
  for (const std::vector<uint8_t>& s : streams) coded += static_cast<int64_t>(s.size());
  out->bytes = write_container(header, {}, entries, &streams);
  // The container's own bytes: all but the tiles' codestreams.
  const int64_t prefix = static_cast<int64_t>(out->bytes.size()) - coded;

  if (report != nullptr) {
    *report = reports[0];
    report->header_bits = 0;
    report->class_map_bits = 0;
    report->predictor_bits = 0;
    report->threshold_bits = 0;
    report->error_bits = 0;
    report->total_bits = 0;
    report->first_stage_cost = 0;
    for (const vexa_report& r : reports) add_report(report, r);
    report->header_bits += 8 * static_cast<uint64_t>(prefix);
    report->total_bits += 8 * static_cast<uint64_t>(prefix);
  }
}

// One plane's tiles, each a codestream of one group.
void encode_tiles(const ContainerHeader& header, const vexa_encode_options& o, const ProgressSink& sink,
                  const TileEncoder& encode_tile, OutStream* out, vexa_report* report) {
  encode_groups(header, o, sink, 1,
                [&](const TileRect& r, int64_t, const EncoderOptions& eo, const ProgressSink& tile_sink,
                    OutStream* stream, vexa_report* tile_report) {
                  TileEntry e;
                  e.pixel_crc = encode_tile(r, eo, tile_sink, stream, tile_report, &e.kind);
                  return e;
                },
                out, report);
}

// A nonzero tile_size passes through unchanged; container_header then has it checked with the
// image size.
int64_t tile_side_of(int64_t width, int64_t height, const vexa_encode_options& o) {
  return o.tile_size != 0 ? o.tile_size : default_tile_size(width, height);
}

}  // namespace

void encode_container(const ImageView& image, const vexa_encode_options& o, const ProgressSink& sink,
                      OutStream* out, vexa_report* report, int32_t version) {
  const ContainerHeader header = container_header(image.width, image.height, image.maxval, o,
                                                  tile_side_of(image.width, image.height, o), version);
  encode_tiles(header, o, sink,
               [&](const TileRect& r, const EncoderOptions& eo, const ProgressSink& tile_sink, OutStream* stream,
                   vexa_report* tile_report, int32_t* kind) {
                 Buffer<uint8_t> copy;
                 const uint8_t* padded = nullptr;
                 const uint32_t crc = padded_tile(image, r, &copy, &padded);
                 if (header.version != kSectionContainerVersion) {
                   encode_codestream(padded_view(padded, r, image.maxval), eo, tile_sink, stream, tile_report);
                   return crc;
                 }
                 encode_gray_plane(header, padded, r, eo, o, tile_sink, stream, tile_report, kind);
                 return crc;
               },
               out, report);
}

void encode_container16(const ImageView16& image, const vexa_encode_options& o, const ProgressSink& sink,
                        OutStream* out, vexa_report* report, int32_t version) {
  const ContainerHeader header = container_header(image.width, image.height, image.maxval, o,
                                                  tile_side_of(image.width, image.height, o), version);
  const int32_t fine_bits = fine_bits_for(image.maxval);
  encode_tiles(header, o, sink,
               [&](const TileRect& r, const EncoderOptions& eo, const ProgressSink& tile_sink, OutStream* stream,
                   vexa_report* tile_report, int32_t* kind) {
                 // The padded tile's samples and their coarse values, 3 bytes
                 // per pixel of the tile.
                 Buffer<uint16_t> padded;
                 allocate_buffer(&padded, checked_size(r.padded_width, r.padded_height));
                 Buffer<uint8_t> coarse;
                 allocate_buffer(&coarse, checked_size(r.padded_width, r.padded_height));
                 uint32_t crc = 0;
                 for (int32_t y = 0; y < r.padded_height; ++y) {
                   uint16_t* dst = padded.data() + static_cast<int64_t>(y) * r.padded_width;
                   const uint16_t* src = y < r.height ? image.row(r.y + y) + r.x : dst - r.padded_width;
                   std::copy(src, src + r.width, dst);
                   std::fill(dst + r.width, dst + r.padded_width, src[r.width - 1]);
                   if (y < r.height) crc = crc32_update16(crc, src, static_cast<size_t>(r.width));
                   uint8_t* c = coarse.data() + static_cast<int64_t>(y) * r.padded_width;
                   for (int32_t x = 0; x < r.padded_width; ++x) c[x] = static_cast<uint8_t>(dst[x] >> fine_bits);
                 }
                 DeepSource deep;
                 deep.image.pixels = padded.data();
                 deep.image.stride = r.padded_width;
                 deep.image.width = r.padded_width;
                 deep.image.height = r.padded_height;
                 deep.image.maxval = image.maxval;
                 deep.fine_bits = fine_bits;
                 deep.sample_depth = header.source_bit_depth;
                 ImageView view;
                 view.pixels = coarse.data();
                 view.stride = r.padded_width;
                 view.width = r.padded_width;
                 view.height = r.padded_height;
                 view.maxval = image.maxval >> fine_bits;
                 EncoderOptions deep_eo = eo;
                 cap_deep_counts(o, static_cast<int64_t>(r.padded_width) * r.padded_height, &deep_eo);
                 auto plain = [&](OutStream* s, vexa_report* rep) {
                   encode_codestream(view, deep_eo, tile_sink, s, rep, &deep);
                 };
                 if (header.version != kSectionContainerVersion) {
                   plain(stream, tile_report);
                   return crc;
                 }
                 GraphicsSource source;
                 source.pixels16 = padded.data();
                 source.stride = r.padded_width;
                 source.width = r.padded_width;
                 source.height = r.padded_height;
                 source.maxval = image.maxval;
                 source.sample_depth = graphics_tile_depth(header);
                 encode_chosen(source, o, tile_sink, plain, stream, tile_report, kind);
                 return crc;
               },
               out, report);
}

void encode_planes_container(const PlanesView& image, const vexa_encode_options& o, const ProgressSink& sink,
                             OutStream* out, vexa_report* report) {
  if (image.planes > kContainerMaxPlanes)
    fail(VEXA_ERROR_UNSUPPORTED, "A container holds at most %lld planes!", static_cast<long long>(kContainerMaxPlanes));
  ContainerHeader header = container_header(image.width, image.height, image.maxval, o,
                                            tile_side_of(image.width, image.height, o), 0);
  header.planes = static_cast<int32_t>(image.planes);
  const int64_t groups = (image.planes + kPlanesPerGroup - 1) / kPlanesPerGroup;
  const bool wide = image.maxval > 255;
  // Palettes for a colour image's tiles, with a level to choose by.
  const int32_t level = o.effort >= 1 && o.effort <= 9 ? o.effort : kDefaultEffort;
  const bool palette_tiles = image.planes >= kMinPalettePlanes && image.planes <= kMaxPalettePlanes &&
                             o.effort != VEXA_EFFORT_NONE && o.huffman == 0;
  encode_groups(header, o, sink, groups,
                [&](const TileRect& r, int64_t group, const EncoderOptions& eo, const ProgressSink& tile_sink,
                    OutStream* stream, vexa_report* tile_report) {
                  TileEntry e;
                  e.kind = kTilePlanes;
                  e.first_plane = static_cast<int32_t>(group * kPlanesPerGroup);
                  e.plane_count = static_cast<int32_t>(std::min<int64_t>(kPlanesPerGroup, image.planes - e.first_plane));
                  // The group's padded planes, one after another (in 8 bits for
                  // an image of 8 bits), and the CRC of the tile's own samples.
                  const int64_t area = static_cast<int64_t>(r.padded_width) * r.padded_height;
                  Buffer<uint16_t> padded;
                  Buffer<uint8_t> padded8;
                  if (wide) allocate_buffer(&padded, checked_size(area, e.plane_count) / 1);
                  else allocate_buffer(&padded8, checked_size(area, e.plane_count) / 1);
                  std::vector<uint8_t> row(static_cast<size_t>(r.width) * 2);
                  for (int32_t p = 0; p < e.plane_count; ++p)
                    for (int32_t y = 0; y < r.padded_height; ++y) {
                      const int64_t at = p * area + static_cast<int64_t>(y) * r.padded_width;
                      const int64_t sy = r.y + std::min(y, r.height - 1);
                      size_t n = 0;
                      for (int32_t x = 0; x < r.padded_width; ++x) {
                        const int32_t v = image.at(r.x + std::min(x, r.width - 1), sy, e.first_plane + p);
                        if (wide) padded[at + x] = static_cast<uint16_t>(v);
                        else padded8[at + x] = static_cast<uint8_t>(v);
                        if (y < r.height && x < r.width) {
                          if (wide) row[n++] = static_cast<uint8_t>(v >> 8);
                          row[n++] = static_cast<uint8_t>(v);
                        }
                      }
                      if (y < r.height) e.pixel_crc = crc32_update(e.pixel_crc, row.data(), n);
                    }
                  PlanesView view;
                  if (wide) view.pixels16 = padded.data();
                  else view.pixels8 = padded8.data();
                  view.pixel_step = 1;
                  view.row_stride = r.padded_width;
                  view.plane_step = area;
                  view.width = r.padded_width;
                  view.height = r.padded_height;
                  view.planes = e.plane_count;
                  view.maxval = image.maxval;
                  vexa_encode_options plane_options = o;
                  plane_options.threads = eo.threads;
                  // A tile of few colours as indices into its palette: at level 1
                  // when its colours fit one and are used four times each on
                  // the mean (else the palette weighs more than its indices
                  // save) or it has one, above it when that codes smaller.
                  TilePalette palette;
                  Buffer<uint8_t> indices;
                  const bool few = palette_tiles &&
                                   find_palette(image, r.x, r.y, r.width, r.height, r.padded_width, r.padded_height,
                                                kMaxPaletteEntries, kPaletteOrder, &palette, &indices);
                  if (few && level == 1 && (palette.entries == 1 || int64_t{4} * palette.entries <= int64_t{r.width} * r.height)) {
                    encode_palette_tile(header, palette, indices.data(), r, eo, o, tile_sink, stream, tile_report);
                    e.kind = kTilePalette;
                    return e;
                  }
                  encode_planes_codestream(view, plane_options, tile_sink, stream, tile_report);
                  if (few && level > 1) {
                    padded = Buffer<uint16_t>{};
                    padded8 = Buffer<uint8_t>{};
                    OutStream indexed;
                    vexa_report indexed_report = {};
                    encode_palette_tile(header, palette, indices.data(), r, eo, o, ProgressSink{}, &indexed,
                                        tile_report != nullptr ? &indexed_report : nullptr);
                    if (indexed.bytes.size() < stream->bytes.size()) {
                      stream->bytes = std::move(indexed.bytes);
                      if (tile_report != nullptr) *tile_report = indexed_report;
                      e.kind = kTilePalette;
                    }
                  }
                  return e;
                },
                out, report);
}

void encode_indexed_container(const IndexedView& image, const vexa_encode_options& o, const ProgressSink& sink,
                              OutStream* out, vexa_report* report) {
  const TilePalette& palette = *image.palette;
  if (palette.planes < kMinPalettePlanes || palette.planes > kMaxPalettePlanes)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette's entries have 2..4 channels, not %d!", palette.planes);
  if (palette.entries < 1 || palette.entries > kMaxPaletteEntries)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette holds 1..%d entries, not %d!", kMaxPaletteEntries, palette.entries);
  for (const uint16_t v : palette.samples)
    if (v > image.maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "A palette entry's sample %d is above maxval %d!", v, image.maxval);
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x)
      if (image.row(y)[x] >= palette.entries)
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Index %d at (%d, %d) is past the palette's %d entries!", image.row(y)[x], x,
             y, palette.entries);
  ContainerHeader header = container_header(image.width, image.height, image.maxval, o,
                                            tile_side_of(image.width, image.height, o), 0);
  header.planes = palette.planes;
  const bool wide = image.maxval > 255;
  encode_groups(header, o, sink, 1,
                [&](const TileRect& r, int64_t, const EncoderOptions& eo, const ProgressSink& tile_sink,
                    OutStream* stream, vexa_report* tile_report) {
                  TileEntry e;
                  e.kind = kTilePalette;
                  e.plane_count = palette.planes;
                  Buffer<uint8_t> indices;
                  allocate_buffer(&indices, checked_size(r.padded_width, r.padded_height));
                  for (int32_t y = 0; y < r.padded_height; ++y) {
                    const uint8_t* src = image.row(r.y + std::min(y, r.height - 1)) + r.x;
                    uint8_t* dst = indices.data() + static_cast<int64_t>(y) * r.padded_width;
                    std::memcpy(dst, src, static_cast<size_t>(r.width));
                    std::memset(dst + r.width, src[r.width - 1], static_cast<size_t>(r.padded_width - r.width));
                  }
                  // The CRC of the tile's colours, plane by plane.
                  std::vector<uint8_t> row(static_cast<size_t>(r.width) * 2);
                  for (int32_t p = 0; p < palette.planes; ++p)
                    for (int32_t y = 0; y < r.height; ++y) {
                      const uint8_t* src = indices.data() + static_cast<int64_t>(y) * r.padded_width;
                      size_t n = 0;
                      for (int32_t x = 0; x < r.width; ++x) {
                        const int32_t v = palette.at(src[x], p);
                        if (wide) row[n++] = static_cast<uint8_t>(v >> 8);
                        row[n++] = static_cast<uint8_t>(v);
                      }
                      e.pixel_crc = crc32_update(e.pixel_crc, row.data(), n);
                    }
                  encode_palette_tile(header, palette, indices.data(), r, eo, o, tile_sink, stream, tile_report);
                  return e;
                },
                out, report);
}

}  // namespace vexa
