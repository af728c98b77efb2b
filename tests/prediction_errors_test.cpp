#include "format/prediction_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/huffman.h"
#include "common/prediction.h"
#include "encoder/cost_model.h"
#include "format/class_map.h"
#include "format/predictors.h"
#include "format/thresholds.h"
#include "section_test_util.h"

using namespace vexa;

namespace {

constexpr int32_t kClasses = 5;
constexpr int32_t kOrder = 30;  // reaches 5 rows up, 5 columns left and 4 right

struct ErrorCase {
  const char* name;
  int32_t width, height, maxval, frac_bits, huffman, shapes, accuracy;
};

// A hand-set stage-2 state: classes with predictors of different reach
// (none, left only, up only, wide, wild), a random class map, random
// thresholds, the models and the passes the file writer relies on.
void set_up_state(EncoderState* s, const ErrorCase& c, uint32_t seed) {
  StateShape shape;
  shape.width = c.width;
  shape.height = c.height;
  shape.maxval = c.maxval;
  shape.classes = kClasses;
  shape.order = kOrder;
  shape.frac_bits = c.frac_bits;
  shape.huffman = c.huffman;
  shape.shapes = c.shapes;
  shape.accuracy = c.accuracy;
  make_state(s, shape, seed);
  std::mt19937 rng(seed);
  const int32_t one = 1 << c.frac_bits;

  s->coefficients[1][0] = one;  // (0, -1): interior from the first row on
  s->coefficients[2][1] = one;  // (-1, 0): interior from the first column on
  s->coefficients[3][0] = one / 2;
  s->coefficients[3][1] = one / 2;
  s->coefficients[3][5] = one / 4;
  for (int32_t k = 6; k < kOrder; ++k) s->coefficients[3][k] = static_cast<int32_t>(rng() % 5) - 2;
  for (int32_t k = 0; k < kOrder; ++k) s->coefficients[4][k] = static_cast<int32_t>(rng() % 257) - 128;

  for (int32_t y = 0; y < c.height; y += 2)
    for (int32_t x = 0; x < c.width; x += 2) {
      int8_t cls = static_cast<int8_t>(rng() % kClasses);
      for (int32_t dy = 0; dy < 2; ++dy)
        for (int32_t dx = 0; dx < 2; ++dx) s->pixel_class[y + dy][x + dx] = cls;
    }

  for (int32_t m = 0; m < kClasses; ++m) {
    std::vector<int32_t> t(15);
    for (int32_t& v : t) v = static_cast<int32_t>(rng() % 300);
    std::sort(t.begin(), t.end());
    for (int g = 0; g < 15; ++g) s->thresholds[m][g] = t[g];
    build_level_of_context(s->thresholds[m], s->level_of_context[m]);
  }

  // The set-up's folded errors; prepare_model_costs switches to the
  // range-limited ones when A < 0.
  s->range_limited_symbols = false;
  create_model_set(&s->model_set, kLevelCount, c.shapes, s->params.model_accuracy, nullptr, s->model_widths,
                   c.maxval + 1);
  if (c.huffman) shared_vlc_tables(s->model_set, &s->vlc_tables);
  for (int32_t g = 0; g < kLevelCount; ++g) s->level_model[g] = s->model_set.entry(g, (g * 5) % c.shapes);
  s->stage = 2;
  prepare_model_costs(s);
  compute_predictions(s);
  compute_contexts(s);
}

// Predictors, thresholds and errors in one stream, as they follow the class
// map in a file. Returns the sum of the three section sizes.
int64_t write_sections(OutStream* out, EncoderState* s) {
  begin_stream(out, s);
  int64_t bits = write_predictors(out, s);
  bits += write_thresholds(out, s);
  bits += code_errors(out, s);
  return bits;
}

// The decoder's side of write_sections; the class map is copied in.
GrayImage read_sections(SectionReader* r, const EncoderState& s, std::vector<uint8_t> bytes) {
  open_stream(r, std::move(bytes), s.params);
  DecoderState& dec = r->dec;
  for (int32_t y = 0; y < dec.params.height; y += 2)
    for (int32_t x = 0; x < dec.params.width; x += 2) set_block_class(&dec, y, x, 2, s.pixel_class[y][x]);
  get_predictors(&r->in, &dec);
  get_thresholds(&r->in, &dec);
  create_model_set(&dec.model_set, kLevelCount, dec.params.shape_count, dec.params.model_accuracy,
                   dec.params.shape_count >= 2 ? dec.level_shape.data() : nullptr, dec.model_widths, dec.params.maxval + 1);
  GrayImage image = create_image(dec.params.width, dec.params.height, dec.params.maxval);
  decode_errors(&r->in, &dec, buffer_of(&image));
  return image;
}

class ErrorRoundTrip : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorRoundTrip, DecodesTheImageExactly) {
  const ErrorCase& c = GetParam();
  EncoderState s;
  set_up_state(&s, c, 21);
  OutStream out;
  int64_t bits = write_sections(&out, &s);
  int64_t file_bits = static_cast<int64_t>(out.bytes.size()) * 8;
  if (c.huffman) {
    // Only the padding of the last byte is not counted.
    EXPECT_LE(bits, file_bits);
    EXPECT_GT(bits + 8, file_bits);
  } else {
    // The error section's count includes the coder's 8 flushed bytes.
    EXPECT_EQ(bits, file_bits);
  }

  SectionReader r;
  GrayImage image = read_sections(&r, s, out.bytes);
  EXPECT_EQ(r.in.pos, r.in.size) << "the stream is read exactly to its end";
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x) ASSERT_EQ(image.rows[y][x], s.samples[y][x]) << "pixel " << y << ", " << x;
}

TEST_P(ErrorRoundTrip, RefusesTruncationAndSurvivesDamage) {
  const ErrorCase& c = GetParam();
  EncoderState s;
  set_up_state(&s, c, 5);
  OutStream out;
  write_sections(&out, &s);

  // The decoder reads the stream exactly to its end, so every cut is found:
  // up to the cut it reads what it did before, and then the data runs out.
  // Every cut of the last 24 bytes, then one in 13 down to the middle.
  const int64_t size = static_cast<int64_t>(out.bytes.size());
  for (int64_t keep = size - 1; keep >= size / 2; keep -= size - keep < 24 ? 1 : 13) {
    std::vector<uint8_t> cut(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    ASSERT_EQ(failure_message([&] {
                SectionReader r;
                read_sections(&r, s, cut);
              }),
              "Data is corrupted!")
        << keep << " of " << size << " bytes";
  }

  // A damaged byte in the pixel data is refused as corrupt, or decodes to an
  // image of the declared size with every sample in 0..maxval and the reader
  // stopped inside the stream: a damaged file never yields values the image
  // cannot hold (and, under the sanitizers, never reads past the stream or
  // the tables). A value out of range shows only below maxval 255 (the image
  // holds bytes), so those cases get the most trials.
  std::mt19937 rng(9);
  const int32_t trials = c.maxval < 255 ? 400 : 48;
  for (int32_t i = 0; i < trials; ++i) {
    std::vector<uint8_t> bytes = out.bytes;
    size_t at = bytes.size() / 2 + rng() % (bytes.size() / 2);
    bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    SCOPED_TRACE(testing::Message() << "byte " << at << " of " << bytes.size());
    SectionReader r;
    GrayImage image;
    std::string message = failure_message([&] { image = read_sections(&r, s, bytes); });
    if (!message.empty()) {
      EXPECT_EQ(message, "Data is corrupted!");
      continue;
    }
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    EXPECT_LE(r.in.pos, r.in.size);
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) ASSERT_LE(image.rows[y][x], c.maxval) << "pixel " << y << ", " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ErrorRoundTrip,
    ::testing::Values(ErrorCase{"RangeWindows", 40, 24, 255, 6, 0, 3, 3},
                      ErrorCase{"RangeOneSubModel", 24, 16, 255, 6, 0, 2, 0},
                      ErrorCase{"RangeFullAccuracy", 16, 8, 255, 2, 0, 1, 2},
                      ErrorCase{"RangeFolded", 32, 16, 255, 6, 0, 2, -1},
                      ErrorCase{"RangeSmallImage", 8, 8, 15, 4, 0, 2, 2},
                      ErrorCase{"RangeBinaryImage", 16, 8, 1, 3, 0, 1, 1},
                      ErrorCase{"Huffman", 40, 24, 255, 6, 1, 3, -1},
                      ErrorCase{"HuffmanBinaryImage", 16, 16, 1, 6, 1, 1, -1},
                      ErrorCase{"HuffmanSmallImage", 8, 8, 100, 5, 1, 4, -1}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
