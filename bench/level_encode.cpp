// Encodes one PGM at an effort level (or with encvexa's search), with any of
// the search controls set by hand, and prints the file's size in bytes: the
// driver of bench/compare.sh's effort levels, and of the measurements that
// chose the levels.
//
//   level_encode [-e level] [-M n] [-K n] [-V n] [-I n] [-J n] [-q n] [-A n] [-t 0|1]
//                [-f] [-F] [-o] [-P n] [-R n] [-Q n] [-h] [-g gain] [-p patience] [-v]
//                in.pgm out.vx
//
// -e 0..9 takes a level (0: the default), none: encvexa's search. -M, -K, -V
// (model shapes), -I (stage 1), -J (stage 2), -q (quick iterations), -t
// (stage-1 iterations keep the classes), -f/-F (fixed blocks on/off), -o,
// -P (refinement pairs per class), -R (refinement row step), -Q (stage-2
// patience with refinement), -h, -g (stage-1 stop gain), -p (stage-1
// patience) then override the level.
// -v prints the settings used. Threads from VEXA_THREADS, as encvexa.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/encode.h"
#include "program_images.h"
#include "program_support.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: level_encode [-e level] [-M n] [-K n] [-V n] [-I n] [-J n] [-q n] [-A n] [-t 0|1] [-f|-F] [-o] "
               "[-P n] [-R n] [-Q n] [-h] [-g gain] [-p patience] [-v] in.pgm out.vx\n");
  return 2;
}

int run(int argc, char** argv) {
  int effort = VEXA_EFFORT_NONE, classes = 0, order = 0, iterations = 0, second = 0, patience = 0;
  int quick = -1, shapes = 0, tune_only = -1, accuracy = -2;
  int fixed = -1, refine = 0, huffman = 0, pairs = -1, row_step = 0, refine_patience = 0;
  double gain = -1;
  bool verbose = false;
  std::string in, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "-e") effort = std::atoi(value());
    else if (a == "-M") classes = std::atoi(value());
    else if (a == "-K") order = std::atoi(value());
    else if (a == "-I") iterations = std::atoi(value());
    else if (a == "-J") second = std::atoi(value());
    else if (a == "-g") gain = std::atof(value());
    else if (a == "-p") patience = std::atoi(value());
    else if (a == "-q") quick = std::atoi(value());
    else if (a == "-V") shapes = std::atoi(value());
    else if (a == "-A") accuracy = std::atoi(value());
    else if (a == "-t") tune_only = std::atoi(value());
    else if (a == "-f") fixed = 1;
    else if (a == "-F") fixed = 0;
    else if (a == "-o") refine = 1;
    else if (a == "-P") pairs = std::atoi(value());
    else if (a == "-R") row_step = std::atoi(value());
    else if (a == "-Q") refine_patience = std::atoi(value());
    else if (a == "-h") huffman = 1;
    else if (a == "-v") verbose = true;
    else if (!a.empty() && a[0] == '-') return usage();
    else if (in.empty()) in = a;
    else out = a;
  }
  if (in.empty() || out.empty()) return usage();
  GrayImage image = load_pgm(in.c_str());
  const int64_t pixels = static_cast<int64_t>(image.width) * image.height;

  vexa_encode_options o;
  vexa_encode_options_init(&o);
  o.effort = effort;
  o.huffman = huffman;
  vexa::EncoderOptions r = vexa::resolve_encode_options(o, pixels);
  if (classes > 0) r.classes = classes;
  if (order > 0) r.order = order;
  if (iterations > 0) r.iterations = iterations;
  if (second > 0) r.second_iterations = second;
  if (fixed >= 0) r.fixed_blocks = fixed != 0;
  if (refine) r.refine = true;
  if (pairs >= 0) r.refine_pairs = pairs;
  if (row_step > 0) r.refine_row_step = row_step;
  if (refine_patience > 0) r.refine_patience = refine_patience;
  if (gain >= 0) r.stop_gain = gain;
  if (patience > 0) r.patience = patience;
  if (quick >= 0) r.quick_iterations = quick;
  if (shapes > 0) r.shapes = shapes;
  if (accuracy >= -1) r.accuracy = accuracy;
  if (tune_only >= 0) r.tune_only = tune_only != 0;
  r.threads = threads_from_environment();
  if (verbose)
    std::fprintf(stderr, "M %d K %d V %d I %d J %d quick %d tune-only %d fixed %d refine %d pairs %d row step %d "
                 "stage-2 patience %d patience %d "
                 "gain %g\n",
                 r.classes, r.order, r.shapes, r.iterations, r.second_iterations, r.quick_iterations, r.tune_only,
                 r.fixed_blocks, r.refine, r.refine_pairs, r.refine_row_step, r.refine_patience, r.patience, r.stop_gain);

  vexa::OutStream stream;
  vexa::encode_codestream(view_of(image), r, vexa::ProgressSink{}, &stream, nullptr);
  FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr || std::fwrite(stream.bytes.data(), 1, stream.bytes.size(), f) != stream.bytes.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "level_encode: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%zu\n", stream.bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run_program(run, argc, argv); }
