// JPEG 4:4:4 tiles decoded straight into a 32-bit BGRX frame, and a PPM dump
// of a frame for looking at what was drawn.
//
// libjpeg is not linked: its functions are looked up in the host process,
// which loads libjpeg-turbo before it loads this library. Without them every
// tile is refused.
#pragma once

#include <cstddef>
#include <cstdint>

// Draws a tile of at least width × height pixels at destination (row stride
// in pixels, capacity in bytes from destination to the frame's end); columns
// beyond width are dropped. 0 when rows were drawn; -1 for missing
// arguments, a tile smaller than the region, a stride below the width, a
// corrupt tile or no libjpeg in the process.
int jpeg_decode_tile(const uint8_t* data, size_t length, uint8_t* destination, size_t capacity,
                     int stride, int width, int height);

// "P6 width height 255 " and each pixel's first three bytes; the result of
// closing the file, -1 when it cannot be created.
int dump_ppm(const char* path, const uint8_t* pixels, int width, int height, int stride);

namespace plumet {
// True when the host process offers the libjpeg functions the tiles need.
bool jpeg_available();
}  // namespace plumet
