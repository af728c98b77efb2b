/*
 * The C side of the Python package's overhead benchmark: times vexa_encode
 * (container format, the given iterations and threads) and vexa_decode of a
 * PGM image, RUNS times each, and prints the median wall and processor
 * seconds of each, as overhead.py does for the same calls through Python.
 * On a busy machine, compare the processor seconds of one thread.
 *
 *     cc -O2 -std=c99 -I include python/bench/overhead.c build/libvexa.a -lstdc++ -lpthread -lm -o overhead
 *     ./overhead tests/data/camera.pgm ITERATIONS THREADS RUNS
 */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vexa.h>

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: overhead image.pgm iterations threads runs\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  unsigned width, height, maxval;
  if (f == NULL || fscanf(f, "P5 %u %u %u", &width, &height, &maxval) != 3 || fgetc(f) == EOF) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  uint8_t* pixels = malloc((size_t)width * height);
  uint8_t* decoded = malloc((size_t)width * height);
  if (fread(pixels, 1, (size_t)width * height, f) != (size_t)width * height) return 1;
  fclose(f);
  int runs = atoi(argv[4]);
  /* Wall and processor seconds of each run: encode, then decode. */
  double* times[4];
  for (int i = 0; i < 4; ++i) times[i] = malloc(sizeof(double) * (size_t)runs);

  vexa_encode_options opts;
  vexa_encode_options_init(&opts);
  opts.format = VEXA_FORMAT_CONTAINER;
  opts.max_iterations = atoi(argv[2]);
  opts.threads = atoi(argv[3]);
  vexa_decode_options dopts;
  vexa_decode_options_init(&dopts);
  dopts.threads = opts.threads;
  size_t size = 0;
  for (int r = 0; r < runs; ++r) {
    uint8_t* out;
    double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (vexa_encode(pixels, width, width, height, maxval, &opts, &out, &size) != VEXA_OK) return 1;
    times[0][r] = seconds(CLOCK_MONOTONIC) - wall;
    times[1][r] = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    /* What the binding does before decoding: the header, for the output's size. */
    wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    vexa_info info;
    if (vexa_read_info(out, size, &info) != VEXA_OK || vexa_decode(out, size, &dopts, decoded, width) != VEXA_OK)
      return 1;
    times[2][r] = seconds(CLOCK_MONOTONIC) - wall;
    times[3][r] = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (memcmp(decoded, pixels, (size_t)width * height) != 0) return 1;
    vexa_free(out);
  }
  printf("C       encode %.6f s (cpu %.6f)  decode %.6f s (cpu %.6f)  %zu bytes, medians of %d\n",
         median(times[0], runs), median(times[1], runs), median(times[2], runs), median(times[3], runs), size, runs);
  return 0;
}
