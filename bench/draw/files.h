// The picture files the bench reads and writes: PNG, the panel's BMP backgrounds, and the output
// of every command that draws, in the format its extension asks for.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/gif.h"

namespace bench {

// Writes bytes through a temporary file beside `file` and a rename, or to standard output when
// `file` is "-"; throws Failure naming the file.
void write_output(const std::vector<unsigned char>& bytes, const std::filesystem::path& file);
// The file's extension in lower case: ".gif" for "OUT.GIF".
std::string lower_extension(const std::filesystem::path& file);
// Encodes an RGBA PNG in memory; throws Failure when the canvas is empty.
std::vector<unsigned char> encode_png(const Canvas& canvas);
// Writes an RGBA PNG as write_output does.
void write_png(const Canvas& canvas, const std::filesystem::path& file);
// Reads a PNG (or any picture stb_image reads) as RGBA; throws Failure naming the file.
Canvas read_png(const std::filesystem::path& file);
// Reads a BMP file by the host's one reader (host/bitmap.h: 8 or 24 bits per pixel,
// uncompressed, at most kMaxBitmapSide pixels each way) as opaque RGBA; throws UsageError naming
// the file and what was expected.
Canvas read_bmp(const std::filesystem::path& file);

// What a command that draws writes to `-o FILE`: a PNG of the last picture for .png, an animated
// GIF of every frame's picture for .gif; for "-" (standard output) a GIF when the command draws
// an animation (`animation`), else a PNG. Any other extension is a UsageError naming the file.
class PictureOutput {
 public:
  PictureOutput(std::filesystem::path file, bool animation, int frames);
  // True when every frame's picture goes into the file.
  bool every_frame() const { return gif_; }
  // Adds a frame's picture to the animation.
  void add(const Canvas& picture);
  // Writes the file: the animation, or `last` as a PNG.
  void write(const Canvas& last);

 private:
  std::filesystem::path file_;
  bool gif_ = false;
  std::unique_ptr<GifWriter> animation_;
};

}  // namespace bench
