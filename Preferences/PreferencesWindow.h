#pragma once
// The product's own window: one checkbox per preference key, each change written to the
// preferences file straight away.

#include <QCheckBox>
#include <QLabel>
#include <QWidget>
#include <map>
#include <string>

#include "LoginItem/Preferences.h"

namespace sentrel {

class PreferencesWindow : public QWidget {
    Q_OBJECT

  public:
    explicit PreferencesWindow(Preferences file, QWidget* parent = nullptr);

    // Sets the boxes from the file as it is now.
    void reload();
    QCheckBox* checkBox(const std::string& key) const;
    // The last failure to write, or empty.
    QString statusText() const;

  private:
    void store(const std::string& key, bool value);

    Preferences file_;
    std::map<std::string, QCheckBox*> boxes_;
    QLabel* status_ = nullptr;
};

}  // namespace sentrel
