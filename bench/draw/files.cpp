// Reading and writing picture files (see files.h).
#include "draw/files.h"

#include <fmt/format.h>
#include <stb_image.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bitmap.h"
#include "core/bench.h"
#include "core/text.h"

namespace bench {

namespace {

// Most significant byte first, as PNG stores its integers: 640 becomes 0, 0, 2, 128.
void append_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

// A PNG chunk: its length, type, data and the CRC of type and data.
void append_chunk(std::vector<unsigned char>& out, const char (&type)[5], const unsigned char* data,
                  std::size_t size) {
  append_u32(out, static_cast<std::uint32_t>(size));
  // Marked after the length is written, because the checksum covers the type and data but not the
  // length.
  const std::size_t at = out.size();
  // The array's fifth character is the terminating zero, which must not reach the file.
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  append_u32(out, static_cast<std::uint32_t>(
                      ::crc32(0, out.data() + at, static_cast<uInt>(out.size() - at))));
}

// Stream buffer iterators copy the bytes unchanged, whitespace included; an empty file gives an
// empty vector, which the parsers then have to refuse.
std::vector<unsigned char> file_bytes(const std::filesystem::path& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(file.string() + ": cannot open; expected a readable " + what);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// 8-bit RGBA, each row unfiltered, deflated by zlib at its fastest. Gauges are flat colours and
// sharp edges, which deflate well without a filter: the example panel's picture comes out smaller
// than with every filter tried on every row and stronger compression, and ten times faster.
std::vector<unsigned char> encode_png(const Canvas& canvas) {
  const auto failed = [&] {
    return Failure("could not encode a " + std::to_string(canvas.width) + "x" +
                   std::to_string(canvas.height) + " PNG");
  };
  if (canvas.width <= 0 || canvas.height <= 0) throw failed();
  // Each row gains one leading byte for its filter type, so a 2x2 picture takes 2 * (8 + 1) = 18
  // bytes before compression.
  const std::size_t row = static_cast<std::size_t>(canvas.width) * 4;
  std::vector<unsigned char> raw((row + 1) * static_cast<std::size_t>(canvas.height));
  // Relies on Rgba being four bytes in the order r, g, b, a, with rows stored without gaps.
  const auto* pixels = reinterpret_cast<const unsigned char*>(canvas.pixels.data());
  for (std::size_t y = 0; y < static_cast<std::size_t>(canvas.height); ++y) {
    raw[y * (row + 1)] = 0;  // filter: none
    std::memcpy(&raw[y * (row + 1) + 1], pixels + y * row, row);
  }
  // Starts as the worst-case size for the buffer; compress2 then replaces it with the size really
  // used. The IDAT chunk must therefore take packed_size, not packed.size().
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK)
    throw failed();
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> header;
  append_u32(header, static_cast<std::uint32_t>(canvas.width));
  append_u32(header, static_cast<std::uint32_t>(canvas.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  append_chunk(png, "IHDR", header.data(), header.size());
  append_chunk(png, "IDAT", packed.data(), packed_size);
  append_chunk(png, "IEND", nullptr, 0);
  return png;
}

void write_output(const std::vector<unsigned char>& bytes, const std::filesystem::path& file) {
  if (file == "-") {
    // fwrite may only have filled the buffer, so the flush is checked too; otherwise a full disk
    // or closed pipe could go unnoticed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout))
      throw Failure("standard output: cannot write");
    return;
  }
  // The temporary file shares the target's directory, so the rename stays on one file system and
  // replaces the target in a single step. The process id keeps two processes writing the same
  // target apart.
  std::filesystem::path temp = file;
  temp += ".tmp" + std::to_string(::getpid());
  {
    // The inner scope closes the stream before the rename. On failure the partial file is removed
    // and an earlier target keeps its content.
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

// A name that is nothing but a leading dot and letters, such as ".png", has no extension by the
// standard's rule and gives an empty string.
std::string lower_extension(const std::filesystem::path& file) {
  return lower(file.extension().string());
}

// Only the encoding is wrapped, to add the file's name to its error; write_output already names
// the file in its own.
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
  // The last argument asks for four channels whatever the file holds, which the copy into the
  // canvas depends on; n receives the file's own channel count.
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
  // Checked before reading, so an oversized file is not loaded into memory. If the size cannot be
  // found, the read below reports the problem.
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
    // The parser's text is placed after "it", so its messages have to read as the rest of a
    // sentence.
    throw UsageError(fmt::format("{}: unreadable bitmap: it {}", file.string(), e.what()));
  }
  Canvas c(image.width, image.height);
  std::transform(image.pixels.begin(), image.pixels.end(), c.pixels.begin(), [](host::Rgb p) {
    return Rgba{p.r, p.g, p.b, 255};
  });
  return c;
}

// The path is moved into file_ first, so the body must use file_ and not the emptied parameter.
// "-" is tested before the extensions because it has none. The frame limit applies to GIF output
// alone.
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
  // The animation is started by the first picture because its size is not known earlier; later
  // pictures must match it. The delay of 4 hundredths of a second gives 25 frames a second.
  if (!animation_) animation_ = std::make_unique<GifWriter>(picture.width, picture.height, 4);
  animation_->add(picture);
}

// For a GIF, `last` is used only when no frame was added, giving a single-frame animation. Call
// this once, since finishing the animation closes its encoder.
void PictureOutput::write(const Canvas& last) {
  if (gif_) {
    if (!animation_) add(last);
    write_output(animation_->finish(), file_);
  } else {
    write_png(last, file_);
  }
}

}  // namespace bench
