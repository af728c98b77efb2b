// The C interface as a program using the library sees it: defaults, every
// refusal with its status, round trips with strides, the progress events and
// cancellation, and encodes running at once on several threads.
#include "vexa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// The plain codestream, whose sections and refusals these tests look at.
vexa_encode_options quick_options() {
  // Starts from the library's own defaults, so a field added to the structure later gets a valid
  // value here without a change. The two iterations also keep the encodes short, and
  // ProgressEventsComeInOrderAndCancelStops expects that very number in its events.
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.format = VEXA_FORMAT_CODESTREAM;
  o.max_iterations = 2;
  return o;
}

TEST(Library, EveryStatusHasItsText) {
  for (int s = VEXA_OK; s <= VEXA_ERROR_NOT_VEXA; ++s)
    EXPECT_STRNE(vexa_status_string(static_cast<vexa_status>(s)), "unknown status") << s;
  EXPECT_STREQ(vexa_status_string(static_cast<vexa_status>(99)), "unknown status");
}

// Init sets every field, whatever the structure held: the bytes do not depend
// on it. Without a level, the values init leaves to the level are the named
// defaults, and so are the other fields: set explicitly, the same bytes.
TEST(Library, InitSetsEveryFieldToTheDefaults) {
  const GrayImage img = make_test_image(24, 16, 255, 12);
  std::vector<uint8_t> first;
  for (int fill : {0x00, 0x5a, 0xff}) {
    vexa_encode_options o;
    std::memset(&o, fill, sizeof o);
    vexa_encode_options_init(&o);
    o.max_iterations = 2;
    const std::vector<uint8_t> bytes = encode_with(img, o);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << fill;
  }
  vexa_encode_options o = quick_options();
  o.effort = VEXA_EFFORT_NONE;
  const std::vector<uint8_t> init_bytes = encode_with(img, o);
  o.classes = 0;
  o.order = 0;
  o.precision = VEXA_DEFAULT_PRECISION;
  o.models = VEXA_DEFAULT_MODELS;
  o.accuracy = VEXA_DEFAULT_ACCURACY;
  o.mmse = o.huffman = o.fixed_blocks = o.refine = 0;
  EXPECT_EQ(encode_with(img, o), init_bytes);
  o.models = VEXA_DEFAULT_MODELS - 1;
  EXPECT_NE(encode_with(img, o), init_bytes);

  // The decoder's init likewise: no pixel limit, any thread count.
  vexa_decode_options d;
  std::memset(&d, 0x5a, sizeof d);
  vexa_decode_options_init(&d);
  std::vector<uint8_t> pixels(24 * 16);
  ASSERT_EQ(vexa_decode(init_bytes.data(), init_bytes.size(), &d, pixels.data(), 24), VEXA_OK);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), img.rows.cells()));
}

// The defaults take any size: a first call with a real image just works.
TEST(Library, DefaultsEncodeAnySize) {
  // Neither 123 nor 77 is a multiple of 8. EncoderRefusals shows the plain codestream turning down
  // a width of 12 or a height of 20, so this size goes through because the default format is the
  // container.
  const GrayImage img = make_test_image(123, 77, 255, 3);
  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.max_iterations = 1;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(vexa_encode(img.rows.cells(), 123, 123, 77, 255, &o, &bytes, &size), VEXA_OK);
  vexa_info info;
  ASSERT_EQ(vexa_read_info(bytes, size, &info), VEXA_OK);
  EXPECT_EQ(info.format, VEXA_FORMAT_CONTAINER);
  std::vector<uint8_t> out(123 * 77);
  // Null options stand for the decoder's defaults. The stride equals the width, so the output has
  // no gaps and can be compared with the image's cells in one go.
  ASSERT_EQ(vexa_decode(bytes, size, nullptr, out.data(), 123), VEXA_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), img.rows.cells()));
  vexa_free(bytes);
}

// One refused call. The lambdas in the table capture nothing, which lets them convert to the plain
// function pointer `change`; a null pointer there leaves the options of quick_options() as they
// are.
struct EncodeCase {
  const char* name;
  int width, height, maxval;
  void (*change)(vexa_encode_options*);
  vexa_status expected;
};

TEST(Library, EncoderRefusals) {
  // Each row departs from a 16 x 16 image with maxval 255. The statuses tell two kinds of refusal
  // apart: values that make no sense are invalid arguments, while sizes the codestream cannot hold
  // are unsupported. 65536 is a multiple of 8, so that row tests the upper limit of the width and
  // not the block rule.
  const EncodeCase cases[] = {
      {"classes 64", 16, 16, 255, [](vexa_encode_options* o) { o->classes = 64; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"order 73", 16, 16, 255, [](vexa_encode_options* o) { o->order = 73; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"precision 0", 16, 16, 255, [](vexa_encode_options* o) { o->precision = 0; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"models 65", 16, 16, 255, [](vexa_encode_options* o) { o->models = 65; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"accuracy -2", 16, 16, 255, [](vexa_encode_options* o) { o->accuracy = -2; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"iterations 0", 16, 16, 255, [](vexa_encode_options* o) { o->max_iterations = 0; },
       VEXA_ERROR_INVALID_ARGUMENT},
      {"threads -1", 16, 16, 255, [](vexa_encode_options* o) { o->threads = -1; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"format 7", 16, 16, 255, [](vexa_encode_options* o) { o->format = 7; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"flag 2", 16, 16, 255, [](vexa_encode_options* o) { o->huffman = 2; }, VEXA_ERROR_INVALID_ARGUMENT},
      {"maxval 0", 16, 16, 0, nullptr, VEXA_ERROR_INVALID_ARGUMENT},
      {"maxval 256", 16, 16, 256, nullptr, VEXA_ERROR_INVALID_ARGUMENT},
      {"width 0", 0, 16, 255, nullptr, VEXA_ERROR_INVALID_ARGUMENT},
      {"sample above maxval", 16, 16, 100, nullptr, VEXA_ERROR_INVALID_ARGUMENT},
      {"width 12", 12, 16, 255, nullptr, VEXA_ERROR_UNSUPPORTED},
      {"height 20", 16, 20, 255, nullptr, VEXA_ERROR_UNSUPPORTED},
      {"width 65536", 65536, 8, 255, nullptr, VEXA_ERROR_UNSUPPORTED},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte keeps the vector from being empty when the width is 0: data() of an empty
    // vector may be null, and the call could then be refused for the pointer instead of the width.
    // The value 200 fits a maxval of 255 but breaks the limit in the row with maxval 100.
    std::vector<uint8_t> pixels(static_cast<size_t>(c.width) * c.height + 1, 200);
    vexa_encode_options o = quick_options();
    if (c.change) c.change(&o);
    // The outputs start with values no refused call may leave behind, so the checks after the call
    // prove that it resets them. The pointer is a mere marker and must not be read or freed.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t size = 1;
    vexa_report report;
    report.total_bits = 5;
    EXPECT_EQ(vexa_encode_with_report(pixels.data(), static_cast<size_t>(c.width), static_cast<uint32_t>(c.width),
                                      static_cast<uint32_t>(c.height), static_cast<uint32_t>(c.maxval), &o, &out,
                                      &size, &report),
              c.expected);
    // A caller may therefore pass the pointer to vexa_free after a refusal without looking at the
    // status first, as freeing null is allowed.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(report.total_bits, 0u);
  }
  // Null pointers and a stride below the width.
  uint8_t pixels[64] = {};
  uint8_t* out;
  size_t size;
  // Each of the four calls breaks one argument of an 8 x 8 image: the pixels, the output pointer,
  // the size pointer, and last the stride, 4 bytes for rows of 8.
  EXPECT_EQ(vexa_encode(nullptr, 8, 8, 8, 255, nullptr, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode(pixels, 8, 8, 8, 255, nullptr, nullptr, &size), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode(pixels, 8, 8, 8, 255, nullptr, &out, nullptr), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_encode(pixels, 4, 8, 8, 255, nullptr, &out, &size), VEXA_ERROR_INVALID_ARGUMENT);
}

// Rows `stride` bytes apart on both sides; the decoder leaves the bytes
// between rows alone. Huffman mode forces A = -1 and A never exceeds P, as
// the info shows; the default accuracy becomes 2 in the small image's light
// search, another value holds.
TEST(Library, RoundTripsWithStridesAndTheHeadersParameters) {
  const int w = 24, h = 16, stride = 37;
  GrayImage img = make_test_image(w, h, 200, 4);
  std::vector<uint8_t> in(static_cast<size_t>(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y) std::memcpy(in.data() + y * stride, img.rows[y], w);
  struct Mode {
    int huffman, precision, accuracy, expected_accuracy;
  } modes[] = {{0, 6, 3, 2}, {0, 6, 4, 4}, {1, 6, 3, -1}, {0, 2, 5, 2}};
  for (const Mode& m : modes) {
    vexa_encode_options o = quick_options();
    o.huffman = m.huffman;
    o.precision = m.precision;
    o.accuracy = m.accuracy;
    o.classes = 3;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    vexa_report report;
    ASSERT_EQ(vexa_encode_with_report(in.data(), stride, w, h, 200, &o, &bytes, &size, &report), VEXA_OK);
    EXPECT_EQ(report.accuracy, m.expected_accuracy);
    EXPECT_EQ(report.total_bits,
              report.header_bits + report.class_map_bits + report.predictor_bits + report.threshold_bits +
                  report.error_bits);
    vexa_info info;
    ASSERT_EQ(vexa_read_info(bytes, size, &info), VEXA_OK);
    EXPECT_EQ(info.width, 24u);
    EXPECT_EQ(info.height, 16u);
    EXPECT_EQ(info.maxval, 200u);
    EXPECT_EQ(info.format, VEXA_FORMAT_CODESTREAM);
    EXPECT_EQ(info.huffman, m.huffman);
    EXPECT_EQ(info.accuracy, m.expected_accuracy);
    EXPECT_EQ(info.precision, m.precision);
    EXPECT_EQ(info.classes, report.classes);
    EXPECT_EQ(info.order, report.order);
    EXPECT_EQ(info.fixed_blocks, 1);  // the default level's search on a small image
    EXPECT_EQ(info.tile_count, 1u);

    std::vector<uint8_t> out(static_cast<size_t>(stride) * h, 0x11);
    ASSERT_EQ(vexa_decode(bytes, size, nullptr, out.data(), stride), VEXA_OK);
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(std::memcmp(out.data() + y * stride, img.rows[y], w), 0) << y;
      for (int x = w; x < stride && y + 1 < h; ++x) ASSERT_EQ(out[y * stride + x], 0x11);
    }
    vexa_free(bytes);
  }
  vexa_free(nullptr);
}

TEST(Library, DecoderRefusals) {
  GrayImage img = make_test_image(16, 16, 255, 2);
  std::vector<uint8_t> bytes = encode_with(img, quick_options());
  std::vector<uint8_t> pixels(256);
  vexa_info info;
  vexa_decode_options limited;
  vexa_decode_options_init(&limited);
  // The image has 16 x 16 = 256 pixels. A limit of 255 refuses it and 256 lets it through, so
  // max_pixels is the largest count still allowed.
  limited.max_pixels = 255;
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), &limited, pixels.data(), 16), VEXA_ERROR_LIMIT);
  limited.max_pixels = 256;
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), &limited, pixels.data(), 16), VEXA_OK);
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, pixels.data(), 15), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_decode(bytes.data(), bytes.size(), nullptr, nullptr, 16), VEXA_ERROR_INVALID_ARGUMENT);
  // A null pointer is an invalid argument even with size 0, whereas the loop below passes a valid
  // pointer with size 0 and gets VEXA_ERROR_NOT_VEXA. The two cases must stay distinct.
  EXPECT_EQ(vexa_decode(nullptr, 0, nullptr, pixels.data(), 16), VEXA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vexa_read_info(bytes.data(), bytes.size(), nullptr), VEXA_ERROR_INVALID_ARGUMENT);
  // Without the magic, even with no byte at all: not a vexa file.
  const uint8_t pgm[] = {'P', '5', '\n', '8'};
  for (size_t n : {size_t{0}, size_t{1}, sizeof pgm}) {
    EXPECT_EQ(vexa_read_info(pgm, n, &info), VEXA_ERROR_NOT_VEXA) << n;
    EXPECT_EQ(vexa_decode(pgm, n, nullptr, pixels.data(), 16), VEXA_ERROR_NOT_VEXA) << n;
  }
  // Cut short: the header still reads, the data does not.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  EXPECT_EQ(vexa_read_info(cut.data(), cut.size(), &info), VEXA_OK);
  EXPECT_EQ(vexa_decode(cut.data(), cut.size(), nullptr, pixels.data(), 16), VEXA_ERROR_CORRUPT_DATA);
}

// The events of one encode, in the order encvexa prints them.
struct EventLog {
  std::vector<vexa_progress> events;
  int stop_after = -1;  // cancel once this many events were seen
};

int log_event(void* user, const vexa_progress* p) {
  EventLog* log = static_cast<EventLog*>(user);
  // Stored by value, so the log does not depend on how long the library keeps the event alive.
  log->events.push_back(*p);
  // A nonzero return asks the encoder to cancel. The event just stored is already counted, so
  // stop_after = 1 cancels at the first event, and the default of -1 lets the encode run to its
  // end.
  return log->stop_after >= 0 && static_cast<int>(log->events.size()) >= log->stop_after;
}

TEST(Library, ProgressEventsComeInOrderAndCancelStops) {
  GrayImage img = make_test_image(32, 24, 255, 6);
  vexa_encode_options o = quick_options();
  o.classes = 20;  // more than the 12 blocks: some are dropped
  EventLog log;
  o.progress = log_event;
  o.progress_user = &log;
  vexa_report report;
  encode_with(img, o, &report);
  std::vector<int> kinds;
  for (const vexa_progress& p : log.events) {
    // A run of equal events becomes one entry, so the list does not depend on how many iterations
    // a stage takes. Sections are exempt: each one is listed, which is why five of them stand at
    // the end of the expected list.
    if (kinds.empty() || kinds.back() != p.event || p.event == VEXA_EVENT_SECTION) kinds.push_back(p.event);
    EXPECT_EQ(p.tile_count, 1u);
  }
  const std::vector<int> expected = {VEXA_EVENT_ITERATION,     VEXA_EVENT_FIRST_STAGE_END, VEXA_EVENT_ITERATION,
                                     VEXA_EVENT_CLASSES_DROPPED, VEXA_EVENT_SECTION,        VEXA_EVENT_SECTION,
                                     VEXA_EVENT_SECTION,        VEXA_EVENT_SECTION,        VEXA_EVENT_SECTION};
  EXPECT_EQ(kinds, expected);
  uint64_t bits = 0;
  int stage = 1, iteration = 0;
  for (const vexa_progress& p : log.events) {
    if (p.event == VEXA_EVENT_ITERATION) {
      // Both assignments belong to the if. When the stage number changes the count starts again at
      // 0, so the iterations of each stage must be numbered 0, 1 and so on without a gap.
      if (p.stage != stage) stage = p.stage, iteration = 0;
      EXPECT_EQ(p.iteration, iteration++);
      EXPECT_EQ(p.max_iterations, 2);
    }
    if (p.event == VEXA_EVENT_FIRST_STAGE_END) {
      EXPECT_EQ(p.cost, report.first_stage_cost);
    }
    if (p.event == VEXA_EVENT_CLASSES_DROPPED) {
      EXPECT_EQ(p.classes, report.classes);
    }
    if (p.event == VEXA_EVENT_SECTION) bits += p.bits;
  }
  // The sizes announced section by section must add up to the total of the report, so neither may
  // count bits that the other leaves out.
  EXPECT_EQ(bits, report.total_bits);

  // Cancelled at the first event, and at the last: nothing comes out.
  for (int stop : {1, static_cast<int>(log.events.size())}) {
    EventLog cancel;
    cancel.stop_after = stop;
    o.progress_user = &cancel;
    uint8_t* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(vexa_encode(img.rows.cells(), 32, 32, 24, 255, &o, &out, &size), VEXA_ERROR_CANCELLED) << stop;
    EXPECT_EQ(out, nullptr);
    // Equality also shows that no further event arrives once the callback has asked to stop.
    EXPECT_EQ(static_cast<int>(cancel.events.size()), stop);
  }
}

// Encodes share nothing: several at once give the bytes one alone gives.
TEST(Library, EncodesOnSeveralThreadsAtOnce) {
  const GrayImage images[] = {make_test_image(32, 32, 255, 1), make_test_image(40, 24, 90, 2),
                              make_test_image(24, 24, 255, 3)};
  vexa_encode_options modes[3];
  for (auto& m : modes) m = quick_options();
  modes[1].huffman = 1;
  modes[2].refine = 1;
  std::vector<uint8_t> alone[3], together[3];
  // The reference results are made one after another before any thread starts, so they cannot be
  // affected by a parallel run.
  for (int i = 0; i < 3; ++i) alone[i] = encode_with(images[i], modes[i]);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it while the thread runs. The rest
  // is shared by reference without a lock: each thread writes its own element of `together` and
  // only reads the images and modes.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { together[i] = encode_with(images[i], modes[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(together[i], alone[i]) << i;
    // Equal bytes alone would also pass if both runs were wrong in the same way, so the result is
    // decoded too.
    EXPECT_TRUE(same_pixels(decode_bytes(together[i]), images[i])) << i;
  }
}

// The bytes an encoder writes do not depend on how many threads it uses: the
// options of the command line's modes, on an image whose rows hold more
// blocks than the threads take at a time, and a level that searches the
// quadtree on a small image (several rows of top blocks searched ahead).
TEST(Library, TheSameBytesForEveryThreadCount) {
  const GrayImage img = make_test_image(88, 56, 255, 12);
  const GrayImage photo = load_pgm(VEXA_TEST_DATA "/camera128.pgm");
  struct Mode {
    const char* name;
    void (*set)(vexa_encode_options*);
  } modes[] = {
      {"defaults", [](vexa_encode_options*) {}},
      {"-h", [](vexa_encode_options* o) { o->huffman = 1; }},
      {"-f", [](vexa_encode_options* o) { o->fixed_blocks = 1; }},
      {"-A -1", [](vexa_encode_options* o) { o->accuracy = -1; }},
      {"-A 0", [](vexa_encode_options* o) { o->accuracy = 0; }},
      {"-o", [](vexa_encode_options* o) { o->refine = 1; }},
      {"-m", [](vexa_encode_options* o) { o->mmse = 1; }},
      {"-V 1 -M 3", [](vexa_encode_options* o) { o->models = 1, o->classes = 3; }},
      {"-6", [](vexa_encode_options* o) { o->effort = 6; }},
  };
  for (const GrayImage* image : {&img, &photo})
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.name);
      vexa_encode_options o = quick_options();
      m.set(&o);
      o.threads = 1;
      const std::vector<uint8_t> one = encode_with(*image, o);
      for (int threads : {2, 3, 8}) {
        o.threads = threads;
        EXPECT_EQ(encode_with(*image, o), one) << threads << " threads";
      }
    }
}

}  // namespace

// The info calls of the structures before `sample_depth` and before
// `channels`, which programs built against older headers call.
#undef vexa_read_info
extern "C" vexa_status vexa_read_info(const uint8_t* data, size_t size, vexa_info* info);
extern "C" vexa_status vexa_read_info_v2(const uint8_t* data, size_t size, vexa_info* info);

namespace {

TEST(Library, TheOlderInfoCallsFillOnlyTheOlderFields) {
  const std::vector<uint8_t> bytes = encode_with(make_test_image(24, 16, 255, 3), quick_options());
  vexa_info info;
  ASSERT_EQ(vexa_read_info_v3(bytes.data(), bytes.size(), &info), VEXA_OK);
  EXPECT_EQ(info.sample_depth, 8);
  EXPECT_EQ(info.channels, 1u);
  struct Entry {
    vexa_status (*call)(const uint8_t*, size_t, vexa_info*);
    size_t fields;
  };
  for (const Entry& e : {Entry{vexa_read_info, offsetof(vexa_info, sample_depth)},
                         Entry{vexa_read_info_v2, offsetof(vexa_info, channels)}}) {
    vexa_info old_info;
    std::memset(&old_info, 0xab, sizeof old_info);
    EXPECT_EQ(e.call(bytes.data(), bytes.size(), &old_info), VEXA_OK);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&old_info);
    for (size_t i = e.fields; i < sizeof old_info; ++i) EXPECT_EQ(raw[i], 0xab) << i;
    EXPECT_EQ(std::memcmp(&old_info, &info, e.fields), 0);
  }
}

}  // namespace
