// encvexa: PGM image in, compressed file out.
#include <cstdio>
#include <new>

#include "common/failure.h"
#include "encoder/encvexa.h"

// Returns encvexa_main's status; a thrown CodecError or failed allocation becomes a message on
// stderr and status 1.
int main(int argc, char** argv) {
  try {
    return encvexa_main(argc, argv);
  } catch (const CodecError& e) {
    // fputs adds no newline of its own.
    std::fputs(e.message.c_str(), stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("Can't allocate memory!\n", stderr);
  }
  return 1;
}
