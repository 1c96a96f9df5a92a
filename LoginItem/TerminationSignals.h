#pragma once
// SIGTERM (a session manager at logout), SIGINT (^C in a terminal) and SIGHUP (the terminal
// gone) end the agent the way its Quit command does, on the main thread, instead of killing
// it mid-way: the closing lines are written and its open alerts are withdrawn.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "Platform/UniqueFd.h"

namespace sentrel {

class TerminationSignals : public QObject {
    Q_OBJECT

  public:
    // The handler runs on the thread of the Qt event loop, once per signal received, with
    // the signal's number. Only one instance may exist at a time.
    explicit TerminationSignals(std::function<void(int signal)> handler);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or the handlers could not be set up (the signals then keep their
    // default action).
    bool installed() const { return installed_; }

    static const char* nameOf(int signal);

  private:
    void drain();

    std::function<void(int)> handler_;
    platform::UniqueFd readEnd_;
    platform::UniqueFd writeEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;
};

}  // namespace sentrel
