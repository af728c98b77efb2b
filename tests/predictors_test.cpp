#include "format/predictors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "section_test_util.h"

using namespace vexa;

namespace {

// Random coefficients within -128..128; class 0 holds both extremes, the last
// class is all zero and position 1 is zero in every class.
void fill_coefficients(EncoderState* s, uint32_t seed) {
  std::mt19937 rng(seed);
  const int32_t M = s->params.class_count, K = s->params.prediction_order;
  for (int32_t c = 0; c < M; ++c)
    for (int32_t k = 0; k < K; ++k) {
      // Mostly small values, as designed predictors have, with some large ones.
      int32_t v = static_cast<int32_t>(rng() % 9) - 4;
      if (rng() % 4 == 0) v = static_cast<int32_t>(rng() % 257) - 128;
      if (rng() % 3 == 0) v = 0;
      s->coefficients[c][k] = v;
    }
  s->coefficients[0][0] = 128;
  if (K > 2) s->coefficients[0][2] = -128;
  if (K > 1)
    for (int32_t c = 0; c < M; ++c) s->coefficients[c][1] = 0;
  if (M > 1)
    for (int32_t k = 0; k < K; ++k) s->coefficients[M - 1][k] = 0;
}

// The reader's table holds exactly the written coefficients.
void expect_coefficients(const DecoderState& dec, const EncoderState& s) {
  ASSERT_EQ(dec.coefficients.height, s.params.class_count);
  ASSERT_EQ(dec.coefficients.width, s.params.prediction_order);
  for (int32_t c = 0; c < s.params.class_count; ++c)
    for (int32_t k = 0; k < s.params.prediction_order; ++k)
      ASSERT_EQ(dec.coefficients[c][k], s.coefficients[c][k]) << "class " << c << " position " << k;
}

struct RoundTripCase {
  int32_t huffman, classes, order;
};

class PredictorRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PredictorRoundTrip, WritesCountsAndReadsBack) {
  const RoundTripCase& tc = GetParam();
  StateShape shape;
  shape.width = 40;
  shape.height = 24;
  shape.huffman = tc.huffman;
  shape.classes = tc.classes;
  shape.order = tc.order;
  EncoderState s;
  make_state(&s, shape);
  fill_coefficients(&s, 7 + tc.classes * 100 + tc.order);

  std::vector<int32_t> counted_params, written_params;
  int64_t counted = write_predictors(nullptr, &s, &counted_params);
  OutStream out;
  begin_stream(&out, &s);
  int64_t written = write_predictors(&out, &s, &written_params);
  end_stream(&out, &s);

  // Writing chooses the same parameters as counting.
  EXPECT_EQ(written_params, counted_params);
  // The count leaves out the 4-bit parameters; Huffman codes are exact, range
  // coding differs by the bytes the coder keeps pending across the boundaries.
  if (tc.huffman) {
    EXPECT_EQ(written, counted + 4 * tc.order);
    EXPECT_EQ(static_cast<int64_t>(out.bytes.size()), (written + 7) / 8);
  } else {
    EXPECT_NEAR(written, counted + 4 * tc.order, 72);
    EXPECT_EQ(static_cast<int64_t>(out.bytes.size()) * 8, written + 64);
  }

  SectionReader r;
  open_stream(&r, out.bytes, s.params);
  get_predictors(&r.in, &r.dec);
  EXPECT_EQ(r.in.pos, r.in.size) << "the section is read exactly to its end";
  expect_coefficients(r.dec, s);
}

INSTANTIATE_TEST_SUITE_P(Modes, PredictorRoundTrip,
                         ::testing::Values(RoundTripCase{0, 1, 1}, RoundTripCase{0, 5, 12},
                                           RoundTripCase{0, 63, 72}, RoundTripCase{1, 1, 1},
                                           RoundTripCase{1, 5, 12}, RoundTripCase{1, 63, 72}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           const RoundTripCase& c = info.param;
                           return std::string(c.huffman ? "Huffman" : "Range") + "_M" +
                                  std::to_string(c.classes) + "_K" + std::to_string(c.order);
                         });

TEST(Predictors, AllZeroCoefficients) {
  for (int32_t huffman : {0, 1}) {
    StateShape shape;
    shape.huffman = huffman;
    shape.classes = 4;
    shape.order = 20;
    EncoderState s;
    make_state(&s, shape);
    // A zero costs log2(1742 / 1024) under model 0, 1 bit under the Rice code
    // with parameter 0; both are the cheapest choice.
    double zero_bits = huffman ? 1.0 : std::log2(1742.0 / 1024.0);
    std::vector<int32_t> params;
    EXPECT_EQ(write_predictors(nullptr, &s, &params), std::lrint(4 * 20 * zero_bits));
    EXPECT_EQ(params, std::vector<int32_t>(20, 0));

    OutStream out;
    begin_stream(&out, &s);
    write_predictors(&out, &s);
    end_stream(&out, &s);
    SectionReader r;
    open_stream(&r, out.bytes, s.params);
    get_predictors(&r.in, &r.dec);
    expect_coefficients(r.dec, s);
  }
}

TEST(Predictors, HuffmanBitLayout) {
  StateShape shape;
  shape.huffman = 1;
  shape.classes = 2;
  shape.order = 1;
  EncoderState s;
  make_state(&s, shape);
  s.coefficients[0][0] = -3;
  s.coefficients[1][0] = 0;
  // Parameters 0 and 1 both cost 6 bits; the smaller wins. Then 0000 (j),
  // 0001 (magnitude 3), 1 (negative), 1 (magnitude 0), and padding.
  EXPECT_EQ(write_predictors(nullptr, &s), 6);
  OutStream out;
  EXPECT_EQ(write_predictors(&out, &s), 10);
  finish_bits(&out);
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0x01, 0xC0}));
}

TEST(Predictors, DamagedInputIsRefused) {
  // A valid range-mode section, to cut short.
  StateShape shape;
  shape.classes = 3;
  shape.order = 6;
  EncoderState s;
  make_state(&s, shape);
  fill_coefficients(&s, 3);
  OutStream valid;
  begin_stream(&valid, &s);
  write_predictors(&valid, &s);
  end_stream(&valid, &s);
  std::vector<uint8_t> cut(valid.bytes.begin(), valid.bytes.end() - 1);

  struct Case {
    const char* what;
    int32_t huffman;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"a zero run longer than any magnitude", 1, std::vector<uint8_t>(40, 0)},
      // j = 1, run 64, low bit 1: magnitude 129.
      {"magnitude 129", 1, bit_fields({{1, 4}, {0, 32}, {0, 32}, {1, 1}, {1, 1}})},
      // j = 15, run 0, 15 low bits all set: magnitude 32767.
      {"magnitude 32767", 1, bit_fields({{15, 4}, {1, 1}, {0x7FFF, 15}})},
      {"empty Huffman section", 1, {}},
      {"Huffman section cut inside a code", 1, bit_fields({{0, 4}, {0, 3}})},
      {"a range target beyond the parameter total", 0, std::vector<uint8_t>(16, 0xFF)},
      {"range section cut short", 0, cut},
  };
  for (const Case& c : cases) {
    CoderParams p = s.params;
    p.huffman_mode = c.huffman;
    if (c.huffman) p.model_accuracy = -1;
    // The readers refuse, as do the coder start-up reads of a short stream.
    std::string message = failure_message([&] {
      SectionReader r;
      open_stream(&r, c.bytes, p);
      get_predictors(&r.in, &r.dec);
    });
    EXPECT_EQ(message, "Data is corrupted!") << c.what;
  }
}

}  // namespace
