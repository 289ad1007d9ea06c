#include "windows/message_boxes.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace tessaly::windows {

using platform::MbAnswer;
using platform::MbButtons;

namespace {

constexpr int kClosesAfterMs = 3000;

QMessageBox::StandardButtons ButtonsOf(MbButtons buttons) {
  switch (buttons) {
    case MbButtons::kOk: return QMessageBox::Ok;
    case MbButtons::kOkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MbButtons::kYesNo: return QMessageBox::Yes | QMessageBox::No;
    case MbButtons::kYesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MbButtons::kRetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

MbAnswer AnswerOf(int result, MbButtons buttons) {
  switch (result) {
    case QMessageBox::Ok: return MbAnswer::kOk;
    case QMessageBox::Yes: return MbAnswer::kYes;
    case QMessageBox::No: return MbAnswer::kNo;
    case QMessageBox::Retry: return MbAnswer::kRetry;
    case QMessageBox::Cancel: return MbAnswer::kCancel;
    default: break;
  }
  // Closed by its title bar: as the box's own way out.
  return buttons == MbButtons::kOk ? MbAnswer::kOk : buttons == MbButtons::kYesNo ? MbAnswer::kNo : MbAnswer::kCancel;
}

}  // namespace

bool RunTrustQuestion(const gateway::TrustQuestion& question, QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(question.caption));
  box.setTextFormat(Qt::PlainText);  // the certificate's names are the gateway's to choose
  box.setText(QString::fromStdString(question.text));
  box.setIcon(QMessageBox::Warning);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

MbAnswer RunMessageBox(const platform::MessageBoxRequest& request, QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(request.caption));
  box.setTextFormat(Qt::PlainText);  // what a gateway says is never markup
  box.setText(QString::fromStdString(request.text));
  box.setStandardButtons(ButtonsOf(request.buttons));
  box.setIcon(request.buttons == MbButtons::kYesNo || request.buttons == MbButtons::kYesNoCancel
                  ? QMessageBox::Question
                  : QMessageBox::Information);
  if (request.closesItself) {
    // A user who is away must not hold up a reconnection.
    QPointer<QMessageBox> open(&box);
    QTimer::singleShot(kClosesAfterMs, &box, [open] {
      if (open) open->done(QMessageBox::Yes);
    });
  }
  return AnswerOf(box.exec(), request.buttons);
}

void InstallMessageBoxes(QtEventLoop& loop, std::function<QWidget*()> parent) {
  // What both handlers need; owned by the message box handler, so the trust question handler,
  // which is not taken down with it, never reaches a loop that is gone.
  struct Where {
    QtEventLoop& loop;
    std::function<QWidget*()> parent;
    void OnWindowThread(const std::function<void()>& show) {
      if (loop.OnLoopThread())
        show();
      else
        loop.RunSync(show);  // a worker's box waits for the window thread
    }
  };
  auto where = std::make_shared<Where>(Where{loop, std::move(parent)});
  gateway::SetTrustQuestionHandler([weak = std::weak_ptr<Where>(where)](const gateway::TrustQuestion& question) {
    auto at = weak.lock();
    if (!at)
      return platform::ShowMessageBox(question.text, question.caption, MbButtons::kYesNo) == MbAnswer::kYes;
    bool trusted = false;  // as a box closed unanswered
    at->OnWindowThread([&] { trusted = RunTrustQuestion(question, at->parent ? at->parent() : nullptr); });
    return trusted;
  });
  platform::SetMessageBoxHandler([where](const platform::MessageBoxRequest& request) {
    MbAnswer answer = AnswerOf(-1, request.buttons);  // as a box closed unanswered
    where->OnWindowThread([&] { answer = RunMessageBox(request, where->parent ? where->parent() : nullptr); });
    return answer;
  });
}

}  // namespace tessaly::windows
