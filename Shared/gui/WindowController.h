#pragma once
// A window controller: loads its window from a Qt Designer interface file ("<name>.ui" in a
// bundle's Resources) the first time the window is asked for, and hands the window's events
// to its subclass.
//
// A subclass finds its controls with SENTREL_OUTLET (Shared/gui/Outlet.h), so their names are
// checked against the file when it builds, and connects its buttons in awakeFromNib.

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
    // After the file is loaded, before windowDidLoad: find the outlets and connect the buttons.
    virtual void awakeFromNib() {}
    virtual void windowDidLoad() {}
    // The window is about to close, however that came about.
    virtual void windowWillClose() {}

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QString nibName_;
    std::filesystem::path resources_;
    QPointer<QWidget> window_;
    bool loadFailureLogged_ = false;
};

}  // namespace sentrel::gui
