#pragma once
// A notification centre for a session without a notification server (SSH, a bare console):
// each alert is printed with a number, and the user answers by typing that number and a
// button title ("3 block"), or the title alone for the newest alert still open.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/UniqueFd.h"
#include "Platform/UserNotifications.h"

namespace platform::notifications {

class TerminalNotificationCenter final : public UserNotificationCenter {
  public:
    // Longest answer line read; the rest of a longer line is dropped.
    static constexpr std::size_t kMaxAnswerBytes = 256;

    // inFd and outFd stay owned by the caller and open while the centre lives. Answers reach
    // the delegate on callbackQueue (the main queue by default).
    TerminalNotificationCenter(int inFd, int outFd,
                               dispatch::Queue& callbackQueue = dispatch::mainQueue());
    ~TerminalNotificationCenter() override;
    TerminalNotificationCenter(const TerminalNotificationCenter&) = delete;
    TerminalNotificationCenter& operator=(const TerminalNotificationCenter&) = delete;

    // One answer line: an optional alert number, then a button title (may be empty).
    // nullopt when it starts with something that is no alert number.
    struct ParsedAnswer {
        std::optional<unsigned> number;
        std::string word;
    };
    static std::optional<ParsedAnswer> parseAnswer(const std::string& line);

    void deliverNotification(const NotificationPtr& notification) override;
    void removeDeliveredNotification(const NotificationPtr& notification) override;

  private:
    enum class Answer { Action, Other };
    struct Guard;

    void readLoop();
    void handleLine(const std::string& line);
    // On the callback queue.
    void applyAnswer(const std::string& identifier, Answer answer);
    void print(const std::string& text);

    int inFd_;
    int outFd_;
    dispatch::Queue& callbackQueue_;
    UniqueFd wakeRead_, wakeWrite_;
    std::shared_ptr<Guard> guard_;
    std::mutex numbersMutex_;
    std::map<std::string, unsigned> numbers_;  // identifier -> number shown
    unsigned nextNumber_ = 1;
    std::mutex outMutex_;
    bool outFailed_ = false;
    std::thread reader_;
};

}  // namespace platform::notifications
