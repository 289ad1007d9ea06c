#pragma once
// The animated picture control: a still image (BMP, JPEG, ICO, PNG, a GIF of one frame) or an
// animated GIF played frame by frame with its delays and disposal methods. Frames are rendered into
// a memory surface by a timer on the window thread; painting copies the surface.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <vector>

namespace tessaly::windows {

class CPictureEx final : public QWidget {
  Q_OBJECT

 public:
  explicit CPictureEx(QWidget* parent);
  ~CPictureEx() override;  // Stop and UnLoad

  // Replaces what was loaded; whether there is now an image to show.
  bool Load(const QByteArray& bytes);
  bool Load(const QString& resourcePath);  // e.g. ":/res/gif189.bmp"
  // Starts showing: an animated image plays from its first frame, a still one is rendered once.
  // False when nothing is loaded.
  bool Draw();
  void Stop();
  void UnLoad();

  bool animating() const { return timer_.isActive(); }
  // 0 with nothing loaded, 1 for a still picture, else the frames that decoded.
  int frameCount() const { return still_.isNull() ? static_cast<int>(frames_.size()) : 1; }
  QImage surface() const { return surface_; }
  QColor background() const { return background_; }
  // While animating: the frame on the surface and how long it stays there.
  int currentFrame() const { return current_; }
  std::chrono::milliseconds currentDelay() const { return timer_.intervalAsDuration(); }
  // What the frame timer does when it fires (tests drive the animation with it): the current frame
  // goes as its disposal says and the next one is shown.
  void StepFrame();

  QSize sizeHint() const override { return surface_.size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Frame {
    QImage image;
    QRect rect;  // within the logical screen
    std::chrono::milliseconds delay;
    int disposal;
  };
  bool LoadGif(const QByteArray& bytes);
  void PrepareSurface(QSize size);
  void Dispose(const Frame& frame);
  void ShowFrame(int index);

  QImage still_;
  std::vector<Frame> frames_;
  QImage surface_;
  QColor background_ = Qt::white;
  QImage saved_;  // what a frame that restores the previous content covers
  int current_ = -1;
  QTimer timer_;
};

}  // namespace tessaly::windows
