// Small helpers shared by the test files: temporary files and generated images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <functional>

#include "common/bit_io.h"
#include "common/failure.h"
#include "common/image.h"

inline std::string temp_path(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("vexa_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// A smooth gradient with some texture and noise, values within 0..maxval.
inline GrayImage make_test_image(int32_t width, int32_t height, int32_t maxval, uint32_t seed = 1) {
  GrayImage img = create_image(width, height, maxval);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      int v = (x * 3 + y * 2) % (maxval + 1);
      v += static_cast<int>(rng() % 5) - 2;
      if (((x / 8) + (y / 8)) % 3 == 0) v = maxval - v;
      img.rows[y][x] = static_cast<uint8_t>(v < 0 ? 0 : (v > maxval ? maxval : v));
    }
  return img;
}

// A reader over bytes in memory; the bytes must outlive the stream.
inline InStream stream_over(const std::vector<uint8_t>& bytes) {
  InStream in;
  in.data = bytes.data();
  in.size = static_cast<int64_t>(bytes.size());
  return in;
}

// The CodecError message the action fails with, or "" when it completes.
inline std::string failure_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const CodecError& e) {
    return e.message;
  }
  return "";
}
