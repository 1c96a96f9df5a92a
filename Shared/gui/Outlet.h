#pragma once
// Controls of a window loaded from its interface file at run time, named through the form
// class that uic compiles from the same file: a name the file does not have, or a type other
// than the one it gives, breaks the build instead of leaving an empty outlet.
//
//   #include "ui_InfoWindow.h"
//   infoLabel = SENTREL_OUTLET(window(), Ui::InfoWindow, infoLabel);

#include <QString>
#include <QWidget>
#include <type_traits>

namespace sentrel::gui {

// The child of `window` with that object name and type; nullptr when there is none.
template <typename T>
T* findOutlet(QWidget* window, const char* name) {
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace sentrel::gui

#define SENTREL_OUTLET(window, Form, name) \
    ::sentrel::gui::findOutlet<std::remove_pointer_t<decltype(Form::name)>>((window), #name)
