// What a source file carried beside its pixels, as the container's metadata
// items keep it: a PNG's ancillary chunks in their order, a PGM's or PBM's
// header comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_io.h"

struct SourceRecords {
  std::vector<PngChunk> chunks;        // of a PNG, in their order
  std::vector<std::string> comments;   // of a PGM or PBM header (the first page's)
  PngPalette palette;                  // of a palette PNG
  bool pages = false;                  // the planes are the pages of a Netpbm stream
  int raw_type = 0;                    // VEXA_META_RAW_*: the image was a file of raw samples
  PngForm png_form;                    // of a PNG whose form the pixels do not show
  bool empty() const {
    return chunks.empty() && comments.empty() && palette.empty() && !pages && raw_type == 0 && png_form.empty();
  }
};

// The container's metadata items of the records; empty for none.
std::vector<uint8_t> metadata_of(const SourceRecords& records);

// The records of metadata items (items of kinds this tool does not know are skipped).
SourceRecords records_of(const uint8_t* items, size_t size);

// For -l: a PNG's recorded form ("RGBA 16 interlaced"), the chunk types in
// their order ("gAMA tEXt tIME"), or the count of comments ("2 comments");
// "-" for none.
std::string describe_records(const SourceRecords& records);

// What an output of `type` (VEXA_SOURCE_*) cannot write back of the
// records: "the PNG chunks gAMA, tEXt" or "2 comments"; empty when it keeps all.
std::string records_lost_by(const SourceRecords& records, int type);
