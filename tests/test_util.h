// Small helpers shared by the test files: temporary files, generated images,
// and encoding and decoding through the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"
#include "encoder/side_costs.h"
#include "program_images.h"
#include "vexa.h"

using namespace vexa;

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

inline bool same_pixels(const GrayImage& a, const GrayImage& b) {
  if (a.width != b.width || a.height != b.height || a.maxval != b.maxval) return false;
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x)
      if (a.rows[y][x] != b.rows[y][x]) return false;
  return true;
}

// A reader over bytes in memory; the bytes must outlive the stream.
inline InStream stream_over(const std::vector<uint8_t>& bytes) {
  InStream in;
  in.data = bytes.data();
  in.size = static_cast<int64_t>(bytes.size());
  return in;
}

// The detail the action fails with (the library's or a program's), or "" when it completes.
inline std::string failure_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.detail;
  } catch (const ProgramError& e) {
    return e.detail;
  }
  return "";
}

// The side costs an encoder starts with, before anything is counted.
inline SideCosts starting_costs(const EncoderState* s) {
  SideCosts costs;
  init_side_costs(&costs, s);
  return costs;
}

// Encodes through the C interface; expects success.
inline std::vector<uint8_t> encode_with(const GrayImage& img, const vexa_encode_options& opts,
                                        vexa_report* report = nullptr) {
  uint8_t* out = nullptr;
  size_t size = 0;
  vexa_status status = vexa_encode_with_report(img.rows.cells(), static_cast<size_t>(img.width), img.width,
                                               img.height, img.maxval, &opts, &out, &size, report);
  if (status != VEXA_OK) throw Error{status, vexa_status_string(status)};
  std::vector<uint8_t> bytes(out, out + size);
  vexa_free(out);
  return bytes;
}

// Decodes through the C interface; a failure is thrown as an Error with the
// status's text.
inline GrayImage decode_bytes(const uint8_t* data, size_t size) {
  vexa_info info;
  vexa_status status = vexa_read_info(data, size, &info);
  if (status != VEXA_OK) throw Error{status, vexa_status_string(status)};
  GrayImage img = create_image(static_cast<int32_t>(info.width), static_cast<int32_t>(info.height),
                               static_cast<int32_t>(info.maxval));
  status = vexa_decode(data, size, nullptr, img.rows.cells(), info.width);
  if (status != VEXA_OK) throw Error{status, vexa_status_string(status)};
  return img;
}

inline GrayImage decode_bytes(const std::vector<uint8_t>& bytes) { return decode_bytes(bytes.data(), bytes.size()); }
