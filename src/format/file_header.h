// The 110-bit header: magic "VX", version 5, width, height, maxval, reserved 1,
// M, level count 16, K, V - 1, P - 1, A + 1, Huffman flag, quadtree flag.
// Versions 6 and 7 (deep samples) carry the deep maxval and add the sample
// depth - 1 and the fine bits r in 4 bits each: 118 bits; their other fields
// describe the coarse image of maxval >> r, whose search set the classes.
#pragma once

#include <cstdint>

#include "common/bit_io.h"
#include "common/coder_state.h"
#include "vexa.h"

namespace vexa {

// The codestream's first 16 bits, "VX".
constexpr uint32_t kCodestreamMagic =
    static_cast<uint32_t>(VEXA_CODESTREAM_MAGIC[0]) << 8 | static_cast<uint32_t>(VEXA_CODESTREAM_MAGIC[1]);
static_assert(sizeof VEXA_CODESTREAM_MAGIC == 3);

constexpr int32_t kHeaderBits = 110;
constexpr int32_t kDeepHeaderBits = 118;
constexpr int32_t kFineBitsVersion = 6;  // deep samples as a coarse image and fine bits
constexpr int32_t kDeepVersion = 7;      // deep samples at full precision

inline bool is_deep_version(int32_t version) { return version == kFineBitsVersion || version == kDeepVersion; }

// The version the encoder writes.
constexpr int32_t kCodestreamVersion = 5;

// Whether this library decodes codestreams of the version: the one place
// that lists them, so a version added to the format is added here.
bool is_supported_codestream_version(int32_t version);

// The header's length in bits: 110, or 118 for versions 6 and 7.
int32_t header_bits(const CoderParams& params);

// The parameters of the image the coded sections describe: for versions 6 and 7 the
// coarse image (maxval >> fine_bits), otherwise the parameters themselves.
CoderParams coarse_params(const CoderParams& params);

// Writes the header bits from the encoder state (its deep version when it
// codes deep samples); returns their number.
int32_t put_file_header(const EncoderState* s, OutStream* out);

// Reads and checks the header. Data without the magic (fewer than two bytes
// included) is "Not a compressed file!" (VEXA_ERROR_NOT_VEXA); a version
// this library does not read is VEXA_ERROR_UNSUPPORTED, with decvexa's
// "Data is corrupted!" as its message; parameters no encoder writes, or a
// header cut short, are "Data is corrupted!". Allocates nothing.
CoderParams read_file_header(InStream* in);

// read_file_header, then creates the decoder state from the parameters.
void get_file_header(InStream* in, DecoderState* s);

}  // namespace vexa
