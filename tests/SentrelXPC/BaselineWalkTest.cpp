// The baseline pass's walk that re-reads only what may have changed, against a stand-in lister
// that walks a world of processes as the real one would.

#include "SentrelXPC/BaselineWalk.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "SentrelXPC/Enumerator.h"
#include "tests/support/EnumeratorDoubles.h"

namespace sentrel {
namespace {

constexpr pid_t kDaemon = 400;
constexpr const char* kLister = "/fake/portlister";
constexpr pid_t kBystanders = 40;

// Processes and what each shares with the daemon; the daemon's own objects as its holds line.
struct World {
    std::map<pid_t, std::uint32_t> shares;
    std::string holds = "unix:0:1 memfd:5:9";
    bool listerStarts = true;
    // What each run walked besides the daemon: every process, or the --only list.
    std::vector<std::optional<std::set<pid_t>>> walks;

    EnumeratorSystem system() {
        EnumeratorSystem s;
        s.processPath = [](pid_t pid) {
            return std::optional<std::string>("/usr/bin/app" + std::to_string(pid));
        };
        s.listProcesses = [this] {
            std::vector<pid_t> pids{kDaemon};
            for (const auto& [pid, count] : shares) pids.push_back(pid);
            // Most of a machine shares nothing with the daemon.
            for (pid_t pid = 2000; pid < 2000 + kBystanders; ++pid) pids.push_back(pid);
            return pids;
        };
        s.runTool = [this](const std::string& path, const std::vector<std::string>& arguments,
                           std::size_t) -> std::optional<Bytes> {
            EXPECT_EQ(path, kLister);
            if (!listerStarts) return std::nullopt;
            std::optional<std::set<pid_t>> only;
            bool holdsAsked = false;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                if (arguments[i] == "--holds") holdsAsked = true;
                if (arguments[i] == "--only" && i + 1 < arguments.size()) {
                    only.emplace();
                    std::string list = arguments[i + 1];
                    for (std::size_t at = 0; at < list.size();) {
                        std::size_t comma = list.find(',', at);
                        if (comma == std::string::npos) comma = list.size();
                        only->insert(std::stoi(list.substr(at, comma - at)));
                        at = comma + 1;
                    }
                }
            }
            EXPECT_TRUE(holdsAsked);
            walks.push_back(only);
            std::string text = "target " + std::to_string(kDaemon) + "\nholds " + holds + "\n";
            for (const auto& [pid, count] : shares)
                if (!only || only->count(pid))
                    for (std::uint32_t i = 0; i < count; ++i)
                        text += "unix socket:[7] (" + std::to_string(pid) + ") app\n";
            return Bytes(text.begin(), text.end());
        };
        return s;
    }
};

struct BaselineWalkTest : ::testing::Test {
    World world;
    EnumeratorSystem system = world.system();
    BaselineWalk walk;

    CountTable pass() { return walk.senders({kDaemon}, kLister, system, {}).front(); }
    // The shares as a full walk would count them.
    CountTable truth() const {
        CountTable table;
        for (const auto& [pid, count] : world.shares)
            if (count) table[pid] = count;
        return table;
    }
};

TEST_F(BaselineWalkTest, AnUnchangedWorldWalksOnlyTheLastPassPeers) {
    world.shares = {{501, 2}, {502, 0}, {503, 1}, {504, 0}};
    EXPECT_EQ(pass(), truth());
    EXPECT_FALSE(walk.daemonsUnchanged());
    EXPECT_EQ(world.walks.back(), std::nullopt);  // the first pass walks everything

    // A peer drops what it shared: it is walked again, so its count falls, never stays high.
    world.shares[503] = 0;
    EXPECT_EQ(pass(), truth());
    EXPECT_TRUE(walk.daemonsUnchanged());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501, 503}));
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501}));
    EXPECT_EQ(world.walks.size(), 3u);
}

TEST_F(BaselineWalkTest, AProcessNewSinceTheLastPassIsWalked) {
    world.shares = {{501, 1}, {502, 0}};
    pass();
    world.shares[610] = 3;  // started since, sharing objects the daemon already held
    world.shares[611] = 0;
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501, 610, 611}));
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501, 610}));
    // More new processes than old ones: the whole table.
    for (pid_t pid = 700; pid < 700 + 2 * kBystanders; ++pid) world.shares[pid] = 0;
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), std::nullopt);
}

TEST_F(BaselineWalkTest, ChangedDaemonObjectsForceAWalkOfEveryProcess) {
    world.shares = {{501, 1}, {502, 0}};
    pass();
    // A process that was there connects anew: the daemon holds one more object.
    world.shares[502] = 1;
    world.holds += " unix:0:2";
    EXPECT_EQ(pass(), truth());
    EXPECT_FALSE(walk.daemonsUnchanged());
    ASSERT_EQ(world.walks.size(), 3u);
    EXPECT_EQ(world.walks[1], (std::set<pid_t>{501}));
    EXPECT_EQ(world.walks[2], std::nullopt);
    // Learnt from the whole walk: the next pass walks both peers.
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501, 502}));
}

TEST_F(BaselineWalkTest, WalksEverythingAgainAfterAFailedRunAndAtTheFullWalkPeriod) {
    world.shares = {{501, 1}, {502, 0}};
    pass();
    world.listerStarts = false;
    EXPECT_EQ(pass(), CountTable{});
    world.listerStarts = true;
    pass();
    EXPECT_EQ(world.walks.back(), std::nullopt);

    // A process that took up an object the daemon already held (handed to it by a client)
    // is counted again by the periodic whole walk.
    world.shares[502] = 1;
    int partial = 0;
    while (world.walks.size() < 100 && (pass(), world.walks.back())) ++partial;
    EXPECT_EQ(partial, BaselineWalk::kPassesPerFullWalk - 1);
    EXPECT_EQ(walk.senders({kDaemon}, kLister, system, {}).front(), truth());
}

// A process that took up an object the daemon already held is missed by the pass (its
// baseline too low) until a query's whole walk names it; from then on the pass walks it.
TEST_F(BaselineWalkTest, WhatAQueryFoundIsWalkedByTheNextPass) {
    world.shares = {{501, 1}, {502, 0}};
    pass();
    world.shares[502] = 2;
    EXPECT_EQ(pass(), (CountTable{{501, 1}}));
    walk.remember({{501, 1}, {502, 2}});
    EXPECT_EQ(pass(), truth());
    EXPECT_EQ(world.walks.back(), (std::set<pid_t>{501, 502}));
}

// The pass keeps a baseline of no capture streams without asking the media graph again while the
// server holds what it held; a stream at the baseline is asked about on every pass.
TEST(BaselinePass, AsksTheMediaGraphAgainOnlyWhenItMayHaveChanged) {
    World world;
    test::FakeSystem fake;
    EnumeratorConfig config;
    config.profile = originalProfile();
    config.portListerPath = kLister;
    config.registry = std::make_shared<test::FakeRegistry>();
    auto& registry = static_cast<test::FakeRegistry&>(*config.registry);
    config.system = fake.system();
    config.system.findProcess = [](const std::string&) { return kDaemon; };
    config.system.isDaemonProcess = [](pid_t pid, const std::string&) { return pid == kDaemon; };
    const EnumeratorSystem walked = world.system();
    config.system.runTool = walked.runTool;
    config.system.listProcesses = walked.listProcesses;
    world.shares = {{501, 1}};
    Enumerator enumerator(std::move(config));

    enumerator.pass();
    const int asked = registry.handedOut();
    enumerator.pass();
    EXPECT_EQ(registry.handedOut(), asked);
    world.holds += " eventfd:0:44";  // the server set something up
    enumerator.pass();
    EXPECT_GT(registry.handedOut(), asked);

    // A stream starting without the server setting anything up stays unseen by the pass: its
    // baseline stays low, so a query sees the stream as new.
    registry.creators = {"pid 501, app"};
    enumerator.pass();
    EXPECT_EQ(enumerator.state().userClients, CountTable{});
    world.holds += " memfd:5:10";
    enumerator.pass();
    EXPECT_EQ(enumerator.state().userClients, (CountTable{{501, 1}}));
    const int withStream = registry.handedOut();
    enumerator.pass();
    EXPECT_GT(registry.handedOut(), withStream);
    registry.creators.clear();
    enumerator.pass();
    EXPECT_EQ(enumerator.state().userClients, CountTable{});
}

}  // namespace
}  // namespace sentrel
