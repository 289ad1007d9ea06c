// Any bytes as an animated picture: cutting never crashes or reads past the data, and every frame
// it gives is itself a GIF that cuts into exactly that one frame, at the origin of its own screen.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/gif_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::app;
  const auto image = SplitGif(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!image) return 0;
  if (image->frames.size() > kMaxGifFrames) std::abort();
  for (const GifFrame& frame : image->frames) {
    const auto alone = SplitGif(frame.gif);
    if (!alone || alone->frames.size() != 1) std::abort();
    const GifFrame& again = alone->frames.front();
    if (alone->width != frame.width || alone->height != frame.height || alone->background != image->background)
      std::abort();
    if (again.left != 0 || again.top != 0 || again.width != frame.width || again.height != frame.height ||
        again.delay != frame.delay || again.disposal != frame.disposal || again.gif != frame.gif)
      std::abort();
  }
  return 0;
}
