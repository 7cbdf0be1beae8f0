/*
 * Encodes canvases into an animated GIF held in memory, and reads a GIF back into canvases, both
 * through giflib. The writer opens its encoder on construction, takes frames of one fixed size,
 * and gives up the bytes when finished, after which it accepts no more frames. Each frame carries
 * its own palette with index 0 kept for transparency: exact colours when they fit, else a fixed
 * colour cube. giflib's output reaches the byte vector through a callback.
 */
#include "draw/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "core/bench.h"

namespace bench {

namespace {

// giflib's write callback. Returning the full size reports that everything was written.
int append(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

// Packs the colour into 24 bits without alpha, so (255, 128, 0) becomes 0xFF8000.
std::uint32_t key(const Rgba& c) { return (std::uint32_t{c.r} << 16) | (c.g << 8) | c.b; }

// The 6x7x6 cube's index for a colour, 1 to 252 (0 is transparency).
int cube_index(const Rgba& c) {
  // Adding 127 rounds to the nearest level. (200, 100, 50) gives levels 4, 2 and 1, so index 1 +
  // (4 * 7 + 2) * 6 + 1 = 182, whose palette colour is (204, 85, 51).
  const int r = (c.r * 5 + 127) / 255, g = (c.g * 6 + 127) / 255, b = (c.b * 5 + 127) / 255;
  return 1 + (r * 7 + g) * 6 + b;
}

}  // namespace

// The encoder keeps a pointer to `bytes`, so the vector must stay at one address while `gif` is
// open; holding the state on the heap ensures that.
struct GifWriter::State {
  std::vector<unsigned char> bytes;
  GifFileType* gif = nullptr;
};

GifWriter::GifWriter(int width, int height, int delay_centiseconds)
    : state_(std::make_unique<State>()),
      width_(width),
      height_(height),
      delay_(delay_centiseconds) {
  int error   = 0;
  state_->gif = EGifOpen(&state_->bytes, append, &error);
  if (state_->gif == nullptr) throw Failure(std::string("GIF: ") + GifErrorString(error));
  // Selects GIF89a, the version that defines the looping and transparency extensions used here.
  EGifSetGifVersion(state_->gif, true);
  if (EGifPutScreenDesc(state_->gif, width, height, 8, 0, nullptr) == GIF_ERROR)
    throw Failure("GIF: cannot start the animation");
  // Loop for ever (the NETSCAPE2.0 application extension).
  const unsigned char app[]  = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  // Sub-block number 1, then a 16-bit repeat count of 0, which means endless.
  const unsigned char loop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(state_->gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(state_->gif, sizeof app, app) == GIF_ERROR ||
      EGifPutExtensionBlock(state_->gif, sizeof loop, loop) == GIF_ERROR ||
      EGifPutExtensionTrailer(state_->gif) == GIF_ERROR) {
    throw Failure("GIF: cannot start the animation");
  }
}

GifWriter::~GifWriter() {
  // Closes an animation that was not finished; finish() clears the pointer so it is not closed
  // twice.
  if (state_->gif) EGifCloseFile(state_->gif, nullptr);
}

void GifWriter::add(const Canvas& picture) {
  if (picture.width != width_ || picture.height != height_)
    throw Failure("GIF: every frame must have the animation's size");
  // Index 0 is transparency; the picture's own colours follow when they fit.
  std::map<std::uint32_t, int> exact;
  for (const Rgba& c : picture.pixels) {
    if (c.a == 0) continue;
    // Counting stops at 256 distinct colours: with index 0 taken, 255 is the most that fit, and
    // the exact number beyond that does not matter.
    if (exact.size() > 255) break;
    exact.emplace(key(c), 0);
  }
  const bool fits = exact.size() <= 255;
  std::array<GifColorType, 256> colours{};
  if (fits) {
    int k = 1;
    for (auto& [rgb, index] : exact) {
      index      = k;
      colours[k] = {static_cast<GifByteType>(rgb >> 16), static_cast<GifByteType>(rgb >> 8),
                    static_cast<GifByteType>(rgb)};
      ++k;
    }
  } else {
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 7; ++g)
        for (int b = 0; b < 6; ++b)
          colours[1 + (r * 7 + g) * 6 + b] = {static_cast<GifByteType>(r * 51),
                                              static_cast<GifByteType>(g * 255 / 6),
                                              static_cast<GifByteType>(b * 51)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  if (map == nullptr) throw Failure("GIF: out of memory");
  GraphicsControlBlock gcb{};
  // Clears each frame before the next one; otherwise old pixels would show through the next
  // frame's transparent ones.
  gcb.DisposalMode     = DISPOSE_BACKGROUND;
  gcb.DelayTime        = delay_;
  gcb.TransparentColor = 0;
  GifByteType ext[4];
  const std::size_t n = EGifGCBToExtension(&gcb, ext);
  std::vector<GifPixelType> row(static_cast<std::size_t>(width_));
  // Errors are gathered in `ok` instead of thrown at once, so the colour map is freed on both
  // paths.
  bool ok = EGifPutExtension(state_->gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) !=
                GIF_ERROR &&
            EGifPutImageDesc(state_->gif, 0, 0, width_, height_, false, map) != GIF_ERROR;
  for (int y = 0; ok && y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const Rgba& c = picture.at(x, y);
      // A partly transparent pixel is written as opaque, since GIF has no alpha levels. When the
      // colours fit, the lookup cannot fail because every drawn colour was collected above.
      row[static_cast<std::size_t>(x)] =
          c.a == 0 ? 0 : static_cast<GifPixelType>(fits ? exact.at(key(c)) : cube_index(c));
    }
    ok = EGifPutLine(state_->gif, row.data(), width_) != GIF_ERROR;
  }
  GifFreeMapObject(map);
  if (!ok) throw Failure("GIF: cannot add frame " + std::to_string(frames_ + 1));
  ++frames_;
}

std::vector<unsigned char> GifWriter::finish() {
  int error        = 0;
  // Closing writes the GIF's trailer, so the bytes are complete only after it. The pointer is
  // cleared before the error test because the encoder is gone either way.
  const int result = EGifCloseFile(state_->gif, &error);
  state_->gif      = nullptr;
  if (result == GIF_ERROR) throw Failure(std::string("GIF: ") + GifErrorString(error));
  return std::move(state_->bytes);
}

// Gives each frame its own canvas of the screen's size, transparent where the frame draws nothing.
// Frames are not laid over earlier ones, so a GIF that stores only changes yields just those
// changes.
std::vector<Canvas> read_gif(const std::filesystem::path& file) {
  int error        = 0;
  GifFileType* gif = DGifOpenFileName(file.c_str(), &error);
  if (gif == nullptr) throw Failure(file.string() + ": not a readable GIF");
  std::vector<Canvas> frames;
  if (DGifSlurp(gif) == GIF_ERROR) {
    DGifCloseFile(gif, &error);
    throw Failure(file.string() + ": not a readable GIF");
  }
  for (int k = 0; k < gif->ImageCount; ++k) {
    const SavedImage& image = gif->SavedImages[k];
    GraphicsControlBlock gcb{};
    // A frame without a graphics control block leaves gcb as set here; a zero would wrongly make
    // index 0 transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, k, &gcb);
    // A frame's own palette takes precedence over the file's shared one.
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    Canvas c(gif->SWidth, gif->SHeight);
    const GifImageDesc& d = image.ImageDesc;
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        if (index == gcb.TransparentColor || map == nullptr || index >= map->ColorCount) continue;
        const GifColorType& rgb = map->Colors[index];
        if (d.Left + x < c.width && d.Top + y < c.height)
          c.at(d.Left + x, d.Top + y) = {rgb.Red, rgb.Green, rgb.Blue, 255};
      }
    }
    frames.push_back(std::move(c));
  }
  // Closing frees the saved images and palettes, so it comes after the last pixel is copied.
  DGifCloseFile(gif, &error);
  return frames;
}

}  // namespace bench
