// Animated GIF output: one picture per frame, written through giflib.
#pragma once

#include <memory>
#include <vector>

#include "draw/draw.h"

namespace bench {

// Most pictures one animation may hold, so that a slip in --frames cannot fill the disk.
inline constexpr int kMaxGifFrames = 2000;

// Collects the frames of an animation of fixed size and encodes them. Each frame has its own
// colour table: the picture's exact colours when there are at most 255, else the nearest of a
// 6x7x6 colour cube; undrawn (transparent) pixels stay transparent.
class GifWriter {
 public:
  GifWriter(int width, int height, int delay_centiseconds);
  ~GifWriter();
  GifWriter(const GifWriter&)            = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // Adds a picture of the writer's size; throws Failure when giflib refuses it.
  void add(const Canvas& picture);
  int frames() const { return frames_; }
  // Ends the animation (it loops) and returns the file's bytes.
  std::vector<unsigned char> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int width_, height_, delay_;
  int frames_ = 0;
};

// Reads every frame of a GIF as RGBA pictures of the screen size (each frame drawn over the
// screen cleared to transparent); throws Failure naming the file.
std::vector<Canvas> read_gif(const std::filesystem::path& file);

}  // namespace bench
