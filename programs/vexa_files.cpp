/*
 * Reads a whole input, a named file or standard input, into memory, and helps with names and
 * checksums. The reader closes the files it opened before it reports a failure, but leaves
 * standard input open. The suffix tests and the CRC keep no state between calls.
 */
#include "vexa_files.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "program_error.h"


InputData read_input(const std::string& name) {
  InputData input;
  FILE* f = stdin;
  if (name != "-") {
    f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) fail_with_errno();
  }
  if (::fstat(::fileno(f), &input.status) == 0) {
    if (S_ISDIR(input.status.st_mode)) {
      if (f != stdin) std::fclose(f);
      fail(VEXA_ERROR_INVALID_ARGUMENT, "Is a directory (use -r for the files in it)!");
    }
    input.is_file = name != "-" && S_ISREG(input.status.st_mode);
  }
  bool ok;
  try {
    ok = read_stream(f, &input.bytes);
  } catch (...) {
    if (f != stdin) std::fclose(f);
    throw;
  }
  // fclose may change errno, so the read's error is kept across it.
  const int error = errno;
  if (f != stdin) std::fclose(f);
  if (!ok) {
    errno = error;
    fail_with_errno();
  }
  return input;
}

std::string display_name(const std::string& name) { return name == "-" ? "(stdin)" : name; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The tail has to be given in lower case, since only the characters of s are lowered.
bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

uint32_t crc32_of(uint32_t crc, const uint8_t* data, size_t size) {
  // zlib takes at most 2^32 - 1 bytes a call.
  constexpr size_t kStep = size_t{1} << 30;
  uLong c = crc;
  for (size_t done = 0; done < size; done += kStep)
    c = crc32(c, data + done, static_cast<uInt>(size - done < kStep ? size - done : kStep));
  return static_cast<uint32_t>(c);
}
