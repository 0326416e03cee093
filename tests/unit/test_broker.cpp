#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/broker_outbox.h"
#include "broker/fleet_watch.h"
#include "core/broker_address.h"

namespace {

TEST(BrokerAddress, Urls)
{
    struct Case {
        const char* url;
        bool valid;
        const char* described;
    } cases[] = {
        {"mqtt://broker.lab", true, "mqtt://broker.lab:1883"},
        {"mqtts://ops@Broker.Lab:9883/", true, "mqtts://ops@broker.lab:9883"},
        {"mqtts://[::1]", true, "mqtts://[::1]:8883"},
        {"mqtt://127.0.0.1:0", false, ""},
        {"mqtt://ops:secret@broker", false, ""},
        {"mqtt://@broker", false, ""},
        {"mqtt://broker/path", false, ""},
        {"http://broker", false, ""},
        {"mqtt://", false, ""},
    };
    for (const Case& c : cases) {
        BrokerAddress address;
        std::string mistake;
        EXPECT_EQ(parseBrokerUrl(c.url, address, mistake), c.valid) << c.url;
        if (c.valid)
            EXPECT_EQ(describeBroker(address), c.described);
        else
            EXPECT_FALSE(mistake.empty()) << c.url;
    }
    EXPECT_TRUE(isTopicLevel("station-3.lab_A"));
    for (const char* name : {"", "a/b", "a+", "#", "a b", "a\tb"})
        EXPECT_FALSE(isTopicLevel(name)) << name;
    EXPECT_FALSE(isTopicLevel(std::string(65, 'a')));
}

Publication message(Publication::Kind kind, const std::string& topic, const std::string& payload = "",
                    const std::string& paceKey = "")
{
    return {topic, payload, kind, kind == Publication::Kind::state, paceKey};
}

std::vector<std::string> drain(BrokerOutbox& outbox)
{
    std::vector<std::string> left;
    for (; !outbox.empty(); outbox.pop())
        left.push_back(outbox.front().topic + "=" + outbox.front().payload);
    return left;
}

TEST(BrokerOutbox, BoundDropsProgressFirstThenOtherNeverStates)
{
    using Kind = Publication::Kind;
    struct Case {
        const char* what;
        Kind filler;
        size_t expectedDropped;
        std::string expectedFront;
    } cases[] = {
        // Full of progress: the oldest progress goes, the outcome and the state stay.
        {"progress", Kind::progress, 2, "boards=b2"},
        {"other", Kind::other, 2, "boards=b2"},
        // Only outcomes left beside the state: the oldest outcome goes at last.
        {"outcome", Kind::outcome, 2, "boards=b2"},
    };
    for (const Case& c : cases) {
        BrokerOutbox outbox;
        outbox.push(message(Kind::state, "boards", "b1"), 0);
        outbox.push(message(Kind::outcome, "events", "end"), 0);
        for (size_t i = 0; outbox.size() < BrokerOutbox::maxWaiting; ++i)
            outbox.push(message(c.filler, "events", std::to_string(i), "k" + std::to_string(i)), 0);
        outbox.push(message(Kind::other, "events", "new"), 0);
        outbox.push(message(Kind::state, "boards", "b2"), 0);
        outbox.push(message(Kind::other, "events", "newer"), 0);
        EXPECT_EQ(outbox.size(), BrokerOutbox::maxWaiting) << c.what;
        EXPECT_EQ(outbox.droppedCount(), c.expectedDropped) << c.what;
        const std::vector<std::string> left = drain(outbox);
        EXPECT_EQ(left.front(), c.expectedFront) << c.what;
        EXPECT_EQ(left.back(), "events=newer") << c.what;
        const bool outcomeKept = std::find(left.begin(), left.end(), "events=end") != left.end();
        EXPECT_EQ(outcomeKept, c.filler != Kind::outcome) << c.what;
    }
}

TEST(BrokerOutbox, ProgressIsPacedPerKeyAndEndedByWhatFollows)
{
    using Kind = Publication::Kind;
    BrokerOutbox outbox;
    outbox.push(message(Kind::progress, "events", "a1", "a"), 1000);
    outbox.push(message(Kind::progress, "events", "a2", "a"), 1100);
    outbox.push(message(Kind::progress, "events", "a3", "a"), 1200);
    outbox.push(message(Kind::progress, "events", "b1", "b"), 1200);
    EXPECT_EQ(outbox.nextDueMs(), 1500u);
    outbox.releaseDue(1499);
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"events=a1", "events=b1"}));
    outbox.releaseDue(1500);
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"events=a3"}));
    // The end of a write makes the progress held before it stale.
    outbox.push(message(Kind::progress, "events", "b2", "b"), 1300);
    outbox.push(message(Kind::outcome, "events", "b-end", "b"), 1310);
    outbox.releaseDue(5000);
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"events=b-end"}));
    EXPECT_EQ(outbox.nextDueMs(), UINT64_MAX);
}

TEST(FleetWatch, EventsBetweenLooks)
{
    RelayFigures figures;
    BoardStatus board;
    board.port = "ttyACM0";
    board.state = "closed";
    figures.boards = {board};
    FleetWatch watch;
    bool changed = false;
    EXPECT_TRUE(watch.look(figures, changed).empty());
    EXPECT_TRUE(changed);

    BoardStatus added = board;
    added.port = "ttyACM1";
    figures.boards[0].state = "writing";
    figures.boards[0].file = "app.bin";
    figures.boards[0].bytesTotal = 64;
    figures.boards[0].bytesVerified = 32;
    figures.boards.push_back(added);
    std::vector<std::string> kinds;
    for (const FleetWatch::Event& event : watch.look(figures, changed))
        kinds.push_back(event.payload);
    EXPECT_TRUE(changed);
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_NE(kinds[0].find("boardAdded"), std::string::npos);
    EXPECT_NE(kinds[1].find("writeStarted"), std::string::npos);
    EXPECT_NE(kinds[2].find("writeProgress"), std::string::npos);

    // Progress alone leaves the board list as it was.
    figures.boards[0].bytesVerified = 64;
    EXPECT_EQ(watch.look(figures, changed).size(), 1u);
    EXPECT_FALSE(changed);

    // A write that ended, and one that began and ended between two looks on a board that then went.
    WriteEnd first{1, "ttyACM0", "app.bin", "completed", "", "", 64, 64, 500};
    WriteEnd second{2, "ttyACM1", "b.bin", "failed", "firmwareFileVerifyError", "gone", 64, 32, 100};
    figures.recentWrites = {first, second};
    figures.boards = {board};
    const std::vector<FleetWatch::Event> events = watch.look(figures, changed);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Publication::Kind::outcome);
    EXPECT_NE(events[0].payload.find("\"outcome\":\"completed\""), std::string::npos);
    EXPECT_NE(events[1].payload.find("writeStarted"), std::string::npos);
    EXPECT_NE(events[2].payload.find("\"reason\":\"firmwareFileVerifyError\""), std::string::npos);
    EXPECT_NE(events[3].payload.find("boardGone"), std::string::npos);
    EXPECT_TRUE(watch.look(figures, changed).empty());
}

} // namespace
