// The animated picture control over small GIFs made here: frame timing, offsets, disposal, looping,
// the background colour, frames that do not decode, still pictures; and the About window.
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/gif_frames.h"
#include "support/gif_writer.h"
#include "tessaly/version.h"
#include "windows/about_window.h"
#include "windows/picture_ex.h"

namespace tessaly::windows {
namespace {

using std::chrono::milliseconds;
using test::GifWriter;

// Palette entries and the letters the expected pictures use for them.
constexpr uint8_t kRed = 0, kGreen = 1, kBlue = 2, kYellow = 3;
const std::vector<uint32_t> kPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

char Letter(QRgb pixel) {
  switch (pixel & 0xFFFFFF) {
    case 0xFF0000: return 'R';
    case 0x00FF00: return 'G';
    case 0x0000FF: return 'B';
    case 0xFFFF00: return 'Y';
    case 0xFFFFFF: return 'W';
    default: return '?';
  }
}

// The surface as rows of letters, to compare with a picture written in the test.
std::vector<std::string> Rows(const QImage& surface) {
  std::vector<std::string> rows;
  for (int y = 0; y < surface.height(); ++y) {
    std::string row;
    for (int x = 0; x < surface.width(); ++x) row += Letter(surface.pixel(x, y));
    rows.push_back(row);
  }
  return rows;
}

class PictureEx : public ::testing::Test {
 protected:
  CPictureEx picture_{nullptr};
};

// Four frames on a 6x4 screen whose background is blue: a red block that stays, a green square at
// (3,1) put back to the background, a green dot at (0,3) put back to what it covered, a yellow dot
// at (5,0) left in place. Each step of the timer, the picture and the frame's own delay.
TEST_F(PictureEx, FramesAtTheirOffsetsDisposedAndLooped) {
  const std::string gif = GifWriter(6, 4)
                              .GlobalTable(kPalette, kBlue)
                              .Solid(0, 0, 4, 4, kRed, 5, 1)
                              .Solid(3, 1, 2, 2, kGreen, 6, 2)
                              .Solid(0, 3, 1, 1, kGreen, 7, 3)
                              .Solid(5, 0, 1, 1, kYellow, 8, 0)
                              .Bytes();
  ASSERT_TRUE(picture_.Load(Bytes(gif)));
  EXPECT_EQ(picture_.frameCount(), 4);
  EXPECT_EQ(picture_.background(), QColor(Qt::blue));
  // Loading alone does not start the animation; only `Draw` does, and the loop below expects
  // `animating()` to be true from its first step.
  EXPECT_FALSE(picture_.animating());  // until drawn
  ASSERT_TRUE(picture_.Draw());
  const struct {
    int frame;
    milliseconds delay;
    std::vector<std::string> rows;
  } steps[] = {
      {0, milliseconds(50), {"RRRRBB", "RRRRBB", "RRRRBB", "RRRRBB"}},
      {1, milliseconds(60), {"RRRRBB", "RRRGGB", "RRRGGB", "RRRRBB"}},
      {2, milliseconds(70), {"RRRRBB", "RRRBBB", "RRRBBB", "GRRRBB"}},  // the square's place is background
      {3, milliseconds(80), {"RRRRBY", "RRRBBB", "RRRBBB", "RRRRBB"}},  // the dot's place is red again
      {0, milliseconds(50), {"RRRRBB", "RRRRBB", "RRRRBB", "RRRRBB"}},  // a clear screen, then the first
      {1, milliseconds(60), {"RRRRBB", "RRRGGB", "RRRGGB", "RRRRBB"}},
  };
  // Step 0 checks the state straight after `Draw`. Each later step advances exactly one frame with
  // `StepFrame` instead of waiting on the timer, so the trace does not depend on timing. The last
  // two steps show the wrap from frame 3 back to frame 0.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Advancing runs the disposal of the frame being left before the next frame is drawn. For
    // example, between steps 1 and 2 the green square's 2x2 area at (3,1) goes back to blue, and
    // only then is the green dot drawn at (0,3).
    if (i > 0) picture_.StepFrame();
    EXPECT_TRUE(picture_.animating());
    EXPECT_EQ(picture_.currentFrame(), steps[i].frame);
    EXPECT_EQ(picture_.currentDelay(), steps[i].delay);
    EXPECT_EQ(Rows(picture_.surface()), steps[i].rows);
  }
}

// Transparent pixels of a frame leave what is under them.
TEST_F(PictureEx, TransparentPixelsShowWhatIsUnder) {
  // The last argument of `Frame` marks `kGreen` as the transparent index for that frame. The two
  // green ends of the second frame therefore keep the red of the first frame, and only the yellow
  // middle pixel is drawn, giving "RYR".
  const std::string gif = GifWriter(3, 1)
                              .GlobalTable(kPalette, kBlue)
                              .Solid(0, 0, 3, 1, kRed, 5, 1)
                              .Frame(0, 0, 3, 1, {kGreen, kYellow, kGreen}, 5, 1, kGreen)
                              .Bytes();
  ASSERT_TRUE(picture_.Load(Bytes(gif)));
  ASSERT_TRUE(picture_.Draw());
  // One step from the first frame, which is kept in place, to the second, so both layers show.
  picture_.StepFrame();
  EXPECT_EQ(Rows(picture_.surface()), std::vector<std::string>{"RYR"});
}

// A delay of 4 hundredths or less, zero included, plays at 100 ms; anything longer plays at ten
// times its value in milliseconds. For example, 3 becomes 100 ms, 5 becomes 50 ms and 10 becomes
// 100 ms.
TEST_F(PictureEx, ShortDelaysPlayAtAHundredMilliseconds) {
  const int delays[] = {0, 1, 2, 3, 4, 5, 10, 0};
  GifWriter writer(2, 2);
  writer.GlobalTable(kPalette, kBlue);
  // Eight identical frames, one per delay, so each frame's own delay is the only thing that
  // differs between them.
  for (const int delay : delays) writer.Solid(0, 0, 2, 2, kRed, delay, 0);
  ASSERT_TRUE(picture_.Load(Bytes(writer.Bytes())));
  ASSERT_TRUE(picture_.Draw());
  // Each pass checks the current frame's delay before stepping, so the trailing 0 is checked on
  // the eighth frame before any wrap happens.
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(delays[i]);
    const milliseconds expected(delays[i] <= 4 ? 100 : delays[i] * 10);
    // `app::FrameDelay` and the control are both checked against the same rule, so the two must
    // agree.
    EXPECT_EQ(app::FrameDelay(delays[i]), expected);
    EXPECT_EQ(picture_.currentDelay(), expected);
    picture_.StepFrame();
  }
}

TEST_F(PictureEx, BackgroundIndexOutsideTheTableIsWhite) {
  const struct {
    int index;
    char letter;
  } cases[] = {{kYellow, 'Y'}, {4, 'W'}, {200, 'W'}};  // four colours in the table
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The first frame's red pixel at x=0 uses disposal 2, which puts it back to the background.
    // After the step it must show the background letter too, so the disposal uses the same white
    // when the index is out of range.
    const std::string gif = GifWriter(3, 1)
                                .GlobalTable(kPalette, c.index)
                                .Solid(0, 0, 1, 1, kRed, 5, 2)
                                .Solid(2, 0, 1, 1, kGreen, 5, 0)
                                .Bytes();
    // Loading again on the same fixture replaces the picture of the previous case.
    ASSERT_TRUE(picture_.Load(Bytes(gif)));
    ASSERT_TRUE(picture_.Draw());
    // Before the step only the red pixel is drawn and the rest is background. After the step red
    // has become background and green sits at x=2.
    const std::vector<std::string> first = {std::string{'R', c.letter, c.letter}},
                                   second = {std::string{c.letter, c.letter, 'G'}};
    EXPECT_EQ(Rows(picture_.surface()), first);
    picture_.StepFrame();
    EXPECT_EQ(Rows(picture_.surface()), second);
  }
}

// A frame that does not decode is left out, with its delay; nothing decodable loads nothing.
TEST_F(PictureEx, FramesThatDoNotDecodeAreSkipped) {
  // The middle frame cannot be decoded and carries a delay of 30. It is dropped entirely:
  // `frameCount` is 2, and the frame that follows it reports its own 70 ms, not 300 ms and not a
  // sum of the two.
  const std::string gif = GifWriter(2, 1)
                              .GlobalTable(kPalette, kBlue)
                              .Solid(0, 0, 1, 1, kRed, 5, 0)
                              .Undecodable(0, 0, 2, 1, 30, 0)
                              .Solid(1, 0, 1, 1, kGreen, 7, 0)
                              .Bytes();
  ASSERT_TRUE(picture_.Load(Bytes(gif)));
  EXPECT_EQ(picture_.frameCount(), 2);
  ASSERT_TRUE(picture_.Draw());
  picture_.StepFrame();
  EXPECT_EQ(picture_.currentFrame(), 1);
  EXPECT_EQ(picture_.currentDelay(), milliseconds(70));
  // The red pixel of frame 0 is left in place (disposal 0), and green is added at x=1.
  EXPECT_EQ(Rows(picture_.surface()), std::vector<std::string>{"RG"});

  // When no frame decodes, `Load` fails and leaves no frames, and `Draw` then has nothing to
  // start.
  const std::string none =
      GifWriter(2, 1).GlobalTable(kPalette, kBlue).Undecodable(0, 0, 2, 1, 5, 0).Undecodable(0, 0, 1, 1, 5, 0).Bytes();
  EXPECT_FALSE(picture_.Load(Bytes(none)));
  EXPECT_EQ(picture_.frameCount(), 0);
  EXPECT_FALSE(picture_.Draw());
  EXPECT_FALSE(picture_.animating());
}

// Encodes a 3x2 red image as PNG into memory through a `QBuffer`. If saving fails, the bytes stay
// empty, and the `isNull` check in the test below stops that case.
QByteArray Png() {
  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Still pictures render once and start no timer; a GIF of one frame is one of them.
TEST_F(PictureEx, StillPicturesStartNoTimer) {
  // Read from the Qt resource system; the same bytes are both loaded and used for the reference
  // image.
  QFile bmp(":/res/gif189.bmp");
  ASSERT_TRUE(bmp.open(QIODevice::ReadOnly));
  const QByteArray progress = bmp.readAll();
  const struct {
    const char* what;
    QByteArray data;
    QImage expected;
  } cases[] = {
      {"the progress picture", progress, QImage::fromData(progress)},
      {"a PNG", Png(), QImage::fromData(Png())},
      {"a GIF of one frame",
       Bytes(GifWriter(3, 2).GlobalTable(kPalette, kBlue).Solid(1, 0, 2, 2, kGreen, 5, 0).Bytes()),
       QImage::fromData(Bytes(GifWriter(3, 2).GlobalTable(kPalette, kBlue).Solid(1, 0, 2, 2, kGreen, 5, 0).Bytes()))},
  };
  // The reference for each case is Qt's own decoding of the same bytes. Both images are converted
  // to RGB32 before comparing, so a difference in pixel format alone does not fail the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards against a reference that failed to decode, since a null expected image would make the
    // size comparison meaningless.
    ASSERT_FALSE(c.expected.isNull());
    ASSERT_TRUE(picture_.Load(c.data));
    EXPECT_EQ(picture_.frameCount(), 1);
    ASSERT_TRUE(picture_.Draw());
    EXPECT_FALSE(picture_.animating());
    const QImage surface = picture_.surface();
    ASSERT_EQ(surface.size(), c.expected.size());
    EXPECT_EQ(surface.convertToFormat(QImage::Format_RGB32), c.expected.convertToFormat(QImage::Format_RGB32));
  }
}

// Checks the raw BMP header first: the "BM" signature, and the bits-per-pixel field at byte offset
// 28 of the standard bitmap header. The size check before it keeps `bytes[28]` in range.
TEST_F(PictureEx, TheProgressPictureIsA32By32BitmapOf32Bits) {
  QFile file(":/res/gif189.bmp");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  ASSERT_GT(bytes.size(), 30);
  EXPECT_TRUE(bytes.startsWith("BM"));
  EXPECT_EQ(static_cast<uint8_t>(bytes[28]), 32);  // bits per pixel
  // The path overload of `Load` reads the file itself; a resource path that does not exist makes
  // it return false.
  ASSERT_TRUE(picture_.Load(QStringLiteral(":/res/gif189.bmp")));
  EXPECT_EQ(picture_.surface().size(), QSize(32, 32));
  EXPECT_FALSE(picture_.Load(QStringLiteral(":/res/no-such-picture.bmp")));
}

// Each case first loads and draws a valid two-frame GIF. The checks that follow therefore show
// that a failed `Load` also throws away the earlier picture and stops its animation, not just that
// it loads nothing new.
TEST_F(PictureEx, WhatIsNoPictureLoadsNothing) {
  const std::string gif =
      GifWriter(2, 2).GlobalTable(kPalette, kBlue).Solid(0, 0, 2, 2, kRed, 5, 0).Solid(0, 0, 1, 1, kGreen, 5, 0).Bytes();
  const struct {
    const char* what;
    QByteArray data;
  } cases[] = {
      {"a GIF cut short", Bytes(gif.substr(0, gif.size() - 6))},
      {"a GIF signature and garbage", QByteArray("GIF89a") + QByteArray(40, '\x7F')},
      {"a GIF with an empty screen", Bytes(GifWriter(0, 0).GlobalTable(kPalette, kBlue).Solid(0, 0, 1, 1, kRed, 5, 0)
                                               .Solid(0, 0, 1, 1, kRed, 5, 0).Bytes())},
      {"no picture at all", QByteArray("this is text, not a picture")},
      {"nothing", QByteArray()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(picture_.Load(Bytes(gif)));  // what was there before goes
    ASSERT_TRUE(picture_.Draw());
    EXPECT_FALSE(picture_.Load(c.data));
    EXPECT_FALSE(picture_.animating());
    EXPECT_EQ(picture_.frameCount(), 0);
    EXPECT_TRUE(picture_.surface().isNull());
    EXPECT_FALSE(picture_.Draw());
  }
}

// On the real timer: the frames come round, the control paints its surface, and Stop holds it.
TEST_F(PictureEx, TheTimerPlaysTheFramesUntilStopped) {
  // Two frames of 50 ms each, so the timer comes round within a fraction of a second.
  const std::string gif =
      GifWriter(2, 1).GlobalTable(kPalette, kBlue).Solid(0, 0, 2, 1, kRed, 5, 0).Solid(0, 0, 2, 1, kGreen, 5, 0).Bytes();
  ASSERT_TRUE(picture_.Load(Bytes(gif)));
  // Sized to its size hint and shown, so that `grab` below renders what the control really paints.
  picture_.resize(picture_.sizeHint());
  picture_.show();
  ASSERT_TRUE(picture_.Draw());
  // `qWaitFor` processes events until the condition holds or 10 s pass. Seeing frame 1 and then
  // frame 0 proves the real timer advances and wraps.
  EXPECT_TRUE(QTest::qWaitFor([&] { return picture_.currentFrame() == 1; }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return picture_.currentFrame() == 0; }, 10000));
  picture_.Stop();
  EXPECT_FALSE(picture_.animating());
  const QImage held = picture_.surface();
  // The grabbed widget equals the held surface, so the control paints its surface unscaled at its
  // size hint.
  EXPECT_EQ(picture_.grab().toImage().convertToFormat(QImage::Format_RGB32), held.convertToFormat(QImage::Format_RGB32));
  // Longer than one 50 ms frame, so an unchanged surface shows that `Stop` really halted the
  // timer.
  QTest::qWait(120);  // longer than a frame
  EXPECT_EQ(picture_.surface(), held);
  // `UnLoad` empties the frames and the surface and puts the background back to white.
  picture_.UnLoad();
  EXPECT_EQ(picture_.frameCount(), 0);
  EXPECT_TRUE(picture_.surface().isNull());
  EXPECT_EQ(picture_.background(), QColor(Qt::white));
}

TEST(AboutWindow, ShowsTheClientVersion) {
  const struct {
    std::string version;
    QString shown;
  } cases[] = {{kClientVersion, QString::fromUtf8(kClientVersion)}, {"1.0.4.1", "1.0.4.1"}, {"", "1.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    CAboutDlg2 about(c.version, nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于"));
    EXPECT_EQ(about.findChild<QLabel*>("static1042")->text(), c.shown);
    about.close();
  }
  // The constructor without a version string shows `kClientVersion`.
  CAboutDlg2 own(nullptr);
  own.show();
  EXPECT_EQ(own.version()->text(), QString::fromUtf8(kClientVersion));
}

TEST(AboutWindow, TextsPictureAndWhiteArea) {
  CAboutDlg2 about(nullptr);
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  QStringList texts;
  for (const QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("SSL VPN PC 客户端")));
  EXPECT_TRUE(texts.contains(QStringLiteral("版本：")));
  const auto* picture = about.findChild<QLabel*>("bitmap178");
  ASSERT_NE(picture, nullptr);
  EXPECT_FALSE(picture->pixmap().isNull());
  auto* ok = about.findChild<QPushButton*>("button1");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), QStringLiteral("确定"));
  // Pixels one in from the top-left and bottom-right corners must be white, so the white area
  // reaches the window's edges.
  const QImage shot = about.grab().toImage();
  EXPECT_EQ(shot.pixel(1, 1) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(shot.pixel(shot.width() - 2, shot.height() - 2) & 0xFFFFFF, 0xFFFFFFu);
  // Clicking the button hides the dialog and ends it with `Accepted`.
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace tessaly::windows
