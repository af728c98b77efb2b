/*
 * vexa: lossless compression of grayscale images of 1 to 16 bits per sample.
 *
 * A plain C interface (C99 and C++) to the encoder and decoder.
 *
 * Encoding: fill a vexa_encode_options with vexa_encode_options_init, change
 * what you need, and call vexa_encode with the image's samples. The library
 * allocates the encoded bytes; release them with vexa_free. The defaults
 * write the container format, which takes an image of any size.
 *
 *     vexa_encode_options opts;
 *     vexa_encode_options_init(&opts);
 *     uint8_t* bytes; size_t size;
 *     if (vexa_encode(pixels, width, width, height, 255, &opts, &bytes, &size) == VEXA_OK) {
 *       ... write bytes[0..size-1] ...
 *       vexa_free(bytes);
 *     }
 *
 * Decoding: ask for the image's size with vexa_read_info, provide a buffer of
 * at least stride x height bytes (stride >= width), and call vexa_decode.
 *
 * Every function returns a vexa_status; VEXA_OK (0) is success. Functions
 * that fail leave their outputs empty (NULL pointers, zero sizes), never
 * print or exit, and keep no state between calls but the calling thread's
 * detail of its last failure (vexa_error_detail): any number of encodes and
 * decodes may run at once on different threads. Options pointers may be NULL, which
 * means the defaults of the corresponding init function.
 *
 * Samples are one byte each, rows top to bottom; `stride` is the distance in
 * bytes between the starts of two rows. Samples of more than 8 bits (maxval
 * up to 65535) go through vexa_encode16 and vexa_decode16, with 16-bit
 * samples and `stride` counted in samples; an image of maxval at most 255
 * is written the same, byte for byte, whichever call it comes through.
 */
#ifndef VEXA_H
#define VEXA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEXA_API
#else
#define VEXA_API __attribute__((visibility("default")))
#endif

#define VEXA_VERSION_MAJOR 0
#define VEXA_VERSION_MINOR 11
#define VEXA_VERSION_PATCH 0

/* MAJOR * 1000000 + MINOR * 1000 + PATCH of the library in use. */
VEXA_API uint32_t vexa_version(void);

typedef enum vexa_status {
  VEXA_OK = 0,
  /* A null pointer, an option out of its range, maxval 0 or above 255
     (above 65535 for the 16-bit calls), a sample above maxval, a stride
     below the width, samples of more than 8 bits decoded by vexa_decode. */
  VEXA_ERROR_INVALID_ARGUMENT = 1,
  /* An image the chosen format cannot hold: a codestream whose sides are not
     multiples of 8 or exceed 65535, or whose coded sections outgrow the
     codestream's limits; a container above 2^31 - 1 a side or 2^40 pixels.
     Decoding: data of a codestream or container version this library does
     not read. */
  VEXA_ERROR_UNSUPPORTED = 2,
  /* Damaged, truncated or inconsistent compressed data. */
  VEXA_ERROR_CORRUPT_DATA = 3,
  VEXA_ERROR_OUT_OF_MEMORY = 4,
  /* The image exceeds the decoder's max_pixels. */
  VEXA_ERROR_LIMIT = 5,
  /* The progress callback asked to stop. */
  VEXA_ERROR_CANCELLED = 6,
  /* The data does not start with a vexa signature. */
  VEXA_ERROR_NOT_VEXA = 7
} vexa_status;

/* A short English description of a status; never NULL. */
VEXA_API const char* vexa_status_string(vexa_status status);

/* Formats of vexa_encode_options.format and vexa_info.format.
   The codestream is exactly the file encvexa writes: width and height
   multiples of 8 and at most 65535, no checksum. The container (the
   encoder's default) holds an image of any size up to 2^31 - 1 a side and
   2^40 pixels as square tiles, each its own codestream, with a CRC-32 of
   its header and of every tile's pixels; its tiles are encoded and decoded
   in parallel. */
#define VEXA_FORMAT_CODESTREAM 0
#define VEXA_FORMAT_CONTAINER 1
/* The first bytes of each: a codestream starts with the 2 bytes of
   VEXA_CODESTREAM_MAGIC, a container with the 8 of VEXA_CONTAINER_SIGNATURE. */
#define VEXA_CODESTREAM_MAGIC "VX"
#define VEXA_CONTAINER_SIGNATURE "\x9a" "VXA\r\n\x1a\n"

/* vexa_decode_options.format: data of either format. */
#define VEXA_FORMAT_ANY (-1)

/* The largest images of each format, and the container's tile sides. */
#define VEXA_CODESTREAM_MAX_SIDE 65535
#define VEXA_CONTAINER_MAX_SIDE 2147483647
#define VEXA_CONTAINER_MAX_PIXELS (UINT64_C(1) << 40)
#define VEXA_CONTAINER_MAX_TILE_SIDE 65528

/* Added in 0.11: the detail of the calling thread's last failed call, for
   messages: "Data is corrupted!", "Tile 3: checksum mismatch, the decoded
   pixels are wrong!", "Image width and height must be multiples of 8!";
   "" when its last call that returns a vexa_status succeeded. The text
   stays valid until the thread's next such call; it is the only state the
   library keeps between calls, and it is the calling thread's own. */
VEXA_API const char* vexa_error_detail(void);

/* The format whose signature the data starts with: VEXA_FORMAT_CODESTREAM,
   VEXA_FORMAT_CONTAINER (a signature damaged by a 7-bit or text-mode
   transfer included), or -1 for neither. Reads at most 8 bytes; nothing
   else of the data is checked. */
VEXA_API int vexa_signature_format(const uint8_t* data, size_t size);

/* Whether an image of width x height fits `format`: a container's sides of
   1..VEXA_CONTAINER_MAX_SIDE and at most VEXA_CONTAINER_MAX_PIXELS pixels,
   a codestream's sides multiples of 8 of at most VEXA_CODESTREAM_MAX_SIDE.
   VEXA_ERROR_INVALID_ARGUMENT or VEXA_ERROR_UNSUPPORTED, as the encoder
   would refuse it, otherwise. */
VEXA_API vexa_status vexa_check_size(uint64_t width, uint64_t height, int format);

/* What a progress report is about. */
typedef enum vexa_event {
  /* An optimisation iteration ended: stage, iteration and the costs. */
  VEXA_EVENT_ITERATION = 0,
  /* The first stage ended; `cost` is its result under the final models. */
  VEXA_EVENT_FIRST_STAGE_END = 1,
  /* Classes no pixel uses were dropped; `classes` is the number left. */
  VEXA_EVENT_CLASSES_DROPPED = 2,
  /* A section of the file was written; `section` and `bits`. */
  VEXA_EVENT_SECTION = 3
} vexa_event;

/* Sections of a codestream, in file order (vexa_progress.section). */
#define VEXA_SECTION_HEADER 0
#define VEXA_SECTION_CLASS_MAP 1
#define VEXA_SECTION_PREDICTORS 2
#define VEXA_SECTION_THRESHOLDS 3
#define VEXA_SECTION_ERRORS 4
#define VEXA_SECTION_FINE_BITS 5 /* deep samples (codestream version 6): the fine bits */

typedef struct vexa_progress {
  int event;            /* vexa_event */
  int stage;            /* 1 or 2: the optimisation stage */
  int iteration;        /* 0-based iteration within the stage */
  int max_iterations;   /* the stage's iteration limit */
  int improved;         /* 1 when this iteration is the best of its stage so far */
  /* Iteration costs, in the unit of the stage's cost model (bits, or with
     mmse in stage 1 a squared-error measure). predictor_cost is the cost
     after predictor design (stage 1) or coefficient refinement (stage 2 with
     refine; has_predictor_cost is 0 in stage 2 without it). */
  int has_predictor_cost;
  double predictor_cost;
  double threshold_cost; /* after threshold optimisation */
  double class_cost;     /* after class assignment */
  double side_bits;      /* stage 2: estimated class map, predictors and thresholds */
  double cost;           /* VEXA_EVENT_FIRST_STAGE_END */
  int classes;           /* VEXA_EVENT_CLASSES_DROPPED */
  int section;           /* VEXA_EVENT_SECTION: VEXA_SECTION_* */
  uint64_t bits;         /* VEXA_EVENT_SECTION: size of the section */
  uint32_t tile;         /* container: the tile being encoded (raster order), else 0 */
  uint32_t tile_count;   /* container: number of tiles, else 1 */
  /* Added in 0.8 (the library fills it; callbacks built before ignore it):
     the iteration limits of both stages, in every iteration event, so that a
     caller can tell how far the whole encode has come. */
  int first_stage_iterations;
  int second_stage_iterations;
} vexa_progress;

/* Called during encoding; a nonzero return cancels the encode, which then
   fails with VEXA_ERROR_CANCELLED. Calls never overlap: when tiles are
   encoded in parallel the library serialises them. */
typedef int (*vexa_progress_fn)(void* user, const vexa_progress* p);

/* The file type an image came from (vexa_encode_options.source_type). */
#define VEXA_SOURCE_UNKNOWN 0
#define VEXA_SOURCE_PGM 1
#define VEXA_SOURCE_PNG 2
#define VEXA_SOURCE_PBM 3   /* bilevel; stored as maxval 1 with 1 = white */
/* Added to VEXA_SOURCE_PGM or VEXA_SOURCE_PBM: the file was in the plain
   (ASCII) form, P2 or P1, rather than the binary P5 or P4. */
#define VEXA_SOURCE_PLAIN 4
/* Added to VEXA_SOURCE_PNG, samples of more than 8 bits only: the 16-bit
   PNG held s significant bits (its sBIT chunk), s the bits of maxval,
   shifted up by 16 - s with zeros below them, or with their own top bits
   repeated below them; the samples given are the s significant bits. The
   container records it so that a decoder can restore the PNG's samples. */
#define VEXA_SOURCE_SHIFTED_ZEROS 8
#define VEXA_SOURCE_SHIFTED_REPLICATED 16
/* Added to VEXA_SOURCE_PNG (0.11, containers of version 4): the 16-bit PNG's
   samples were the s-bit samples given, s = source_bit_depth (1..15),
   scaled linearly to 16 bits with rounding, v * 65535 / (2^s - 1); the
   shifted forms above may then also come with samples of up to 8 bits. */
#define VEXA_SOURCE_SCALED 24
/* Images of several channels (0.11, containers of version 4):
   VEXA_SOURCE_PGM stands for the Netpbm family, whose three-channel file is
   a PPM (P6, or P3 with VEXA_SOURCE_PLAIN); added to it, VEXA_SOURCE_PAM
   says the file was a PAM (P7). Added to VEXA_SOURCE_PNG,
   VEXA_SOURCE_PALETTE says the PNG was a palette image, given as its RGB or
   RGBA samples. */
#define VEXA_SOURCE_PAM 32
#define VEXA_SOURCE_PALETTE 64

typedef struct vexa_encode_options {
  /* M and K: 0 = from the image size (for samples above 8 bits by a rule of
     their own, fewer of both; docs/deep_samples.md) */
  int classes;         /* M, number of classes (predictors), 1..63; 0 = from the image size */
  int order;           /* K, prediction order, 1..72; 0 = from the image size */
  int precision;       /* P, fractional bits of the coefficients, 1..16 (VEXA_DEFAULT_PRECISION) */
  int models;          /* V, model shapes per context level, 1..64; VEXA_FROM_LEVEL (init) */
  int accuracy;        /* A, accuracy of the models, -1..6 (VEXA_DEFAULT_ACCURACY); Huffman forces -1, and A never exceeds P */
  int max_iterations;  /* iterations of each optimisation stage, >= 1; VEXA_FROM_LEVEL (init) */
  int mmse;            /* 1: minimum-mean-square-error predictors */
  int huffman;         /* 1: Huffman codes instead of the range coder */
  int fixed_blocks;    /* 1: fixed 8 x 8 blocks instead of the quadtree */
  int refine;          /* 1: further optimisation of the predictors (slow) */
  int threads;         /* worker threads, >= 0; 0 = vexa_default_threads(), the cores the process may use. The output does not depend on it */
  int format;          /* VEXA_FORMAT_CONTAINER (default), or VEXA_FORMAT_CODESTREAM for encvexa's file */
  /* Container only: recorded so that a decoder can restore the file type. */
  int source_type;      /* VEXA_SOURCE_* (VEXA_SOURCE_UNKNOWN) */
  /* 1, 2, 4 or 8 (8); above maxval 255 the depth 9..16 recorded when it
     holds maxval, else the bits of maxval are. */
  int source_bit_depth;
  vexa_progress_fn progress; /* may be NULL */
  void* progress_user;
  /* Container only: side of the square tiles, a multiple of 8 in 8..65528;
     0 (default) = chosen from the image size: the most tiles that average at
     least 2048 x 2048 pixels, else one tile (see docs/container.md). Each
     tile carries its own side information, so small tiles cost compression;
     more tiles let more threads work side by side. The tile side does not
     depend on the thread count, nor do the bytes. */
  int tile_size;
  /* Effort level: how long the encoder searches for a smaller file.
     VEXA_EFFORT_NONE: no level, the search the fields above describe, as
     encvexa runs it. 0 (VEXA_EFFORT_DEFAULT, what vexa_encode_options_init
     sets): the default level, 5. 1..9: from fastest to smallest. A level fixes classes, order,
     max_iterations, fixed_blocks, refine and models, and search controls
     of its own; a field holding another value than vexa_encode_options_init
     gives it (classes or order not 0, max_iterations or models not
     VEXA_FROM_LEVEL, fixed_blocks or refine 1) overrides the level's. The bytes of a level do
     not depend on threads. Quick iterations start stage 1 with classes and
     predictors by squared error alone.
       1  M 8, K 12, V 8, 6 quick, then 1 + 1 iterations (stage 1 + stage 2),
          fixed 8 x 8 blocks; the stage-1 iteration keeps the quick classes
       2  M 8, K 12, 8 quick, then 2 + 1 iterations, fixed blocks
       3  M 8, K 12, 6 + 1 iterations, fixed blocks
       4  M 12, K 20, 4 + 1 iterations, block search (the quadtree)
       5  M 16, K 20, 6 + 1 iterations (the default level)
       6  M 16, K 20, 8 + 3 iterations
       7  M 16, K 20, 12 + 12 iterations
       8  M from the size, K 20, 10 + 10 iterations
       9  M from the size, K 20, 20 + 20 iterations
     Stage 1 stops early after 10 iterations without a gain; stage 2 at
     its first iteration without one. Images (or tiles) of fewer than 65536
     pixels, of maxval 255 or less: levels 1 to 5 search as level 1 does, level 1 with its own
     iterations and 4 model shapes, levels 2 to 5 with twice its iterations,
     all five with models of accuracy 2 where models is VEXA_FROM_LEVEL
     and accuracy holds the default (VEXA_DEFAULT_ACCURACY; otherwise the
     accuracy is taken as it is); levels 6 to 9 get up to
     8 times their iterations (65536 / pixels, at most 100); and every level
     codes at most one class per 4096 pixels (two at least), so that the
     default level keeps its pace against the peers on small images. Deeper
     samples of fewer pixels get up to 8 times the iterations at every
     level.
     Added in 0.8: a program compiled against an older vexa.h calls the
     functions of the names it was built with, which still take the older
     structure and never read or write this field (they encode with
     VEXA_EFFORT_NONE); this header maps the names to entry points that take
     the structure as it is now. */
  int effort;
} vexa_encode_options;

#define VEXA_EFFORT_NONE (-1)
#define VEXA_EFFORT_DEFAULT 0
#define VEXA_EFFORT_FASTEST 1
#define VEXA_EFFORT_SMALLEST 9

/* The coding defaults, as vexa_encode_options_init and encvexa take them. */
#define VEXA_DEFAULT_PRECISION 6
#define VEXA_DEFAULT_MODELS 16
#define VEXA_DEFAULT_ACCURACY 3
#define VEXA_DEFAULT_ITERATIONS 100
/* What vexa_encode_options_init puts in models and max_iterations: the
   effort level's value, or without a level (VEXA_EFFORT_NONE) the default
   above. Any other value, the default itself among them, overrides the level. */
#define VEXA_FROM_LEVEL (-1)

/* Entry points of the structure with `effort` (see there). */
#define vexa_encode_options_init vexa_encode_options_init_v2
#define vexa_encode vexa_encode_v2
#define vexa_encode_with_report vexa_encode_with_report_v2

/* The defaults: the default effort level (VEXA_EFFORT_DEFAULT) over
   encvexa's coding defaults (automatic M and K, P, A and for models and
   max_iterations VEXA_FROM_LEVEL: the level's, else V 16 and 100 iterations; no flags);
   the cores the process may use (vexa_default_threads), the container format with tiles chosen from the image size,
   unknown 8-bit source, no progress callback. For the file encvexa writes,
   set format to VEXA_FORMAT_CODESTREAM and effort to VEXA_EFFORT_NONE. */
VEXA_API void vexa_encode_options_init(vexa_encode_options* opts);

/* Added in 0.11: the options as an encode of an image of width x height
   with this maxval would code it: classes and order from the image size
   when 0 (and the rule of samples above 8 bits), the level's classes,
   order, max_iterations, fixed_blocks, refine and models when effort is a
   level, accuracy as Huffman codes and the precision bound it. *resolved
   is the other fields as given. A level's search has controls of its own
   besides these fields, so the record encodes the same bytes as opts only
   when effort is VEXA_EFFORT_NONE; a container resolves the counts of each
   tile for the tile's size. Options out of their ranges fail with
   VEXA_ERROR_INVALID_ARGUMENT, as vexa_encode would. */
VEXA_API vexa_status vexa_resolve_encode_options(const vexa_encode_options* opts, uint32_t width, uint32_t height,
                                                 uint32_t maxval, vexa_encode_options* resolved);

/* The size of each section and the parameters written, for reports. */
typedef struct vexa_report {
  uint64_t header_bits;
  uint64_t class_map_bits;
  uint64_t predictor_bits;
  uint64_t threshold_bits;
  uint64_t error_bits;   /* the pixels (version 6: the coarse image's and the fine bits) */
  uint64_t total_bits;   /* sum of the five; the file has padding bits on top */
  int classes;           /* M written, after unused classes were dropped */
  int order;             /* K */
  int precision;         /* P */
  int models;            /* V */
  int accuracy;          /* A */
  double first_stage_cost;
  int first_stage_iterations;
  int second_stage_iterations;
} vexa_report;

/* Encodes an image. On success *out holds *out_size bytes allocated by the
   library (release with vexa_free); on failure *out is NULL and *out_size 0. */
VEXA_API vexa_status vexa_encode(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                 uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                 size_t* out_size);

/* vexa_encode that also fills *report (for a container, the sums over its
   tiles, with the container's header and tile table in header_bits, and the
   parameters of the first tile). report may be NULL. */
VEXA_API vexa_status vexa_encode_with_report(const uint8_t* pixels, size_t stride, uint32_t width,
                                             uint32_t height, uint32_t maxval,
                                             const vexa_encode_options* opts, uint8_t** out,
                                             size_t* out_size, vexa_report* report);

/* Defined by a library that has vexa_encode16, vexa_decode16 and
   vexa_info.sample_depth (0.7 and later). */
#define VEXA_HAS_DEEP_SAMPLES 1

/* vexa_encode and vexa_encode_with_report for 16-bit samples, maxval
   1..65535, `stride` in samples. maxval above 255 writes a codestream of
   version 7 (see docs/deep_samples.md; 0.9 wrote version 6, which is still
   decoded), or a container of version 3 whose tiles are such codestreams,
   whose depth is source_bit_depth when that holds maxval and is at most 16,
   else the bits of maxval. */
VEXA_API vexa_status vexa_encode16(const uint16_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                   uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                   size_t* out_size);
VEXA_API vexa_status vexa_encode16_with_report(const uint16_t* pixels, size_t stride, uint32_t width,
                                               uint32_t height, uint32_t maxval,
                                               const vexa_encode_options* opts, uint8_t** out,
                                               size_t* out_size, vexa_report* report);

/* Releases memory the library allocated; NULL is ignored. */
VEXA_API void vexa_free(void* p);

/* The thread count that `threads` 0 means (added in 0.11): the cores this
   process may use, the CPUs of its affinity mask (taskset, cpusets), fewer
   when its cgroup's CPU quota (a container's or CI runner's CPU limit)
   allows fewer, the quota rounded up; at least 1. */
VEXA_API int vexa_default_threads(void);

/* What the source file carried beside its pixels (added in 0.11), kept in a
   container's metadata section: items back to back, each a kind byte, a
   4-byte big-endian length n and n bytes. Kinds: 1 a PNG chunk before the
   image data (its type, then its data), 2 a PNG chunk after it, 3 a PGM or
   PBM comment line (the text after '#'). docs/container.md has the layout.

   vexa_set_metadata: a copy of the container data[0..size-1] with its
   metadata replaced by metadata[0..metadata_size-1] (none when
   metadata_size is 0), in *out (release with vexa_free); only containers of
   version 4 (what this library writes) hold metadata: earlier ones are
   refused with VEXA_ERROR_UNSUPPORTED, items that do not fill the metadata
   exactly with VEXA_ERROR_INVALID_ARGUMENT.
   vexa_get_metadata: the metadata of a container (or nothing, size 0, for a
   codestream or a container without any), in *metadata (release with
   vexa_free). */
/* The kinds of the metadata items, and the bytes before an item's own (its
   kind and length). */
#define VEXA_META_PNG_BEFORE_IMAGE 1
#define VEXA_META_PNG_AFTER_IMAGE 2
#define VEXA_META_COMMENT 3
/* Added in 0.11 as well (a reader skips the kinds it does not know): 4 a
   palette PNG's palette (a byte of how its pixels are coded, 0 as their
   colours; its bit depth; the PLTE chunk's data), 5 a PNG chunk that stood
   between the palette and the image data (its type, then its data), 6 the
   planes are the pages of a multi-image Netpbm stream (no bytes), 7 the
   image was a file of raw samples of its (planes, height, width): a byte of
   their type, VEXA_META_RAW_*. */
#define VEXA_META_PNG_PALETTE 4
#define VEXA_META_PNG_AFTER_PALETTE 5
#define VEXA_META_PAGES 6
#define VEXA_META_RAW 7
#define VEXA_META_RAW_U8 1
#define VEXA_META_RAW_U16BE 2
#define VEXA_META_RAW_U16LE 3
/* Added in 0.11 as well: 8 the form of a PNG that its pixels do not show,
   three bytes: its colour type (0, 2, 3, 4 or 6), bit depth and interlace
   method (0 none, 1 Adam7). Written for an image coded as gray whose file
   was RGB, RGBA or gray + alpha (every pixel gray and opaque), restored
   with R = G = B and the alpha at the depth's maximum, and for an
   interlaced PNG; a reader that skips it writes the gray image, not
   interlaced. 9 a PNG chunk written only in the file's own form: a byte of
   its place (0 before the palette, 1 between it and the image data, 2
   after the image data), then its type and data as kind 1; a truecolour
   PNG's suggested palette (PLTE) and its hIST, and the chunks of colour
   (bKGD, sBIT, ...) of an RGB, RGBA or gray + alpha PNG coded as gray. A
   reader that skips it writes what it wrote before. */
#define VEXA_META_PNG_FORM 8
#define VEXA_META_PNG_FORM_CHUNK 9
#define VEXA_META_ITEM_HEADER_BYTES 5

VEXA_API vexa_status vexa_set_metadata(const uint8_t* data, size_t size, const uint8_t* metadata,
                                       size_t metadata_size, uint8_t** out, size_t* out_size);
VEXA_API vexa_status vexa_get_metadata(const uint8_t* data, size_t size, uint8_t** metadata,
                                       size_t* metadata_size);

typedef struct vexa_info {
  uint32_t width;
  uint32_t height;
  uint32_t maxval;
  int format;          /* VEXA_FORMAT_CODESTREAM or VEXA_FORMAT_CONTAINER */
  /* Codestream parameters (of the first tile of a container). */
  int version;         /* codestream format version */
  int classes;         /* M */
  int order;           /* K */
  int precision;       /* P */
  int models;          /* V */
  int accuracy;        /* A */
  int huffman;         /* 1: Huffman coding */
  int fixed_blocks;    /* 1: fixed 8 x 8 blocks, 0: quadtree */
  /* Container only; a codestream has tile_size 0 and tile_count 1. */
  uint32_t tile_size;  /* side of the square tiles, a multiple of 8 */
  uint32_t tile_count;
  int source_type;     /* VEXA_SOURCE_* the image was read from */
  int source_bit_depth; /* 1, 2, 4 or 8; 9..16 for samples above 8 bits */
  /* Bits per sample of the coded image: 8 up to maxval 255, else 9..16
     (decode with vexa_decode16). Added in 0.9: a program compiled against
     an older vexa.h calls the entry point of the name it was built with,
     which fills only the fields before this one; this header maps the name
     to the entry point that fills them all. */
  int sample_depth;
  /* Samples per pixel, the planes of the image: 1 for gray, 2 gray + alpha,
     3 RGB, 4 RGBA, or any count up to 2^20 (a stack of slices); decode an
     image of more than one with vexa_decode_channels or vexa_decode_planes.
     Added in 0.11, as sample_depth was in 0.9. */
  uint32_t channels;
} vexa_info;

/* The entry point of the structure with `channels` (see there). */
#define vexa_read_info vexa_read_info_v3

/* Reads the image's size and parameters without decoding it. Data too short
   to hold the pixels its header declares, even at the cheapest code the
   format allows, is refused with VEXA_ERROR_CORRUPT_DATA, so a forged size
   never leads to an allocation for it. */
VEXA_API vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);


/* Called as vexa_decode and vexa_decode16 go: after each tile of a
   container is decoded and checked, with the tiles done so far and the
   tile count (one call at a time, from any of the decoding threads), and
   once with 1 of 1 when a codestream is decoded. A nonzero return stops
   the decode, which then fails with VEXA_ERROR_CANCELLED once the tiles in
   progress have ended. */
typedef int (*vexa_decode_progress_fn)(void* user, uint64_t tiles_done, uint64_t tile_count);

/* The coders of a container's tiles (vexa_read_tile_coders), as bits: a
   codestream of the predictive coder as encvexa writes it, or one of
   codestream version 8 (images that are not photographs) whose plane is
   stored raw, coded by the predictive coder, or by the levels coder. */
#define VEXA_TILE_PLAIN 1u
#define VEXA_TILE_RAW 2u
#define VEXA_TILE_PLANE 4u
#define VEXA_TILE_LEVELS 8u
/* Added in 0.11 as well: a tile of a colour image coded as indices into a palette
   of its own (the index plane's coder among the bits above). */
#define VEXA_TILE_PALETTE 16u

/* The VEXA_TILE_* bits of the coders the tiles use (added in 0.11), every
   header checked as vexa_read_info checks it; a plain codestream is
   VEXA_TILE_PLAIN. */
VEXA_API vexa_status vexa_read_tile_coders(const uint8_t* data, size_t size, uint32_t* coders);

/* The version of the container this library writes (0.11 and later: typed
   sections, metadata among them); versions 1 to 3 are still read. */
#define VEXA_CONTAINER_VERSION 4

/* Added in 0.11: the version byte of data that starts with the container
   signature (the byte after it), or -1 for other data or data too short to
   hold one. Reads at most 9 bytes; nothing else of the data is checked, so
   a version this library does not read is returned as it is. */
VEXA_API int vexa_container_version(const uint8_t* data, size_t size);

/* The pixel limit of the programs and the Python package unless told
   otherwise: 2^31 pixels (2 GB of 8-bit samples). */
#define VEXA_DEFAULT_MAX_PIXELS 2147483648ULL

typedef struct vexa_decode_options {
  uint64_t max_pixels; /* refuse larger images with VEXA_ERROR_LIMIT; 0 = no limit */
  int threads;         /* worker threads, >= 0; 0 = vexa_default_threads(), the cores the process may use */
  /* Added in 0.11 (a program compiled against an older vexa.h calls the
     functions of the names it was built with, which take the older
     structure and never read these; this header maps the names to entry
     points that take the structure as it is now): */
  /* VEXA_FORMAT_ANY (default), or the one format to decode:
     VEXA_FORMAT_CODESTREAM (a codestream of one gray plane, the file
     encvexa writes) or VEXA_FORMAT_CONTAINER; other data is refused as
     that format's reader refuses data without its signature
     (VEXA_ERROR_NOT_VEXA). */
  int format;
  vexa_decode_progress_fn progress; /* may be NULL */
  void* progress_user;
} vexa_decode_options;

/* Entry points of the structure with `format` and `progress` (see there). */
#define vexa_decode_options_init vexa_decode_options_init_v2
#define vexa_decode vexa_decode_v2
#define vexa_decode16 vexa_decode16_v2

/* No pixel limit, the cores the process may use, either format, no progress
   callback. */
VEXA_API void vexa_decode_options_init(vexa_decode_options* opts);

/* Added in 0.11: vexa_read_info as vexa_decode with these options takes the
   data: of their format, and refused with VEXA_ERROR_LIMIT above their
   max_pixels, before anything is allocated for it. opts NULL: the defaults
   (vexa_read_info). */
VEXA_API vexa_status vexa_read_info_for(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                        vexa_info* info);

/* Decodes into the caller's buffer of at least stride x height bytes,
   stride >= width; the bytes between width and stride are left alone.
   Whatever vexa_read_info refuses is refused before a byte is written; a
   container whose tiles then fail to decode or to match their checksums
   leaves the buffer's contents unspecified. Each decoding thread keeps its
   tile's class map (at most about 0.4 bytes per pixel) and a few of its
   rows, never a copy of the tile. An image of more than 8 bits per sample is
   refused with VEXA_ERROR_INVALID_ARGUMENT: decode it with vexa_decode16. */
VEXA_API vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                 uint8_t* pixels, size_t stride);

/* vexa_decode into 16-bit samples, a buffer of at least stride x height
   samples, stride >= width (in samples): any codestream or container.
   Container tiles stream row by row into their place as for vexa_decode;
   only the deep tiles of container version 2 (written by 0.9) are decoded
   in place, except those on the right and bottom edges of an image whose
   sides are not multiples of 8, which each take a buffer of 2 bytes per
   pixel of the tile while they are decoded. */
VEXA_API vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                   uint16_t* pixels, size_t stride);

/* Called by vexa_decode_rows with the image's next rows, in order from the
   top: `count` rows from row y, `stride` samples apart, `samples` pointing
   at uint8_t samples for an image of at most 8 bits (sample_depth 8) and at
   uint16_t samples otherwise. The rows are the decoder's own, valid only
   during the call. A nonzero return stops the decode, which then fails with
   VEXA_ERROR_CANCELLED. */
typedef int (*vexa_rows_fn)(void* user, uint32_t y, uint32_t count, const void* samples, size_t stride);

/* Added in 0.11: decodes a one-plane image as vexa_decode and vexa_decode16
   do (the same options, refusals and progress calls), handing its rows to
   `rows` as they come instead of into a buffer of the whole image: a
   codestream and an image of one tile row by row as each is decoded,
   holding none (but a codestream of version 6, whose fine bits refine the
   whole image, comes at once); a container of several tiles a row of tiles at a time (as
   many rows of tiles as it takes to give each thread a tile). Rows of a
   tile are handed on before its CRC-32 is checked, so rows of a damaged
   tile may have been handed on when the call fails: keep them only when it
   returns VEXA_OK. */
VEXA_API vexa_status vexa_decode_rows(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                      vexa_rows_fn rows, void* user);

/* Added in 0.11: checks a container without holding its image: every tile
   decoded and its pixels checked against their CRC-32, a few rows at a
   time, tiles side by side on opts->threads, opts->progress called as for
   vexa_decode. Refused as vexa_decode refuses them: above opts->max_pixels
   (VEXA_ERROR_LIMIT), a damaged or truncated container
   (VEXA_ERROR_CORRUPT_DATA, the detail naming the first failed tile), a
   cancel (VEXA_ERROR_CANCELLED). Data other than a container is refused as
   a container's reader refuses it (VEXA_ERROR_NOT_VEXA; a codestream has no
   checksums, decode it instead), so is a container of several planes
   (VEXA_ERROR_INVALID_ARGUMENT: decode it with vexa_decode_channels), and
   an opts->format of VEXA_FORMAT_CODESTREAM (VEXA_ERROR_INVALID_ARGUMENT).
   opts NULL: the defaults of vexa_decode_options_init. */
VEXA_API vexa_status vexa_verify(const uint8_t* data, size_t size, const vexa_decode_options* opts);

/* Images of several planes (0.11 and later): gray + alpha, RGB, RGBA, or a
   stack of slices. An image of one plane goes through the gray calls' path
   and is written the same, byte for byte. More planes are written as a
   codestream of version 9 (docs/planes.md): a reversible colour transform
   of the first three planes when one pays, each plane coded as a gray
   image, as a difference from an earlier plane, or (one value throughout,
   an opaque alpha) as nothing but that value; or as a container of version
   4 whose tiles are such codestreams, all planes of a tile together. */
#define VEXA_HAS_PLANES 1
#define VEXA_MAX_PLANES 1048576

/* Interleaved samples, `channels` (1..VEXA_MAX_PLANES) to a pixel, rows
   `stride` samples apart (stride >= width x channels): sample c of pixel
   (x, y) at pixels[y stride + x channels + c]. 8-bit samples take maxval
   1..255, 16-bit ones 1..65535. */
VEXA_API vexa_status vexa_encode_channels(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                          uint32_t channels, uint32_t maxval, const vexa_encode_options* opts,
                                          uint8_t** out, size_t* out_size);
VEXA_API vexa_status vexa_encode_channels16(const uint16_t* pixels, size_t stride, uint32_t width,
                                            uint32_t height, uint32_t channels, uint32_t maxval,
                                            const vexa_encode_options* opts, uint8_t** out, size_t* out_size);

/* Any layout, counted in samples: sample (x, y) of plane p at
   pixels[y row_stride + x pixel_step + p plane_step]. Interleaved: pixel_step
   = planes, plane_step = 1; a (planes, height, width) stack: pixel_step 1,
   row_stride = width, plane_step = height x width. report may be NULL. */
VEXA_API vexa_status vexa_encode_planes(const uint8_t* pixels, size_t pixel_step, size_t row_stride,
                                        size_t plane_step, uint32_t width, uint32_t height, uint32_t planes,
                                        uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                        size_t* out_size, vexa_report* report);
VEXA_API vexa_status vexa_encode_planes16(const uint16_t* pixels, size_t pixel_step, size_t row_stride,
                                          size_t plane_step, uint32_t width, uint32_t height, uint32_t planes,
                                          uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                          size_t* out_size, vexa_report* report);

/* Decodes any image (vexa_info.channels planes) into interleaved samples,
   rows `stride` samples apart (stride >= width x channels), or into any
   layout as above; 8-bit buffers take images of at most 8 bits per sample.
   The samples between width x channels and stride are left alone. */
VEXA_API vexa_status vexa_decode_channels(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                          uint8_t* pixels, size_t stride);
VEXA_API vexa_status vexa_decode_channels16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                            uint16_t* pixels, size_t stride);
VEXA_API vexa_status vexa_decode_planes(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                        uint8_t* pixels, size_t pixel_step, size_t row_stride, size_t plane_step);
VEXA_API vexa_status vexa_decode_planes16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                          uint16_t* pixels, size_t pixel_step, size_t row_stride,
                                          size_t plane_step);

/* Palette images (0.11 and later). A container's tile of a colour image (2
   to 4 channels) may be coded as indices into a palette of its own, of 1 to
   VEXA_MAX_PALETTE_ENTRIES entries (docs/container.md); the calls above
   decode it to its colours. The encoder takes that form for a tile of at
   most 256 colours when it pays (at level 1 whenever its colours fit).

   vexa_encode_indexed: an image of indices (one a byte, rows `stride` bytes
   apart, every index below `entries`) into a palette of `entries` colours
   of `channels` (2..4) samples each, entry i's at palette[i channels ..],
   up to maxval (1..65535): every tile coded as indices into the whole
   palette in its order, repeated and unused entries included, so that
   vexa_decode_indexed gives back the indices exactly. A container only
   (opts->format VEXA_FORMAT_CODESTREAM is refused). report may be NULL.

   vexa_read_palette: how a container's tiles use palettes. *indexed_tiles
   (may be NULL) receives the number of its tiles coded as indices,
   *most_entries (may be NULL) the most entries one of their palettes has;
   *entries receives the palette's entries when every tile is coded as
   indices into the same palette, else 0, and palette (may be NULL) that
   palette, VEXA_MAX_PALETTE_ENTRIES x channels samples at most. A
   codestream has no palette (0s).

   vexa_decode_indexed: a container whose every tile is coded as indices
   into one palette (vexa_read_palette gives it) into its indices, one a
   byte, rows `stride` bytes apart (stride >= width); every tile checked as
   vexa_decode_channels checks it. Another image is refused with
   VEXA_ERROR_INVALID_ARGUMENT before a byte is written. */
#define VEXA_MAX_PALETTE_ENTRIES 256
VEXA_API vexa_status vexa_encode_indexed(const uint8_t* indices, size_t stride, uint32_t width, uint32_t height,
                                         const uint16_t* palette, uint32_t entries, uint32_t channels,
                                         uint32_t maxval, const vexa_encode_options* opts, uint8_t** out,
                                         size_t* out_size, vexa_report* report);
VEXA_API vexa_status vexa_read_palette(const uint8_t* data, size_t size, uint16_t* palette, uint32_t* entries,
                                       uint32_t* most_entries, uint64_t* indexed_tiles);
VEXA_API vexa_status vexa_decode_indexed(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                         uint8_t* indices, size_t stride);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_H */
