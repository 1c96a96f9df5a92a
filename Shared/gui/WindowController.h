#pragma once
// A window controller: loads its window from a Qt Designer interface file ("<name>.ui" in a
// bundle's Resources) the first time the window is asked for, and hands the window's events
// to its subclass.
//
// Buttons in the file name the handler they call with a string property "action" (for
// example "buttonHandler"); the handler is an invokable method of the controller that takes
// the button (QAbstractButton*).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>

namespace sentrel::gui {

class WindowController : public QObject {
    Q_OBJECT

  public:
    // resources: the folder that holds the interface file; by default the running program's
    // bundle's Resources.
    explicit WindowController(QString windowNibName, std::filesystem::path resources = {});
    ~WindowController() override;

    // The window, loaded on first use; nullptr when the interface file cannot be loaded
    // (logged the first time only, however often the window is asked for). Main thread only.
    QWidget* window();
    bool isWindowLoaded() const { return !window_.isNull(); }
    void showWindow();
    // Closes the window as the user would; windowWillClose runs.
    void close();
    // Moves the window to the middle of its screen.
    void center();

    const QString& windowNibName() const { return nibName_; }
    std::filesystem::path interfaceFile() const;

  protected:
    // After the file is loaded and the actions are connected, before windowDidLoad.
    virtual void awakeFromNib() {}
    virtual void windowDidLoad() {}
    // The window is about to close, however that came about.
    virtual void windowWillClose() {}

    // The child of the window with that object name and type; nullptr when missing.
    template <typename T>
    T* outlet(const char* name) const {
        return window_ ? window_->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void connectActions();

    QString nibName_;
    std::filesystem::path resources_;
    QPointer<QWidget> window_;
    bool loadFailureLogged_ = false;
};

}  // namespace sentrel::gui
