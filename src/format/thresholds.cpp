/*
 * Codes the thresholds that split the contexts 0..512 into levels, followed by the shape index of
 * each level when there is a choice. The writers try all 16 parameters on the differences between
 * neighbouring thresholds and keep the cheapest. walk_coded_differences gives the search and the
 * writing the same sequence, and get_thresholds applies the same stopping rule, so no count of
 * thresholds is stored. The reader turns the thresholds directly into a table from context to
 * level.
 */
#include "format/thresholds.h"

#include <cmath>

#include "common/failure.h"
#include "common/range_coder.h"
#include "format/predictors.h"

namespace vexa {

namespace {

constexpr int32_t kParamCount = 16;                  // geometric models / Rice parameters
constexpr int32_t kDifferences = kThresholdTop + 1;  // possible differences 0..513

// Bits of each model-shape index in Huffman mode: ceil(log2 V), 0 for V = 1.
int32_t shape_index_bits(int32_t shapes) {
  // Five shapes need 3 bits, which leaves the codes 5..7 without a shape; get_thresholds refuses
  // those.
  int32_t b = 0;
  while ((1 << b) < shapes) ++b;
  return b;
}

// Calls visit(previous threshold, difference) for every coded threshold in
// file order: per class, up to the first one reaching 513, at most 15.
template <typename Visit>
void walk_coded_differences(const EncoderState* s, Visit visit) {
  // Thresholds of a class must not decrease, since the visitors use the difference as an index or
  // a shift operand. Thresholds 5, 5, 20, 513 are visited as 5, 0, 15, 493, and the class ends
  // there.
  for (int32_t c = 0; c < s->params.class_count; ++c) {
    int32_t p = 0;
    for (int32_t g = 0; g < kLevelCount - 1 && p < kThresholdTop; ++g) {
      int32_t t = s->thresholds[c][g];
      visit(p, t - p);
      p = t;
    }
  }
}

// Must agree with what put_rice_thresholds writes. For d = 6 and r = 1 that is the flag, two
// zeros, the ending 1 and one low bit: 1 + 2 + 2 = 5.
inline int32_t rice_difference_bits(int32_t d, int32_t r) { return d == 0 ? 1 : r + ((d - 1) >> r) + 2; }

int64_t put_range_thresholds(OutStream* out, const EncoderState* s, int32_t* param) {
  GeometricModel model;
  double best = 2147483647.0;
  int32_t best_j = 0;
  for (int32_t j = 0; j < kParamCount; ++j) {
    build_geometric_model(&model, j, kDifferences);
    double sum = 0.0;
    walk_coded_differences(s, [&](int32_t p, int32_t d) {
      // Uses the same truncated total as the coder below: after p = 500 only the differences 0..13
      // remain, so the total is cum_freqs[14].
      sum += -std::log2(static_cast<double>(model.freqs[d]) / model.cum_freqs[kDifferences - p]);
    });
    if (sum < best) {
      best = sum;
      best_j = j;
    }
  }
  *param = best_j;
  if (out == nullptr) return std::llrint(best);
  // The search leaves the model of the last parameter tried, so the chosen one has to be built
  // again.
  build_geometric_model(&model, best_j, kDifferences);
  range_encode(&out->coder, out, static_cast<uint32_t>(best_j), 1, kParamCount);
  // The model is truncated to the differences still possible after p.
  walk_coded_differences(s, [&](int32_t p, int32_t d) {
    range_encode(&out->coder, out, model.cum_freqs[d], model.freqs[d], model.cum_freqs[kDifferences - p]);
  });
  // A single shape needs no index; the reader tests the same condition.
  if (s->params.shape_count >= 2) {
    for (int32_t g = 0; g < kLevelCount; ++g)
      range_encode(&out->coder, out, static_cast<uint32_t>(s->level_model[g]->column), 1,
                   static_cast<uint32_t>(s->params.shape_count));
  }
  return static_cast<int64_t>(take_section_bits(&out->coder));
}

int64_t put_rice_thresholds(OutStream* out, const EncoderState* s, int32_t* param) {
  int32_t best = 2147483647;
  int32_t best_r = 0;
  for (int32_t r = 0; r < kParamCount; ++r) {
    int32_t sum = 0;
    walk_coded_differences(s, [&](int32_t, int32_t d) { sum += rice_difference_bits(d, r); });
    if (sum < best) {
      best = sum;
      best_r = r;
    }
  }
  *param = best_r;
  // The sum covers the differences alone; the 4 parameter bits and the shape indices are added
  // only when writing.
  if (out == nullptr) return best;
  write_bits(out, static_cast<uint32_t>(best_r), 4);
  int64_t bits = 4;
  walk_coded_differences(s, [&](int32_t, int32_t d) {
    // A zero flag, then the Rice code of d - 1 for a non-empty step.
    write_bits(out, d == 0 ? 0 : 1, 1);
    bits += 1;
    if (d != 0) bits += write_rice_code(out, static_cast<uint32_t>(d - 1), best_r);
  });
  if (s->params.shape_count >= 2) {
    int32_t b = shape_index_bits(s->params.shape_count);
    for (int32_t g = 0; g < kLevelCount; ++g)
      write_bits(out, static_cast<uint32_t>(s->level_model[g]->column), b);
    bits += kLevelCount * b;
  }
  return bits;
}

}  // namespace

int64_t put_thresholds(OutStream* out, const EncoderState* s, int32_t* param) {
  return s->params.huffman_mode ? put_rice_thresholds(out, s, param) : put_range_thresholds(out, s, param);
}

void threshold_step_costs(int32_t param, bool huffman, double bits[kThresholdTop + 1]) {
  if (huffman) {
    // Rice lengths do not depend on the previous threshold, so in this mode the cost of a step is
    // exact.
    for (int32_t d = 0; d < kDifferences; ++d) bits[d] = rice_difference_bits(d, param);
    return;
  }
  GeometricModel model;
  build_geometric_model(&model, param, kDifferences);
  // Kept as a double so that the division below is not an integer one. The full total is at least
  // any truncated one, so a step is never costed below its share in the truncated model.
  const double total = model.cum_freqs[kDifferences];
  for (int32_t d = 0; d < kDifferences; ++d) bits[d] = std::log2(total / model.freqs[d]);
}

void get_thresholds(InStream* in, DecoderState* s) {
  GeometricModel model;
  int32_t r = 0;
  if (s->params.huffman_mode) {
    r = static_cast<int32_t>(read_bits(in, 4));
  } else {
    int32_t j = static_cast<int32_t>(range_decode_uniform(&in->coder, in, kParamCount));
    build_geometric_model(&model, j, kDifferences);
  }
  for (int32_t c = 0; c < s->params.class_count; ++c) {
    uint8_t* levels = s->level_of_context[c];
    int32_t p = 0;
    for (int32_t g = 0; g < kLevelCount; ++g) {
      int32_t t = kThresholdTop;
      // Once p has reached 513, or at the last level, nothing is read and t stays 513. The last
      // level thus takes whatever contexts are left, and every entry 0..512 gets set.
      if (p <= kContextLimit && g != kLevelCount - 1) {
        int32_t d;
        if (!s->params.huffman_mode) {
          // Truncated to 0..513 - p, so the threshold cannot pass 513.
          d = range_decode_symbol(&in->coder, in, model.cum_freqs, kDifferences - p);
        } else if (read_bits(in, 1) == 0) {
          d = 0;
        } else {
          // A run above 512 exceeds 513 whatever follows; refused before the shift.
          uint32_t run = read_zero_run(in, kContextLimit);
          // Adding 1 undoes the d - 1 of the writer. The largest run, 512, shifted by 15 is
          // 16777216 and still fits.
          d = static_cast<int32_t>((run << r) | read_bits(in, r)) + 1;
          if (d > kThresholdTop - p) fail_corrupted();
        }
        t = p + d;
      }
      // Level g covers the contexts p..t - 1. With p = 5 and t = 20 those are 5..19; a difference
      // of 0 leaves the level empty.
      for (int32_t u = p; u < t && u <= kContextLimit; ++u) levels[u] = static_cast<uint8_t>(g);
      p = t;
    }
  }
  // With one shape nothing is read and level_shape is left as it was.
  if (s->params.shape_count >= 2) {
    int32_t b = shape_index_bits(s->params.shape_count);
    for (int32_t g = 0; g < kLevelCount; ++g) {
      int32_t shape;
      if (s->params.huffman_mode) {
        shape = static_cast<int32_t>(read_bits(in, b));
        if (shape >= s->params.shape_count) fail_corrupted();
      } else {
        shape = static_cast<int32_t>(range_decode_uniform(&in->coder, in, static_cast<uint32_t>(s->params.shape_count)));
      }
      s->level_shape[g] = shape;
    }
  }
}

}  // namespace vexa
