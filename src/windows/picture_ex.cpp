/*
 * Loads bytes or a file into either a still image or a list of separately decoded GIF frames, then
 * renders them into an ARGB surface that paintEvent copies onto the widget. Every Load starts with
 * UnLoad, so a failed load leaves nothing shown. Draw must follow a successful Load: it resets the
 * surface and either paints the still once or starts the frame chain. In that chain ShowFrame arms
 * the single-shot timer and StepFrame, the timer's slot, disposes the current frame and shows the
 * next. saved_ carries the area under a disposal-3 frame from ShowFrame to Dispose.
 */
#include "windows/picture_ex.h"

#include <QFile>
#include <QPainter>

#include <string_view>

#include "app/gif_frames.h"

namespace tessaly::windows {
namespace {

// A picture larger than this is no picture for a window: the surface alone, and all frames together.
constexpr qint64 kMaxSurfacePixels = 4096 * 4096, kMaxFramePixels = 8 * kMaxSurfacePixels;

// Widened before multiplying, so huge sizes cannot overflow int: 4096x4096 = 16,777,216 fits,
// 4097x4096 does not.
bool FitsSurface(QSize size) { return qint64{size.width()} * size.height() <= kMaxSurfacePixels; }

}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent) {
  // Single shot because each frame restarts the timer with its own delay in ShowFrame.
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);  // frames of 50 ms would drift with a coarse timer
  connect(&timer_, &QTimer::timeout, this, &CPictureEx::StepFrame);
}

CPictureEx::~CPictureEx() {
  Stop();
  UnLoad();
}

bool CPictureEx::Load(const QString& resourcePath) {
  QFile file(resourcePath);
  // An unreadable path unloads as well, so the widget never keeps an older picture after a failed
  // Load.
  if (!file.open(QIODevice::ReadOnly)) {
    UnLoad();
    return false;
  }
  return Load(file.readAll());
}

bool CPictureEx::Load(const QByteArray& bytes) {
  UnLoad();
  // A GIF that LoadGif rejects is not retried as another format, and the state stays unloaded.
  if (app::IsGif(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) return LoadGif(bytes);
  QImage image = QImage::fromData(bytes);
  // On failure still_ and surface_ stay null, so Draw returns false.
  if (image.isNull() || !FitsSurface(image.size())) return false;
  still_ = std::move(image);
  PrepareSurface(still_.size());
  return true;
}

bool CPictureEx::LoadGif(const QByteArray& bytes) {
  const auto gif = app::SplitGif(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!gif || gif->frames.empty()) return false;
  const QSize screen(gif->width, gif->height);
  qint64 framePixels = 0;
  // The frames' areas are summed: 100 frames of 2000x2000 give 400,000,000, above 8 x 16,777,216 =
  // 134,217,728, so the GIF is refused.
  for (const auto& frame : gif->frames) framePixels += qint64{frame.width} * frame.height;
  if (screen.isEmpty() || !FitsSurface(screen) || framePixels > kMaxFramePixels) return false;

  if (gif->frames.size() == 1) {  // a single frame is a still picture, decoded whole
    still_ = QImage::fromData(bytes, "GIF");
    if (still_.isNull()) return false;
  } else {
    for (const auto& frame : gif->frames) {
      // Wraps the frame's bytes without copying; they stay valid because gif lives until LoadGif
      // returns, and fromData gives the image its own pixels.
      const QByteArray own = QByteArray::fromRawData(frame.gif.data(), static_cast<qsizetype>(frame.gif.size()));
      QImage image = QImage::fromData(own, "GIF");
      if (image.isNull()) continue;  // a frame that does not decode is left out, with its delay
      frames_.push_back(Frame{std::move(image), QRect(frame.left, frame.top, frame.width, frame.height),
                              app::FrameDelay(frame.delay), frame.disposal});
    }
    if (frames_.empty()) return false;
  }
  // Set before PrepareSurface, which fills the new surface with it; a non-GIF still keeps the
  // white that UnLoad set.
  background_ = QColor::fromRgb(gif->background);
  PrepareSurface(screen);
  return true;
}

void CPictureEx::PrepareSurface(QSize size) {
  surface_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  surface_.fill(background_);
  // sizeHint is the surface size, so the layout must be told it changed.
  updateGeometry();
  update();
}

bool CPictureEx::Draw() {
  if (surface_.isNull()) return false;  // nothing loaded
  // A pending tick would otherwise step against the surface reset below.
  Stop();
  surface_.fill(background_);
  saved_ = QImage();  // a run stopped halfway leaves nothing to restore
  // A multi-frame GIF in which just one frame decoded is drawn once, with no timer.
  if (!still_.isNull() || frames_.size() == 1) {
    QPainter painter(&surface_);
    if (!still_.isNull())
      painter.drawImage(0, 0, still_);
    else
      painter.drawImage(frames_.front().rect.topLeft(), frames_.front().image);
    update();
    return true;
  }
  Dispose(frames_.front());  // the first frame's disposal, once, before it is first drawn
  ShowFrame(0);
  return true;
}

void CPictureEx::ShowFrame(int index) {
  current_ = index;
  const Frame& frame = frames_[static_cast<std::size_t>(index)];
  // Captured before the frame is painted, so Dispose can put back exactly what the frame covers.
  if (frame.disposal == 3) saved_ = surface_.copy(frame.rect);
  {
    QPainter painter(&surface_);
    painter.drawImage(frame.rect.topLeft(), frame.image);
  }
  update();
  timer_.start(frame.delay);
}

void CPictureEx::StepFrame() {
  // Returns after UnLoad (current_ is -1) and for a picture with fewer than two frames.
  if (current_ < 0 || frames_.size() < 2) return;
  Dispose(frames_[static_cast<std::size_t>(current_)]);
  int next = current_ + 1;
  // With 3 frames, after frame 2 next is 3: the surface is cleared and frame 0 is shown again.
  if (next == static_cast<int>(frames_.size())) {  // the loop starts over on a clear screen
    surface_.fill(background_);
    next = 0;
  }
  ShowFrame(next);
}

void CPictureEx::Dispose(const Frame& frame) {
  QPainter painter(&surface_);
  // Source replaces pixels instead of blending, so a transparent background really clears the
  // frame's area.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  if (frame.disposal == 2) {
    painter.fillRect(frame.rect, background_);
  } else if (frame.disposal == 3 && !saved_.isNull()) {
    painter.drawImage(frame.rect.topLeft(), saved_);
    saved_ = QImage();
  }
}

void CPictureEx::Stop() { timer_.stop(); }

void CPictureEx::UnLoad() {
  Stop();
  still_ = QImage();
  frames_.clear();
  surface_ = QImage();
  saved_ = QImage();
  background_ = Qt::white;
  current_ = -1;
  updateGeometry();
  update();
}

void CPictureEx::paintEvent(QPaintEvent* /*event*/) {
  if (surface_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, surface_);
}

}  // namespace tessaly::windows
