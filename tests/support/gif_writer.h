#pragma once
// Small GIFs made in the tests: a logical screen, an optional global colour table, and frames with
// their graphic control extension (delay, disposal, transparency) and offsets. The image data is
// LZW with a clear code every few codes, so the code width never grows: long, but any decoder reads it.
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::test {

class GifWriter {
 public:
  GifWriter(int width, int height) : width_(width), height_(height) {}

  // Colours as 0xRRGGBB; the table is padded to a power of two with black.
  GifWriter& GlobalTable(std::vector<uint32_t> colours, int backgroundIndex) {
    global_ = std::move(colours);
    background_ = backgroundIndex;
    return *this;
  }

  // A frame of w*h colour indices at (left, top); transparent < 0 means none.
  GifWriter& Frame(int left, int top, int w, int h, const std::vector<uint8_t>& pixels, int delay, int disposal,
                   int transparent = -1) {
    GraphicControl(delay, disposal, transparent);
    return Plain(left, top, w, h, pixels);
  }
  // A frame without a graphic control extension.
  GifWriter& Plain(int left, int top, int w, int h, const std::vector<uint8_t>& pixels) {
    blocks_ += ImageDescriptor(left, top, w, h, 0);
    blocks_ += Lzw(pixels, MinCodeSize());
    return *this;
  }
  GifWriter& Solid(int left, int top, int w, int h, uint8_t index, int delay, int disposal) {
    return Frame(left, top, w, h, std::vector<uint8_t>(static_cast<std::size_t>(w * h), index), delay, disposal);
  }
  // A frame whose blocks are well formed but whose image data no decoder accepts.
  GifWriter& Undecodable(int left, int top, int w, int h, int delay, int disposal) {
    GraphicControl(delay, disposal, -1);
    blocks_ += ImageDescriptor(left, top, w, h, 0);
    blocks_ += std::string("\x0F\x02\xFF\xFF\x00", 5);  // an LZW code width beyond the format's 12 bits
    return *this;
  }
  // Bytes put in as they are, between the blocks.
  GifWriter& Raw(const std::string& bytes) {
    blocks_ += bytes;
    return *this;
  }

  std::string Bytes() const {
    std::string out = "GIF89a";
    Word(out, width_);
    Word(out, height_);
    const int bits = TableBits();
    out += static_cast<char>(global_.empty() ? 0 : 0x80 | 0x70 | (bits - 1));
    out += static_cast<char>(background_);
    out += '\0';
    if (!global_.empty()) {
      for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
        const uint32_t c = i < global_.size() ? global_[i] : 0;
        out += static_cast<char>(c >> 16 & 0xFF);
        out += static_cast<char>(c >> 8 & 0xFF);
        out += static_cast<char>(c & 0xFF);
      }
    }
    return out + blocks_ + '\x3B';
  }

  // The image data: the LZW minimum code size, then the codes in sub-blocks, then the terminator.
  static std::string Lzw(const std::vector<uint8_t>& pixels, int minCodeSize) {
    const unsigned clear = 1u << minCodeSize, end = clear + 1, width = static_cast<unsigned>(minCodeSize) + 1;
    // After a clear, the table reaches the next width after 2^minCodeSize - 1 codes; stay below it.
    const std::size_t run = (std::size_t{1} << minCodeSize) - 2;
    std::string codes;
    uint32_t acc = 0;
    unsigned filled = 0;
    auto put = [&](unsigned code) {
      acc |= code << filled;
      filled += width;
      while (filled >= 8) {
        codes += static_cast<char>(acc & 0xFF);
        acc >>= 8;
        filled -= 8;
      }
    };
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (i % run == 0) put(clear);
      put(pixels[i]);
    }
    put(end);
    if (filled > 0) codes += static_cast<char>(acc & 0xFF);
    std::string out(1, static_cast<char>(minCodeSize));
    for (std::size_t at = 0; at < codes.size(); at += 255) {
      const std::string piece = codes.substr(at, 255);
      out += static_cast<char>(piece.size());
      out += piece;
    }
    return out + '\0';
  }

 private:
  static void Word(std::string& out, int value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
  }
  int TableBits() const {
    int bits = 1;
    while ((std::size_t{1} << bits) < global_.size()) ++bits;
    return bits;
  }
  int MinCodeSize() const { return TableBits() < 2 ? 2 : TableBits(); }
  void GraphicControl(int delay, int disposal, int transparent) {
    blocks_ += "\x21\xF9\x04";
    blocks_ += static_cast<char>((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
    Word(blocks_, delay);
    blocks_ += static_cast<char>(transparent >= 0 ? transparent : 0);
    blocks_ += '\0';
  }
  static std::string ImageDescriptor(int left, int top, int w, int h, int flags) {
    std::string out = "\x2C";
    Word(out, left);
    Word(out, top);
    Word(out, w);
    Word(out, h);
    out += static_cast<char>(flags);
    return out;
  }

  int width_, height_;
  std::vector<uint32_t> global_;
  int background_ = 0;
  std::string blocks_;
};

}  // namespace tessaly::test
