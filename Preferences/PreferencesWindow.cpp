#include "Preferences/PreferencesWindow.h"

#include <QVBoxLayout>
#include <utility>

namespace sentrel {

namespace {

struct KeyText {
    const char* key;
    const char* text;
};

constexpr KeyText kKeys[] = {
    {kPrefStartAtLogin, "Start at login"},
    {kPrefRunHeadless, "Run without a tray icon (takes effect at the next start)"},
    {kPrefDisableInactive, "No alert when a device becomes inactive"},
    {kPrefLogActivity, "Log activity to a file"},
    {kPrefCheck4Updates, "Check for updates"},
};

}  // namespace

PreferencesWindow::PreferencesWindow(Preferences file, QWidget* parent)
    : QWidget(parent), file_(std::move(file)) {
    setWindowTitle(QStringLiteral("Sentrel Preferences"));
    auto* layout = new QVBoxLayout(this);
    for (const auto& [key, text] : kKeys) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(QString::fromLatin1(key));
        layout->addWidget(box);
        boxes_[key] = box;
        connect(box, &QCheckBox::toggled, this,
                [this, name = std::string(key)](bool on) { store(name, on); });
    }
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    reload();
}

void PreferencesWindow::reload() {
    const auto prefs = file_.read();
    for (auto& [key, box] : boxes_) {
        QSignalBlocker quiet(box);
        box->setChecked(Preferences::boolValue(prefs, key));
    }
}

QCheckBox* PreferencesWindow::checkBox(const std::string& key) const {
    auto it = boxes_.find(key);
    return it == boxes_.end() ? nullptr : it->second;
}

QString PreferencesWindow::statusText() const {
    return status_->text();
}

void PreferencesWindow::store(const std::string& key, bool value) {
    if (file_.setBoolValue(key, value)) {
        status_->clear();
        return;
    }
    status_->setText(QStringLiteral("Could not save the preferences to %1: check that the folder "
                                    "exists and is yours.")
                         .arg(QString::fromStdString(file_.path().string())));
}

}  // namespace sentrel
