// What the programs build on, through include/vexa.h alone: decode progress
// and its stop, decoding one format only, the failure's detail, the format of
// a signature, the size check and the options an encode resolves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// The library's own initialiser runs first, so fields not set here keep its defaults rather than
// stack garbage. The fastest effort with a single iteration keeps encodes cheap, since these tests
// look at the interface and not at compression. A `tile_size` of 0 is what the tests below use for
// a container that comes out as one tile.
vexa_encode_options quick(int format, int tile_size = 0) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = format;
  o.effort = VEXA_EFFORT_FASTEST;
  o.max_iterations = 1;
  o.tile_size = tile_size;
  return o;
}

// The calls of a decode's progress callback, and when to stop it.
struct Calls {
  // The (done, count) pairs in the order the callback received them, so a test can check both how
  // many calls came and their sequence.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  size_t stop_at = 0;  // the call that returns nonzero (1-based); 0: none
};

// The pair is stored before the comparison, so the vector's size is already the 1-based number of
// the current call. With `stop_at` 5 the fifth call returns 1 and leaves five entries; with 0 the
// size never matches and the decode runs on. Nothing is locked here, so it depends on the library
// not overlapping its calls when it uses several threads.
int record(void* user, uint64_t done, uint64_t count) {
  Calls* calls = static_cast<Calls*>(user);
  calls->seen.emplace_back(done, count);
  return calls->seen.size() == calls->stop_at ? 1 : 0;
}

// The options hold a bare pointer to `calls`, which must outlive the decode or verify they are
// passed to. `format` and `max_pixels` stay at the initialiser's values unless the test changes
// them.
vexa_decode_options watched(Calls* calls, int threads) {
  vexa_decode_options o;
  vexa_decode_options_init(&o);
  o.threads = threads;
  o.progress = record;
  o.progress_user = calls;
  return o;
}

TEST(PublicInterface, DecodeProgressCountsEveryTileOnceThenTheImageIsWhole) {
  // Both sides are multiples of 8, which the codestream format demands, but not of 16. Tiles of 16
  // therefore give 5 columns (72 / 16 = 4.5, rounded up) and 3 rows (40 / 16 = 2.5, rounded up),
  // the 15 calls expected below, with partial tiles at the right and bottom edges.
  const GrayImage image = make_test_image(72, 40, 255, 5);
  struct Case {
    int format, tile_size;
    uint64_t tiles;
  } cases[] = {{VEXA_FORMAT_CODESTREAM, 0, 1}, {VEXA_FORMAT_CONTAINER, 0, 1}, {VEXA_FORMAT_CONTAINER, 16, 15}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = encode_with(image, quick(c.format, c.tile_size));
    // One thread and several must report alike: the finishing order of tiles may differ between
    // threads, but the reported sequence may not.
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "format " << c.format << " tile " << c.tile_size << " threads " << threads);
      Calls calls;
      const vexa_decode_options o = watched(&calls, threads);
      GrayImage back = create_image(image.width, image.height, image.maxval);
      ASSERT_EQ(vexa_decode(bytes.data(), bytes.size(), &o, back.rows.cells(), back.width), VEXA_OK);
      EXPECT_TRUE(same_pixels(back, image));
      ASSERT_EQ(calls.seen.size(), c.tiles);
      // The position in the vector fixes the expected pair, so a skipped, repeated or reordered
      // count fails. For 15 tiles the sequence is (1, 15), (2, 15) and so on up to (15, 15).
      for (size_t i = 0; i < calls.seen.size(); ++i)
        EXPECT_EQ(calls.seen[i], std::make_pair(static_cast<uint64_t>(i + 1), c.tiles));
    }
  }
}

TEST(PublicInterface, ANonzeroProgressReturnStopsTheDecode) {
  // Tiles of 8 cut this image into 8 x 8 = 64. Stopping at call 64 therefore means stopping at the
  // last one: the decode must report cancellation even though no tile is left to do. The plain
  // codestream has a single call, so its case tests the same edge.
  const GrayImage image = make_test_image(64, 64, 255, 6);
  const std::vector<uint8_t> tiled = encode_with(image, quick(VEXA_FORMAT_CONTAINER, 8));
  const std::vector<uint8_t> plain = encode_with(image, quick(VEXA_FORMAT_CODESTREAM));
  struct Case {
    const std::vector<uint8_t>* bytes;
    size_t stop_at;
    int threads;
  } cases[] = {{&tiled, 1, 1}, {&tiled, 5, 1}, {&tiled, 5, 4}, {&tiled, 64, 2}, {&plain, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stop at " << c.stop_at << " threads " << c.threads);
    Calls calls;
    calls.stop_at = c.stop_at;
    // `stop_at` is set before the decode starts, because the callback reads it through the pointer
    // during the run.
    const vexa_decode_options o = watched(&calls, c.threads);
    std::vector<uint8_t> pixels(64 * 64);
    EXPECT_EQ(vexa_decode(c.bytes->data(), c.bytes->size(), &o, pixels.data(), 64), VEXA_ERROR_CANCELLED);
    EXPECT_STREQ(vexa_error_detail(), "Cancelled!");
    // No call after the one that stopped it.
    EXPECT_EQ(calls.seen.size(), c.stop_at);
  }
}

TEST(PublicInterface, OneFormatOnlyRefusesTheOtherAsDataWithoutItsSignature) {
  const GrayImage image = make_test_image(16, 16, 255, 7);
  const std::vector<uint8_t> codestream = encode_with(image, quick(VEXA_FORMAT_CODESTREAM));
  const std::vector<uint8_t> container = encode_with(image, quick(VEXA_FORMAT_CONTAINER));
  struct Case {
    const std::vector<uint8_t>* bytes;
    int format;
    vexa_status status;
    // Null means the text is not compared for this case. An empty string is a real expectation: a
    // success must leave no detail behind.
    const char* detail;
  } cases[] = {
      {&codestream, VEXA_FORMAT_ANY, VEXA_OK, ""},
      {&codestream, VEXA_FORMAT_CODESTREAM, VEXA_OK, ""},
      {&codestream, VEXA_FORMAT_CONTAINER, VEXA_ERROR_NOT_VEXA, nullptr},
      {&container, VEXA_FORMAT_ANY, VEXA_OK, ""},
      {&container, VEXA_FORMAT_CONTAINER, VEXA_OK, ""},
      {&container, VEXA_FORMAT_CODESTREAM, VEXA_ERROR_NOT_VEXA, "Not a compressed file!"},
      {&container, 2, VEXA_ERROR_INVALID_ARGUMENT, "Option format = 2 is outside -1..1!"},
  };
  for (const Case& c : cases) {
    // The cases point at the two local vectors, so comparing addresses is enough to tell which
    // file is in use.
    SCOPED_TRACE(::testing::Message() << "format " << c.format << " of " << (c.bytes == &container ? "container" : "codestream"));
    vexa_decode_options o;
    vexa_decode_options_init(&o);
    o.format = c.format;
    vexa_info info;
    // Reading the header and decoding must judge the same options alike, so both calls are held to
    // one expected status and detail. A format of 2 is refused as a bad argument, before any
    // question of whether the signature matches.
    EXPECT_EQ(vexa_read_info_for(c.bytes->data(), c.bytes->size(), &o, &info), c.status);
    if (c.detail != nullptr) EXPECT_STREQ(vexa_error_detail(), c.detail);
    if (c.status == VEXA_OK) EXPECT_EQ(info.width, 16u);
    GrayImage back = create_image(16, 16, 255);
    EXPECT_EQ(vexa_decode(c.bytes->data(), c.bytes->size(), &o, back.rows.cells(), 16), c.status);
    if (c.detail != nullptr) EXPECT_STREQ(vexa_error_detail(), c.detail);
    if (c.status == VEXA_OK) EXPECT_TRUE(same_pixels(back, image));
  }
}

TEST(PublicInterface, InfoForTheOptionsRefusesAboveTheirPixelLimit) {
  // 24 x 16 is 384 pixels, which sets the limits tried below: 384 is exactly enough and passes,
  // 383 is one too few and fails, and 0 means no limit.
  const GrayImage image = make_test_image(24, 16, 255, 13);
  for (int format : {VEXA_FORMAT_CODESTREAM, VEXA_FORMAT_CONTAINER}) {
    const std::vector<uint8_t> bytes = encode_with(image, quick(format));
    vexa_decode_options o;
    vexa_decode_options_init(&o);
    vexa_info info;
    for (uint64_t limit : {uint64_t{0}, uint64_t{384}, uint64_t{383}}) {
      SCOPED_TRACE(::testing::Message() << "format " << format << " limit " << limit);
      o.max_pixels = limit;
      const vexa_status expected = limit == 383 ? VEXA_ERROR_LIMIT : VEXA_OK;
      EXPECT_EQ(vexa_read_info_for(bytes.data(), bytes.size(), &o, &info), expected);
      // The refused limit comes last in the list, when `info` still holds 24 from the call before.
      // Finding 0 therefore shows that the failing call itself emptied the record.
      EXPECT_EQ(info.width, expected == VEXA_OK ? 24u : 0u);
      GrayImage back = create_image(24, 16, 255);
      EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), &o, back.rows.cells(), 24), expected);
    }
    // Null options are accepted and carry no limit, even though `o` still holds 383 at this point.
    EXPECT_EQ(vexa_read_info_for(bytes.data(), bytes.size(), nullptr, &info), VEXA_OK);
  }
}

TEST(PublicInterface, TheDetailIsTheLastCallsOnItsOwnThread) {
  const GrayImage image = make_test_image(32, 32, 255, 8);
  std::vector<uint8_t> bytes = encode_with(image, quick(VEXA_FORMAT_CONTAINER, 16));
  // A damaged file's detail names what is wrong, beyond the status's text.
  std::vector<uint8_t> damaged = bytes;
  // One byte in the middle of the file is altered, so the signature at the front stays intact and
  // the failure is corrupt data rather than an unrecognised file.
  damaged[damaged.size() / 2] ^= 0x5A;
  std::vector<uint8_t> pixels(32 * 32);
  EXPECT_EQ(vexa_decode(damaged.data(), damaged.size(), nullptr, pixels.data(), 32), VEXA_ERROR_CORRUPT_DATA);
  // Copied into a string, because later calls on this thread change what `vexa_error_detail`
  // returns, while the comparison after the join needs the text as it was.
  const std::string detail = vexa_error_detail();
  EXPECT_NE(detail, "");
  EXPECT_NE(detail, vexa_status_string(VEXA_ERROR_CORRUPT_DATA));
  // Another thread's calls leave it alone.
  std::thread other([&] {
    // A new thread starts with an empty detail although the main thread has one pending, which a
    // single shared buffer would not give.
    EXPECT_STREQ(vexa_error_detail(), "");
    std::vector<uint8_t> mine(32 * 32);
    EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, mine.data(), 32), VEXA_OK);
    // Three bytes are too few for the container's signature. The failure gives this thread a
    // detail of its own just before it ends, so the check after the join would notice if it had
    // replaced the main thread's.
    EXPECT_EQ(vexa_decode(bytes.data(), 3, nullptr, mine.data(), 32), VEXA_ERROR_NOT_VEXA);
  });
  // The join comes before the main thread looks again, so the other thread's calls have definitely
  // happened by then.
  other.join();
  EXPECT_EQ(vexa_error_detail(), detail);
  // A call that succeeds clears it; a function without a status does not.
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, pixels.data(), 32), VEXA_OK);
  EXPECT_STREQ(vexa_error_detail(), "");
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_encode_options o = quick(VEXA_FORMAT_CODESTREAM);
  // The arguments after the pixels are stride, width and height: a 30 x 32 image in rows of 32
  // bytes. The width is what gets refused, since 30 is not a multiple of 8.
  EXPECT_EQ(vexa_encode(pixels.data(), 32, 30, 32, 255, &o, &out, &size), VEXA_ERROR_UNSUPPORTED);
  EXPECT_STREQ(vexa_error_detail(), "Image width and height must be multiples of 8!");
  // Neither this function nor `vexa_free` reports a status, so the detail of the failed encode
  // must survive both.
  vexa_status_string(VEXA_OK);
  vexa_free(nullptr);
  EXPECT_STREQ(vexa_error_detail(), "Image width and height must be multiples of 8!");
}

TEST(PublicInterface, SignatureFormats) {
  const GrayImage image = make_test_image(8, 8, 255, 9);
  const std::vector<uint8_t> codestream = encode_with(image, quick(VEXA_FORMAT_CODESTREAM));
  std::vector<uint8_t> container = encode_with(image, quick(VEXA_FORMAT_CONTAINER));
  std::vector<uint8_t> seven_bit = container;
  // Clearing the top bit imitates a file that went through a 7-bit channel. It must still be
  // classed as a container, although `vexa_container_version` answers -1 for the same damage.
  seven_bit[0] &= 0x7F;
  // These fix how much is needed: two bytes are enough to name a codestream, one is not, and
  // another format's full signature gives -1.
  const std::vector<uint8_t> vx = {'V', 'X'}, v = {'V'}, png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::vector<uint8_t> none;
  struct Case {
    const std::vector<uint8_t>* bytes;
    int format;
  } cases[] = {{&codestream, VEXA_FORMAT_CODESTREAM}, {&container, VEXA_FORMAT_CONTAINER},
               {&seven_bit, VEXA_FORMAT_CONTAINER},   {&vx, VEXA_FORMAT_CODESTREAM},
               {&v, -1},                              {&png, -1},
               {&none, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(vexa_signature_format(c.bytes->data(), c.bytes->size()), c.format) << c.bytes->size() << " bytes";
  // A null pointer gives -1 whatever size comes with it, so it must be tested before any byte is
  // read.
  EXPECT_EQ(vexa_signature_format(nullptr, 8), -1);
  // Only the first bytes count: a container cut after its signature is one.
  EXPECT_EQ(vexa_signature_format(container.data(), 8), VEXA_FORMAT_CONTAINER);
}

TEST(PublicInterface, SizeCheckAgreesWithTheEncoder) {
  struct Case {
    // Sides are 64 bits wide so that values far beyond either format's range can be passed. The
    // detail caps what it prints: UINT64_MAX shows as 9223372036854775807, which is 2^63 - 1. The
    // pixel cap is separate from the side limit: 2^20 by 2^20 + 1 has legal sides but 2^40 + 2^20
    // pixels. For codestreams, 65528 is the largest multiple of 8 not above 65535, while 65536 is
    // a multiple of 8 and fails on the side limit alone.
    uint64_t width, height;
    int format;
    vexa_status status;
    const char* detail;
  } cases[] = {
      {1, 1, VEXA_FORMAT_CONTAINER, VEXA_OK, ""},
      {0, 5, VEXA_FORMAT_CONTAINER, VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!"},
      {VEXA_CONTAINER_MAX_SIDE, 1, VEXA_FORMAT_CONTAINER, VEXA_OK, ""},
      {uint64_t{VEXA_CONTAINER_MAX_SIDE} + 1, 1, VEXA_FORMAT_CONTAINER, VEXA_ERROR_UNSUPPORTED,
       "Image of 2147483648x1: width and height must not exceed 2147483647!"},
      {UINT64_MAX, 1, VEXA_FORMAT_CONTAINER, VEXA_ERROR_UNSUPPORTED,
       "Image of 9223372036854775807x1: width and height must not exceed 2147483647!"},
      {uint64_t{1} << 20, (uint64_t{1} << 20) + 1, VEXA_FORMAT_CONTAINER, VEXA_ERROR_UNSUPPORTED,
       "Image of 1048576x1048577 has more than 2^40 pixels!"},
      {8, 8, VEXA_FORMAT_CODESTREAM, VEXA_OK, ""},
      {65528, 65528, VEXA_FORMAT_CODESTREAM, VEXA_OK, ""},
      {12, 8, VEXA_FORMAT_CODESTREAM, VEXA_ERROR_UNSUPPORTED, "Image width and height must be multiples of 8!"},
      {65536, 8, VEXA_FORMAT_CODESTREAM, VEXA_ERROR_UNSUPPORTED, "Image width and height must not exceed 65535!"},
      {0, 8, VEXA_FORMAT_CODESTREAM, VEXA_ERROR_INVALID_ARGUMENT, "Image width and height must be positive!"},
      {8, 8, 2, VEXA_ERROR_INVALID_ARGUMENT, "Option format = 2 is outside 0..1!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " format " << c.format);
    EXPECT_EQ(vexa_check_size(c.width, c.height, c.format), c.status);
    // Each case follows another in the same thread, so the empty string expected of a success also
    // shows that the detail of an earlier refusal was cleared.
    EXPECT_STREQ(vexa_error_detail(), c.detail);
  }
  // The encoder refuses what the check refuses, with the same detail.
  const GrayImage image = make_test_image(16, 12, 255, 10);
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_encode_options o = quick(VEXA_FORMAT_CODESTREAM);
  EXPECT_EQ(vexa_check_size(16, 12, VEXA_FORMAT_CODESTREAM), VEXA_ERROR_UNSUPPORTED);
  // Saved before the encode, which writes its own detail. Comparing the two later proves the texts
  // agree without spelling the message out again.
  const std::string detail = vexa_error_detail();
  EXPECT_EQ(vexa_encode(image.rows.cells(), 16, 16, 12, 255, &o, &out, &size), VEXA_ERROR_UNSUPPORTED);
  EXPECT_EQ(vexa_error_detail(), detail);
}

// An encode of the resolved options, without a level, writes what the
// options do, and the file records what the resolution said.
TEST(PublicInterface, ResolvedOptionsAreWhatTheEncodeCodesWith) {
  const GrayImage image = make_test_image(64, 48, 255, 11);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured a
    // variable would not convert to it.
    void (*change)(vexa_encode_options*);
  } cases[] = {
      {"automatic", [](vexa_encode_options*) {}},
      {"M 4 K 12", [](vexa_encode_options* o) { o->classes = 4, o->order = 12; }},
      {"huffman", [](vexa_encode_options* o) { o->huffman = 1; }},
      {"P 2 A 5", [](vexa_encode_options* o) { o->precision = 2, o->accuracy = 5; }},
      {"fixed, V 4", [](vexa_encode_options* o) { o->fixed_blocks = 1, o->models = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_encode_options o = quick(VEXA_FORMAT_CODESTREAM);
    // Takes back the level `quick` sets, so that the counts come from the automatic choice or from
    // the case's own changes. The single iteration stays, which keeps the two encodes of each case
    // short.
    o.effort = VEXA_EFFORT_NONE;
    c.change(&o);
    vexa_encode_options r;
    ASSERT_EQ(vexa_resolve_encode_options(&o, 64, 48, 255, &r), VEXA_OK);
    // Zeros left in the request must have become real numbers after resolution, otherwise the
    // comparisons with the file's header would have nothing definite to check.
    EXPECT_GT(r.classes, 0);
    EXPECT_GT(r.order, 0);
    const std::vector<uint8_t> bytes = encode_with(image, o);
    // Encoding the resolved options must give identical bytes, which also means that resolving
    // values already resolved does not move them.
    EXPECT_EQ(encode_with(image, r), bytes);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(bytes.data(), bytes.size(), &info), VEXA_OK);
    EXPECT_EQ(info.order, r.order);
    EXPECT_EQ(info.precision, r.precision);
    EXPECT_EQ(info.models, r.models);
    EXPECT_EQ(info.accuracy, r.accuracy);
    EXPECT_EQ(info.huffman, r.huffman);
    EXPECT_EQ(info.fixed_blocks, r.fixed_blocks);
    EXPECT_LE(info.classes, r.classes);  // unused classes are dropped
  }
}

TEST(PublicInterface, ResolutionFollowsLevelsDeepSamplesAndRanges) {
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  vexa_encode_options r;
  // The fastest level's counts, as the header states them.
  o.effort = VEXA_EFFORT_FASTEST;
  ASSERT_EQ(vexa_resolve_encode_options(&o, 512, 512, 255, &r), VEXA_OK);
  EXPECT_EQ(r.classes, 8);
  EXPECT_EQ(r.order, 12);
  EXPECT_EQ(r.models, 8);
  EXPECT_EQ(r.fixed_blocks, 1);
  EXPECT_EQ(r.effort, VEXA_EFFORT_FASTEST);
  // Deep samples take fewer automatic classes than 8-bit ones of the size.
  o.effort = VEXA_EFFORT_NONE;
  vexa_encode_options deep;
  ASSERT_EQ(vexa_resolve_encode_options(&o, 512, 512, 255, &r), VEXA_OK);
  ASSERT_EQ(vexa_resolve_encode_options(&o, 512, 512, 4095, &deep), VEXA_OK);
  // `r` comes from the same size and options at a maxval of 255, so only the sample depth can
  // account for the smaller numbers.
  EXPECT_LT(deep.classes, r.classes);
  EXPECT_LT(deep.order, r.order);
  // Out of range: refused as the encoder refuses it, the record emptied.
  o.classes = 64;
  // The record is filled with a pattern first, so the zero and the null pointer found after the
  // refusal must have been written by the call and cannot be leftovers.
  std::memset(&r, 0xab, sizeof r);
  EXPECT_EQ(vexa_resolve_encode_options(&o, 64, 64, 255, &r), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(vexa_error_detail(), "Option classes = 64 is outside 0..63!");
  EXPECT_EQ(r.classes, 0);
  EXPECT_EQ(r.progress, nullptr);
  // Back to automatic, so that the next refusals are due to the maxval of 0 and the null result,
  // not to the class count.
  o.classes = 0;
  EXPECT_EQ(vexa_resolve_encode_options(&o, 64, 64, 0, &r), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_resolve_encode_options(&o, 64, 64, 255, nullptr), VEXA_ERROR_INVALID_ARGUMENT);
  // No options: the defaults'.
  ASSERT_EQ(vexa_resolve_encode_options(nullptr, 64, 64, 255, &r), VEXA_OK);
  EXPECT_EQ(r.effort, VEXA_EFFORT_DEFAULT);
}

}  // namespace

// The decode calls of the structure before `format`, which a program built
// against an older header calls.
#undef vexa_decode_options_init
#undef vexa_decode
#undef vexa_decode16
// With the macros of these names removed, calls from here to the end of the file reach the
// functions declared here. `watched` stands above this point on purpose: this initialiser leaves
// `format` and what follows it untouched, so moved below, the helper would hand the later tests an
// unset `format`.
extern "C" void vexa_decode_options_init(vexa_decode_options* opts);
extern "C" vexa_status vexa_decode(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                   uint8_t* pixels, size_t stride);
extern "C" vexa_status vexa_decode16(const uint8_t* data, size_t size, const vexa_decode_options* opts,
                                     uint16_t* pixels, size_t stride);

namespace {

// The older structure: what such a program passes.
struct OlderDecodeOptions {
  // The order and types must match the start of `vexa_decode_options`, because the test passes
  // this structure through a cast pointer.
  uint64_t max_pixels;
  int threads;
};

TEST(PublicInterface, TheOlderDecodeCallsReadAndWriteOnlyTheOlderFields) {
  // `format` has to begin directly after the two older fields, at offset 12 where int has 4 bytes.
  // Anything inserted before it would shift what an older program passes.
  static_assert(offsetof(vexa_decode_options, format) == sizeof(uint64_t) + sizeof(int));
  vexa_decode_options opts;
  // Filled with a pattern so that a write past `threads` shows up. The loop below compares raw
  // bytes rather than fields, which also covers any padding up to the end of the structure.
  std::memset(&opts, 0xab, sizeof opts);
  vexa_decode_options_init(&opts);
  EXPECT_EQ(opts.max_pixels, 0u);
  EXPECT_EQ(opts.threads, 0);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&opts);
  for (size_t i = offsetof(vexa_decode_options, format); i < sizeof opts; ++i) EXPECT_EQ(raw[i], 0xab) << i;

  const GrayImage image = make_test_image(40, 24, 255, 12);
  const std::vector<uint8_t> bytes = encode_with(image, quick(VEXA_FORMAT_CONTAINER, 8));
  OlderDecodeOptions older = {0, 2};
  GrayImage back = create_image(40, 24, 255);
  // The object behind this pointer ends after the older fields, so reading a progress callback
  // from it would go past its end. The decode has to work from the limit and the thread count
  // alone.
  ASSERT_EQ(vexa_decode(bytes.data(), bytes.size(), reinterpret_cast<const vexa_decode_options*>(&older),
                        back.rows.cells(), 40),
            VEXA_OK);
  EXPECT_TRUE(same_pixels(back, image));
  std::vector<uint16_t> wide(40 * 24);
  ASSERT_EQ(vexa_decode16(bytes.data(), bytes.size(), reinterpret_cast<const vexa_decode_options*>(&older),
                          wide.data(), 40),
            VEXA_OK);
  // Decoding an 8-bit image into 16-bit samples must keep the values as they are: 200 stays 200
  // and is not stretched to the wider range.
  for (int64_t i = 0; i < back.rows.cell_count(); ++i) ASSERT_EQ(wide[i], back.rows.cells()[i]) << i;
  // Its max_pixels still holds.
  older.max_pixels = 100;
  // 40 x 24 is 960 pixels, well above the limit of 100, so the older call does read this field.
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), reinterpret_cast<const vexa_decode_options*>(&older),
                        back.rows.cells(), 40),
            VEXA_ERROR_LIMIT);
}

}  // namespace

namespace {

// A container of a deep image: 12-bit samples in tiles of 16.
std::vector<uint8_t> deep_container() {
  // In tiles of 16 this gives 3 columns and 2 rows, the 6 progress calls the verify test expects.
  const uint32_t w = 40, h = 24;
  std::vector<uint16_t> samples(w * h);
  // The remainder keeps samples within 0..4095, the maxval passed to the encoder, and the row term
  // makes rows differ. For i = 43, in row 1: 43 * 97 + 13 = 4184, which wraps to 88.
  for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>((i * 97 + (i / w) * 13) % 4096);
  const vexa_encode_options o = quick(VEXA_FORMAT_CONTAINER, 16);
  uint8_t* out = nullptr;
  size_t size = 0;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
  // void and this one returns the bytes.
  EXPECT_EQ(vexa_encode16(samples.data(), w, w, h, 4095, &o, &out, &size), VEXA_OK);
  std::vector<uint8_t> bytes(out, out + size);
  // The library allocated `out`, so it goes back through `vexa_free`, and only after its contents
  // have been copied.
  vexa_free(out);
  return bytes;
}

// A container of an RGB image.
std::vector<uint8_t> colour_container() {
  const uint32_t w = 24, h = 16;
  std::vector<uint8_t> samples(w * h * 3);
  for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 % 251);
  const vexa_encode_options o = quick(VEXA_FORMAT_CONTAINER);
  uint8_t* out = nullptr;
  size_t size = 0;
  // The stride counts samples, not pixels: three interleaved channels make a row of 24 pixels 72
  // samples long.
  EXPECT_EQ(vexa_encode_channels(samples.data(), w * 3, w, h, 3, 255, &o, &out, &size), VEXA_OK);
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

}  // namespace

TEST(PublicInterface, VerifyDecodesEveryTileAndCatchesWhatTheDecoderCatches) {
  const GrayImage image = make_test_image(72, 40, 255, 8);
  const std::vector<uint8_t> tiled = encode_with(image, quick(VEXA_FORMAT_CONTAINER, 16));
  const std::vector<uint8_t> whole = encode_with(image, quick(VEXA_FORMAT_CONTAINER));
  const std::vector<uint8_t> deep = deep_container();
  const std::vector<uint8_t> colour = colour_container();
  const std::vector<uint8_t> codestream = encode_with(image, quick(VEXA_FORMAT_CODESTREAM));
  // A byte of the last tile's coded data flipped, the file cut short.
  std::vector<uint8_t> flipped = tiled;
  flipped[flipped.size() - 20] ^= 0x10;
  const std::vector<uint8_t> cut(tiled.begin(), tiled.end() - 30);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int format;
    // Checked exactly at its edge below: 72 * 40 = 2880 pixels pass, 2879 do not.
    uint64_t max_pixels;
    // The argument errors are of different kinds. Asking for a codestream in the options is an
    // invalid argument even with a good container, and so is a colour container, while a
    // codestream's bytes under any format count as not being the right kind of file.
    vexa_status status;
    uint64_t tiles;  // the progress calls of a success
  } cases[] = {
      {"tiled", &tiled, VEXA_FORMAT_ANY, 0, VEXA_OK, 15},
      {"tiled as a container", &tiled, VEXA_FORMAT_CONTAINER, 72 * 40, VEXA_OK, 15},
      {"one tile", &whole, VEXA_FORMAT_ANY, 0, VEXA_OK, 1},
      {"deep", &deep, VEXA_FORMAT_ANY, 0, VEXA_OK, 6},
      {"above the limit", &tiled, VEXA_FORMAT_ANY, 72 * 40 - 1, VEXA_ERROR_LIMIT, 0},
      {"flipped", &flipped, VEXA_FORMAT_ANY, 0, VEXA_ERROR_CORRUPT_DATA, 0},
      {"cut", &cut, VEXA_FORMAT_ANY, 0, VEXA_ERROR_CORRUPT_DATA, 0},
      {"codestream", &codestream, VEXA_FORMAT_ANY, 0, VEXA_ERROR_NOT_VEXA, 0},
      {"as a codestream", &tiled, VEXA_FORMAT_CODESTREAM, 0, VEXA_ERROR_INVALID_ARGUMENT, 0},
      {"colour", &colour, VEXA_FORMAT_ANY, 0, VEXA_ERROR_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", threads " << threads);
      Calls calls;
      vexa_decode_options o = watched(&calls, threads);
      o.format = c.format;
      o.max_pixels = c.max_pixels;
      ASSERT_EQ(vexa_verify(c.bytes->data(), c.bytes->size(), &o), c.status);
      // A failing run only has to leave some detail. Its progress calls are not counted, since
      // damage may be met after some tiles have already been reported, so the 0 in those cases is
      // never compared.
      if (c.status != VEXA_OK) {
        EXPECT_STRNE(vexa_error_detail(), "");
        continue;
      }
      EXPECT_STREQ(vexa_error_detail(), "");
      ASSERT_EQ(calls.seen.size(), c.tiles);
      for (size_t i = 0; i < calls.seen.size(); ++i) {
        EXPECT_EQ(calls.seen[i].first, i + 1);
        EXPECT_EQ(calls.seen[i].second, c.tiles);
      }
      // What the decoder takes, verify takes, and the other way round.
      std::vector<uint16_t> back(72 * 40);
      // The 16-bit decode accepts both the 8-bit and the deep files. The buffer is sized for the
      // 72 x 40 image, and the deep one also fits at that stride: 23 * 72 + 40 = 1696 samples of
      // 2880.
      EXPECT_EQ(vexa_decode16(c.bytes->data(), c.bytes->size(), nullptr, back.data(), 72), VEXA_OK);
    }
  }
  // The damage is named as the decoder names it.
  std::vector<uint8_t> pixels(72 * 40);
  ASSERT_EQ(vexa_decode(flipped.data(), flipped.size(), nullptr, pixels.data(), 72), VEXA_ERROR_CORRUPT_DATA);
  // Kept as a copy because the verify that follows replaces this thread's detail.
  const std::string decoded = vexa_error_detail();
  ASSERT_EQ(vexa_verify(flipped.data(), flipped.size(), nullptr), VEXA_ERROR_CORRUPT_DATA);
  EXPECT_EQ(vexa_error_detail(), decoded);
}

TEST(PublicInterface, VerifyStopsWhenTheProgressSaysSo) {
  const std::vector<uint8_t> tiled = encode_with(make_test_image(64, 64, 255, 9), quick(VEXA_FORMAT_CONTAINER, 8));
  // There are 64 tiles, so these stop at the first call, in the middle and at the last. The last
  // must still count as cancelled, with two threads as well.
  for (size_t stop_at : {1, 30, 64}) {
    SCOPED_TRACE(::testing::Message() << "stop at " << stop_at);
    Calls calls;
    calls.stop_at = stop_at;
    const vexa_decode_options o = watched(&calls, 2);
    EXPECT_EQ(vexa_verify(tiled.data(), tiled.size(), &o), VEXA_ERROR_CANCELLED);
    EXPECT_STREQ(vexa_error_detail(), "Cancelled!");
    EXPECT_EQ(calls.seen.size(), stop_at);
  }
  EXPECT_EQ(vexa_verify(nullptr, 0, nullptr), VEXA_ERROR_INVALID_ARGUMENT);
}

TEST(PublicInterface, ContainerVersionIsTheByteAfterTheSignature) {
  const GrayImage image = make_test_image(16, 16, 255, 10);
  const std::vector<uint8_t> container = encode_with(image, quick(VEXA_FORMAT_CONTAINER));
  const std::vector<uint8_t> codestream = encode_with(image, quick(VEXA_FORMAT_CODESTREAM));
  std::vector<uint8_t> earlier = container;
  // The signature takes bytes 0 to 7, so index 8 is the version. Only that byte changes, which
  // leaves a file that is recognised as a container but of another version.
  earlier[8] = 2;
  std::vector<uint8_t> seven_bit = container;
  seven_bit[0] &= 0x7F;
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t size;
    int version;
  } cases[] = {
      {"as written", container.data(), container.size(), VEXA_CONTAINER_VERSION},
      {"version byte only", container.data(), 9, VEXA_CONTAINER_VERSION},
      {"signature only", container.data(), 8, -1},
      {"an earlier version", earlier.data(), earlier.size(), 2},
      {"damaged signature", seven_bit.data(), seven_bit.size(), -1},
      {"codestream", codestream.data(), codestream.size(), -1},
      {"null", nullptr, 100, -1},
  };
  // Nine bytes are the least that gives an answer and eight give -1. The version is reported as
  // found, so 2 comes back as 2, and a signature with its top bit cleared gives -1, stricter than
  // `vexa_signature_format`.
  for (const Case& c : cases) EXPECT_EQ(vexa_container_version(c.data, c.size), c.version) << c.name;
  // The version it names is the one the library writes and reads.
  EXPECT_EQ(vexa_signature_format(container.data(), container.size()), VEXA_FORMAT_CONTAINER);
  vexa_info info;
  // Naming a version does not mean accepting it: the reader refuses the same bytes whose version
  // was just reported.
  EXPECT_EQ(vexa_read_info(earlier.data(), earlier.size(), &info), VEXA_ERROR_CORRUPT_DATA);
}

TEST(PublicInterface, MetadataItemsBuiltFromTheKindsComeBackAsTheyWent) {
  const GrayImage image = make_test_image(16, 16, 255, 11);
  const std::vector<uint8_t> container = encode_with(image, quick(VEXA_FORMAT_CONTAINER));
  struct Item {
    int kind;
    // A string with a stored length rather than a C string, because item contents may hold zero
    // bytes; the first item passes its length of 8 explicitly to keep them.
    std::string bytes;
  } items[] = {{VEXA_META_PNG_BEFORE_IMAGE, std::string("gAMA\0\0\xb1\x8f", 8)},
               {VEXA_META_COMMENT, " made by hand"},
               {VEXA_META_PNG_AFTER_IMAGE, "tEXtKey\0value"},
               {VEXA_META_COMMENT, ""}};
  std::vector<uint8_t> meta;
  for (const Item& item : items) {
    meta.push_back(static_cast<uint8_t>(item.kind));
    const uint32_t n = static_cast<uint32_t>(item.bytes.size());
    // The length is written as four bytes, highest first: the 13 bytes of " made by hand" become
    // 0, 0, 0, 13. An empty item is its kind and four zeros, with nothing after them.
    for (int shift = 24; shift >= 0; shift -= 8) meta.push_back(static_cast<uint8_t>(n >> shift));
    meta.insert(meta.end(), item.bytes.begin(), item.bytes.end());
  }
  uint8_t* with = nullptr;
  size_t with_size = 0;
  ASSERT_EQ(vexa_set_metadata(container.data(), container.size(), meta.data(), meta.size(), &with, &with_size), VEXA_OK);
  const std::vector<uint8_t> file(with, with + with_size);
  vexa_free(with);
  EXPECT_EQ(vexa_verify(file.data(), file.size(), nullptr), VEXA_OK);
  EXPECT_EQ(decode_bytes(file).rows.cells()[5], image.rows.cells()[5]);
  uint8_t* back = nullptr;
  size_t back_size = 0;
  ASSERT_EQ(vexa_get_metadata(file.data(), file.size(), &back, &back_size), VEXA_OK);
  // Walked item by item with the header's constants.
  size_t at = 0, index = 0;
  while (at < back_size) {
    // Stops the walk before `items[index]` can run past the array, should more items come back
    // than went in.
    ASSERT_LT(index, std::size(items));
    ASSERT_LE(at + VEXA_META_ITEM_HEADER_BYTES, back_size);
    // The top bytes are widened before the shift. Left as promoted ints, a first byte of 128 or
    // more shifted by 24 would not fit a 32-bit int.
    const size_t n = static_cast<size_t>(back[at + 1]) << 24 | static_cast<size_t>(back[at + 2]) << 16 |
                     static_cast<size_t>(back[at + 3]) << 8 | back[at + 4];
    EXPECT_EQ(back[at], items[index].kind);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back) + at + VEXA_META_ITEM_HEADER_BYTES, n), items[index].bytes);
    at += VEXA_META_ITEM_HEADER_BYTES + n;
    ++index;
  }
  // The loop alone would also pass if items were missing at the end; the final index shows that
  // none were.
  EXPECT_EQ(index, std::size(items));
  vexa_free(back);
  // One byte short of the last item's length: refused.
  meta.back() = 'x';
  // The last item is empty, so the final byte belongs to its length field. Removing it leaves four
  // of the five header bytes, a truncated header rather than missing contents.
  meta.pop_back();
  EXPECT_EQ(vexa_set_metadata(container.data(), container.size(), meta.data(), meta.size(), &with, &with_size),
            VEXA_ERROR_INVALID_ARGUMENT);
}
