#pragma once
// Helpers for the agent's and the installer's windows.

#include <QUrl>

class QLabel;

namespace sentrel::gui {

class WindowController;

// Looks for the controller's window (loading it on the main thread) up to 20 times, 0.05
// seconds apart, and runs it as an application-modal window once it is there. Returns when
// the modal session has ended (stopModal), or after the last look without a window. Call it
// from a background thread, never the main thread.
void makeModal(WindowController& controller);
// Ends the innermost modal session that makeModal started; nothing when none runs.
void stopModal();

// Makes the field's whole text a link to url: blue, underlined, opened in the browser.
void makeTextViewHyperlink(QLabel* field, const QUrl& url);

}  // namespace sentrel::gui
