#pragma once
// A Qt application for window tests (offscreen unless a platform is chosen) with the main
// queue driven by its event loop, and installer services that record what the windows ask.

#include <QApplication>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/InstallerServices.h"

namespace sentrel::test {

QApplication& windowTestApplication();
// Deletes it before exit (Qt must not outlive its globals, and its font caches go with it).
void destroyWindowTestApplication();

// Runs the event loop until the condition holds (at most `ms`).
bool spinUntil(const std::function<bool()>& condition, int ms = 5000);

struct RecordedServices {
    std::mutex m;
    std::vector<std::string> openedURLs;
    std::vector<unsigned long> jobs;
    int quits = 0;
    int terminations = 0;
    bool jobResult = true;
    // While held, a job waits: its working state can be looked at.
    bool holdJob = false;
    std::condition_variable released;

    void release();
    std::vector<std::string> urls();
    installer::InstallerServices services(bool drawsPictographs = true);
};

inline constexpr const char* kProductPage = "https://www.example.test/products/sentrel.html";
inline constexpr const char* kSupportPage = "https://funding.example.test/kestrova";
inline constexpr const char* kHelpPage = "https://www.example.test/errors.html";

}  // namespace sentrel::test
