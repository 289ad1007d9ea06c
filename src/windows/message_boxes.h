#pragma once
// Message boxes of the core drawn as Qt boxes on the window thread, whichever thread asks.
#include <QWidget>

#include <functional>

#include "gateway/trust.h"
#include "platform/message_box.h"
#include "windows/qt_event_loop.h"

namespace tessaly::windows {

// Shows one box modally and returns the answer. Gateway text is shown as plain text; a box that
// closes itself answers Yes after 3 s if nobody answered.
platform::MbAnswer RunMessageBox(const platform::MessageBoxRequest& request, QWidget* parent);

// The question whether to trust a certificate that did not verify: Yes and No, with No the default
// button and the Escape button, so a reflex (Enter, Escape, closing it) refuses. True trusts.
bool RunTrustQuestion(const gateway::TrustQuestion& question, QWidget* parent);

// Installs the handlers for the whole process (message boxes and the trust question); `parent`
// gives the window boxes belong to. The trust question handler lasts as long as the message box
// handler installed here: once that is replaced, the question falls back to the message boxes.
void InstallMessageBoxes(QtEventLoop& loop, std::function<QWidget*()> parent);

}  // namespace tessaly::windows
