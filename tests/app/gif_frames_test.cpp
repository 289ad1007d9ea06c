// Cutting GIFs into frames: what each frame carries, the background colour, and that anything cut
// short or not a GIF gives nothing.
#include "app/gif_frames.h"

#include <gtest/gtest.h>

#include "support/gif_writer.h"

namespace tessaly::app {
namespace {

using test::GifWriter;

const std::vector<uint32_t> kColours = {0xFF0000, 0x00FF00, 0x0000FF};  // padded to 4 entries

// Three frames: a full screen, one moved into the screen, and one without a control extension
// after a comment and an application extension.
std::string ThreeFrames() {
  return GifWriter(10, 8)
      .GlobalTable(kColours, 2)
      .Solid(0, 0, 10, 8, 0, 7, 1)
      .Solid(3, 2, 4, 5, 1, 25, 3)
      .Raw(std::string("\x21\xFE\x03" "abc\x00", 7))
      .Raw(std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19))
      .Plain(9, 7, 1, 1, {2})
      .Bytes();
}

TEST(GifFrames, IsGifTakesOnlyBothSignatures) {
  const struct {
    std::string_view data;
    bool gif;
  } cases[] = {{"GIF87a", true}, {"GIF89a\x0A\x00", true}, {"GIF88a", false}, {"GIF8", false},
               {"gif89a", false}, {"BM6\x00", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsGif(c.data), c.gif) << c.data;
}

TEST(GifFrames, EachFrameHasItsRectangleDelayAndDisposal) {
  const auto image = SplitGif(ThreeFrames());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 10);
  EXPECT_EQ(image->height, 8);
  ASSERT_EQ(image->frames.size(), 3u);
  const struct {
    int left, top, width, height, delay, disposal;
  } expected[] = {{0, 0, 10, 8, 7, 1}, {3, 2, 4, 5, 25, 3}, {9, 7, 1, 1, 0, 0}};  // the last has no extension
  for (std::size_t i = 0; i < 3; ++i) {
    const GifFrame& f = image->frames[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.left, expected[i].left);
    EXPECT_EQ(f.top, expected[i].top);
    EXPECT_EQ(f.width, expected[i].width);
    EXPECT_EQ(f.height, expected[i].height);
    EXPECT_EQ(f.delay, expected[i].delay);
    EXPECT_EQ(f.disposal, expected[i].disposal);
  }
}

// A frame's own GIF is a GIF of that frame alone: its screen is the frame, the frame at its origin,
// the same colours, delay and disposal; cutting it again gives it back unchanged.
TEST(GifFrames, EachFrameIsAGifOfItsOwn) {
  const auto image = SplitGif(ThreeFrames());
  ASSERT_TRUE(image);
  for (const GifFrame& f : image->frames) {
    SCOPED_TRACE(f.left);
    ASSERT_TRUE(IsGif(f.gif));
    const auto alone = SplitGif(f.gif);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->width, f.width);
    EXPECT_EQ(alone->height, f.height);
    EXPECT_EQ(alone->background, image->background);
    ASSERT_EQ(alone->frames.size(), 1u);
    const GifFrame& g = alone->frames[0];
    EXPECT_EQ(g.left, 0);
    EXPECT_EQ(g.top, 0);
    EXPECT_EQ(g.width, f.width);
    EXPECT_EQ(g.height, f.height);
    EXPECT_EQ(g.delay, f.delay);
    EXPECT_EQ(g.disposal, f.disposal);
    EXPECT_EQ(g.gif, f.gif);
  }
  // The extensions that lead to a frame travel with it.
  EXPECT_NE(image->frames[2].gif.find("NETSCAPE2.0"), std::string::npos);
  EXPECT_EQ(image->frames[1].gif.find("NETSCAPE2.0"), std::string::npos);
}

TEST(GifFrames, BackgroundIsTheTableEntryElseWhite) {
  const struct {
    std::vector<uint32_t> table;
    int index;
    uint32_t background;
  } cases[] = {
      {kColours, 1, 0x00FF00},
      {kColours, 3, 0x000000},  // the padding entry is in the table
      {kColours, 4, 0xFFFFFF},  // past the table
      {kColours, 255, 0xFFFFFF},
      {{}, 0, 0xFFFFFF},  // no global table
  };
  for (const auto& c : cases) {
    const auto image = SplitGif(GifWriter(2, 2).GlobalTable(c.table, c.index).Solid(0, 0, 2, 2, 0, 0, 0).Bytes());
    ASSERT_TRUE(image) << c.index;
    EXPECT_EQ(image->background, c.background) << c.index;
  }
}

TEST(GifFrames, ShortDelaysPlayAtAHundredMilliseconds) {
  const struct {
    int hundredths;
    long ms;
  } cases[] = {{0, 100}, {1, 100}, {4, 100}, {5, 50}, {10, 100}, {100, 1000}, {65535, 655350}};
  for (const auto& c : cases) EXPECT_EQ(FrameDelay(c.hundredths).count(), c.ms) << c.hundredths;
}

TEST(GifFrames, AnythingCutShortIsNoGif) {
  const std::string whole = ThreeFrames();
  ASSERT_TRUE(SplitGif(whole));
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(SplitGif(whole.substr(0, n))) << n;
}

TEST(GifFrames, MalformedBlocksAreNoGif) {
  const std::string frame = GifWriter(2, 2).GlobalTable(kColours, 0).Solid(0, 0, 2, 2, 0, 0, 0).Bytes();
  const std::string body = frame.substr(0, frame.size() - 1);  // without the trailer
  const std::string descriptor("\x2C\x00\x00\x00\x00\x02\x00\x02\x00", 9);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"not a GIF", "BM" + std::string(60, '\0')},
      {"a signature only", "GIF89a"},
      {"an unknown block", body + "\x42" + "\x3B"},
      {"an extension without its chain's end", body + std::string("\x21\xFE\x05" "ab", 5)},
      {"a sub-block longer than the data", body + std::string("\x21\xFE\xFF" "ab\x00\x3B", 7)},
      {"a local table past the end", body + descriptor + "\x87" + std::string(40, '\0') + "\x3B"},
      {"image data without its chain's end", body + descriptor + std::string("\x00\x02\x02\x4C\x01", 5)},
      {"a global table past the end", std::string("GIF89a\x02\x00\x02\x00\xF7\x00\x00", 13) + std::string(60, '\0')},
      {"no trailer", body},
  };
  for (const auto& c : cases) EXPECT_FALSE(SplitGif(c.data)) << c.what;
}

TEST(GifFrames, AGifWithoutImagesHasNoFrames) {
  const auto image = SplitGif(GifWriter(4, 4).GlobalTable(kColours, 0).Bytes());
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->frames.empty());
}

TEST(GifFrames, TooManyFramesIsRefused) {
  for (const std::size_t count : {kMaxGifFrames, kMaxGifFrames + 1}) {
    GifWriter writer(1, 1);
    writer.GlobalTable(kColours, 0);
    for (std::size_t i = 0; i < count; ++i) writer.Plain(0, 0, 1, 1, {0});
    const auto image = SplitGif(writer.Bytes());
    EXPECT_EQ(image.has_value(), count <= kMaxGifFrames) << count;
    if (image) {
      EXPECT_EQ(image->frames.size(), count);
    }
  }
}

}  // namespace
}  // namespace tessaly::app
