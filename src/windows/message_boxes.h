#pragma once
// Message boxes of the core drawn as Qt boxes on the window thread, whichever thread asks.
#include <QWidget>

#include <functional>

#include "platform/message_box.h"
#include "windows/qt_event_loop.h"

namespace tessaly::windows {

// Shows one box modally and returns the answer. Gateway text is shown as plain text; a box that
// closes itself answers Yes after 3 s if nobody answered.
platform::MbAnswer RunMessageBox(const platform::MessageBoxRequest& request, QWidget* parent);

// Installs the handler for the whole process; `parent` gives the window boxes belong to.
void InstallMessageBoxes(QtEventLoop& loop, std::function<QWidget*()> parent);

}  // namespace tessaly::windows
