#pragma once
// Message boxes of the desktop client, seen by a test or a script that drives it.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::test {

// Watches for message boxes (from inside their own event loops): records each one, tells
// `onSeen`, and answers it with `press`; without `press`, or for the boxes that close themselves
// ("警告", "提示!") when `leaveClosingBoxes`, it leaves the box alone.
class BoxWatcher {
 public:
  struct Seen {
    std::string title, text;
    bool plainText;
  };

  explicit BoxWatcher(std::optional<QMessageBox::StandardButton> press = QMessageBox::Ok, bool leaveClosingBoxes = false)
      : press_(press), leaveClosingBoxes_(leaveClosingBoxes) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(10);
  }
  std::vector<Seen> seen() const { return seen_; }
  size_t count() const { return seen_.size(); }
  static bool open() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return true;
    return false;
  }
  std::function<void(const Seen&)> onSeen;

 private:
  void Poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || box->property("seen").toBool()) continue;
      box->setProperty("seen", true);
      seen_.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->textFormat() == Qt::PlainText});
      if (onSeen) onSeen(seen_.back());
      const bool closesItself = seen_.back().title == "警告" || seen_.back().title == "提示!";
      if (press_ && !(leaveClosingBoxes_ && closesItself))
        if (QAbstractButton* button = box->button(*press_)) button->click();
    }
  }

  std::optional<QMessageBox::StandardButton> press_;
  bool leaveClosingBoxes_;
  QTimer timer_;
  std::vector<Seen> seen_;
};

}  // namespace tessaly::test
