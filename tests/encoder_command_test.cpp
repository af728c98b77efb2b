/*
 * Checks how the encoder's command line becomes encode options. Argument lists go through one
 * helper into the parser, and the tests compare the options, output name and usage flag it
 * returns. A value outside its range is dropped silently and a missing one asks for the usage
 * text, while an unknown option throws. The automatic class count and order and the printed usage
 * text are checked by direct calls.
 */
#include "encoder_command.h"

#include "encoder/encode.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/failure.h"
#include "test_util.h"

using namespace vexa;

namespace {

EncoderCommand parse(std::vector<const char*> args) {
  // The parser expects an argv whose first entry is the program name, so the cases can list just
  // the real arguments.
  args.insert(args.begin(), "encvexa");
  return parse_encoder_arguments(static_cast<int>(args.size()), args.data());
}

// Fields that no option changes hold the defaults (6, 16, 3, 100), so a refused value shows up as
// the default.
struct ArgCase {
  std::vector<const char*> args;
  int M, K, P, V, A, I;  // M and K 0 when automatic; A as the encode adjusts it
  const char* output;
  bool usage;
};

TEST(EncoderArguments, ValuesRangesAndAdjustments) {
  // A refused value leaves the earlier one standing: -K 73 then -K 72 gives 72. Numbers may have
  // leading blanks and trailing text (" 12xyz" is 12), and those too big for 32 bits are refused,
  // not wrapped. The value is the next argument, so "-M5" "9" gives 9. The last of several file
  // names is the output.
  const ArgCase cases[] = {
      {{"a.pgm", "b.bin"}, 0, 0, 6, 16, 3, 100, "b.bin", false},
      {{"a.pgm", "b.bin", "c.bin"}, 0, 0, 6, 16, 3, 100, "c.bin", false},
      {{"-M", "20", "-K", "30", "a", "b"}, 20, 30, 6, 16, 3, 100, "b", false},
      {{"-M", "0", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-M", "64", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-M", "abc", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-M", " 12xyz", "a", "b"}, 12, 0, 6, 16, 3, 100, "b", false},
      {{"-K", "73", "-K", "72", "a", "b"}, 0, 72, 6, 16, 3, 100, "b", false},
      {{"-P", "17", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-P", "16", "-A", "6", "a", "b"}, 0, 0, 16, 16, 6, 100, "b", false},
      {{"-V", "0", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-V", "64", "a", "b"}, 0, 0, 6, 64, 3, 100, "b", false},
      {{"-A", "7", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-A", "-2", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-A", "-1", "a", "b"}, 0, 0, 6, 16, -1, 100, "b", false},
      {{"-I", "0", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-I", "4294967296", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-M", "2147483648", "a", "b"}, 0, 0, 6, 16, 3, 100, "b", false},
      {{"-I", "7", "a", "b"}, 0, 0, 6, 16, 3, 7, "b", false},
      {{"-h", "-A", "5", "a", "b"}, 0, 0, 6, 16, -1, 100, "b", false},
      {{"-P", "2", "-A", "5", "a", "b"}, 0, 0, 2, 16, 2, 100, "b", false},
      {{"-M5", "9", "a", "b"}, 9, 0, 6, 16, 3, 100, "b", false},
      {{"a.pgm"}, 0, 0, 6, 16, 3, 100, "", true},
      {{"a.pgm", "b.bin", "-M"}, 0, 0, 6, 16, 3, 100, "b.bin", true},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    EncoderCommand cmd = parse(c.args);
    EXPECT_EQ(cmd.options.classes, c.M);
    EXPECT_EQ(cmd.options.order, c.K);
    EXPECT_EQ(cmd.options.precision, c.P);
    EXPECT_EQ(cmd.options.models, c.V);
    // Accuracy is compared after resolving: Huffman mode turns 5 into -1, and precision 2 caps 5
    // at 2.
    EXPECT_EQ(resolved_options(cmd.options, 8, 8, 255).accuracy, c.A);
    EXPECT_EQ(cmd.options.max_iterations, c.I);
    EXPECT_EQ(cmd.options.format, VEXA_FORMAT_CODESTREAM);
    EXPECT_EQ(cmd.options.effort, VEXA_EFFORT_NONE);
    EXPECT_EQ(cmd.output, c.output);
    EXPECT_EQ(cmd.show_usage, c.usage);
  }
}

TEST(EncoderArguments, FlagsLookAtTheSecondCharacterOnly) {
  EncoderCommand cmd = parse({"-mx", "-h", "-f", "-o", "a", "b"});
  EXPECT_TRUE(cmd.options.mmse);
  EXPECT_TRUE(cmd.options.huffman);
  EXPECT_TRUE(cmd.options.fixed_blocks);
  EXPECT_TRUE(cmd.options.refine);
}

TEST(EncoderArguments, UnknownOptionStopsTheScan) {
  // The lone dash is an unknown option too, not a file name. The message quotes the whole
  // argument, as in "-Z9".
  for (const char* bad : {"-x", "-", "-Z9"}) {
    try {
      parse({"a", bad, "-M"});
      ADD_FAILURE() << bad;
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.detail, std::string("Unknown option: ") + bad + "!");
    }
  }
}

TEST(EncoderArguments, AutomaticClassesAndOrder) {
  struct { int w, h, M, K; } cases[] = {
      {8, 8, 14, 20}, {256, 256, 21, 30}, {512, 512, 41, 56}, {1024, 1024, 63, 72}};
  for (auto c : cases) {
    // Widened before multiplying, so the pixel count is formed in 64 bits.
    int64_t n = static_cast<int64_t>(c.w) * c.h;
    EXPECT_EQ(automatic_class_count(n), c.M) << c.w;
    EXPECT_EQ(automatic_prediction_order(n), c.K) << c.w;
  }
}

TEST(EncoderArguments, UsageText) {
  // With one file name the parser still returns the options. The usage text shows their current
  // values in brackets, here 4 and 9, and prints the automatic class count and order, held as 0,
  // as -1.
  EncoderCommand cmd = parse({"-h", "-P", "4", "-I", "9", "a"});
  ::testing::internal::CaptureStdout();
  print_encoder_usage(cmd.options);
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text,
            "encvexa/decvexa version 0.5 (Jan. 2005)\n"
            "usage: encvexa [options] infile outfile\n"
            "options:\n"
            "    -M num  Number of predictors [-1]\n"
            "    -K num  Prediction order [-1]\n"
            "    -P num  Precision of prediction coefficients (fractional bits) [4]\n"
            "    -V num  Number of probability models [16]\n"
            "    -A num  Accuracy of probability models [-1]\n"
            "    -I num  Maximum number of iterations [9]\n"
            "    -m      Use MMSE predictors\n"
            "    -h      Use Huffman coding\n"
            "    -f      Fixed block-size for adaptive prediction\n"
            "    -o      Further optimization of predictors (experimental)\n"
            "infile:     Input file (must be in a raw PGM format)\n"
            "outfile:    Output file\n");
}

}  // namespace
