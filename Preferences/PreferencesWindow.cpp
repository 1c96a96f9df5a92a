/*
 * Turns clicks into file writes, login item changes and runs of the agent. A toggled box goes
 * through store, which for the login box changes the login item first and writes the preference
 * only if that worked. A removal spans many timer ticks: removeSelected starts the agent and the
 * timer, checkRemoval polls the child and rereads the list, and finishRemoval ends it. Success is
 * judged by the entry being gone from the list, not by the exit status. While removal_ is set, no
 * second removal can start.
 */
#include "Preferences/PreferencesWindow.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <utility>

#include "LoginItem/Whitelist.h"
#include "Platform/Bundle.h"
#include "Platform/LoginItems.h"
#include "Platform/Task.h"
#include "Platform/Users.h"
#include "Shared/LoginItem.h"

namespace sentrel {

namespace fs = std::filesystem;

namespace {

struct KeyText {
    const char* key;
    const char* text;
};

// The key is also the box's object name and its key in boxes_; the order here is the order on
// screen.
constexpr KeyText kKeys[] = {
    {kPrefStartAtLogin, "Start at login"},
    {kPrefRunHeadless, "Run without a tray icon (takes effect at the next start)"},
    {kPrefDisableInactive, "No alert when a device becomes inactive"},
    {kPrefLogActivity, "Log activity to a file"},
    {kPrefCheck4Updates, "Check for updates"},
};

constexpr const char* kAgentBundleInProduct = "Contents/Library/LoginItems/Sentrel Helper.app";
// With the default deadline of 35 s this makes about 175 ticks at most, each of which rereads the
// allow-list file.
constexpr std::chrono::milliseconds kRemovalPoll{200};

// The agent's exit statuses for a removal that another running agent leaves to it.
constexpr int kRemovalRefused = 1;
constexpr int kRemovalNoAnswer = 2;

platform::LoginItemList loginItems(const std::optional<fs::path>& folder) {
    return platform::LoginItemList(folder);
}

}  // namespace

// checkRemoval lower-cases the result to use it inside a sentence: "Camera" becomes "camera".
QString deviceTitle(std::int64_t device) {
    if (device == kDeviceCamera) return QStringLiteral("Camera");
    if (device == kDeviceMicrophone) return QStringLiteral("Microphone");
    return QStringLiteral("Device %1").arg(device);
}

PreferencesWindow::Services PreferencesWindow::servicesForCurrentUser() {
    Services services;
    if (const auto& bundle = platform::Bundle::main()) {
        // Set even when no bundle opens there, so the login box still goes by the login item. Only
        // agentExecutable stays empty then, and removeSelected refuses with a message.
        services.agentBundle = bundle->path() / kAgentBundleInProduct;
        if (auto agent = platform::Bundle::open(services.agentBundle))
            services.agentExecutable = agent->executablePath().value_or(fs::path());
    }
    services.user = ::geteuid();
    if (auto account = platform::accountForUid(services.user); account && !account->home.empty())
        services.allowList = whitelistPath(account->home);
    return services;
}

// With empty services the login box only writes its preference, and no allow-list is built.
PreferencesWindow::PreferencesWindow(Preferences file, QWidget* parent)
    : PreferencesWindow(std::move(file), Services{}, parent) {}

// The list widgets and the timer's connection exist only when an allow-list path is given;
// otherwise allowList_, remove_ and allowListStatus_ stay null, which the list methods check for.
// reload comes last because it fills the widgets made here.
PreferencesWindow::PreferencesWindow(Preferences file, Services services, QWidget* parent)
    : QWidget(parent), file_(std::move(file)), services_(std::move(services)) {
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

    if (!services_.allowList.empty()) {
        auto* title = new QLabel(QStringLiteral("Always allowed"), this);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        layout->addWidget(title);
        allowList_ = new QTreeWidget(this);
        allowList_->setObjectName(QStringLiteral("allowList"));
        allowList_->setHeaderLabels({QStringLiteral("Program"), QStringLiteral("Device")});
        allowList_->setRootIsDecorated(false);
        allowList_->setSelectionMode(QAbstractItemView::SingleSelection);
        allowList_->header()->setStretchLastSection(false);
        allowList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        allowList_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        layout->addWidget(allowList_);
        auto* row = new QHBoxLayout();
        allowListStatus_ = new QLabel(this);
        allowListStatus_->setWordWrap(true);
        row->addWidget(allowListStatus_, 1);
        remove_ = new QPushButton(QStringLiteral("Remove"), this);
        remove_->setObjectName(QStringLiteral("removeAllowed"));
        remove_->setEnabled(false);
        row->addWidget(remove_, 0, Qt::AlignTop);
        layout->addLayout(row);
        connect(allowList_, &QTreeWidget::itemSelectionChanged, this, [this] {
            // Picking a row during a removal leaves the button off. The end of a removal does not
            // turn it on either: the list has just been rebuilt with nothing selected, so a new
            // selection has to do it.
            remove_->setEnabled(!removal_ && !allowList_->selectedItems().isEmpty());
        });
        connect(remove_, &QPushButton::clicked, this, [this] { removeSelected(); });
        removalTimer_.setInterval(kRemovalPoll);
        connect(&removalTimer_, &QTimer::timeout, this, [this] { checkRemoval(); });
    }
    reload();
}

PreferencesWindow::~PreferencesWindow() {
    // A removal still under way finishes without us; its process is not ours to stop.
    if (removal_ && !removal_->exited) platform::reapInBackground(removal_->pid);
}

void PreferencesWindow::reload() {
    const auto prefs = file_.read();
    for (auto& [key, box] : boxes_) {
        // Without the blocker, setChecked would emit toggled and store would write back what was
        // just read, or change the login item merely because the window opened.
        QSignalBlocker quiet(box);
        // The login item is what starts the agent: the box tells whether there is one.
        const bool on = key == kPrefStartAtLogin && !services_.agentBundle.empty()
                            ? loginItemPresent()
                            : Preferences::boolValue(prefs, key);
        box->setChecked(on);
    }
    reloadAllowList();
}

// Null for a key that has no box.
QCheckBox* PreferencesWindow::checkBox(const std::string& key) const {
    auto it = boxes_.find(key);
    return it == boxes_.end() ? nullptr : it->second;
}

QString PreferencesWindow::statusText() const {
    return status_->text();
}

// Empty when the window was built without an allow-list.
QString PreferencesWindow::allowListText() const {
    return allowListStatus_ ? allowListStatus_->text() : QString();
}

void PreferencesWindow::store(const std::string& key, bool value) {
    if (key == kPrefStartAtLogin && !services_.agentBundle.empty() && !setStartAtLogin(value)) {
        // Puts the box back silently. If a tick fails (value true), the box is cleared again;
        // unblocked, that would call store with false and try to remove the login item.
        QSignalBlocker quiet(boxes_[key]);
        boxes_[key]->setChecked(!value);
        return;
    }
    if (file_.setBoolValue(key, value)) {
        status_->clear();
        return;
    }
    status_->setText(QStringLiteral("Could not save the preferences to %1: check that the folder "
                                    "exists and is yours.")
                         .arg(QString::fromStdString(file_.path().string())));
}

// Callers compare this as text with what the login item resolves to, so the encoding counts: the
// space in "Sentrel Helper.app" becomes %20.
std::string PreferencesWindow::agentBundleUrl() const {
    return QUrl::fromLocalFile(QString::fromStdString(services_.agentBundle.string()))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

// Matches by resolved URL, so a login item for a copy of the agent at another path does not count.
bool PreferencesWindow::loginItemPresent() const {
    auto list = loginItems(services_.loginItemsFolder);
    const std::string url = agentBundleUrl();
    for (const auto& item : list.snapshot())
        if (list.resolve(item) == url) return true;
    return false;
}

// On false the reason is already in status_, and store leaves the preference as it was.
bool PreferencesWindow::setStartAtLogin(bool on) {
    auto list = loginItems(services_.loginItemsFolder);
    // Removing what is not there is no failure here: the user wants none.
    if (toggleLoginItem(list, agentBundleUrl(), on) || (!on && !loginItemPresent())) return true;
    status_->setText(
        on ? QStringLiteral("Could not add Sentrel to the programs started at login: check that "
                            "%1 exists and that %2 is yours.")
                 .arg(QString::fromStdString(services_.agentBundle.string()),
                      QString::fromStdString(list.folder().string()))
           : QStringLiteral("Could not remove Sentrel from the programs started at login: check "
                            "that the files in %1 are yours.")
                 .arg(QString::fromStdString(list.folder().string())));
    return false;
}

// Fills entries_ and the rows from one read and in the same order, because removeSelected uses the
// row number as an index into entries_. Runs on reload and on each tick of a removal.
void PreferencesWindow::reloadAllowList() {
    if (!allowList_) return;
    entries_.clear();
    allowList_->clear();
    const WhitelistRead read = readWhitelistFile(services_.allowList, services_.user);
    QString note;
    switch (read.outcome) {
        case WhitelistRead::Outcome::Missing:
            note = QStringLiteral("No program is always allowed.");
            break;
        case WhitelistRead::Outcome::Writable:
            note = QStringLiteral(
                       "Sentrel ignores %1: it is not the file its service keeps. "
                       "Install Sentrel again to set it right.")
                       .arg(QString::fromStdString(services_.allowList.string()));
            break;
        // A file that was read but holds no valid list leaves entries_ empty and gets its own
        // note; a valid list without entries reads the same to the user as a missing file.
        case WhitelistRead::Outcome::Read:
            if (!read.list)
                note = QStringLiteral("%1 cannot be read as an allow-list.")
                           .arg(QString::fromStdString(services_.allowList.string()));
            else
                entries_ = *read.list;
            if (read.list && read.list->empty())
                note = QStringLiteral("No program is always allowed.");
            break;
    }
    for (const auto& entry : entries_) {
        auto* item = new QTreeWidgetItem(
            allowList_, {QString::fromStdString(entry.processPath), deviceTitle(entry.device)});
        item->setToolTip(0, item->text(0));
    }
    // The ticks of a removal come through here too and must not overwrite its "Removing…" text.
    if (!removal_) allowListStatus_->setText(note);
    remove_->setEnabled(false);
}

// Path and device must both match: a program removed for the camera may still be listed for the
// microphone.
bool PreferencesWindow::listed(const WhitelistEntry& entry) const {
    for (const auto& e : entries_)
        if (e.processPath == entry.processPath && e.device == entry.device) return true;
    return false;
}

void PreferencesWindow::removeSelected() {
    if (!allowList_ || removal_) return;
    const auto selected = allowList_->selectedItems();
    if (selected.isEmpty()) return;
    const int row = allowList_->indexOfTopLevelItem(selected.front());
    if (row < 0 || std::size_t(row) >= entries_.size()) return;
    // A copy, since each tick clears and refills entries_ while the removal still needs to know
    // what it is waiting for.
    const WhitelistEntry entry = entries_[std::size_t(row)];
    const QString name = QString::fromStdString(entry.processPath);

    if (services_.agentExecutable.empty() ||
        ::access(services_.agentExecutable.c_str(), X_OK) != 0) {
        allowListStatus_->setText(
            QStringLiteral("Cannot remove %1: Sentrel Helper, which asks Sentrel's service to "
                           "remove it, is not installed at %2.")
                .arg(name, QString::fromStdString(services_.agentExecutable.string())));
        return;
    }
    // The service alone may change the list; the agent is the program it takes requests from.
    // Without a running agent, this one stays on as the user's agent.
    platform::SpawnOptions options;
    options.detach = true;
    // checkRemoval collects the child itself to learn its exit status; a reaper running alongside
    // could take that status first.
    options.reap = false;
    options.discardOutput = true;
    auto child = platform::spawnProgram(services_.agentExecutable.string(),
                                        {entry.processPath, std::to_string(entry.device)}, options);
    if (!child.launched) {
        allowListStatus_->setText(QStringLiteral("Cannot remove %1: Sentrel Helper did not start "
                                                 "(%2).")
                                      .arg(name, QString::fromUtf8(std::strerror(child.error))));
        return;
    }
    // From here until finishRemoval resets it, removal_ keeps the button off and turns further
    // calls of removeSelected away. The steady clock keeps the deadline right when the system time
    // is changed.
    removal_ = Removal{entry, child.pid, false, 0,
                       std::chrono::steady_clock::now() + services_.removalDeadline};
    remove_->setEnabled(false);
    allowListStatus_->setText(QStringLiteral("Removing %1…").arg(name));
    removalTimer_.start();
}

// One tick: collect the child if it has ended, reread the list, then decide. The order of the
// tests matters: a vanished entry is a success whatever the exit status, even while the agent
// still runs; after that comes a failure status, and last the deadline.
void PreferencesWindow::checkRemoval() {
    if (!removal_) return;
    if (!removal_->exited) {
        int status = 0;
        // WNOHANG keeps the window from freezing: the call returns 0 at once while the child runs,
        // and its pid once it has ended.
        if (::waitpid(removal_->pid, &status, WNOHANG) == removal_->pid) {
            // The child is collected now and its pid may be given to another process, so this flag
            // keeps later ticks from waiting on it or handing it to the reaper.
            removal_->exited = true;
            // A death by signal 9 becomes 137, as shells report it, which cannot be mistaken for
            // the agent's own statuses 1 and 2 and ends in the default case below.
            removal_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    reloadAllowList();
    const QString name = QString::fromStdString(removal_->entry.processPath);
    const QString device = deviceTitle(removal_->entry.device).toLower();
    if (!listed(removal_->entry)) {
        finishRemoval(
            QStringLiteral("%1 is no longer always allowed to use the %2.").arg(name, device));
        return;
    }
    // Status 0 with the entry still listed is not settled: polling goes on until the entry
    // disappears or the deadline passes.
    if (removal_->exited && removal_->exitCode != 0) {
        switch (removal_->exitCode) {
            case kRemovalRefused:
                finishRemoval(QStringLiteral("Sentrel's service did not remove %1: it has no such "
                                             "entry for the %2.")
                                  .arg(name, device));
                return;
            case kRemovalNoAnswer:
                finishRemoval(QStringLiteral("Could not remove %1: Sentrel's service did not "
                                             "answer. Check that Sentrel is installed.")
                                  .arg(name));
                return;
            default:
                finishRemoval(QStringLiteral("Could not remove %1: Sentrel Helper ended with "
                                             "status %2.")
                                  .arg(name)
                                  .arg(removal_->exitCode));
                return;
        }
    }
    // Reached while the agent still runs, or after it ended with 0 but the entry has stayed.
    if (std::chrono::steady_clock::now() >= removal_->deadline) {
        if (!removal_->exited) platform::reapInBackground(removal_->pid);
        finishRemoval(QStringLiteral("Could not remove %1: no answer from Sentrel's service in "
                                     "time. Check that Sentrel is installed and try again.")
                          .arg(name));
    }
}

// Ends a removal, whatever its outcome. Afterwards removal_ is empty, so checkRemoval must not
// touch it again in the same tick; that is why its branches return right after this call.
void PreferencesWindow::finishRemoval(const QString& text) {
    removalTimer_.stop();
    // An agent that stayed on (none ran before) is the user's agent now.
    if (removal_ && !removal_->exited) platform::reapInBackground(removal_->pid);
    // Only after the pid has been handed on, since the reset drops it.
    removal_.reset();
    // This text stays until the next reload or removal; the list was already refreshed earlier in
    // the tick.
    allowListStatus_->setText(text);
}

}  // namespace sentrel
