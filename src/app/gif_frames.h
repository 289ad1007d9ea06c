#pragma once
// Cutting an animated GIF into its frames: each frame becomes a small GIF of its own that any image
// decoder reads, with its place in the logical screen, its delay and its disposal beside it. Only
// the block structure is read (no pixel is decoded here); every length is checked against the data.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::app {

struct GifFrame {
  // A standalone GIF of this one frame: the header, the global colour table, the blocks that lead
  // to the frame and the frame's own, and the trailer. Its logical screen is the frame's size and
  // the frame sits at 0,0 in it, so a decoder gives exactly the frame's picture.
  std::string gif;
  int left = 0, top = 0, width = 0, height = 0;  // its rectangle within the logical screen
  int delay = 0;                                 // hundredths of a second, from the graphic control extension
  int disposal = 0;                              // bits 2..4 of the graphic control extension's flags
};

struct GifImage {
  int width = 0, height = 0;       // logical screen
  uint32_t background = 0xFFFFFF;  // RGB; the global colour table's entry at the background index, else white
  std::vector<GifFrame> frames;
};

// More frames than this is not a picture for a window; such a file is refused.
inline constexpr std::size_t kMaxGifFrames = 4096;

// Starts with the GIF87a or GIF89a signature.
bool IsGif(std::string_view data);

// The frames of a GIF, or nothing when the data is not a well-formed GIF (a block cut short, an
// unknown block, no trailer, too many frames).
std::optional<GifImage> SplitGif(std::string_view data);

// How long a frame stays: up to 4 hundredths play at 100 ms, longer delays as given.
std::chrono::milliseconds FrameDelay(int hundredths);

}  // namespace tessaly::app
