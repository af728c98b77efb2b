// Helpers for the tests of the entropy coders: a reader over bytes in memory
// and the message of the failure an action ends in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bit_io.h"
#include "common/failure.h"

// The vector must outlive the stream.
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
