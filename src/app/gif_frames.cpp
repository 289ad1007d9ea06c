/*
 * Splits a GIF into frames that each stand alone as a GIF. Every frame gets a copy of the header,
 * the screen descriptor and the global colour table, with the screen size set to the frame's. The
 * frame's own blocks follow, with its position moved to the origin. Reader walks the blocks with
 * bounds checks, and SplitGif takes each frame's delay and disposal from the graphic control
 * extension before it.
 */
#include "app/gif_frames.h"

namespace tessaly::app {
namespace {

constexpr std::size_t kHeaderSize = 6, kScreenDescriptorSize = 7, kImageDescriptorSize = 10;
constexpr unsigned char kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B, kGraphicControl = 0xF9;

// Reads the block structure; every access is checked against the end of the data.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Written as a subtraction so a huge n cannot overflow pos_ + n; pos_ only advances after such a
  // check, so it never passes the size.
  bool Has(std::size_t n) const { return n <= data_.size() - pos_; }
  // Byte and Word do not check bounds; callers first secure the bytes with Has or Skip.
  unsigned Byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
  unsigned Word(std::size_t at) const { return Byte(at) | Byte(at + 1) << 8; }  // little-endian
  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  // A chain of data sub-blocks up to and including its zero-length terminator.
  bool SkipSubBlocks() {
    for (;;) {
      if (!Has(1)) return false;
      const std::size_t n = Byte(pos_++);
      if (n == 0) return true;
      if (!Skip(n)) return false;
    }
  }
  std::string_view Slice(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Bit 7 marks a table, and the low three bits n give 2^(n+1) entries of 3 bytes; for example, n =
// 7 gives 768 bytes.
std::size_t ColourTableSize(unsigned packed) { return (packed & 0x80) ? 3u * (2u << (packed & 7)) : 0; }

void PutWord(std::string& out, std::size_t at, int value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace

bool IsGif(std::string_view data) { return data.starts_with("GIF87a") || data.starts_with("GIF89a"); }

std::optional<GifImage> SplitGif(std::string_view data) {
  if (!IsGif(data)) return std::nullopt;
  Reader in(data);
  if (!in.Skip(kHeaderSize + kScreenDescriptorSize)) return std::nullopt;
  GifImage image;
  image.width = static_cast<int>(in.Word(6));
  image.height = static_cast<int>(in.Word(8));
  const unsigned screenFlags = in.Byte(10), backgroundIndex = in.Byte(11);
  const std::size_t tableStart = in.pos(), tableSize = ColourTableSize(screenFlags);
  if (!in.Skip(tableSize)) return std::nullopt;
  // With no global table, or an index past its end, the background is left as GifImage constructs
  // it.
  if (backgroundIndex * 3 < tableSize) {
    const std::size_t at = tableStart + backgroundIndex * 3;
    image.background = in.Byte(at) << 16 | in.Byte(at + 1) << 8 | in.Byte(at + 2);
  }
  // Every frame's GIF starts alike; only its logical screen size differs.
  const std::string prefix(in.Slice(0, in.pos()));

  std::size_t frameStart = in.pos();  // the blocks since the previous image lead to the next one
  int delay = 0, disposal = 0;
  for (;;) {
    // Any truncation or unknown block rejects the whole image, not just the frames after it.
    if (!in.Has(1)) return std::nullopt;  // no trailer: cut short
    const unsigned introducer = in.Byte(in.pos());
    if (introducer == kTrailer) return image;
    if (introducer == kExtension) {
      if (!in.Has(2)) return std::nullopt;
      const unsigned label = in.Byte(in.pos() + 1);
      in.Skip(2);
      const std::size_t body = in.pos();
      if (!in.SkipSubBlocks()) return std::nullopt;
      // Byte(body) is the first sub-block's length, and that block has already been skipped, so
      // four bytes after it exist. The disposal is bits 2 to 4 of the packed byte, and the delay
      // is in hundredths.
      if (label == kGraphicControl && in.Byte(body) >= 4) {  // flags, delay, transparent index
        disposal = static_cast<int>((in.Byte(body + 1) >> 2) & 7);
        delay = static_cast<int>(in.Word(body + 2));
      }
      continue;
    }
    if (introducer != kImage) return std::nullopt;

    const std::size_t descriptor = in.pos();
    if (!in.Skip(kImageDescriptorSize)) return std::nullopt;
    GifFrame frame;
    frame.left = static_cast<int>(in.Word(descriptor + 1));
    frame.top = static_cast<int>(in.Word(descriptor + 3));
    frame.width = static_cast<int>(in.Word(descriptor + 5));
    frame.height = static_cast<int>(in.Word(descriptor + 7));
    frame.delay = delay;
    frame.disposal = disposal;
    if (!in.Skip(ColourTableSize(in.Byte(descriptor + 9))) || !in.Skip(1) /* LZW code size */ || !in.SkipSubBlocks())
      return std::nullopt;
    // Finding one more image after kMaxGifFrames rejects the whole GIF instead of truncating it.
    if (image.frames.size() == kMaxGifFrames) return std::nullopt;

    frame.gif.reserve(prefix.size() + (in.pos() - frameStart) + 1);
    frame.gif = prefix;
    PutWord(frame.gif, 6, frame.width);
    PutWord(frame.gif, 8, frame.height);
    // The copied blocks include every extension since the previous image, such as its graphic
    // control extension.
    frame.gif += in.Slice(frameStart, in.pos());
    // This is the descriptor's offset in frame.gif; for example, a 19-byte prefix and an 8-byte
    // graphic control extension give 27, so left is at 28 and top at 30.
    const std::size_t moved = prefix.size() + (descriptor - frameStart);
    PutWord(frame.gif, moved + 1, 0);  // the frame at the origin of its own screen
    PutWord(frame.gif, moved + 3, 0);
    frame.gif += static_cast<char>(kTrailer);
    image.frames.push_back(std::move(frame));

    frameStart = in.pos();
    delay = 0;  // a graphic control extension governs the one image after it
    disposal = 0;
  }
}

std::chrono::milliseconds FrameDelay(int hundredths) {
  // Delays of 4 hundredths or less, including 0, become 100 ms; for example, 5 gives 50 ms.
  return hundredths <= 4 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(hundredths) * 10;
}

}  // namespace tessaly::app
