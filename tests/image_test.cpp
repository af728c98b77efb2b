/*
 * Tests reading and writing of PGM and PBM images through two sets of functions. load_pgm and
 * save_pgm work on paths and a GrayImage, so those tests put hand-made bytes in a temporary file
 * and look at the rows or the bytes that come back. parse_netpbm takes bytes in memory and
 * write_netpbm takes a stream, which lets their tests run on strings and feed the output of one to
 * the other. Refusals arrive as a thrown ProgramError, and the tests compare its detail text
 * exactly, so rewording a message means changing the tables here too.
 */
#include "pgm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

using namespace vexa;

namespace {

struct PgmCase {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: accepted
};

// The default sample 7 fits the larger maxvals in the table; the cases with maxval 1 and 0 pass
// their own value so that the samples stay in range.
std::string samples(int n, char v = 7) { return std::string(static_cast<size_t>(n), v); }

TEST(LoadPgm, AcceptsAndRefusesHeaders) {
  // The comment line is 308 bytes long and ends in what looks like a size, so a reader that took
  // it in shorter pieces could mistake the last piece for the size line.
  const std::string long_comment = "#" + std::string(300, 'x') + " 16 16\n";
  // A refused row has to pass the checks that would give another message. Widths 0 and 65536 and
  // height -8 are all multiples of 8, so only the range checks can refuse them, and the 12 by 8
  // image brings its full 96 samples. The last two rows sit just past the limit: 63 samples where
  // 64 are needed, and a final 'e', which is 101, against maxval 100.
  const PgmCase cases[] = {
      {"plain", "P5\n8 8\n255\n" + samples(64), nullptr},
      {"comments before size and maxval", "P5\n# a\n8 16\n# b\n200\n" + samples(128), nullptr},
      {"long comment tail is not the size line", "P5\n" + long_comment + "8 8\n255\n" + samples(64), nullptr},
      {"maxval 1", "P5\n8 8\n1\n" + samples(64, 1), nullptr},
      {"comment before magic", "# c\nP5\n8 8\n255\n" + samples(64), "Not a PGM file!"},
      {"wrong magic", "P2\n8 8\n255\n" + samples(64), "Not a PGM file!"},
      {"empty file", "", "Not a PGM file!"},
      {"magic only", "P5\n", "Not a PGM file!"},
      {"size line without integers", "P5\nab cd\n255\n", "Not a PGM file!"},
      {"header ends before maxval", "P5\n8 8\n", "Not a PGM file!"},
      {"comments up to end of file", "P5\n8 8\n# c\n", "Not a PGM file!"},
      {"magic line holds everything", "P5 8 8 255\n" + samples(64), "Not a PGM file!"},
      {"width 12", "P5\n12 8\n255\n" + samples(96), "Image width and height must be multiples of 8!"},
      {"height 12", "P5\n8 12\n255\n" + samples(96), "Image width and height must be multiples of 8!"},
      {"width 0", "P5\n0 8\n255\n", "Image width and height must be positive!"},
      {"negative height", "P5\n8 -8\n255\n", "Image width and height must be positive!"},
      {"too wide for the header", "P5\n65536 8\n255\n", "Image width and height must not exceed 65535!"},
      {"maxval 256", "P5\n8 8\n256\n" + samples(64), "Sorry, this version only supports 8bpp images!"},
      {"maxval 0", "P5\n8 8\n0\n" + samples(64, 0), "Maximum sample value must be at least 1!"},
      {"truncated samples", "P5\n8 8\n255\n" + samples(63), "Image data is truncated!"},
      {"sample above maxval", "P5\n8 8\n100\n" + samples(63, 100) + "e", "Sample value exceeds maxval!"},
  };
  for (const PgmCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp_path("case.pgm");
    write_bytes(path, c.bytes);
    if (c.error == nullptr) {
      GrayImage img = load_pgm(path.c_str());
      // These checks are coarse, because the table holds no expected sizes; the next test compares
      // size, maxval and samples exactly.
      EXPECT_EQ(img.width % 8, 0);
      EXPECT_GT(img.rows.cell_count(), 0);
    } else {
      try {
        load_pgm(path.c_str());
        // A non-fatal failure, so the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const ProgramError& e) {
        EXPECT_EQ(e.detail, c.error);
      }
    }
  }
}

// What an accepted header yields: its size and maxval, and the samples
// taken from the byte after the maxval line on, even samples that look like
// white space or a comment, with anything after them left unread.
TEST(LoadPgm, AcceptedHeadersGiveTheirSizeMaxvalAndSamples) {
  struct Accepted {
    const char* name;
    std::string header;
    int32_t width, height, maxval;
    std::string tail;  // after the samples
  };
  const std::string long_comment = "#" + std::string(300, 'x') + " 16 16\n";
  // In the long comment case the real size is 16 by 8, so taking the comment's tail for the size
  // would show up as height 16.
  const Accepted cases[] = {
      {"plain", "P5\n8 8\n255\n", 8, 8, 255, ""},
      {"comments before size and maxval", "P5\n# a\n8 16\n# b\n200\n", 8, 16, 200, ""},
      {"long comment tail is not the size line", "P5\n" + long_comment + "16 8\n255\n", 16, 8, 255, ""},
      {"maxval 1", "P5\n8 8\n1\n", 8, 8, 1, ""},
      {"wide and short", "P5\n24 8\n100\n", 24, 8, 100, ""},
      {"bytes after the samples", "P5\n8 8\n255\n", 8, 8, 255, "extra"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    // The first samples are a newline, a space, '#' and 'P' where the maxval
    // allows, then a pattern that differs from row to row.
    const std::string first = "\n #P";
    std::string body;
    for (int32_t i = 0; i < c.width * c.height; ++i) {
      // The term i / width shifts the pattern by one more in each row. With width 8, sample 8 is 8
      // * 7 + 1 = 57.
      const int v = i < 4 ? first[static_cast<size_t>(i)] : (i * 7 + i / c.width) % 256;
      // The remainder keeps samples within maxval. For maxval 100 and above the four special bytes
      // 10, 32, 35 and 80 stay as they are; for maxval 1 they become 0, 0, 1 and 0.
      body += static_cast<char>(v % (c.maxval + 1));
    }
    std::string path = temp_path("accepted.pgm");
    write_bytes(path, c.header + body + c.tail);
    GrayImage img = load_pgm(path.c_str());
    // Fatal checks, because the loops below index the rows by the expected size and must not run
    // on an image of another size.
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    EXPECT_EQ(img.maxval, c.maxval);
    // The expected byte is cast to uint8_t because char may be signed, and a sample above 127
    // would then compare as a negative number.
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        ASSERT_EQ(img.rows[y][x], static_cast<uint8_t>(body[static_cast<size_t>(y * c.width + x)]))
            << "sample " << y << ", " << x;
  }
}

TEST(LoadPgm, ReadsSizesAndSamples) {
  std::string path = temp_path("sizes.pgm");
  std::string body;
  // There are 128 samples, so the remainder never wraps and each sample equals its index: row 15,
  // column 7 holds 15 * 8 + 7 = 127.
  for (int i = 0; i < 8 * 16; ++i) body += static_cast<char>(i % 200);
  write_bytes(path, "P5\n# c\n8 16\n200\n" + body);
  GrayImage img = load_pgm(path.c_str());
  EXPECT_EQ(img.width, 8);
  EXPECT_EQ(img.height, 16);
  EXPECT_EQ(img.maxval, 200);
  EXPECT_EQ(img.rows[0][1], 1);
  EXPECT_EQ(img.rows[15][7], 127);
  // Rows are contiguous in one block.
  EXPECT_EQ(img.rows[1], img.rows[0] + 8);
}

TEST(LoadPgm, MissingFile) {
  try {
    load_pgm("/nonexistent/x.pgm");
    FAIL();
  } catch (const ProgramError& e) {
    EXPECT_EQ(e.detail, "Can't open /nonexistent/x.pgm!");
  }
}

TEST(SavePgm, WritesCanonicalHeaderAndRoundTrips) {
  std::string in = temp_path("canon.pgm"), out = temp_path("canon_out.pgm");
  // The input already has the header form that save_pgm is expected to write, with no comments, so
  // the output can be compared byte for byte.
  std::string bytes = "P5\n16 8\n255\n";
  // Since 37 is odd, the 128 samples all differ, and they include values above 127.
  for (int i = 0; i < 128; ++i) bytes += static_cast<char>((i * 37) & 255);
  write_bytes(in, bytes);
  save_pgm(out.c_str(), load_pgm(in.c_str()));
  EXPECT_EQ(read_bytes(out), bytes);
}

TEST(SavePgm, ReportsWriteFailure) {
  GrayImage img = make_test_image(8, 8, 255);
  try {
    // On Linux this device opens normally and fails every write for lack of space. An image this
    // small can sit in an output buffer until the flush or close, so an error at that point has to
    // be reported as well.
    save_pgm("/dev/full", img);
    FAIL();
  } catch (const ProgramError& e) {
    EXPECT_EQ(e.detail, "Can't write /dev/full!");
  }
  try {
    // Here the open itself fails, which has a message of its own.
    save_pgm("/nonexistent/dir/x.pgm", img);
    FAIL();
  } catch (const ProgramError& e) {
    EXPECT_EQ(e.detail, "Can't open /nonexistent/dir/x.pgm!");
  }
}

// The archive tool's reader: every form, what it reads and every refusal.
struct NetpbmCase {
  const char* name;
  std::string bytes;
  const char* error;            // nullptr: accepted
  // Refused cases leave these at zero; they are not compared, since the parser is expected to
  // throw first.
  int32_t width = 0, height = 0, maxval = 0, source_type = 0;
  std::vector<uint8_t> pixels = {};  // as stored: a PBM's 1 (black) is 0
  std::vector<uint16_t> samples16 = {};  // instead, above maxval 255
};

// PBM rows give the stored, inverted pixels. In the padded P4 case 0xAA 0xC0 is 10101010 11 and
// six padding bits, stored as 0 1 0 1 0 1 0 1 0 0. In the next, 0x5F starts with 010, stored as 1
// 0 1, and its other bits are ignored. Each P4 row starts on a new byte, so 9 by 2 needs 4 bytes
// and 3 are too few.
std::vector<NetpbmCase> netpbm_cases() {
  const int32_t plain = VEXA_SOURCE_PLAIN;
  // Bytes containing a zero need the std::string constructor with a length, since a bare literal
  // ends at its first zero byte. Keep the length in step when editing such a row. In "P2 one
  // sample short" 34 is a single sample, and although it is above maxval 9, the expected message
  // is the one for missing data.
  return {
      {"P5 with comments", "P5 # c\n3 # d\n2\n9\n\x01\x02\x03\x04\x05\x09", nullptr, 3, 2, 9, VEXA_SOURCE_PGM,
       {1, 2, 3, 4, 5, 9}},
      {"P2 over lines and comments", "P2\n3 2 9\n1 2\n# c\n3 4\n5\t9", nullptr, 3, 2, 9, VEXA_SOURCE_PGM | plain,
       {1, 2, 3, 4, 5, 9}},
      {"P2 samples of several digits", "P2 2 1 255 0255 17 ", nullptr, 2, 1, 255, VEXA_SOURCE_PGM | plain, {255, 17}},
      {"P1 digits touching", "P1\n3 2\n100\n0 1\n1", nullptr, 3, 2, 1, VEXA_SOURCE_PBM | plain, {0, 1, 1, 1, 0, 0}},
      {"P4 rows padded to bytes", std::string("P4\n10 2\n\xAA\xC0\xFF\xC0", 12), nullptr, 10, 2, 1, VEXA_SOURCE_PBM,
       {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"P4 padding bits ignored", std::string("P4 3 1\n\x5F", 8), nullptr, 3, 1, 1, VEXA_SOURCE_PBM, {1, 0, 1}},
      {"P3 is colour", "P3\n1 1\n255\n1 2 3\n", "Not a PGM or PBM file!"},
      {"magic without white space", "P5#\n1 1\n255\n\x01", "Not a PGM or PBM file!"},
      {"P5 header cut", "P5\n3 2\n", "Not a valid PGM file (its header does not parse)!"},
      {"P5 no white space after maxval", "P5\n1 1\n255", "Not a valid PGM file (its header does not parse)!"},
      {"P4 header cut", "P4\n3", "Not a valid PBM file (its header does not parse)!"},
      {"P1 size not a number", "P1\nx 2\n", "Not a valid PBM file (its header does not parse)!"},
      {"width 0", "P2\n0 2\n9\n", "Image width and height must be positive!"},
      {"more than 2^40 pixels", "P4\n2000000 1000000\n", "Image of 2000000x1000000 has more than 2^40 pixels!"},
      {"P5 of 16 bits, the most significant byte first", std::string("P5\n3 1\n65535\n\x01\x02\xFF\xFF\x00\x00", 19),
       nullptr, 3, 1, 65535, VEXA_SOURCE_PGM, {}, {0x0102, 65535, 0}},
      {"P2 of 12 bits", "P2\n3 1\n4095\n0 4095\n1000\n", nullptr, 3, 1, 4095, VEXA_SOURCE_PGM | plain, {}, {0, 4095, 1000}},
      {"P5 of 9 bits", std::string("P5 1 1 256 \x01\x00", 13), nullptr, 1, 1, 256, VEXA_SOURCE_PGM, {}, {256}},
      {"maxval 65536", "P2\n1 1\n65536\n7\n", "Not a valid PGM file (maxval above 65535)!"},
      {"P5 of 16 bits truncated", "P5\n2 1\n1000\n\x01\x02\x03", "Image data is truncated!"},
      {"P5 of 16 bits above maxval", "P5\n1 1\n1000\n\x03\xE9", "Sample value exceeds maxval!"},
      {"P2 of 16 bits above maxval", "P2\n1 1\n1000\n1001\n", "Sample value exceeds maxval!"},
      {"maxval 0", "P5\n1 1\n0\n\x00", "Not a valid PGM file (maxval 0)!"},
      {"P5 truncated", "P5\n2 2\n255\n\x01\x02\x03", "Image data is truncated!"},
      {"P4 truncated", std::string("P4\n9 2\n\x00\x00\x00", 10), "Image data is truncated!"},
      {"P2 truncated", "P2\n2 2\n9\n1 2 3 4", nullptr, 2, 2, 9, VEXA_SOURCE_PGM | plain, {1, 2, 3, 4}},
      {"P2 one sample short", "P2\n2 2\n9\n1 2 34", "Image data is truncated!"},
      {"P2 samples end in a comment", "P2\n2 2\n9\n1 2 3\n# 4 5\n", "Image data is truncated!"},
      {"P1 truncated", "P1\n2 2\n1 0 1", "Image data is truncated!"},
      {"P5 sample above maxval", "P5\n2 1\n9\n\x09\x0A", "Sample value exceeds maxval!"},
      {"P2 sample above maxval", "P2\n2 1\n9\n9 10\n", "Sample value exceeds maxval!"},
      {"P2 sample not a number", "P2\n2 1\n9\n9 -1\n", "Not a valid PGM file (a sample is not a number)!"},
      {"P1 sample not 0 or 1", "P1\n2 1\n0 2\n", "Not a valid PBM file (a sample is not 0 or 1)!"},
  };
}

TEST(ParseNetpbm, ReadsEveryFormAndRefusesWithItsMessage) {
  for (const NetpbmCase& c : netpbm_cases()) {
    SCOPED_TRACE(c.name);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    try {
      const NetpbmImage image = parse_netpbm(data, c.bytes.size());
      // Fatal, so a case that should be refused but is accepted ends the whole test before its
      // unset fields are compared.
      ASSERT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(image.image.width, c.width);
      EXPECT_EQ(image.image.height, c.height);
      EXPECT_EQ(image.image.maxval, c.maxval);
      EXPECT_EQ(image.source_type, c.source_type);
      // Deep images keep their samples in samples16, others in pixels. Comparing whole vectors
      // also checks the number of cells.
      if (image.image.deep())
        EXPECT_EQ(std::vector<uint16_t>(image.image.samples16.data(),
                                        image.image.samples16.data() + image.image.cell_count()),
                  c.samples16);
      else
        EXPECT_EQ(std::vector<uint8_t>(image.image.pixels.data(), image.image.pixels.data() + image.image.cell_count()),
                  c.pixels);
    } catch (const ProgramError& e) {
      EXPECT_NE(c.error, nullptr) << e.detail;
      // The check above is not fatal, so control gets here for an accepted case too, and its null
      // error must not be compared as text.
      if (c.error != nullptr) {
        EXPECT_EQ(e.detail, c.error);
      }
    }
  }
}

// Returns the bytes write_netpbm produces for the image. An exception from it is passed on
// unchanged after the stream and buffer are released, so callers can test refusals.
std::string written(const FlatImage& image, int32_t source_type) {
  char* text = nullptr;
  size_t size = 0;
  // The buffer belongs to the caller, and text and size are only valid after a flush or close.
  // Hence both paths close the stream first, then use or free the buffer.
  FILE* f = open_memstream(&text, &size);
  try {
    write_netpbm(f, "memory", image, source_type);
  } catch (...) {
    std::fclose(f);
    std::free(text);
    throw;
  }
  std::fclose(f);
  // Copied by size, because the binary forms may contain zero bytes.
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST(WriteNetpbm, WritesEachFormAsItIsRead) {
  // 37 samples of two or three digits and a second row: the plain PGM's
  // lines stop short of 70 characters, and each row starts a line.
  FlatImage gray = create_flat_image(37, 2, 255);
  // The cast wraps values past 255: sample 50 is 260 and is stored as 4. Sample 37, the first of
  // the second row, is 10 + 185 = 195, which is searched for below.
  for (int64_t i = 0; i < gray.cell_count(); ++i) gray.pixels[i] = static_cast<uint8_t>(10 + i * 5);
  const std::string p2 = written(gray, VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN);
  EXPECT_EQ(p2.substr(0, 14), "P2\n37 2\n255\n10");
  size_t line_start = 0, longest = 0, lines = 0;
  // Measures each line without its newline; longest has to be updated before line_start moves on.
  // Text after the last newline would go unmeasured, so the test also requires the output to end
  // in one.
  for (size_t i = 0; i < p2.size(); ++i)
    if (p2[i] == '\n') longest = std::max(longest, i - line_start), line_start = i + 1, ++lines;
  EXPECT_LE(longest, 70u);
  // Another sample takes at most 4 characters, a space and three digits, so a line filled as far
  // as possible ends within 4 of the limit.
  EXPECT_GE(longest, 66u);
  EXPECT_EQ(p2.back(), '\n');
  EXPECT_NE(p2.find("\n195 "), std::string::npos);  // the second row's first sample starts a line
  FlatImage bits = create_flat_image(10, 2, 1);
  // A PBM writes these inverted: the second row, nine 1s and a 0, becomes 00000000 01 with
  // padding, the bytes 0x00 0x40.
  const uint8_t samples[] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  std::memcpy(bits.pixels.data(), samples, sizeof samples);
  EXPECT_EQ(written(bits, VEXA_SOURCE_PBM), std::string("P4\n10 2\n\xAA\xC0\x00\x40", 12));
  EXPECT_EQ(written(bits, VEXA_SOURCE_PBM | VEXA_SOURCE_PLAIN), "P1\n10 2\n1010101011\n0000000001\n");
  EXPECT_EQ(written(bits, VEXA_SOURCE_PGM).substr(0, 9), "P5\n10 2\n1");
  // Each form reads back to the same image and form.
  for (int32_t type : {VEXA_SOURCE_PGM, VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN, VEXA_SOURCE_PBM,
                       VEXA_SOURCE_PBM | VEXA_SOURCE_PLAIN}) {
    // The plain flag is masked off to find the base form; a PBM needs the image of maxval 1.
    const FlatImage& image = (type & ~VEXA_SOURCE_PLAIN) == VEXA_SOURCE_PBM ? bits : gray;
    const std::string text = written(image, type);
    const NetpbmImage back = parse_netpbm(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(back.source_type, type);
    EXPECT_EQ(back.image.maxval, image.maxval);
    EXPECT_EQ(std::memcmp(back.image.pixels.data(), image.pixels.data(), static_cast<size_t>(image.cell_count())), 0);
  }
  try {
    written(gray, VEXA_SOURCE_PBM);
    ADD_FAILURE() << "a PBM of maxval 255 written";
  } catch (const ProgramError& e) {
    EXPECT_EQ(e.detail, "Can't write memory: a PBM holds maxval 1 only!");
  }
}

// Deep images as PGM: two bytes per sample, the most significant first, or
// the plain form's numbers; each read back as it was.
TEST(WriteNetpbm, DeepSamples) {
  FlatImage deep = create_flat_image(30, 2, 65535);
  // Sample 29, the last of the first row, is 65511 and still fits; sample 30 is 67770 and wraps to
  // 2234.
  for (int64_t i = 0; i < deep.cell_count(); ++i) deep.samples16[i] = static_cast<uint16_t>(i * 2259);
  const std::string p5 = written(deep, VEXA_SOURCE_PGM);
  EXPECT_EQ(p5.substr(0, 16), std::string("P5\n30 2\n65535\n\x00\x00", 16));
  EXPECT_EQ(p5.substr(16, 2), "\x08\xD3");  // 2259
  // The header takes 14 bytes and each of the 60 samples two, 134 in all.
  EXPECT_EQ(p5.size(), 14 + 2 * 60u);
  const std::string p2 = written(deep, VEXA_SOURCE_PGM | VEXA_SOURCE_PLAIN);
  EXPECT_EQ(p2.substr(0, 21), "P2\n30 2\n65535\n0 2259 ");
  for (const std::string& text : {p5, p2}) {
    const NetpbmImage back = parse_netpbm(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(back.image.deep());
    EXPECT_TRUE(same_samples(back.image, deep));
  }
}

}  // namespace
