// The certificate page and the two questions for a secret: the PIN and key password dialogs (their
// texts, what each way out answers, the field emptied afterwards), the question asked from a worker
// and answered on the window thread, and the page drawing its model and telling only the user's
// own picks.
#include <QAbstractButton>
#include <QApplication>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/certificate_page.h"
#include "platform/secret_prompt.h"
#include "support/test_util.h"
#include "windows/gui_support.h"
#include "windows/key_prompts.h"
#include "windows/pages.h"
#include "windows/qt_event_loop.h"

namespace tessaly::windows {
namespace {

using platform::SecretKind;

// What each secret dialog must show: object name, caption, prompt text and field name, one row per
// kind.
struct DialogTexts {
  SecretKind kind;
  const char* objectName;
  const char* caption;
  const char* prompt;
  const char* fieldName;
};

const DialogTexts kDialogs[] = {
    {SecretKind::kPin, "dialog174", "请输入用户PIN码", "请输入用户PIN码：", "edit1053"},
    {SecretKind::kKeyPassword, "dialog175", "请输入私钥输密码", "为私钥输入密码：", "edit1006"},
};

// Any kind other than kPin gets the key password dialog.
std::unique_ptr<SecretDialog> MakeDialog(SecretKind kind) {
  if (kind == SecretKind::kPin) return std::make_unique<CInputKey>();
  return std::make_unique<CInputPasswd>();
}

// The value through each class's own accessor.
std::string ValueOf(const SecretDialog& dialog) {
  if (auto* key = qobject_cast<const CInputKey*>(&dialog)) return key->GetValue();
  // Anything that is not a CInputKey is taken to be a CInputPasswd, the only other class
  // MakeDialog builds.
  return qobject_cast<const CInputPasswd*>(&dialog)->value();
}

// Types `text` key by key, as a keyboard (or an input method's keys) would, Chinese included.
void Type(QWidget* field, const QString& text) {
  for (const QChar ch : text) {
    // Key code 0 with the character as text, so the field inserts it by its text alone, and
    // characters that have no key of their own go in too.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(field, &press);
    QApplication::sendEvent(field, &release);
  }
}

TEST(SecretDialogs, ShowTheirTextsHideWhatIsTypedAndTakeTheFocus) {
  for (const DialogTexts& d : kDialogs) {
    SCOPED_TRACE(d.objectName);
    auto dialog = MakeDialog(d.kind);
    EXPECT_EQ(dialog->objectName(), d.objectName);
    EXPECT_EQ(dialog->windowTitle(), d.caption);
    EXPECT_EQ(dialog->prompt()->text(), d.prompt);
    EXPECT_EQ(dialog->field()->objectName(), d.fieldName);
    EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->okButton()->text(), "确定");
    EXPECT_EQ(dialog->cancelButton()->text(), "取消");
    // 确定 is the default button, which is what lets Enter in the field accept, as the next test
    // checks.
    EXPECT_TRUE(dialog->okButton()->isDefault());
    EXPECT_FALSE(dialog->cancelButton()->isDefault());
    // Wide enough for the prompt and the field side by side, and about as big as it was drawn.
    EXPECT_GE(dialog->width(), dialog->prompt()->sizeHint().width() + dialog->field()->minimumWidth());
    EXPECT_GE(dialog->width(), 200);
    EXPECT_LE(dialog->width(), 600);
    EXPECT_LE(dialog->height(), 250);

    dialog->cancelButton()->setFocus();  // wherever the focus was, a show puts it into the field
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    EXPECT_TRUE(dialog->field()->hasFocus());
    Type(dialog->field(), "secret");
    // Six characters are shown for six typed, and none of them is the typed text.
    EXPECT_EQ(dialog->field()->displayText().size(), 6);
    EXPECT_FALSE(dialog->field()->displayText().contains("secret"));
    dialog->reject();
  }
}

// Only 确定 and Enter accept and hand back what was typed, as UTF-8 for Chinese too. 取消, Escape and
// closing give an empty value. In every case the field is emptied afterwards, with no undo left
// that could bring the text back.
TEST(SecretDialogs, EveryWayOutAnswersAndEmptiesTheField) {
  enum class Out { kClickOk, kEnter, kClickCancel, kEscape, kClose };
  const struct {
    const char* name;
    QString typed;
    Out out;
    int result;
    std::string value;
  } cases[] = {
      {"确定 with nine characters", "123456789", Out::kClickOk, QDialog::Accepted, "123456789"},
      {"确定 with nothing typed", "", Out::kClickOk, QDialog::Accepted, ""},
      {"Enter confirms, the text as UTF-8", "密码pw", Out::kEnter, QDialog::Accepted, "密码pw"},
      {"取消", "1234", Out::kClickCancel, QDialog::Rejected, ""},
      {"Escape", "1234", Out::kEscape, QDialog::Rejected, ""},
      {"closed by its title bar", "1234", Out::kClose, QDialog::Rejected, ""},
  };
  // Every way out is run against both dialogs.
  for (const DialogTexts& d : kDialogs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.objectName) + ": " + c.name);
      auto dialog = MakeDialog(d.kind);
      dialog->show();
      ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
      Type(dialog->field(), c.typed);
      // Confirms that every typed character, Chinese included, reached the field before the dialog
      // is left.
      ASSERT_EQ(dialog->field()->text(), c.typed);
      switch (c.out) {
        case Out::kClickOk: QTest::mouseClick(dialog->okButton(), Qt::LeftButton); break;
        case Out::kEnter: QTest::keyClick(dialog->field(), Qt::Key_Return); break;
        case Out::kClickCancel: QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton); break;
        case Out::kEscape: QTest::keyClick(dialog->field(), Qt::Key_Escape); break;
        // close() takes the same path as the title bar's close button, which a QDialog handles as
        // a rejection.
        case Out::kClose: dialog->close(); break;
      }
      EXPECT_FALSE(dialog->isVisible());
      EXPECT_EQ(dialog->result(), c.result);
      EXPECT_EQ(ValueOf(*dialog), c.value);
      EXPECT_TRUE(dialog->field()->text().isEmpty()) << "the secret does not stay in the widget";
      EXPECT_FALSE(dialog->field()->isUndoAvailable());
    }
  }
}

// The question from a worker, the way the key code asks it. The dialog runs in its own event loop
// on the window thread, so the test answers it from a timer that fires inside that loop.
class SecretQuestion : public ::testing::Test {
 protected:
  // Routes secret questions to dialogs run through loop_; the second argument yields nullptr.
  void SetUp() override { InstallSecretPrompts(loop_, [] { return nullptr; }); }
  // Clears the global handler before loop_ is destroyed, so no later question is routed to a loop
  // that no longer exists.
  void TearDown() override { platform::SetSecretPromptHandler(nullptr); }

  QtEventLoop loop_;
};

// AskSecret from a worker thread: typing and OK give the text, OK alone gives an empty string, and
// cancel or close give nullopt.
TEST_F(SecretQuestion, AWorkerGetsWhatWasTypedOrNothing) {
  enum class Answer { kTypeAndOk, kOkEmpty, kCancel, kClose };
  const struct {
    SecretKind kind;
    Answer answer;
    std::optional<std::string> expected;
  } cases[] = {
      {SecretKind::kPin, Answer::kTypeAndOk, "123456789"},
      {SecretKind::kPin, Answer::kOkEmpty, ""},
      {SecretKind::kPin, Answer::kCancel, std::nullopt},
      {SecretKind::kKeyPassword, Answer::kTypeAndOk, "123456789"},
      {SecretKind::kKeyPassword, Answer::kClose, std::nullopt},
  };
  for (const auto& c : cases) {
    const platform::SecretRequest asked = platform::SecretRequestFor(c.kind);
    SCOPED_TRACE(asked.caption + " " + std::to_string(static_cast<int>(c.answer)));
    // Starts as "untouched", so a nullopt result proves that AskSecret wrote it.
    std::optional<std::string> answer{"untouched"};
    std::atomic<bool> answered{false};
    struct Seen {
      QString title, prompt;
      bool isPinDialog, workerWaited;
    };
    std::optional<Seen> seen;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<SecretDialog*>(QApplication::activeModalWidget());
      // seen is set only once, so a dialog still open on the next tick is not answered twice.
      if (seen || !dialog || !dialog->isVisible()) return;
      // workerWaited holds whether the worker had not yet returned while the dialog was up.
      seen = Seen{dialog->windowTitle(), dialog->prompt()->text(), qobject_cast<CInputKey*>(dialog) != nullptr,
                  !answered.load()};
      switch (c.answer) {
        case Answer::kTypeAndOk:
          Type(dialog->field(), "123456789");
          QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
          break;
        case Answer::kOkEmpty: QTest::mouseClick(dialog->okButton(), Qt::LeftButton); break;
        case Answer::kCancel: QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton); break;
        case Answer::kClose: dialog->close(); break;
      }
    });
    answerer.start(10);
    // The question comes from another thread, as it does from the key code, while this window
    // thread waits in WaitFor, where the timer and the dialog run.
    std::thread worker([&] {
      answer = platform::AskSecret(c.kind);
      answered = true;
    });
    const bool done = WaitFor([&] { return answered.load(); });
    // A timeout with no dialog seen stops the loop, which makes AskSecret return, as the next test
    // shows, so join does not hang.
    if (!done && !seen) loop_.Stop();  // no dialog came: the worker is let go
    worker.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->title.toStdString(), asked.caption);
    EXPECT_EQ(seen->prompt.toStdString(), asked.prompt);
    EXPECT_EQ(seen->isPinDialog, c.kind == SecretKind::kPin);
    EXPECT_TRUE(seen->workerWaited) << "the worker waits for the answer";
    EXPECT_EQ(answer, c.expected);
  }
}

// After Stop, AskSecret returns nullopt without waiting and opens no modal dialog.
TEST_F(SecretQuestion, OnceTheWindowThreadHasStoppedNobodyIsAsked) {
  loop_.Stop();
  std::optional<std::string> answer{"untouched"};
  std::thread worker([&] { answer = platform::AskSecret(SecretKind::kPin); });
  worker.join();  // the question does not wait for a loop that has stopped
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The labels of a combo box in order, for comparing whole lists.
QStringList Texts(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

// The page over a model whose fields the tests set as the core would.
class CertificatePage : public ::testing::Test {
 protected:
  // The label the form sets beside a field, or an empty string if there is none or it is not a
  // QLabel.
  static QString LabelOf(const QFormLayout* form, QWidget* field) {
    auto* label = qobject_cast<QLabel*>(form->labelForField(field));
    return label ? label->text() : QString();
  }
  // Sets the model's fields as the core would, then calls Refresh. Each key type gets "CSP " plus
  // its label as its second field, and each certificate gets a fixed 40-character one.
  void Fill(std::vector<std::string> keyTypes, int keyTypeIndex, std::vector<std::string> certificates,
            int certificateIndex, bool enabled) {
    model_.keyTypes.clear();
    for (auto& label : keyTypes) model_.keyTypes.push_back({label, "CSP " + label});
    model_.keyTypeIndex = keyTypeIndex;
    model_.certificates.clear();
    for (auto& label : certificates) model_.certificates.push_back({label, std::string(40, 'a')});
    model_.certificateIndex = certificateIndex;
    model_.certificateListEnabled = enabled;
    page_.Refresh();
  }

  test::TempDir dir_;
  // The key-type file lies in the temp directory and is never written here, and the certificate
  // lookup always returns an empty list, so the tests' entries come only from Fill.
  app::CPage3Model model_{dir_ / "usbkey_csp.conf", [](const std::string&) { return std::vector<app::CertificateEntry>{}; }};
  // Declared after model_, so the model already exists when the page is built over it; the page
  // has no parent.
  CPage3 page_{model_, nullptr};
};

TEST_F(CertificatePage, ShowsTheModelInListsThatCannotBeEdited) {
  EXPECT_EQ(page_.objectName(), "page168");
  EXPECT_EQ(page_.keyTypes()->objectName(), "combo1015");
  EXPECT_EQ(page_.certificates()->objectName(), "combo1014");
  EXPECT_EQ(LabelOf(page_.form(), page_.keyTypes()), "登录Key类型:");
  EXPECT_EQ(LabelOf(page_.form(), page_.certificates()), "登录证书：");
  EXPECT_EQ(page_.keyTypes()->count(), 0) << "an empty model shows empty lists";

  const struct {
    const char* name;
    std::vector<std::string> keyTypes;
    int keyTypeIndex;
    std::vector<std::string> certificates;
    int certificateIndex;
    bool enabled;
    int shownKeyType, shownCertificate;
  } cases[] = {
      {"a store key type, Chinese and @ in the labels",
       {"ePass1000", "国密Key", app::kFixedKeyType},
       1,
       {"张三@测试根CA", "user@example.com@Issuing CA", "a&b@c"},
       2,
       true,
       1,
       2},
      {"the fixed key type: the certificate list is disabled",
       {"ePass1000", app::kFixedKeyType},
       1,
       {},
       -1,
       false,
       1,
       -1},
      {"an empty label in the file and nothing selected", {"", app::kFixedKeyType}, -1, {"x@y"}, 0, true, -1, 0},
      {"an index past the end selects nothing", {app::kFixedKeyType}, 3, {"x@y"}, 1, true, -1, -1},
      {"two entries of one label", {"ePass1000", "ePass1000", app::kFixedKeyType}, 0, {"a@b", "a@b"}, 1, true, 0, 1},
  };
  // Out-of-range indexes (-1, or 3 with one key type) select nothing. An empty label still takes a
  // row, and duplicate labels each keep their own row. The certificate list's enabled state
  // follows the model, while the key-type list stays enabled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(c.keyTypes, c.keyTypeIndex, c.certificates, c.certificateIndex, c.enabled);
    QStringList keyTypes, certificates;
    for (const auto& label : c.keyTypes) keyTypes << QString::fromStdString(label);
    for (const auto& label : c.certificates) certificates << QString::fromStdString(label);
    EXPECT_EQ(Texts(page_.keyTypes()), keyTypes);
    EXPECT_EQ(Texts(page_.certificates()), certificates);
    EXPECT_EQ(page_.keyTypes()->currentIndex(), c.shownKeyType);
    EXPECT_EQ(page_.certificates()->currentIndex(), c.shownCertificate);
    EXPECT_EQ(page_.certificates()->isEnabled(), c.enabled);
    EXPECT_TRUE(page_.keyTypes()->isEnabled());
    EXPECT_FALSE(page_.keyTypes()->isEditable());
    EXPECT_FALSE(page_.certificates()->isEditable());
  }
}

// A 301-character label leaves the page's width hint as it was with a short label.
TEST_F(CertificatePage, ALongCertificateLabelDoesNotWidenThePage) {
  Fill({"ePass1000", app::kFixedKeyType}, 0, {"short@ca"}, 0, true);
  const int width = page_.sizeHint().width();
  const std::string longLabel = std::string(200, 'W') + "@" + std::string(100, 'I');
  Fill({"ePass1000", app::kFixedKeyType}, 0, {longLabel}, 0, true);
  EXPECT_EQ(page_.sizeHint().width(), width);
  EXPECT_EQ(page_.certificates()->toolTip().toStdString(), longLabel) << "the whole label is one hover away";
}

TEST_F(CertificatePage, ARefreshKeepsWhatIsShownAndNeverCountsAsAPick) {
  Fill({"ePass1000", "GM", app::kFixedKeyType}, 1, {"a@ca", "b@ca"}, 1, true);
  QSignalSpy keyTypePicks(&page_, &CPage3::keyTypeChosen);
  QSignalSpy certificatePicks(&page_, &CPage3::certificateChosen);
  // rowsRemoved on the certificate list's item model counts rebuilds, and that count must stay at
  // zero while only the selection moves.
  QSignalSpy rebuilt(page_.certificates()->model(), &QAbstractItemModel::rowsRemoved);

  page_.Refresh();  // nothing changed: the lists stay as they are, an open one is not pulled away
  EXPECT_EQ(page_.keyTypes()->currentIndex(), 1);
  EXPECT_EQ(page_.certificates()->currentIndex(), 1);
  EXPECT_EQ(rebuilt.count(), 0);

  model_.keyTypeIndex = 2;  // the core moved the selection itself
  model_.certificateIndex = 0;
  model_.certificateListEnabled = false;
  page_.Refresh();
  EXPECT_EQ(page_.keyTypes()->currentIndex(), 2);
  EXPECT_EQ(page_.certificates()->currentIndex(), 0);
  EXPECT_FALSE(page_.certificates()->isEnabled());
  EXPECT_EQ(rebuilt.count(), 0);

  // New labels do replace the list, and none of these refreshes emits keyTypeChosen or
  // certificateChosen.
  Fill({"ePass1000", app::kFixedKeyType}, 0, {"c@ca"}, 0, true);  // new labels replace the old ones
  EXPECT_EQ(Texts(page_.certificates()), QStringList{"c@ca"});
  EXPECT_EQ(keyTypePicks.count(), 0);
  EXPECT_EQ(certificatePicks.count(), 0);
}

TEST_F(CertificatePage, TheUsersPicksAreToldWithTheirIndex) {
  Fill({"ePass1000", "GM", app::kFixedKeyType}, 0, {"a@ca", "b@ca", "c@ca"}, 0, true);
  page_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page_));
  QSignalSpy keyTypePicks(&page_, &CPage3::keyTypeChosen);
  QSignalSpy certificatePicks(&page_, &CPage3::certificateChosen);

  // Down twice from index 0 reaches 1 and then 2, each emitted as a pick; End on the certificates
  // jumps to index 2, the last one.
  QTest::keyClick(page_.keyTypes(), Qt::Key_Down);
  QTest::keyClick(page_.keyTypes(), Qt::Key_Down);
  QTest::keyClick(page_.certificates(), Qt::Key_End);
  ASSERT_EQ(keyTypePicks.count(), 2);
  EXPECT_EQ(keyTypePicks[0][0].toInt(), 1);
  EXPECT_EQ(keyTypePicks[1][0].toInt(), 2);
  ASSERT_EQ(certificatePicks.count(), 1);
  EXPECT_EQ(certificatePicks[0][0].toInt(), 2);
  // The tooltip follows the picked certificate.
  EXPECT_EQ(page_.certificates()->toolTip(), "c@ca");
  page_.hide();
}

// The page as the main window shows it, over the core's own page model.
TEST_F(GuiTest, TheCertificatePageListsTheKeyTypesOfTheConfigurationFile) {
  // Two entries in the file; the page lists their labels with kFixedKeyType after them.
  std::ofstream(client_ / "config/usbkey_csp.conf")
      << "ePass1000#(FTSafe ePass1000 RSA Cryptographic Service Provider)#\n"
         "GM#(General Cryptographic Service Provider 23208)#\n";
  MainWindow& w = Start();
  // Index 1 is the USB-Key mode, which shows the certificate page.
  w.authMode()->setCurrentIndex(1);
  ASSERT_TRUE(w.certificatePage()->isVisible());
  CPage3* page = w.certificatePage();
  EXPECT_EQ(Texts(page->keyTypes()), (QStringList{"ePass1000", "GM", app::kFixedKeyType}));
  EXPECT_EQ(page->keyTypes()->currentIndex(), 0);

  // Picking the fixed key type: the core takes it, and the page shows what the core made of it.
  QSignalSpy picks(page, &CPage3::keyTypeChosen);
  // End picks the last entry, the fixed key type. The core then sets its CSP to kFixedCspName and
  // disables the certificate list.
  QTest::keyClick(page->keyTypes(), Qt::Key_End);
  ASSERT_EQ(picks.count(), 1);
  // The core's change reaches the page only after a refresh, so the test waits for it instead of
  // checking at once.
  EXPECT_TRUE(WaitFor([&] { return !page->certificates()->isEnabled(); }));
  EXPECT_EQ(w.core().m_pageCert.m_strCspName, app::kFixedCspName);
  EXPECT_EQ(page->keyTypes()->currentText(), app::kFixedKeyType);
}

}  // namespace
}  // namespace tessaly::windows
