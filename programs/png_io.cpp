#include "png_io.h"

#include <algorithm>
#include <cerrno>

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "png_memory.h"
#include "program_support.h"


namespace {

using namespace png_memory;

// libpng reports errors by longjmp. Everything with a destructor lives in the
// state below, owned by the caller of the function that calls setjmp, so the
// jump never skips a destructor nor leaves such an object indeterminate.
struct ReadState {
  MemoryReader reader;
  PngMessage message;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngImage result;
  std::vector<uint8_t> pixels;    // rows of several channels, when the image has them
  std::vector<uint16_t> samples16;  // the same of 16-bit samples
  std::vector<png_bytep> rows;
  uint64_t max_pixels = 0;
  ~ReadState() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

[[noreturn]] void refuse_colour() {
  fail(VEXA_ERROR_INVALID_ARGUMENT,
       "Colour PNG (its pixels are not all gray): vexa compresses gray images only; keep it as PNG, or convert it to "
       "gray first if its colour is not needed!");
}
[[noreturn]] void refuse_alpha() {
  fail(VEXA_ERROR_INVALID_ARGUMENT, "The image has transparent pixels: transparency would be lost!");
}

// The gray values of one row of `channels` 8-bit samples, checked.
void convert_row(const ReadState& s, int color_type, const uint8_t* in, uint8_t* out, int64_t width) {
  png_colorp palette = nullptr;
  int palette_size = 0;
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_color = nullptr;
  png_get_PLTE(s.png, s.info, &palette, &palette_size);
  const bool has_trns = png_get_tRNS(s.png, s.info, &trans_alpha, &trans_count, &trans_color) != 0;
  for (int64_t x = 0; x < width; ++x) {
    switch (color_type) {
      case PNG_COLOR_TYPE_GRAY: {
        out[x] = in[x];  // a tRNS colour stays a tRNS chunk
        break;
      }
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        if (in[2 * x + 1] != 255) refuse_alpha();
        out[x] = in[2 * x];
        break;
      case PNG_COLOR_TYPE_RGB: {
        const uint8_t* p = in + 3 * x;
        if (p[0] != p[1] || p[1] != p[2]) refuse_colour();
        if (has_trns && trans_color != nullptr && p[0] == trans_color->red && p[1] == trans_color->green &&
            p[2] == trans_color->blue)
          refuse_alpha();
        out[x] = p[0];
        break;
      }
      case PNG_COLOR_TYPE_RGB_ALPHA: {
        const uint8_t* p = in + 4 * x;
        if (p[0] != p[1] || p[1] != p[2]) refuse_colour();
        if (p[3] != 255) refuse_alpha();
        out[x] = p[0];
        break;
      }
      case PNG_COLOR_TYPE_PALETTE: {
        const int index = in[x];
        if (index >= palette_size) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PNG file (palette index out of range)!");
        const png_color c = palette[index];
        if (c.red != c.green || c.green != c.blue) refuse_colour();
        if (has_trns && index < trans_count && trans_alpha[index] != 255) refuse_alpha();
        out[x] = c.red;
        break;
      }
    }
  }
}

// Bytes of the IDAT chunks, the image's deflate stream, in a file held in
// memory (a chunk cut short counts what is there).
uint64_t idat_bytes(const uint8_t* data, size_t size) {
  uint64_t total = 0;
  for (size_t at = 8; at + 8 <= size;) {
    const uint64_t length = (uint64_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) total += std::min<uint64_t>(length, size - at - 8);
    if (length > size - at - 8) break;
    at += 12 + static_cast<size_t>(length);
  }
  return total;
}

int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // gray, palette
  }
}

// The gray values of one row of `channels` 16-bit samples, checked.
void convert_row16(const ReadState& s, int color_type, const uint16_t* in, uint16_t* out, int64_t width) {
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_color = nullptr;
  const bool has_trns = png_get_tRNS(s.png, s.info, &trans_alpha, &trans_count, &trans_color) != 0 && trans_color != nullptr;
  for (int64_t x = 0; x < width; ++x) {
    switch (color_type) {
      case PNG_COLOR_TYPE_GRAY:
        out[x] = in[x];  // a tRNS colour stays a tRNS chunk
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        if (in[2 * x + 1] != 65535) refuse_alpha();
        out[x] = in[2 * x];
        break;
      default: {  // RGB, RGB with alpha
        const int channels = color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
        const uint16_t* p = in + channels * x;
        if (p[0] != p[1] || p[1] != p[2]) refuse_colour();
        if (channels == 4 && p[3] != 65535) refuse_alpha();
        if (channels == 3 && has_trns && p[0] == trans_color->red && p[1] == trans_color->green &&
            p[2] == trans_color->blue)
          refuse_alpha();
        out[x] = p[0];
        break;
      }
    }
  }
}


}  // namespace

uint16_t to_16_bits(uint32_t v, int32_t s, int32_t form) {
  if (form == VEXA_SOURCE_SCALED) {
    const uint32_t top = (uint32_t{1} << s) - 1;
    return static_cast<uint16_t>((v * 65535u + top / 2) / top);
  }
  // Shifted up, with zeros below or with the top bits repeated below.
  uint32_t out = v << (16 - s);
  if (form == VEXA_SOURCE_SHIFTED_REPLICATED)
    for (int32_t filled = s; filled < 16; filled += s) out |= v << (16 - s) >> filled;
  return static_cast<uint16_t>(out);
}

uint32_t from_16_bits(uint16_t v16, int32_t s, int32_t form) {
  if (form == VEXA_SOURCE_SCALED) {
    const uint32_t top = (uint32_t{1} << s) - 1;
    return (v16 * top + 32767u) / 65535u;
  }
  return static_cast<uint32_t>(v16) >> (16 - s);
}

TrueDepth true_depth(const uint16_t* samples, int64_t count) {
  // Each form and depth still possible, one bit per depth 1..15.
  const int32_t forms[3] = {VEXA_SOURCE_SHIFTED_ZEROS, VEXA_SOURCE_SHIFTED_REPLICATED, VEXA_SOURCE_SCALED};
  uint32_t open[3] = {0xFFFE, 0xFFFE, 0xFFFE};
  for (int64_t i = 0; i < count && (open[0] | open[1] | open[2]) != 0; ++i) {
    const uint16_t v = samples[i];
    for (int f = 0; f < 3; ++f)
      for (uint32_t left = open[f]; left != 0; left &= left - 1) {
        const int32_t s = __builtin_ctz(left);
        if (to_16_bits(from_16_bits(v, s, forms[f]), s, forms[f]) != v) open[f] &= ~(uint32_t{1} << s);
      }
  }
  TrueDepth best;
  for (int f = 0; f < 3; ++f)
    if (open[f] != 0 && __builtin_ctz(open[f]) < best.bits) best = TrueDepth{__builtin_ctz(open[f]), forms[f]};
  return best;
}

namespace {

// The samples of a 16-bit image, then what they hold: samples of fewer bits
// mapped to 16 one of the three ways (true_depth), or the least maxval of 9
// to 16 bits that holds them.
void read_deep_rows(ReadState* s, png_uint_32 width, png_uint_32 height, int color_type, int passes, int channels) {
  s->result.bit_depth = 16;
  s->result.image = create_flat_image(static_cast<int32_t>(width), static_cast<int32_t>(height), 65535);
  FlatImage& image = s->result.image;
  const size_t row_samples = static_cast<size_t>(width) * static_cast<size_t>(channels);
  std::vector<uint16_t>& samples = s->samples16;  // rows of several channels, when the image has them
  if (color_type == PNG_COLOR_TYPE_GRAY || passes > 1) {
    // Gray rows go straight into the image; interlaced ones of several
    // channels are held at once, since the passes fill every row.
    if (color_type != PNG_COLOR_TYPE_GRAY) samples.resize(row_samples * height);
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
      s->rows[y] = reinterpret_cast<png_bytep>(color_type == PNG_COLOR_TYPE_GRAY ? image.row16(y)
                                                                               : samples.data() + row_samples * y);
    png_read_image(s->png, s->rows.data());
    for (png_uint_32 y = 0; y < height; ++y)
      convert_row16(*s, color_type, reinterpret_cast<const uint16_t*>(s->rows[y]), image.row16(y), width);
  } else {
    samples.resize(row_samples);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s->png, reinterpret_cast<png_bytep>(samples.data()), nullptr);
      convert_row16(*s, color_type, samples.data(), image.row16(y), width);
    }
  }
  std::vector<uint16_t>().swap(samples);
  const int64_t cells = image.cell_count();
  uint16_t* all = image.samples16.data();
  // Whatever sBIT says: its chunk is kept as it is, and the least depth codes smallest.
  const TrueDepth depth = true_depth(all, cells);
  if (depth.form != 0) {
    s->result.shifted = depth.form;
    s->result.significant = depth.bits;
    image.maxval = (1 << depth.bits) - 1;
    if (depth.bits <= 8) {
      FlatImage narrow = create_flat_image(image.width, image.height, image.maxval);
      for (int64_t i = 0; i < cells; ++i)
        narrow.pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(from_16_bits(all[i], depth.bits, depth.form));
      image = std::move(narrow);
    } else {
      for (int64_t i = 0; i < cells; ++i) all[i] = static_cast<uint16_t>(from_16_bits(all[i], depth.bits, depth.form));
    }
  } else {
    uint32_t largest = 0;
    for (int64_t i = 0; i < cells; ++i) largest = std::max<uint32_t>(largest, all[i]);
    int32_t bits = 9;
    while ((largest >> bits) != 0) ++bits;
    image.maxval = (1 << bits) - 1;
  }
}

// The libpng calls; returns false after a libpng error (the message is in
// s->message). The image's own refusals are thrown from here, outside libpng.
bool read_steps(ReadState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, &s->reader, read_bytes);
  // PNG allows sides up to 2^31 - 1; libpng's default limit is lower.
  png_set_user_limits(s->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(s->png, s->info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &width, &height, &depth, &color_type, &interlace, nullptr, nullptr);
  check_status(vexa_check_size(width, height, VEXA_FORMAT_CONTAINER));
  // Every sample's bits come out of the deflate stream, which expands its
  // input at most 1032 times: a file too small to hold them is refused
  // before the image is allocated, however large its header says it is.
  const uint64_t sample_bytes =
      (static_cast<uint64_t>(width) * height * static_cast<uint64_t>(channels_of(color_type)) * depth + 7) / 8;
  if (sample_bytes / 1032 > idat_bytes(s->reader.data, s->reader.size) + 1)
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PNG file (too little image data for its size)!");
  check_input_size(width, height, depth == 16 ? 2 : 1, s->max_pixels);
  if (depth < 8) png_set_packing(s->png);  // one sample or index per byte, values unchanged
  const uint16_t one = 1;
  if (depth == 16 && *reinterpret_cast<const uint8_t*>(&one) == 1) png_set_swap(s->png);  // samples in host order
  const int passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  const int channels = png_get_channels(s->png, s->info);
  s->result.gray = (color_type & PNG_COLOR_MASK_COLOR) == 0 && color_type != PNG_COLOR_TYPE_PALETTE;
  s->result.color_type = color_type;
  s->result.interlaced = interlace != PNG_INTERLACE_NONE;
  if (depth == 16) {
    read_deep_rows(s, width, height, color_type, passes, channels);
    png_read_end(s->png, nullptr);
    return true;
  }

  const bool gray = color_type == PNG_COLOR_TYPE_GRAY;
  s->result.bit_depth = gray ? depth : 8;
  s->result.image = create_flat_image(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                 gray ? (1 << depth) - 1 : 255);
  FlatImage& image = s->result.image;
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (gray) {
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = image.row(y);
    png_read_image(s->png, s->rows.data());
    for (png_uint_32 y = 0; y < height; ++y) convert_row(*s, color_type, image.row(y), image.row(y), width);
  } else if (passes > 1) {
    // Interlaced: the passes fill every row, so all rows are held at once.
    s->pixels.resize(row_bytes * height);
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = s->pixels.data() + row_bytes * y;
    png_read_image(s->png, s->rows.data());
    for (png_uint_32 y = 0; y < height; ++y) convert_row(*s, color_type, s->rows[y], image.row(y), width);
  } else {
    s->pixels.resize(row_bytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s->png, s->pixels.data(), nullptr);
      convert_row(*s, color_type, s->pixels.data(), image.row(y), width);
    }
  }
  png_read_end(s->png, nullptr);
  return true;
}

}  // namespace

struct PngWriteState {
  PngMessage message;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_byte> row;  // a 16-bit row in the file's byte order
  // Interlaced: the rows as libpng takes them, all held, for its passes.
  std::vector<png_byte> held;
  size_t row_bytes = 0;
  ~PngWriteState() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

namespace {

bool begin_steps(PngWriteState* s, FILE* file, int32_t width, int32_t height, int32_t depth, const Png16Form& form,
                 const std::vector<PngChunk>& chunks, bool interlaced) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_init_io(s->png, file);
  png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_GRAY, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (depth == 16 && form.write_sbit && form.form != 0) {
    png_color_8 significant = {};
    significant.gray = static_cast<png_byte>(form.bits);
    png_set_sBIT(s->png, s->info, &significant);
  }
  set_source_chunks(s->png, s->info, chunks);
  png_write_info(s->png, s->info);
  if (depth < 8) png_set_packing(s->png);
  return true;
}

bool row_steps(PngWriteState* s, const png_byte* row) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_write_row(s->png, row);
  return true;
}

// Interlaced, libpng takes every row once per pass and keeps the pass's pixels.
bool finish_steps(PngWriteState* s, bool interlaced) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  if (interlaced && s->row_bytes > 0) {
    const int passes = png_set_interlace_handling(s->png);
    const size_t rows = s->held.size() / s->row_bytes;
    for (int pass = 0; pass < passes; ++pass)
      for (size_t y = 0; y < rows; ++y) png_write_row(s->png, s->held.data() + y * s->row_bytes);
  }
  png_write_end(s->png, s->info);
  return true;
}

}  // namespace

bool has_png_signature(const uint8_t* data, size_t size) { return size >= 8 && png_sig_cmp(data, 0, 8) == 0; }

size_t png_bytes_after_end(const uint8_t* data, size_t size) {
  for (size_t at = 8; size - at >= 12;) {
    const uint32_t length = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                            static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    if (length > size - at - 12) return 0;
    at += 12 + static_cast<size_t>(length);
    if (std::memcmp(data + at - 8 - length, "IEND", 4) == 0) return size - at;
  }
  return 0;
}

int32_t png_depth_for(int32_t maxval) {
  for (int32_t depth : {1, 2, 4})
    if (maxval <= (1 << depth) - 1) return depth;
  return 8;
}

PngImage read_png(const uint8_t* data, size_t size, uint64_t max_pixels) {
  ReadState s;
  s.max_pixels = max_pixels;
  s.reader.data = data;
  s.reader.size = size;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.message, on_error, on_warning);
  if (s.png == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
  if (!read_steps(&s)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PNG file (%s)!", s.message.text);
  // A truecolour file's image is gray: its chunks of colour are written only in its own colour type.
  s.result.chunks = png_ancillary_chunks(data, size, !s.result.gray, &s.result.damaged);
  return std::move(s.result);
}

namespace {

void create_write_state(PngWriteState* s) {
  s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s->message, on_error, on_warning);
  if (s->png == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) fail(VEXA_ERROR_OUT_OF_MEMORY, "Can't allocate memory!");
}

}  // namespace

PngRows begin_png_rows(FILE* file, const char* name, int32_t width, int32_t height, int32_t depth,
                       const Png16Form& form, const std::vector<PngChunk>& chunks, bool interlaced) {
  errno = 0;  // a failure names its own reason
  PngRows out;
  out.state.reset(new PngWriteState);
  out.file = file;
  out.name = name;
  out.width = width;
  out.depth = depth;
  out.form = form;
  out.interlaced = interlaced;
  create_write_state(out.state.get());
  out.state->row_bytes = depth == 16 ? 2 * static_cast<size_t>(width) : static_cast<size_t>(width);
  if (!begin_steps(out.state.get(), file, width, height, depth, form, chunks, interlaced) || std::ferror(file))
    fail_write(name);
  return out;
}

void PngRows::Free::operator()(PngWriteState* s) const { delete s; }

void put_png_rows(PngRows* out, const uint8_t* rows8, const uint16_t* rows16, int64_t stride, int32_t count) {
  errno = 0;
  PngWriteState* s = out->state.get();
  for (int32_t y = 0; y < count; ++y) {
    // 16-bit samples may come without 8-bit rows: no offset from a null pointer.
    const png_byte* row = rows8 != nullptr ? rows8 + y * stride : nullptr;
    if (out->depth == 16) {
      // Two bytes a sample, the most significant first.
      s->row.resize(2 * static_cast<size_t>(out->width));
      for (int32_t x = 0; x < out->width; ++x) {
        const uint32_t in = rows16 != nullptr ? rows16[y * stride + x] : rows8[y * stride + x];
        const uint16_t v = out->form.form != 0 ? to_16_bits(in, out->form.bits, out->form.form) : static_cast<uint16_t>(in);
        s->row[2 * static_cast<size_t>(x)] = static_cast<png_byte>(v >> 8);
        s->row[2 * static_cast<size_t>(x) + 1] = static_cast<png_byte>(v);
      }
      row = s->row.data();
    }
    if (out->interlaced)
      s->held.insert(s->held.end(), row, row + s->row_bytes);
    else if (!row_steps(s, row))
      fail_write(out->name);
  }
}

void finish_png_rows(PngRows* out) {
  errno = 0;
  if (!finish_steps(out->state.get(), out->interlaced) || std::ferror(out->file)) fail_write(out->name);
}

void write_png(FILE* file, const char* name, const GrayView& image, int32_t depth,
               const std::vector<PngChunk>& chunks, bool interlaced) {
  PngRows out = begin_png_rows(file, name, image.width, image.height, depth, Png16Form(), chunks, interlaced);
  put_png_rows(&out, image.pixels, nullptr, image.stride, image.height);
  finish_png_rows(&out);
}

void write_png16(FILE* file, const char* name, const FlatImage& image, const Png16Form& form,
                 const std::vector<PngChunk>& chunks, bool interlaced) {
  PngRows out = begin_png_rows(file, name, image.width, image.height, 16, form, chunks, interlaced);
  put_png_rows(&out, image.deep() ? nullptr : image.pixels.data(), image.deep() ? image.samples16.data() : nullptr,
               image.width, image.height);
  finish_png_rows(&out);
}

bool png_form_valid(const PngForm& form) {
  const int32_t d = form.bit_depth;
  bool depth_ok = false;
  switch (form.color_type) {
    case PNG_COLOR_TYPE_GRAY: depth_ok = d == 1 || d == 2 || d == 4 || d == 8 || d == 16; break;
    case PNG_COLOR_TYPE_PALETTE: depth_ok = d == 1 || d == 2 || d == 4 || d == 8; break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: depth_ok = d == 8 || d == 16; break;
    default: break;
  }
  return depth_ok && (form.interlace == 0 || form.interlace == 1);
}

std::vector<PngChunk> chunks_without_form(const std::vector<PngChunk>& chunks) {
  std::vector<PngChunk> kept;
  for (const PngChunk& c : chunks)
    if (!c.of_form) kept.push_back(c);
  return kept;
}

// libpng writes the chunks as they are, each where it stood: before the
// palette, between it and the image data, or after the image data.
void set_source_chunks(png_struct_def* png, png_info_def* info, const std::vector<PngChunk>& chunks) {
  std::vector<png_unknown_chunk> list;
  for (const PngChunk& c : chunks) {
    if (c.type == "PLTE") continue;
    png_unknown_chunk u{};
    std::memcpy(u.name, c.type.data(), 4);
    u.name[4] = 0;
    u.data = reinterpret_cast<png_bytep>(const_cast<char*>(c.data.data()));
    u.size = c.data.size();
    u.location = static_cast<png_byte>(c.after_image ? PNG_AFTER_IDAT : c.after_palette ? PNG_HAVE_PLTE : PNG_HAVE_IHDR);
    list.push_back(u);
  }
  if (list.empty()) return;
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_unknown_chunks(png, info, list.data(), static_cast<int>(list.size()));
}

std::vector<PngChunk> png_ancillary_chunks(const uint8_t* data, size_t size, bool colour_of_form,
                                           std::vector<std::string>* damaged) {
  std::vector<PngChunk> chunks;
  bool after_image = false;
  bool after_palette = false;
  bool palette_file = false;
  for (size_t at = 8; size - at >= 12;) {
    const uint32_t length = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                            static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    if (length > size - at - 12) break;
    const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
    if (type == "IEND") break;
    if (type == "IDAT") after_image = true;
    if (type == "IHDR" && length >= 10) palette_file = data[at + 8 + 9] == 3;
    const bool suggested = type == "PLTE" && !palette_file;
    const uint8_t* end = data + at + 8 + length;
    const uint32_t crc = static_cast<uint32_t>(end[0]) << 24 | static_cast<uint32_t>(end[1]) << 16 |
                         static_cast<uint32_t>(end[2]) << 8 | end[3];
    const bool intact = crc32(crc32(0, data + at + 4, 4), data + at + 8, length) == crc;
    if (((type[0] & 0x20) != 0 || suggested) && !intact) {
      if (damaged != nullptr) damaged->push_back(type);
    } else if ((type[0] & 0x20) != 0 || suggested) {
      // A suggested palette and its histogram mean nothing without the
      // colour type; nor do the chunks of colour when the image is gray.
      const bool of_colour = type == "tRNS" || type == "bKGD" || type == "sBIT" || type == "hIST";
      chunks.push_back(PngChunk{after_image, type, std::string(reinterpret_cast<const char*>(data + at + 8), length),
                                after_palette && !after_image,
                                suggested || (type == "hIST" && !palette_file) || (colour_of_form && of_colour)});
    }
    if (type == "PLTE") after_palette = true;
    at += 12 + static_cast<size_t>(length);
  }
  return chunks;
}
