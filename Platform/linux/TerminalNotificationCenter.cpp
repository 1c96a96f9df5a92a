/*
 * Shows alerts as numbered text on a terminal and takes typed answers to them. Delivery gives the
 * alert's identifier a number, lists the alert and prints it; a reader thread splits the input
 * into lines and matches each with an open alert and one of its buttons. The chosen answer then
 * moves to the callback queue, where applyAnswer() acts on it. numbersMutex_ guards the numbers
 * and outMutex_ the output, since both delivery and the reader thread use them.
 */
#include "Platform/linux/TerminalNotificationCenter.h"

#include "Platform/Utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform::notifications {

// Answers are applied on the callback queue, possibly after the centre is gone; they reach
// it only through this guard, which the destructor clears.
struct TerminalNotificationCenter::Guard {
    // Held for the whole of applyAnswer(), so the destructor waits for an answer being applied,
    // and later ones find center null. Code called from applyAnswer() must therefore not destroy
    // the centre.
    std::mutex m;
    TerminalNotificationCenter* center = nullptr;
};

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

TerminalNotificationCenter::TerminalNotificationCenter(int inFd, int outFd,
                                                       dispatch::Queue& callbackQueue)
    : inFd_(inFd), outFd_(outFd), callbackQueue_(callbackQueue), guard_(std::make_shared<Guard>()) {
    guard_->center = this;
    int wakePipe[2];
    if (pipe2(wakePipe, O_CLOEXEC) != 0) {
        // Without the pipe the reader could not be woken to stop, so none is started: alerts are
        // still printed, but answers are not read.
        reportError(std::string("terminal alerts: cannot read answers: ") + std::strerror(errno));
        return;
    }
    wakeRead_.reset(wakePipe[0]);
    wakeWrite_.reset(wakePipe[1]);
    reader_ = std::thread([this] { readLoop(); });
}

TerminalNotificationCenter::~TerminalNotificationCenter() {
    // The byte ends the reader's poll, which has no timeout. The join comes before the members go,
    // because the reader uses them until it returns.
    if (wakeWrite_) {
        char b = 0;
        while (write(wakeWrite_.get(), &b, 1) < 0 && errno == EINTR) {
        }
    }
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(guard_->m);
        guard_->center = nullptr;
    }
}

void TerminalNotificationCenter::deliverNotification(const NotificationPtr& notification) {
    if (!notification || notification->identifier.empty()) {
        reportError("terminal alerts: an alert without identifier cannot be delivered");
        return;
    }
    unsigned number;
    {
        std::lock_guard lock(numbersMutex_);
        // An identifier delivered again while it still has a number keeps it. With nextNumber_ at
        // 4, a new identifier gets 4 and the counter moves on to 5.
        auto [it, added] = numbers_.try_emplace(notification->identifier, nextNumber_);
        if (added) ++nextNumber_;
        number = it->second;
    }
    // Listed and numbered before it is printed, so an answer typed as soon as the text appears
    // finds the alert. One that is not presented can still be answered by its number.
    addDelivered(notification);
    if (shouldPresent(notification)) {
        const std::string tag = "[" + std::to_string(number) + "] ";
        // Lines up the later lines under the title: "[12] " gives five spaces.
        const std::string indent(tag.size(), ' ');
        std::string text = "\n" + tag + utf8::displayText(notification->title) + "\n";
        if (!notification->subtitle.empty()) {
            text += indent + utf8::displayText(notification->subtitle) + "\n";
        }
        if (notification->informativeText) {
            text += indent + utf8::displayText(*notification->informativeText) + "\n";
        }
        text += indent + "answer:";
        if (notification->hasActionButton) {
            text += " \"" + std::to_string(number) + " " +
                    utf8::displayText(notification->actionButtonTitle) + "\" or";
        }
        text += " \"" + std::to_string(number) + " " +
                utf8::displayText(notification->otherButtonTitle) + "\"\n";
        print(text);
    }
    notifyDelivered(notification);
}

void TerminalNotificationCenter::removeDeliveredNotification(const NotificationPtr& notification) {
    if (!notification || !takeDelivered(notification->identifier)) return;
    // 0 stands for no number: handleLine() has already dropped it when an answer is waiting for
    // the callback queue, and then no closing line is printed.
    unsigned number = 0;
    {
        std::lock_guard lock(numbersMutex_);
        auto it = numbers_.find(notification->identifier);
        if (it != numbers_.end()) {
            number = it->second;
            numbers_.erase(it);
        }
    }
    if (number != 0) print("[" + std::to_string(number) + "] closed\n");
}

void TerminalNotificationCenter::print(const std::string& text) {
    // Held across partial writes, so texts from different threads do not mix.
    std::lock_guard lock(outMutex_);
    if (outFailed_) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(outFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The terminal went away; say so once, not for every alert.
            outFailed_ = true;
            reportError(std::string("terminal alerts: cannot write to the terminal: ") +
                        std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void TerminalNotificationCenter::readLoop() {
    std::string line;
    bool dropping = false;  // inside the rest of an over-long line
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            reportError(std::string("terminal alerts: cannot read answers: ") +
                        std::strerror(errno));
            return;
        }
        // The wake pipe is looked at first, so stopping wins over input still unread.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        ssize_t n = read(inFd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;  // end of input: alerts stay until the agent removes them
        // One read may bring several lines or part of one; line and dropping carry over to the
        // next read.
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c == '\n') {
                if (!dropping) handleLine(line);
                line.clear();
                dropping = false;
            } else if (!dropping) {
                // A line of exactly kMaxAnswerBytes is accepted; one byte more drops it up to its
                // newline, with a single message.
                if (line.size() == kMaxAnswerBytes) {
                    line.clear();
                    dropping = true;
                    print("answer too long, ignored\n");
                } else {
                    line += c;
                }
            }
        }
    }
}

// Splits off a leading number: "3 allow" gives 3 and "allow", "3" gives 3 and an empty word,
// "allow" gives only a word, and "3x" gives nullopt.
std::optional<TerminalNotificationCenter::ParsedAnswer> TerminalNotificationCenter::parseAnswer(
    const std::string& line) {
    ParsedAnswer parsed;
    std::string text = trim(line);
    parsed.word = text;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        auto space = text.find_first_of(" \t");
        std::string digits = text.substr(0, space);
        // Nine digits are at most 999999999, which fits a 32-bit unsigned, so neither stoul nor
        // the cast can overflow.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        parsed.number = static_cast<unsigned>(std::stoul(digits));
        parsed.word = space == std::string::npos ? "" : trim(text.substr(space));
    }
    return parsed;
}

void TerminalNotificationCenter::handleLine(const std::string& raw) {
    const std::string text = trim(raw);
    if (text.empty()) return;
    auto parsed = parseAnswer(text);
    if (!parsed) {
        print("unknown answer \"" + utf8::displayText(text) +
              "\": type the alert's number and a button title\n");
        return;
    }
    const std::optional<unsigned> number = parsed->number;
    const std::string& word = parsed->word;

    std::string identifier;
    {
        std::lock_guard lock(numbersMutex_);
        unsigned best = 0;
        // A typed number has to match; without one the highest number wins, so of 2, 5 and 4 it is
        // 5.
        for (const auto& [id, n] : numbers_) {
            if (number ? n == *number : n > best) {
                identifier = id;
                best = n;
            }
        }
    }
    NotificationPtr alert = identifier.empty() ? nullptr : findDelivered(identifier);
    if (!alert) {
        print(number ? "no open alert [" + std::to_string(*number) + "]\n"
                     : std::string("no open alert\n"));
        return;
    }

    const std::string action = alert->hasActionButton ? lower(alert->actionButtonTitle) : "";
    const std::string other = lower(alert->otherButtonTitle);
    const std::string answer = lower(word);
    std::optional<Answer> chosen;
    // A whole title is tried first, whatever the case of its letters. With Allow and Deny, "d"
    // picks Deny; with Allow and Always, "a" picks neither. A number alone leaves the word empty
    // and leads to the list of choices below.
    if (!answer.empty()) {
        if (!action.empty() && answer == action) {
            chosen = Answer::Action;
        } else if (answer == other) {
            chosen = Answer::Other;
        } else if (answer.size() == 1 &&
                   !(action.size() && other.size() && action[0] == other[0])) {
            // A first letter, when it names one button only.
            if (!action.empty() && answer[0] == action[0]) chosen = Answer::Action;
            if (!other.empty() && answer[0] == other[0]) chosen = Answer::Other;
        }
    }
    if (!chosen) {
        std::string choices =
            alert->hasActionButton ? utf8::displayText(alert->actionButtonTitle) + " or " : "";
        choices += utf8::displayText(alert->otherButtonTitle);
        print("unknown answer \"" + utf8::displayText(text) + "\": type " + choices + "\n");
        return;
    }

    {
        // Answered: the next bare answer goes to the alert before it, even while this one
        // is still waiting for the callback queue.
        std::lock_guard lock(numbersMutex_);
        numbers_.erase(identifier);
    }
    std::weak_ptr<Guard> weak = guard_;
    // Carries the identifier and not the alert, so applyAnswer() looks it up again and finds
    // nothing if it was removed meanwhile.
    callbackQueue_.async([weak, identifier, answer = *chosen] {
        auto guard = weak.lock();
        if (!guard) return;
        std::lock_guard lock(guard->m);
        if (guard->center) guard->center->applyAnswer(identifier, answer);
    });
}

void TerminalNotificationCenter::applyAnswer(const std::string& identifier, Answer answer) {
    NotificationPtr alert = findDelivered(identifier);
    if (!alert) return;  // answered or removed meanwhile
    // The delegate hears of the click while the alert is still listed, so anything watching
    // the list sees it leave only afterwards.
    if (answer == Answer::Action) notifyActivated(alert, ActivationType::ActionButtonClicked);
    // Takes the alert off directly and not through removeDeliveredNotification(), so an answered
    // alert prints no closing line. For the other button this is the only effect.
    takeDelivered(identifier);
}

}  // namespace platform::notifications
