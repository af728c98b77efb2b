#include "pgm.h"

#include <gtest/gtest.h>

#include "test_util.h"

using namespace vexa;

namespace {

struct PgmCase {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: accepted
};

std::string samples(int n, char v = 7) { return std::string(static_cast<size_t>(n), v); }

TEST(LoadPgm, AcceptsAndRefusesHeaders) {
  const std::string long_comment = "#" + std::string(300, 'x') + " 16 16\n";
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
      EXPECT_EQ(img.width % 8, 0);
      EXPECT_GT(img.rows.cell_count(), 0);
    } else {
      try {
        load_pgm(path.c_str());
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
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
      const int v = i < 4 ? first[static_cast<size_t>(i)] : (i * 7 + i / c.width) % 256;
      body += static_cast<char>(v % (c.maxval + 1));
    }
    std::string path = temp_path("accepted.pgm");
    write_bytes(path, c.header + body + c.tail);
    GrayImage img = load_pgm(path.c_str());
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    EXPECT_EQ(img.maxval, c.maxval);
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        ASSERT_EQ(img.rows[y][x], static_cast<uint8_t>(body[static_cast<size_t>(y * c.width + x)]))
            << "sample " << y << ", " << x;
  }
}

TEST(LoadPgm, ReadsSizesAndSamples) {
  std::string path = temp_path("sizes.pgm");
  std::string body;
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
  } catch (const Error& e) {
    EXPECT_EQ(e.detail, "Can't open /nonexistent/x.pgm!");
  }
}

TEST(SavePgm, WritesCanonicalHeaderAndRoundTrips) {
  std::string in = temp_path("canon.pgm"), out = temp_path("canon_out.pgm");
  std::string bytes = "P5\n16 8\n255\n";
  for (int i = 0; i < 128; ++i) bytes += static_cast<char>((i * 37) & 255);
  write_bytes(in, bytes);
  save_pgm(out.c_str(), load_pgm(in.c_str()));
  EXPECT_EQ(read_bytes(out), bytes);
}

TEST(SavePgm, ReportsWriteFailure) {
  GrayImage img = make_test_image(8, 8, 255);
  try {
    save_pgm("/dev/full", img);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.detail, "Can't write /dev/full!");
  }
  try {
    save_pgm("/nonexistent/dir/x.pgm", img);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.detail, "Can't open /nonexistent/dir/x.pgm!");
  }
}

}  // namespace
