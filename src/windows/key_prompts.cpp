#include "windows/key_prompts.h"

#include <QByteArray>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QString>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/wipe.h"

namespace tessaly::windows {

namespace {

// Where the dialog of each kind puts things, in dialog units (a quarter of the average character's
// width across, an eighth of a line's height down).
struct Shape {
  const char* dialogName;
  const char* fieldName;
  int width, height;                    // the whole dialog
  int left;                             // the prompt's left edge
  int fieldLeft, fieldTop, fieldWidth;  // the field, 14 high
  int buttonsTop, buttonsGap;           // two buttons of 50 by 14
};

constexpr Shape kPinShape{"dialog174", "edit1053", 171, 58, 10, 79, 11, 83, 37, 24};
constexpr Shape kKeyPasswordShape{"dialog175", "edit1006", 137, 54, 7, 72, 10, 58, 33, 10};
constexpr int kControlHeight = 14;
constexpr int kButtonWidth = 50;

const Shape& ShapeOf(platform::SecretKind kind) {
  return kind == platform::SecretKind::kPin ? kPinShape : kKeyPasswordShape;
}

// Overwrites a text's characters where they lie. Only a text that no one else shares is wiped in
// place; a shared one would be copied first, and the copy wiped instead.
void WipeText(QString& text) {
  if (!text.isEmpty()) platform::Wipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

}  // namespace

SecretDialog::SecretDialog(const platform::SecretRequest& request, QWidget* parent)
    : QDialog(parent),
      prompt_(new QLabel(QString::fromStdString(request.prompt), this)),
      field_(new QLineEdit(this)),
      ok_(new QPushButton(QStringLiteral("确定"), this)),
      cancel_(new QPushButton(QStringLiteral("取消"), this)) {
  const Shape& shape = ShapeOf(request.kind);
  setObjectName(shape.dialogName);
  setWindowTitle(QString::fromStdString(request.caption));
  setModal(true);
  prompt_->setTextFormat(Qt::PlainText);
  field_->setObjectName(shape.fieldName);
  field_->setEchoMode(QLineEdit::Password);
  ok_->setObjectName("button1");
  cancel_->setObjectName("button2");
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  const QFontMetrics metrics(font());
  const double across = std::max(1.5, metrics.averageCharWidth() / 4.0);
  const double down = std::max(1.6, metrics.height() / 8.0);
  auto x = [across](int units) { return static_cast<int>(std::lround(units * across)); };
  auto y = [down](int units) { return static_cast<int>(std::lround(units * down)); };

  field_->setMinimumSize(x(shape.fieldWidth), y(kControlHeight));
  for (QPushButton* button : {ok_, cancel_}) button->setMinimumSize(x(kButtonWidth), y(kControlHeight));
  auto* row = new QGridLayout;
  row->setHorizontalSpacing(x(4));
  row->addWidget(prompt_, 0, 0);
  row->addWidget(field_, 0, 1);
  row->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addSpacing(x(shape.buttonsGap));
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(x(shape.left), y(shape.fieldTop), x(shape.width - shape.fieldLeft - shape.fieldWidth),
                             y(shape.height - shape.buttonsTop - kControlHeight));
  layout->addLayout(row);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // The size of the dialog units, or what the texts need when the font asks for more.
  setFixedSize(sizeHint().expandedTo(QSize(x(shape.width), y(shape.height))));
}

SecretDialog::~SecretDialog() {
  QString left = field_->text();
  field_->setText(QString());
  WipeText(left);
  platform::Wipe(value_);
}

void SecretDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  field_->setFocus(Qt::OtherFocusReason);
}

void SecretDialog::done(int result) {
  // The field shares its characters with `typed`; once the field has let go (setting a text also
  // drops its undo history) they are ours alone and can be wiped where they lie.
  QString typed = field_->text();
  field_->setText(QString());
  platform::Wipe(value_);
  if (result == QDialog::Accepted) {
    QByteArray utf8 = typed.toUtf8();
    value_.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    platform::Wipe(utf8.data(), static_cast<size_t>(utf8.size()));
  }
  WipeText(typed);
  QDialog::done(result);
}

CInputKey::CInputKey(QWidget* parent, const platform::SecretRequest& request) : SecretDialog(request, parent) {}

CInputPasswd::CInputPasswd(QWidget* parent, const platform::SecretRequest& request) : SecretDialog(request, parent) {}

std::optional<std::string> RunSecretPrompt(const platform::SecretRequest& request, QWidget* parent) {
  if (request.kind == platform::SecretKind::kPin) {
    CInputKey dialog(parent, request);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.GetValue();
  }
  CInputPasswd dialog(parent, request);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.value();
}

void InstallSecretPrompts(QtEventLoop& loop, std::function<QWidget*()> parent) {
  platform::SetSecretPromptHandler([&loop, parent = std::move(parent)](const platform::SecretRequest& request) {
    std::optional<std::string> answer;  // as a dialog closed unanswered
    // A worker waits for the window thread; there the dialog's own loop keeps the window alive.
    loop.RunSync([&] { answer = RunSecretPrompt(request, parent ? parent() : nullptr); });
    return answer;
  });
}

}  // namespace tessaly::windows
