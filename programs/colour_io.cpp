/*
 * Turns PNG, PPM and PAM bytes in memory into a ColourImage and writes such images back to a stdio
 * file. PNG goes through libpng: a state struct owns the handles and buffers, a steps function
 * does the calls that can jump out on error, and the caller turns a false result into a failure. A
 * palette image is decoded to indices, then expanded to the colours of its entries, with the
 * indices kept beside the samples. The writer uses those indices when present, or else finds each
 * colour's entry again. The netpbm half parses its headers by hand and checks sizes before it
 * allocates.
 */
#include "colour_io.h"

#include <png.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "pgm.h"
#include "png_memory.h"
#include "program_support.h"
#include "vexa.h"


namespace {

using namespace png_memory;

// Everything with a destructor outlives the setjmp of the steps below.
struct ReadState {
  // The png handle is given the addresses of reader and message, so the struct must stay in place
  // while the handle lives.
  MemoryReader reader;
  PngMessage message;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ColourImage image;
  std::vector<uint8_t> bytes;  // the decoded rows, as libpng gives them
  std::vector<png_bytep> rows;
  bool colour = false;  // what png_needs_channels asks
  int color_type = 0;   // the file's
  // The header's depth before unpacking, such as 4 for a 16-colour palette. read_colour_png stores
  // it as the palette's bit depth.
  int depth = 8;
  bool trns = false;
  ~ReadState() {
    // Either handle may be null here, since start_read throws when one could not be created. The
    // info handle is passed only when it exists.
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// Reads the header; with `pixels`, the image too, expanded to 8 or 16 bits
// (a palette image's indices, one a byte).
bool read_steps(ReadState* s, bool pixels) {
  // A libpng error that jumps to this buffer comes back here with a non-zero value. The jump runs
  // no destructors, so the vectors filled below belong to the state and not to this function.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, &s->reader, read_bytes);
  // Lifts libpng's own limits to 2^31 - 1 a side, so that vexa_check_size below decides which
  // images are too large.
  png_set_user_limits(s->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(s->png, s->info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &width, &height, &depth, &color_type, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
  s->color_type = color_type;
  s->depth = depth;
  s->trns = trns;
  // A gray image's tRNS colour stays its chunk: the image is read_png's.
  s->colour = (color_type & PNG_COLOR_MASK_COLOR) != 0 || (color_type & PNG_COLOR_MASK_ALPHA) != 0;
  if (!pixels) return true;
  // The size is checked before it is narrowed to int32_t and before a buffer is sized by it.
  check_status(vexa_check_size(width, height, VEXA_FORMAT_CONTAINER));
  ColourImage& im = s->image;
  im.width = static_cast<int32_t>(width);
  im.height = static_cast<int32_t>(height);
  im.source_type = VEXA_SOURCE_PNG | (color_type == PNG_COLOR_TYPE_PALETTE ? VEXA_SOURCE_PALETTE : 0);
  im.bit_depth = depth == 16 ? 16 : 8;
  im.interlaced = interlace != PNG_INTERLACE_NONE;
  // Gives each index a byte of its own without scaling it: at depth 4 the byte 0x3A becomes the
  // indices 3 and 10.
  if (color_type == PNG_COLOR_TYPE_PALETTE && depth < 8) png_set_packing(s->png);
  const uint16_t one = 1;
  // PNG stores 16-bit samples high byte first. Where the first byte of `one` is 1 the machine is
  // little-endian, and libpng swaps the bytes so that the memcpy below yields native uint16_t
  // values.
  if (depth == 16 && *reinterpret_cast<const uint8_t*>(&one) == 1) png_set_swap(s->png);
  png_set_interlace_handling(s->png);
  // Applies the transformations asked for above, which must therefore come first. The channel
  // count and row size read next describe the rows as they will be delivered.
  png_read_update_info(s->png, s->info);
  im.channels = png_get_channels(s->png, s->info);
  im.maxval = depth == 16 ? 65535 : 255;
  const size_t row_bytes = png_get_rowbytes(s->png, s->info);
  s->bytes.resize(row_bytes * height);
  s->rows.resize(height);
  // The rows lie end to end in one block, which lets the copy below treat them as a single run.
  // The block must not be resized once these pointers are taken.
  for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = s->bytes.data() + row_bytes * y;
  png_read_image(s->png, s->rows.data());
  // Reads on to the end of the PNG, so an error libpng raises after the pixels fails the read too.
  png_read_end(s->png, nullptr);
  const size_t count = static_cast<size_t>(width) * height * static_cast<size_t>(im.channels);
  im.samples.resize(count);
  if (depth == 16) {
    std::memcpy(im.samples.data(), s->bytes.data(), count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) im.samples[i] = s->bytes[i];
  }
  return true;
}

// Creates the two libpng handles over the caller's bytes, which are referenced and must outlive
// the read. On bad_alloc the caller's ReadState still frees whichever handle was made.
void start_read(ReadState* s, const uint8_t* data, size_t size) {
  s->reader.data = data;
  s->reader.size = size;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->message, on_error, on_warning);
  if (s->png != nullptr) s->info = png_create_info_struct(s->png);
  if (s->png == nullptr || s->info == nullptr) throw std::bad_alloc();
}

// Picks the error by searching the recorded message for the word "truncated"; other messages are
// quoted in the general error.
[[noreturn]] void fail_png(const ReadState& s) {
  if (std::strstr(s.message.text, "truncated") != nullptr) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PNG file (%s)!", s.message.text);
}

// Holds what must survive a jump out of write_steps: the handles and the row buffer are freed by
// this destructor in the caller's frame.
struct WriteState {
  PngMessage message;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> row;
  ~WriteState() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

// The entries of a palette image and each pixel's index; `alphas` to make
// a tRNS of (none when it is written as the source's chunk).
struct Palette {
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;
  std::vector<uint8_t> indices;
  // Bits an index takes in the file. In `indices` each one takes a whole byte at every depth.
  int depth = 8;
};

// An entry's colour and alpha as one number.
uint32_t colour_key(uint32_t r, uint32_t g, uint32_t b, uint32_t alpha) { return r << 24 | g << 16 | b << 8 | alpha; }

// The data of the source's chunk of this type among the chunks kept; empty when it had none.
std::string chunk_data(const std::vector<PngChunk>& chunks, const char* type) {
  for (const PngChunk& c : chunks)
    if (c.type == type) return c.data;
  return "";
}

// The palette's entries as colour keys, their alphas those of the tRNS
// (255 past its end).
std::vector<uint32_t> entry_keys(const PngPalette& palette, const std::string& trns) {
  // Entries are packed RGB triples, so six bytes make two keys and an incomplete triple at the end
  // is dropped.
  std::vector<uint32_t> keys(palette.entries.size() / 3);
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto* e = reinterpret_cast<const uint8_t*>(palette.entries.data() + 3 * i);
    // A tRNS may be shorter than the palette: with 2 alphas and 5 entries, entries 2 to 4 get 255.
    keys[i] = colour_key(e[0], e[1], e[2], i < trns.size() ? static_cast<uint8_t>(trns[i]) : 255);
  }
  return keys;
}

// The pixels of a palette image held as their colours (gray, RGB or RGBA
// samples) as indices into its own palette: the first entry of each colour.
Palette own_palette_of(const ColourImage& im) {
  Palette p;
  // Depth 4 allows 16 entries. At depth 8 the bound is 256, as many as the byte-wide indices can
  // address.
  if (im.palette.entries.size() / 3 > (size_t{1} << im.palette.bit_depth))
    fail(VEXA_ERROR_CORRUPT_DATA, "The image's palette has more entries than its depth holds!");
  const std::vector<uint32_t> keys = entry_keys(im.palette, chunk_data(im.chunks, "tRNS"));
  std::map<uint32_t, uint8_t> index;
  // Runs backwards so that the lowest entry is stored last and wins: for the colours A, B, A the
  // key of A is first given 2, then 0.
  for (size_t i = keys.size(); i-- > 0;) index[keys[i]] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < keys.size(); ++i)
    p.colours.push_back(png_color{static_cast<png_byte>(keys[i] >> 24), static_cast<png_byte>(keys[i] >> 16),
                                  static_cast<png_byte>(keys[i] >> 8)});
  p.depth = im.palette.bit_depth;
  const size_t pixels = static_cast<size_t>(im.width) * im.height;
  const size_t c = static_cast<size_t>(im.channels);
  // Kept indices are preferred because samples cannot tell two entries of the same colour apart.
  if (im.indices.size() == pixels) {
    // Its own indices, which must lie in the palette.
    for (const uint8_t i : im.indices)
      if (i >= keys.size()) fail(VEXA_ERROR_CORRUPT_DATA, "A pixel's index is past the image's palette!");
    p.indices = im.indices;
    return p;
  }
  p.indices.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t* s = im.samples.data() + i * c;
    // A gray sample is looked up as equal red, green and blue. Without an alpha channel the key
    // has alpha 255, so it does not match an entry that the tRNS makes translucent.
    const uint32_t key = c == 1 ? colour_key(s[0], s[0], s[0], 255)
                                : colour_key(s[0], s[1], s[2], c == 4 ? s[3] : 255);
    const auto it = index.find(key);
    if (it == index.end()) fail(VEXA_ERROR_CORRUPT_DATA, "A pixel's colour is not in the image's palette!");
    p.indices[i] = it->second;
  }
  return p;
}

// The smallest palette depth PNG has for this many colours: 5 colours need 4 bits, 17 need 8.
int palette_depth(size_t colours) {
  return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

// Builds a palette from the pixels, with entries in order of first appearance. The caller must
// pass RGB or RGBA samples of at most 255, as each has eight bits in the key. Alphas of 255 at the
// end are dropped: 255, 0, 255 becomes 255, 0, and a fully opaque image gets no tRNS.
Palette palette_of(const ColourImage& im) {
  Palette p;
  std::map<uint32_t, uint8_t> seen;
  const size_t pixels = static_cast<size_t>(im.width) * im.height;
  p.indices.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t* s = im.samples.data() + i * static_cast<size_t>(im.channels);
    const uint32_t alpha = im.channels == 4 ? s[3] : 255;
    const uint32_t key = static_cast<uint32_t>(s[0]) << 24 | static_cast<uint32_t>(s[1]) << 16 | s[2] << 8 | alpha;
    auto it = seen.find(key);
    if (it == seen.end()) {
      // Tested before the insertion: the 256th colour gets index 255, and one more would not fit a
      // uint8_t.
      if (seen.size() == 256) fail(VEXA_ERROR_INVALID_ARGUMENT, "More than 256 colours for a palette PNG!");
      // The new index is the map's size before the insertion, which is also the position the
      // colour takes in p.colours.
      it = seen.emplace(key, static_cast<uint8_t>(seen.size())).first;
      p.colours.push_back(png_color{static_cast<png_byte>(s[0]), static_cast<png_byte>(s[1]), static_cast<png_byte>(s[2])});
      p.alphas.push_back(static_cast<png_byte>(alpha));
    }
    p.indices[i] = it->second;
  }
  // tRNS holds the alphas up to the last entry below 255.
  while (!p.alphas.empty() && p.alphas.back() == 255) p.alphas.pop_back();
  p.depth = palette_depth(p.colours.size());
  return p;
}


// The file's ancillary chunks, in their order: the image written back has
// the colour type, depth and palette of the file, so each keeps its meaning
// (a palette's tRNS, bKGD and hIST among them).
void keep_chunks(const ReadState& s, ColourImage* im) {
  // Works on the raw bytes and not on libpng's info. It must run before expand_palette, which
  // looks for the tRNS among these chunks.
  im->chunks = png_ancillary_chunks(s.reader.data, s.reader.size, false, &im->damaged);
}

// A truecolour image's suggested palette among its chunks, when it can be
// written (RGB or RGBA, 1 to 256 entries); none else.
std::vector<png_color> suggested_palette(const ColourImage& im) {
  // An empty result also tells write_colour_png to leave out the PLTE and hIST chunks marked
  // of_form.
  std::vector<png_color> entries;
  for (const PngChunk& c : im.chunks)
    if (c.type == "PLTE" && (im.channels == 3 || im.channels == 4) && c.data.size() % 3 == 0 &&
        c.data.size() >= 3 && c.data.size() <= 768)
      for (size_t i = 0; i < c.data.size(); i += 3)
        entries.push_back(png_color{static_cast<png_byte>(c.data[i]), static_cast<png_byte>(c.data[i + 1]),
                                    static_cast<png_byte>(c.data[i + 2])});
  return entries;
}

// The data of the file's PLTE chunk.
std::string palette_entries(const uint8_t* data, size_t size) {
  // Chunks start after the 8-byte signature, each with 4 bytes of length, 4 of type, the data and
  // 4 of CRC. An IHDR of 13 data bytes at 8 thus puts the next chunk at 8 + 12 + 13 = 33.
  for (size_t at = 8; size - at >= 12;) {
    const uint32_t length = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                            static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    // Comparing with what is left, instead of adding the length to the position, cannot overflow,
    // and it keeps the data and CRC inside the buffer.
    if (length > size - at - 12) break;
    if (std::memcmp(data + at + 4, "PLTE", 4) == 0) return std::string(reinterpret_cast<const char*>(data + at + 8), length);
    at += 12 + static_cast<size_t>(length);
  }
  return "";
}

// A palette image's indices (one a sample) as the colours of its entries:
// RGB, or RGBA when it has a tRNS.
void expand_palette(ColourImage* im) {
  const std::vector<uint32_t> keys = entry_keys(im->palette, chunk_data(im->chunks, "tRNS"));
  std::map<uint32_t, size_t> first;
  // Maps each colour to its lowest entry, again by running backwards.
  for (size_t i = keys.size(); i-- > 0;) first[keys[i]] = i;
  const bool alpha = !chunk_data(im->chunks, "tRNS").empty();
  im->channels = alpha ? 4 : 3;
  const size_t pixels = static_cast<size_t>(im->width) * im->height;
  std::vector<uint16_t> samples(pixels * static_cast<size_t>(im->channels));
  for (size_t i = 0; i < pixels; ++i) {
    const size_t index = im->samples[i];
    // Checked before keys is indexed. With an empty palette the first pixel already fails.
    if (index >= keys.size()) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PNG file (palette index out of range)!");
    // With the entries red, blue, red, a pixel of index 2 sets the flag, since its colour alone
    // would lead back to entry 0.
    if (first[keys[index]] != index) im->repeated_entries = true;
    uint16_t* s = samples.data() + i * static_cast<size_t>(im->channels);
    // The shifts are 24, 16, 8 and 0 for red, green, blue and alpha. With three channels the alpha
    // byte is not reached.
    for (int c = 0; c < im->channels; ++c) s[c] = static_cast<uint16_t>(keys[index] >> (24 - 8 * c) & 0xFF);
  }
  // The samples still hold the indices at this point, so they must be copied before the colours
  // replace them.
  im->indices.assign(im->samples.begin(), im->samples.end());
  im->samples = std::move(samples);
}

// `suggested`: a truecolour image's suggested palette, written as its PLTE;
// `chunks` the image's that are written.
bool write_steps(WriteState* s, FILE* file, const ColourImage& im, const Palette* palette,
                 const std::vector<png_color>& suggested, const std::vector<PngChunk>& chunks) {
  // As in read_steps, an error jumps back here past any destructors, so the row buffer lives in
  // the WriteState and the vectors passed in belong to the caller.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_init_io(s->png, file);
  // Indexed by the channel count, 1 to 4; the zero in front only fills place 0.
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  const int depth = palette != nullptr ? palette->depth : im.maxval > 255 ? 16 : 8;
  png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(im.width), static_cast<png_uint_32>(im.height), depth,
               palette != nullptr ? PNG_COLOR_TYPE_PALETTE : types[im.channels],
               im.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette != nullptr) {
    png_set_PLTE(s->png, s->info, palette->colours.data(), static_cast<int>(palette->colours.size()));
    if (!palette->alphas.empty())
      png_set_tRNS(s->png, s->info, palette->alphas.data(), static_cast<int>(palette->alphas.size()), nullptr);
  }
  if (!suggested.empty()) png_set_PLTE(s->png, s->info, suggested.data(), static_cast<int>(suggested.size()));
  // The chunks must be handed over before png_write_info, which writes the info that precedes the
  // pixels. png_write_end gets the same info for what may follow them.
  set_source_chunks(s->png, s->info, chunks);
  png_write_info(s->png, s->info);
  // The rows passed below hold one index a byte, and libpng packs them to the depth. Only a
  // palette gives a depth below 8 here.
  if (depth < 8) png_set_packing(s->png);
  const size_t per_row = static_cast<size_t>(im.width) * static_cast<size_t>(im.channels);
  s->row.resize(per_row * 2);
  // Interlaced, libpng takes every row once per pass and keeps the pass's pixels.
  const int passes = im.interlaced ? png_set_interlace_handling(s->png) : 1;
  for (int64_t line = 0; line < int64_t{passes} * im.height; ++line) {
    const int32_t y = static_cast<int32_t>(line % im.height);
    if (palette != nullptr) {
      png_write_row(s->png, palette->indices.data() + static_cast<size_t>(y) * im.width);
      continue;
    }
    const uint16_t* src = im.samples.data() + static_cast<size_t>(y) * per_row;
    for (size_t i = 0; i < per_row; ++i) {
      if (depth == 16) {
        // Written high byte first as PNG wants, whatever the machine's order: 0x1234 becomes 0x12,
        // 0x34. That is why no swap is asked of libpng here.
        s->row[2 * i] = static_cast<uint8_t>(src[i] >> 8);
        s->row[2 * i + 1] = static_cast<uint8_t>(src[i]);
      } else {
        s->row[i] = static_cast<uint8_t>(src[i]);
      }
    }
    png_write_row(s->png, s->row.data());
  }
  png_write_end(s->png, s->info);
  return true;
}

}  // namespace

// Lists the palette's entries in order, each taking image.channels values, so that they can be
// compared with or used like the image's own samples.
std::vector<uint16_t> palette_samples(const ColourImage& image) {
  const std::vector<uint32_t> keys = entry_keys(image.palette, chunk_data(image.chunks, "tRNS"));
  std::vector<uint16_t> samples;
  for (const uint32_t key : keys)
    for (int c = 0; c < image.channels; ++c) samples.push_back(static_cast<uint16_t>(key >> (24 - 8 * c) & 0xFF));
  return samples;
}

// Decodes only the header. The answer is true for a colour type with colour or alpha, and false
// for plain gray even with a tRNS. Data libpng rejects raises an error instead of returning false.
bool png_needs_channels(const uint8_t* data, size_t size) {
  ReadState s;
  start_read(&s, data, size);
  if (!read_steps(&s, false)) fail_png(s);
  return s.colour;
}

ColourImage read_colour_png(const uint8_t* data, size_t size) {
  ReadState s;
  start_read(&s, data, size);
  if (!read_steps(&s, true)) fail_png(s);
  keep_chunks(s, &s.image);
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    s.image.palette.bit_depth = s.depth;
    // Both the chunks and the entries must be in place before expand_palette, which builds its
    // colours from the two.
    s.image.palette.entries = palette_entries(data, size);
    expand_palette(&s.image);
  }
  // A member of a local is not moved implicitly, so without std::move the whole image would be
  // copied.
  return std::move(s.image);
}

// Chooses between an indexed and a direct PNG, gathers the chunks that go with that choice and
// runs write_steps. The file stays open and belongs to the caller.
void write_colour_png(FILE* file, const char* name, const ColourImage& image) {
  // Cleared so that an error number left from earlier is not taken for one of this write.
  errno = 0;
  Palette palette;
  // Its own palette for gray, RGB or RGBA samples (an archive's records may
  // say anything), else one of the colours used for RGB or RGBA.
  const bool own = !image.palette.empty() && (image.channels == 1 || image.channels == 3 || image.channels == 4);
  const bool indexed = (image.source_type & VEXA_SOURCE_PALETTE) != 0 && image.maxval == 255 &&
                       (image.channels == 3 || image.channels == 4 || own);
  // Done before libpng is given the file, so an image whose palette cannot be made fails with
  // nothing written.
  if (indexed) palette = own ? own_palette_of(image) : palette_of(image);
  WriteState s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.message, on_error, on_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) throw std::bad_alloc();
  // The suggested palette and its histogram, or neither.
  const std::vector<png_color> suggested = indexed ? std::vector<png_color>() : suggested_palette(image);
  std::vector<PngChunk> chunks;
  // Without a suggested palette, PLTE and hIST chunks marked of_form are left out. Those without
  // the mark pass through, as do the other types.
  for (const PngChunk& c : image.chunks)
    if (!suggested.empty() || !c.of_form || (c.type != "PLTE" && c.type != "hIST")) chunks.push_back(c);
  // The stream's error flag is checked as well, for a failed write that did not make libpng jump.
  if (!write_steps(&s, file, image, indexed ? &palette : nullptr, suggested, chunks) || std::ferror(file))
    fail_write(name);
}

// Accepts P3, P6 and P7 followed by white space; the gray and bitmap kinds P1, P2, P4 and P5 are
// refused.
bool has_colour_netpbm_signature(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && (data[1] == '3' || data[1] == '6' || data[1] == '7') &&
         is_netpbm_space(data[2]);
}

namespace {

// A PAM header's token: letters, digits and underscores after white space
// and comments.
std::string read_token(const uint8_t* data, size_t size, size_t* pos) {
  // Takes any bytes up to white space, at most 64, so the rest of a longer word is returned by the
  // next call. At the end of the data the token is empty.
  skip_space(data, size, pos);
  std::string t;
  while (*pos < size && !is_netpbm_space(data[*pos]) && t.size() < 64) t.push_back(static_cast<char>(data[(*pos)++]));
  return t;
}

}  // namespace

ColourImage parse_colour_netpbm(const uint8_t* data, size_t size) {
  if (!has_colour_netpbm_signature(data, size)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a PPM or PAM file!");
  const char kind = static_cast<char>(data[1]);
  const char* type = kind == '7' ? "PAM" : "PPM";
  size_t pos = 2;
  int64_t width = 0, height = 0, depth = 3, maxval = 0;
  if (kind == '7') {
    // Starts at 0 so that a header without DEPTH fails the range check below. For a PPM the depth
    // stays 3.
    depth = 0;
    for (;;) {
      // Fields may come in any order, and a repeated one overwrites the earlier value. Data that
      // ends before ENDHDR gives an empty key, which matches nothing and ends the loop with an
      // error.
      const std::string key = read_token(data, size, &pos);
      if (key == "ENDHDR") break;
      int64_t* field = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth
                       : key == "MAXVAL" ? &maxval : nullptr;
      if (field != nullptr) {
        if (!read_decimal(data, size, &pos, field)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PAM file (its header does not parse)!");
      } else if (key == "TUPLTYPE") {
        // The tuple type is read only to step over it; DEPTH alone sets the channels.
        read_token(data, size, &pos);
      } else {
        fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PAM file (its header does not parse)!");
      }
    }
    // ENDHDR ends its line.
    while (pos < size && data[pos] != '\n') ++pos;
    if (pos >= size) fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
    ++pos;
    if (depth < 1 || depth > 4) fail(VEXA_ERROR_INVALID_ARGUMENT, "A PAM of depth %lld: vexa takes 1 to 4!", static_cast<long long>(depth));
  } else {
    if (!read_decimal(data, size, &pos, &width) || !read_decimal(data, size, &pos, &height) ||
        !read_decimal(data, size, &pos, &maxval) || pos >= size || !is_netpbm_space(data[pos]))
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid %s file (its header does not parse)!", type);
    // Exactly one white space byte ends the header. Skipping more could swallow a first sample
    // whose byte happens to be a space or newline.
    ++pos;
  }
  // Only the bytes before the samples are searched, since a raw sample may equal '#' by chance.
  const bool header_comments = std::find(data, data + pos, '#') != data + pos;
  check_status(vexa_check_size(width, height, VEXA_FORMAT_CONTAINER));
  if (maxval < 1 || maxval > 65535) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid %s file (maxval outside 1..65535)!", type);
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(depth);
  const bool wide = maxval > 255;
  const bool plain = kind == '3';
  // Checked before the samples are allocated, so a short file cannot claim a huge image. Plain
  // samples need a digit each and a separator between them: a 2 by 1 P3 has 6 samples and needs 11
  // bytes. Raw ones take one or two bytes.
  if (size - pos < (plain ? 2 * count - 1 : (wide ? 2 : 1) * count))
    fail(VEXA_ERROR_INVALID_ARGUMENT, "Image data is truncated!");
  ColourImage im;
  im.width = static_cast<int32_t>(width);
  im.height = static_cast<int32_t>(height);
  im.channels = static_cast<int32_t>(depth);
  im.maxval = static_cast<int32_t>(maxval);
  im.source_type = VEXA_SOURCE_PGM | (plain ? VEXA_SOURCE_PLAIN : 0) | (kind == '7' ? VEXA_SOURCE_PAM : 0);
  im.bit_depth = wide ? 16 : 8;
  im.header_comments = header_comments;
  im.samples.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    int64_t v = 0;
    if (plain) {
      if (!read_decimal(data, size, &pos, &v)) fail(VEXA_ERROR_INVALID_ARGUMENT, "Not a valid PPM file (a sample is not a number)!");
    } else {
      // Raw samples are found by offset from pos, which stays at the first one, while plain
      // samples advance it. Wide ones have the high byte first: 0x01, 0x2C is 300.
      v = wide ? (data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]) : data[pos + i];
    }
    if (v > maxval) fail(VEXA_ERROR_INVALID_ARGUMENT, "Sample value exceeds maxval!");
    im.samples[i] = static_cast<uint16_t>(v);
  }
  return im;
}

// Writes PAM when the source was one or when the channels are not three, which PPM cannot hold.
// The plain form is kept only for a PPM.
void write_colour_netpbm(FILE* file, const char* name, const ColourImage& im) {
  errno = 0;
  const bool pam = (im.source_type & VEXA_SOURCE_PAM) != 0 || im.channels != 3;
  const bool plain = !pam && (im.source_type & VEXA_SOURCE_PLAIN) != 0;
  char header[160];
  int n;
  if (pam) {
    const char* tuple = im.channels == 1 ? (im.maxval == 1 ? "BLACKANDWHITE" : "GRAYSCALE")
                        : im.channels == 2 ? "GRAYSCALE_ALPHA" : im.channels == 3 ? "RGB" : "RGB_ALPHA";
    n = std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                      im.width, im.height, im.channels, im.maxval, tuple);
  } else {
    n = std::snprintf(header, sizeof header, "P%c\n%d %d\n%d\n", plain ? '3' : '6', im.width, im.height, im.maxval);
  }
  TextOut out{file, true, {}};
  out.put(header, static_cast<size_t>(n));
  const size_t per_row = static_cast<size_t>(im.width) * static_cast<size_t>(im.channels);
  std::string bytes;
  // One row's buffer for images held in samples8: each row is widened into it, so the code below
  // sees 16-bit samples either way. It is empty when samples8 is.
  std::vector<uint16_t> wide(im.samples8.empty() ? 0 : per_row);
  for (int32_t y = 0; y < im.height; ++y) {
    const uint16_t* row = im.samples.data() + static_cast<size_t>(y) * per_row;
    if (!im.samples8.empty()) {
      std::copy_n(im.samples8.data() + static_cast<size_t>(y) * per_row, per_row, wide.data());
      row = wide.data();
    }
    if (plain) {
      put_plain_samples(&out, row, static_cast<int64_t>(per_row));
      continue;
    }
    bytes.clear();
    for (size_t i = 0; i < per_row; ++i) {
      // Above 255 a sample takes two bytes, high byte first, as parse_colour_netpbm reads them.
      if (im.maxval > 255) bytes.push_back(static_cast<char>(row[i] >> 8));
      bytes.push_back(static_cast<char>(row[i] & 0xFF));
    }
    out.put(bytes.data(), bytes.size());
  }
  // Flushed before the checks, so that a failure in writing the last bytes is still noticed.
  out.flush();
  if (!out.ok || std::ferror(file)) fail_write(name);
}
