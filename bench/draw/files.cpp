// Reading and writing picture files (see files.h).
#include "draw/files.h"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bitmap.h"
#include "core/bench.h"
#include "core/text.h"

namespace bench {

namespace {

void append_bytes(void* context, void* data, int size) {
  auto* out   = static_cast<std::vector<unsigned char>*>(context);
  auto* bytes = static_cast<unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(file.string() + ": cannot open; expected a readable " + what);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<unsigned char> encode_png(const Canvas& canvas) {
  std::vector<unsigned char> png;
  const bool ok = canvas.width > 0 && canvas.height > 0 &&
                  stbi_write_png_to_func(append_bytes, &png, canvas.width, canvas.height, 4,
                                         canvas.pixels.data(), canvas.width * 4);
  if (!ok) {
    throw Failure("could not encode a " + std::to_string(canvas.width) + "x" +
                  std::to_string(canvas.height) + " PNG");
  }
  return png;
}

void write_output(const std::vector<unsigned char>& bytes, const std::filesystem::path& file) {
  if (file == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout))
      throw Failure("standard output: cannot write");
    return;
  }
  std::filesystem::path temp = file;
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!out || !out.flush()) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw Failure(file.string() + ": cannot write; expected a writable file path");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw Failure(file.string() + ": cannot write; expected a writable file path");
  }
}

std::string lower_extension(const std::filesystem::path& file) {
  return lower(file.extension().string());
}

void write_png(const Canvas& canvas, const std::filesystem::path& file) {
  std::vector<unsigned char> png;
  try {
    png = encode_png(canvas);
  } catch (const Failure&) {
    throw Failure(file.string() + ": could not encode the PNG");
  }
  write_output(png, file);
}

Canvas read_png(const std::filesystem::path& file) {
  const auto bytes = file_bytes(file, "PNG");
  int w = 0, h = 0, n = 0;
  unsigned char* data =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (data == nullptr) throw Failure(file.string() + ": not a readable PNG");
  Canvas c(w, h);
  std::copy(data, data + static_cast<std::size_t>(w) * h * 4,
            reinterpret_cast<unsigned char*>(c.pixels.data()));
  stbi_image_free(data);
  return c;
}

Canvas read_bmp(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > host::kMaxBitmapFileSize) {
    throw UsageError(fmt::format(
        "{}: holds {} bytes; expected a bitmap file of at most {} bytes ({} pixels each way)",
        file.string(), size, host::kMaxBitmapFileSize, host::kMaxBitmapSide));
  }
  const auto bytes = file_bytes(file, "bitmap");
  host::RgbImage image;
  try {
    image = host::parse_bmp_file(bytes);
  } catch (const std::runtime_error& e) {
    throw UsageError(fmt::format("{}: unreadable bitmap: it {}", file.string(), e.what()));
  }
  Canvas c(image.width, image.height);
  std::transform(image.pixels.begin(), image.pixels.end(), c.pixels.begin(), [](host::Rgb p) {
    return Rgba{p.r, p.g, p.b, 255};
  });
  return c;
}

PictureOutput::PictureOutput(std::filesystem::path file, bool animation, int frames)
    : file_(std::move(file)) {
  const std::string extension = lower_extension(file_);
  if (file_ == "-") {
    gif_ = animation;
  } else if (extension == ".gif") {
    gif_ = true;
  } else if (extension != ".png") {
    throw UsageError("-o " + file_.string() +
                     ": expected a file name ending in .png, or .gif for an animation");
  }
  if (gif_ && frames > kMaxGifFrames) {
    throw UsageError("--frames " + std::to_string(frames) + ": expected at most " +
                     std::to_string(kMaxGifFrames) + " frames for a GIF");
  }
}

void PictureOutput::add(const Canvas& picture) {
  if (!animation_) animation_ = std::make_unique<GifWriter>(picture.width, picture.height, 4);
  animation_->add(picture);
}

void PictureOutput::write(const Canvas& last) {
  if (gif_) {
    if (!animation_) add(last);
    write_output(animation_->finish(), file_);
  } else {
    write_png(last, file_);
  }
}

}  // namespace bench
