#pragma once
// The look the client's windows share: a white client area, and the header picture across the top.
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace tessaly::windows {

inline void PaintWhite(QWidget* window) {
  window->setAutoFillBackground(true);
  QPalette white = window->palette();
  white.setColor(QPalette::Window, Qt::white);
  window->setPalette(white);
}

// Bitmap 188, stretched across however wide its window is; it asks for no width of its own.
inline QLabel* HeaderPicture(QWidget* parent) {
  auto* header = new QLabel(parent);
  header->setObjectName("bitmap188");
  const QPixmap picture(":/res/bitmap188.png");
  header->setPixmap(picture);
  header->setScaledContents(true);
  header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  header->setFixedHeight(picture.isNull() ? 64 : picture.height());
  return header;
}

}  // namespace tessaly::windows
