// The whole decoding of a compressed file held in memory: header, class map,
// predictors, thresholds, model set, pixels.
#pragma once

#include "common/bit_io.h"
#include "common/image.h"

GrayImage decode_image(InStream* in);
