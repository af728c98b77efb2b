/*
 * Encodes a small synthetic image in memory, decodes it again and checks
 * that every pixel came back. Returns 0 on success, 1 on any failure.
 *
 * Build against an installed vexa:
 *     cc -std=c99 encode_decode.c $(pkg-config --cflags --libs vexa)
 * or with CMake, see CMakeLists.txt beside this file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexa.h>

/* Any size: the default format cuts the image into tiles as it needs. */
enum { WIDTH = 67, HEIGHT = 45 };

static int failed(const char* what, vexa_status status) {
  fprintf(stderr, "%s: %s\n", what, vexa_status_string(status));
  return 1;
}

int main(void) {
  /* A diagonal gradient with a little noise from a fixed-seed generator. */
  uint8_t* image = malloc((size_t)WIDTH * HEIGHT);
  if (image == NULL) return failed("image", VEXA_ERROR_OUT_OF_MEMORY);
  uint32_t seed = 1;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      seed = seed * 1103515245u + 12345u;
      image[(size_t)y * WIDTH + x] = (uint8_t)(2 * x + 2 * y + (int)(seed >> 29));
    }
  }

  vexa_encode_options opts;
  vexa_encode_options_init(&opts);
  opts.max_iterations = 8; /* fewer optimisation iterations: quicker, slightly larger */
  uint8_t* encoded = NULL;
  size_t encoded_size = 0;
  vexa_status status = vexa_encode(image, WIDTH, WIDTH, HEIGHT, 255, &opts, &encoded, &encoded_size);
  if (status != VEXA_OK) {
    free(image);
    return failed("vexa_encode", status);
  }
  printf("%dx%d pixels -> %zu bytes, %.3f bits per pixel\n", WIDTH, HEIGHT, encoded_size,
         8.0 * (double)encoded_size / (WIDTH * HEIGHT));

  vexa_info info;
  status = vexa_read_info(encoded, encoded_size, &info);
  int result = 0;
  if (status != VEXA_OK) {
    result = failed("vexa_read_info", status);
  } else if (info.width != WIDTH || info.height != HEIGHT || info.maxval != 255) {
    fprintf(stderr, "vexa_read_info: %ux%u maxval %u\n", (unsigned)info.width, (unsigned)info.height,
            (unsigned)info.maxval);
    result = 1;
  } else {
    printf("classes %d, order %d, %s coding\n", info.classes, info.order, info.huffman ? "Huffman" : "range");
    uint8_t* decoded = malloc((size_t)info.width * info.height);
    if (decoded == NULL) {
      result = failed("decoded image", VEXA_ERROR_OUT_OF_MEMORY);
    } else {
      status = vexa_decode(encoded, encoded_size, NULL, decoded, info.width);
      if (status != VEXA_OK) {
        result = failed("vexa_decode", status);
      } else if (memcmp(decoded, image, (size_t)WIDTH * HEIGHT) != 0) {
        fprintf(stderr, "the decoded image differs\n");
        result = 1;
      } else {
        printf("decoded image is identical\n");
      }
      free(decoded);
    }
  }
  vexa_free(encoded); /* the library's allocation */
  free(image);
  return result;
}
