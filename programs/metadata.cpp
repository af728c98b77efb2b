/*
 * Packs what a source file carried beside its pixels into a flat run of items, and reads such a
 * run back. An item is a kind byte, a four-byte length with the most significant byte first, and
 * the payload. metadata_of writes the items and records_of walks them, so a change of layout must
 * be made in both. The palette's place among the chunks is kept by the order of items and by the
 * chunks' kinds. The last two functions turn the records into text for the user.
 */
#include "metadata.h"

#include "vexa.h"

namespace {

// The length covers a and b together and no boundary is stored, so the reader must know the split,
// such as the four characters of a chunk type. A gAMA chunk with 4 bytes of data gets length 8 and
// takes 13 bytes in all.
void put_item(std::vector<uint8_t>* out, int kind, const std::string& a, const std::string& b) {
  const uint32_t n = static_cast<uint32_t>(a.size() + b.size());
  out->push_back(static_cast<uint8_t>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(n >> shift));
  out->insert(out->end(), a.begin(), a.end());
  out->insert(out->end(), b.begin(), b.end());
}

// A PNG form item's three bytes.
PngForm form_of(const char* bytes) {
  // Read as unsigned, so that a byte above 127 does not turn negative where char is signed.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  return PngForm{b[0], b[1], b[2]};
}

std::string chunk_types(const std::vector<PngChunk>& chunks, const char* separator) {
  std::string text;
  for (const PngChunk& c : chunks) text += (text.empty() ? "" : separator) + c.type;
  return text;
}

}  // namespace

std::vector<uint8_t> metadata_of(const SourceRecords& records) {
  std::vector<uint8_t> out;
  if (records.pages) put_item(&out, VEXA_META_PAGES, "", "");
  if (records.raw_type != 0) put_item(&out, VEXA_META_RAW, std::string(1, static_cast<char>(records.raw_type)), "");
  if (!records.png_form.empty())
    put_item(&out, VEXA_META_PNG_FORM,
             std::string{static_cast<char>(records.png_form.color_type), static_cast<char>(records.png_form.bit_depth),
                         static_cast<char>(records.png_form.interlace)},
             "");
  // The palette between the chunks that stood before it and those after it:
  // its depth, and its entries unless the tiles hold them.
  bool palette_put = records.palette.empty();
  // The payload is two bytes when the tiles hold the palette, else two bytes and the entries: 16
  // colours of three bytes make 50.
  auto put_palette = [&] {
    const char form = records.palette.in_tiles ? '\1' : '\0';
    put_item(&out, VEXA_META_PNG_PALETTE, std::string{form, static_cast<char>(records.palette.bit_depth)},
             records.palette.in_tiles ? std::string() : records.palette.entries);
    palette_put = true;
  };
  for (const PngChunk& c : records.chunks) {
    // The first chunk from behind the palette brings the palette out ahead of itself: gAMA before
    // and tRNS after give the items gAMA, palette, tRNS.
    if (!palette_put && (c.after_palette || c.after_image)) put_palette();
    // after_image is tested first, so it decides the kind when both flags are set.
    const int kind = c.after_image ? VEXA_META_PNG_AFTER_IMAGE
                     : c.after_palette ? VEXA_META_PNG_AFTER_PALETTE : VEXA_META_PNG_BEFORE_IMAGE;
    // Of the form: its own kind, its place in a byte before it.
    if (c.of_form)
      put_item(&out, VEXA_META_PNG_FORM_CHUNK, std::string(1, static_cast<char>(c.after_image ? 2 : c.after_palette ? 1 : 0)),
               c.type + c.data);
    else
      put_item(&out, kind, c.type, c.data);
  }
  // No chunk followed the palette, so it goes after the last one.
  if (!palette_put) put_palette();
  for (const std::string& c : records.comments) put_item(&out, VEXA_META_COMMENT, c, "");
  return out;
}

// Malformed input does not fail: an item whose payload does not suit its kind is passed over. `at`
// stays within size because of the length check below, so size - at cannot wrap.
SourceRecords records_of(const uint8_t* items, size_t size) {
  SourceRecords records;
  for (size_t at = 0; size - at >= static_cast<size_t>(VEXA_META_ITEM_HEADER_BYTES);) {
    const int kind = items[at];
    const size_t n = static_cast<size_t>(items[at + 1]) << 24 | static_cast<size_t>(items[at + 2]) << 16 |
                     static_cast<size_t>(items[at + 3]) << 8 | items[at + 4];
    const char* bytes = reinterpret_cast<const char*>(items + at + VEXA_META_ITEM_HEADER_BYTES);
    // A payload longer than what is left ends the walk and keeps the records read so far.
    // Comparing with the remainder avoids a sum that could overflow.
    if (n > size - at - static_cast<size_t>(VEXA_META_ITEM_HEADER_BYTES)) break;
    const bool chunk = kind == VEXA_META_PNG_BEFORE_IMAGE || kind == VEXA_META_PNG_AFTER_IMAGE ||
                       kind == VEXA_META_PNG_AFTER_PALETTE;
    if (chunk && n >= 4)
      records.chunks.push_back(PngChunk{kind == VEXA_META_PNG_AFTER_IMAGE, std::string(bytes, 4),
                                        std::string(bytes + 4, n - 4), kind == VEXA_META_PNG_AFTER_PALETTE, false});
    // A palette of colours (form 0) of a PNG depth, of 1 to 256 entries;
    // or (form 1) the tiles' palette, its depth alone.
    else if (kind == VEXA_META_PNG_PALETTE && n >= 5 && (n - 2) % 3 == 0 && n - 2 <= 768 && bytes[0] == 0 &&
             (bytes[1] == 1 || bytes[1] == 2 || bytes[1] == 4 || bytes[1] == 8))
      records.palette = PngPalette{bytes[1], std::string(bytes + 2, n - 2)};
    else if (kind == VEXA_META_PNG_PALETTE && n == 2 && bytes[0] == 1 &&
             (bytes[1] == 1 || bytes[1] == 2 || bytes[1] == 4 || bytes[1] == 8))
      records.palette = PngPalette{bytes[1], "", true};
    else if (kind == VEXA_META_PAGES)
      records.pages = true;
    else if (kind == VEXA_META_RAW && n == 1 && bytes[0] >= VEXA_META_RAW_U8 && bytes[0] <= VEXA_META_RAW_U16LE)
      records.raw_type = bytes[0];
    else if (kind == VEXA_META_PNG_FORM_CHUNK && n >= 5 && bytes[0] >= 0 && bytes[0] <= 2)
      records.chunks.push_back(PngChunk{bytes[0] == 2, std::string(bytes + 1, 4), std::string(bytes + 5, n - 5),
                                        bytes[0] == 1, true});
    // A form PNG allows (else skipped, as an unknown kind).
    else if (kind == VEXA_META_PNG_FORM && n == 3 && png_form_valid(form_of(bytes)))
      records.png_form = form_of(bytes);
    else if (kind == VEXA_META_COMMENT)
      records.comments.emplace_back(bytes, n);
    // Reached whether or not a branch took the item, which is how unknown kinds are skipped.
    at += static_cast<size_t>(VEXA_META_ITEM_HEADER_BYTES) + n;
  }
  return records;
}

// The text grows at the front, with PLTE and then the form put before the chunk types, and the
// comment count goes last: "RGBA 16, gAMA, 2 comments".
std::string describe_records(const SourceRecords& records) {
  std::string text = chunk_types(records.chunks, " ");
  if (!records.palette.empty()) text = "PLTE" + std::string(text.empty() ? "" : " ") + text;
  if (!records.png_form.empty()) {
    // Indexed by PNG colour type; 1 and 5 do not exist in PNG and hold their places with empty
    // strings.
    const char* names[] = {"gray", "", "RGB", "palette", "gray+alpha", "", "RGBA"};
    text = std::string(names[records.png_form.color_type]) + " " + std::to_string(records.png_form.bit_depth) +
           (records.png_form.interlace != 0 ? " interlaced" : "") + (text.empty() ? "" : ", ") + text;
  }
  if (!records.comments.empty()) {
    if (!text.empty()) text += ", ";
    text += std::to_string(records.comments.size()) + (records.comments.size() == 1 ? " comment" : " comments");
  }
  return text.empty() ? "-" : text;
}

std::string records_lost_by(const SourceRecords& records, int type) {
  // The low two bits name the base format; flags above them do not matter here.
  const int base = type & 3;
  std::string lost;
  if (!records.chunks.empty() && base != VEXA_SOURCE_PNG) lost = "the PNG chunks " + chunk_types(records.chunks, ", ");
  // substr(4) drops the leading "the ", giving "the PNG palette and PNG chunks gAMA".
  if (!records.palette.empty() && base != VEXA_SOURCE_PNG)
    lost = lost.empty() ? "the PNG palette" : "the PNG palette and " + lost.substr(4);
  // This needs a PNG output and the two cases above need another one, so it cannot overwrite their
  // text.
  if (!records.comments.empty() && base == VEXA_SOURCE_PNG)
    lost = std::to_string(records.comments.size()) + (records.comments.size() == 1 ? " comment" : " comments");
  return lost;
}
