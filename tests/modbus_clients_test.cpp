// The Modbus server as clients meet it: a real server on the loopback (port 0), with a recording
// writer standing in for the driver, and libmodbus's own client and raw sockets as clients.
// Every wait is bounded and generous; no test bets on how fast a loaded machine answers.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "kelhost/modbus/modbus_server.h"
#include "support/eventually.h"
#include "support/modbus_client.h"
#include "support/raw_modbus_client.h"

namespace kelnf::test {
namespace {

using Bytes = Frame;


constexpr uint16_t kPoint45 = 0x0001; // what input register 45 holds in every test

// A server of one panel alone on 127.0.0.1 and a free port, serving an image with point 45 set; every notice and
// every tag write it makes is kept.
class TestServer {
  public:
    explicit TestServer(kelhost::ModbusServerSettings settings, std::set<std::string> commands = {})
        : server_(adjust(settings), [this](const std::string &text) {
              std::lock_guard<std::mutex> hold(lock_);
              notices_.push_back(text);
          }) {
        server_.AddUnit(kelhost::kFirstUnitId, std::move(commands),
                        [this](const std::string &address, uint16_t value, const std::string &) {
                            std::lock_guard<std::mutex> hold(lock_);
                            writes_ += (writes_.empty() ? "" : " ") + address + "=" + std::to_string(value);
                            return writeResult_;
                        });
        std::string error;
        listening_ = server_.Listen(error);
        EXPECT_TRUE(listening_) << error;
        kelhost::ServedImage served;
        served.image.points[45] = kPoint45;
        served.image.reset = 1;
        served.activity = 1;
        server_.Publish(kelhost::kFirstUnitId, served);
        server_.Start();
    }

    kelhost::ModbusServer &server() { return server_; }
    int port() const { return server_.boundPort(); }
    std::string Writes() {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_;
    }
    void SetWriteResult(int32_t result) {
        std::lock_guard<std::mutex> hold(lock_);
        writeResult_ = result;
    }
    // The first notice holding `text`, or "" if none came within the patience limit.
    std::string WaitForNotice(const std::string &text) {
        std::string found;
        Eventually([&] {
            std::lock_guard<std::mutex> hold(lock_);
            for (const std::string &line : notices_)
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::string Notices() {
        std::lock_guard<std::mutex> hold(lock_);
        std::string text;
        for (const std::string &line : notices_)
            text += "\n  " + line;
        return text;
    }

  private:
    static kelhost::ModbusServerSettings adjust(kelhost::ModbusServerSettings settings) {
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.everyUnitId = true; // one panel alone, as serve --port serves it
        return settings;
    }

    std::mutex lock_;
    std::string writes_;
    int32_t writeResult_ = 0;
    std::vector<std::string> notices_;
    bool listening_ = false;
    kelhost::ModbusServer server_; // last: stopped before what its threads use goes
};

const std::set<std::string> kEveryCommand = {"acknowledge", "silence", "reset"};


TEST(ModbusClients, EveryFunctionCodeGetsAnAnswerAndOnlyServedOnesReadAsNormalAnswers) {
    TestServer served({}, kEveryCommand);
    RawClient client(served.port());
    ASSERT_TRUE(client.connected());
    struct Case {
        const char *what;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {"read coils", {0x01, 0x00, 0x00, 0x00, 0x03}, {0x01, 0x01, 0x00}},
        {"read holding registers", {0x03, 0x04, 0x4D, 0x00, 0x02}, {0x03, 0x04, 0x00, 0x01, 0x00, 0x01}},
        {"read input register 45", kReadPoint45, {0x04, 0x02, 0x00, 0x01}},
        {"write coil 0", {0x05, 0x00, 0x00, 0xFF, 0x00}, {0x05, 0x00, 0x00, 0xFF, 0x00}},
        {"write register 1101", {0x06, 0x04, 0x4D, 0x00, 0x01}, {0x06, 0x04, 0x4D, 0x00, 0x01}},
        {"write coils 0-2", {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x04}, {0x0F, 0x00, 0x00, 0x00, 0x03}},
        {"write registers 1101",
         {0x10, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01},
         {0x10, 0x04, 0x4D, 0x00, 0x01}},
        {"1 coil in two bytes", {0x0F, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00}, {0x8F, 0x03}},
        {"read discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x01}, {0x82, 0x01}},
        {"read exception status", {0x07}, {0x87, 0x01}},
        {"diagnostics with data", {0x08, 0x00, 0x00, 0x12, 0x34}, {0x88, 0x01}},
        {"report server id", {0x11}, {0x91, 0x01}},
        {"read file record", {0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}, {0x94, 0x01}},
        {"read/write registers",
         {0x17, 0x04, 0x4D, 0x00, 0x01, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01},
         {0x97, 0x01}},
        {"read device identification", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
        {"function 0", {0x00}, {0x80, 0x01}},
        // A code with the high bit set is answered with its own byte: an exception to any
        // client, never "03 01", which reads as a normal answer of one byte.
        {"function 0x80", {0x80}, {0x80, 0x01}},
        {"function 0x83", {0x83, 0x00, 0x00, 0x00, 0x01}, {0x83, 0x01}},
        {"function 0xFF with data", {0xFF, 0x01, 0x02, 0x03}, {0xFF, 0x01}},
        {"and the connection still serves", kReadPoint45, {0x04, 0x02, 0x00, 0x01}},
    };
    uint16_t id = 100;
    for (const Case &c : cases) {
        ASSERT_TRUE(client.Send(Request(++id, c.request))) << c.what;
        EXPECT_EQ(client.AnswerTo(id), c.answer) << c.what << served.Notices();
    }
    EXPECT_EQ(served.Writes(), "!A=1 !R=1 !S=1 !R=1");
}

TEST(ModbusClients, BadReadsSentInOneSegmentWithAWriteAreEachAnsweredInOrder) {
    TestServer served({}, kEveryCommand);
    RawClient client(served.port());
    ASSERT_TRUE(client.connected());
    const Bytes pdus[] = {
        {0x01, 0x00, 0x00, 0x00, 0x00}, // no coils
        {0x04, 0x00, 0x00, 0x00, 0x7E}, // 126 registers
        {0x03, 0x04, 0x4D, 0x00, 0x00}, // no registers
        {0x01, 0x00, 0x00, 0x07, 0xD1}, // 2001 coils
        {0x04, 0x04, 0x4D, 0x00, 0x05}, // past the map
        {0x05, 0x00, 0x02, 0xFF, 0x00}, // silence
        kReadPoint45,
    };
    const Bytes answers[] = {{0x81, 0x03},
                             {0x84, 0x03},
                             {0x83, 0x03},
                             {0x81, 0x03},
                             {0x84, 0x02},
                             {0x05, 0x00, 0x02, 0xFF, 0x00},
                             {0x04, 0x02, 0x00, 0x01}};
    Bytes segment;
    for (uint16_t id = 0; id < std::size(pdus); ++id) {
        const Bytes request = Request(id, pdus[id]);
        segment.insert(segment.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(client.Send(segment));
    // Each answer within the receive limit (20 s); by design they come at once, where libmodbus
    // alone waited half a second on each bad count and dropped what followed.
    for (uint16_t id = 0; id < std::size(answers); ++id)
        EXPECT_EQ(client.AnswerTo(id), answers[id]) << "request " << id << served.Notices();
    EXPECT_EQ(served.Writes(), "!S=1");
}

TEST(ModbusClients, AWriteIsCheckedBeforeItReachesTheDriverAndADriverFailureIsReported) {
    TestServer served({}, {"acknowledge", "reset"});
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected());
    modbus_t *m = client.get();
    const uint16_t resetAndActivity[2] = {1, 0};
    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1102, 0); }), EMBXILADD) << "C";
    EXPECT_EQ(Refusal([&] { return modbus_write_registers(m, 1101, 2, resetAndActivity); }), EMBXILADD);
    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1101, 257); }), EMBXILVAL);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 2, 1); }), EMBXILFUN) << "silence is not allowed";
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 2, 0); }), EMBXILFUN) << "nor is its OFF";
    EXPECT_EQ(served.Writes(), "") << "no refused write reached the driver";

    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1101, 1); }), 0);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 0); }), 0) << "OFF sends nothing";
    served.SetWriteResult(2); // the driver could not send it
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), EMBXSFAIL);
    EXPECT_EQ(served.Writes(), "!R=1 !A=1");
    EXPECT_EQ(client.Input(1, 45), kPoint45);
}

TEST(ModbusClients, AFrameThatBreaksTheStreamClosesTheConnectionWithoutAnAnswer) {
    TestServer served({}, kEveryCommand); // a byte limit of half a second mid-frame
    struct Case {
        const char *what;
        Bytes bytes;
        const char *reason;
    };
    const char *kBadHeader = "a frame whose header is not Modbus TCP's";
    const Case cases[] = {
        {"text",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
         kBadHeader},
        {"protocol 1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x04, 0x00, 0x2D, 0x00, 0x01}, kBadHeader},
        {"length 1: no function", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, kBadHeader},
        {"length 255", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x04}, kBadHeader},
        {"half a frame, then nothing",
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00},
         "a frame cut short"},
    };
    for (const Case &c : cases) {
        RawClient client(served.port());
        ASSERT_TRUE(client.connected()) << c.what;
        ASSERT_TRUE(client.Send(c.bytes)) << c.what;
        EXPECT_TRUE(client.ClosedByServerSilently()) << c.what;
        EXPECT_NE(served.WaitForNotice(client.name() + " closed: " + c.reason), "")
            << c.what << served.Notices();
    }
    EXPECT_EQ(served.Writes(), "");
}

// Four ways to hold a slot without using it, each ended by its own limit: short limits here,
// so the test takes seconds; the defaults are a minute idle and 2 s to take an answer.
TEST(ModbusClients, ClientsThatHoldASlotWithoutUsingItAreClosedEachByItsLimit) {
    kelhost::ModbusServerSettings settings;
    settings.idleLimit = std::chrono::milliseconds(1000);
    settings.sendTimeout = std::chrono::milliseconds(1000);
    settings.byteTimeout = std::chrono::milliseconds(5000); // the trickle is never cut short
    settings.maxClientsPerPeer = 16;
    TestServer served(settings);
    RawClient silent(served.port()), trickling(served.port()), once(served.port());
    RawClient neverReading(served.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(silent.connected() && trickling.connected() && once.connected() && neverReading.connected());
    ASSERT_TRUE(trickling.Send({0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x01})); // 253 bytes to come
    ASSERT_TRUE(once.Send(Request(1, kReadPoint45)));
    EXPECT_EQ(once.AnswerTo(1), (Bytes{0x04, 0x02, 0x00, 0x01}));

    auto closeLine = [&](const RawClient &client) { return served.WaitForNotice(client.name() + " closed"); };
    // A byte every 0.1 s to the trickler and reads to the client that never takes its answers,
    // for at most 30 s, until all four are closed.
    for (int turn = 0; turn < 300; ++turn) {
        trickling.Send({0x00});
        neverReading.SendReadsWithoutWaiting(200);
        bool allClosed = true;
        for (const RawClient *client : {&silent, &trickling, &once, &neverReading})
            allClosed = allClosed && served.Notices().find(client->name() + " closed") != std::string::npos;
        if (allClosed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(closeLine(silent).find("closed: no complete request for 1 s"), std::string::npos)
        << served.Notices();
    EXPECT_NE(closeLine(trickling).find("closed: no complete request for 1 s"), std::string::npos)
        << served.Notices();
    EXPECT_NE(closeLine(once).find("closed: no complete request for 1 s"), std::string::npos)
        << served.Notices();
    EXPECT_NE(closeLine(neverReading).find("closed: it took no answer for 1 s"), std::string::npos)
        << served.Notices();
}

// Sixteen clients from four addresses (the most each may hold) take every slot, each doing
// one of the things that used to keep a slot for minutes; here the byte and answer limits are
// a minute too, so that none of them lets go on its own, even on a slow machine. A good client
// is served at once by design (it takes the slot idle longest, under a second); the limit
// here is libmodbus's answer limit of 10 s.
TEST(ModbusClients, AGoodClientIsServedWhileSixteenBadOnesHoldEverySlot) {
    kelhost::ModbusServerSettings settings;
    settings.byteTimeout = std::chrono::milliseconds(60000);
    settings.sendTimeout = std::chrono::milliseconds(60000);
    TestServer served(settings);
    const std::vector<std::unique_ptr<RawClient>> bad = HoldEverySlot(served.port());
    for (const auto &client : bad) {
        ASSERT_TRUE(client->connected()) << client->name();
        ASSERT_NE(served.WaitForNotice(client->name() + " connected"), "") << served.Notices();
    }

    ModbusClient good(served.port()), another(served.port());
    ASSERT_TRUE(good.connected() && another.connected());
    for (int read = 0; read < 10; ++read) {
        ASSERT_EQ(good.Input(1, 45), kPoint45) << read << served.Notices();
        ASSERT_EQ(another.Input(1, 45), kPoint45) << read << served.Notices();
    }
    for (ModbusClient *client : {&good, &another})
        EXPECT_NE(served.WaitForNotice(" closed to make room for " + client->name() + ": idle "), "")
            << served.Notices();
}

TEST(ModbusClients, OnePeerAddressHoldsAtMostItsShareOfTheSlots) {
    kelhost::ModbusServerSettings settings;
    settings.maxClientsPerPeer = 2;
    TestServer served(settings);
    auto first = std::make_unique<RawClient>(served.port());
    RawClient second(served.port());
    for (const RawClient *client : {first.get(), &second})
        ASSERT_NE(served.WaitForNotice(client->name() + " connected"), "") << served.Notices();

    RawClient third(served.port());
    ASSERT_TRUE(third.connected());
    third.Send(Request(1, kReadPoint45));
    EXPECT_TRUE(third.ClosedByServerSilently());
    EXPECT_NE(
        served.WaitForNotice("refused " + third.name() + ": 2 clients from 127.0.0.1 are connected already"),
        "")
        << served.Notices();

    RawClient elsewhere(served.port(), "127.0.0.2");
    ASSERT_TRUE(elsewhere.Send(Request(2, kReadPoint45)));
    EXPECT_EQ(elsewhere.AnswerTo(2), (Bytes{0x04, 0x02, 0x00, 0x01}))
        << "another address has slots of its own";

    const std::string firstName = first->name();
    first.reset();
    ASSERT_NE(served.WaitForNotice(firstName + " closed: closed by the client"), "") << served.Notices();
    RawClient fourth(served.port());
    ASSERT_TRUE(fourth.Send(Request(3, kReadPoint45)));
    EXPECT_EQ(fourth.AnswerTo(3), (Bytes{0x04, 0x02, 0x00, 0x01})) << "a slot given back is taken again";

    served.server().Stop();
    EXPECT_NE(served.WaitForNotice(fourth.name() + " closed: the server stops"), "") << served.Notices();
}

TEST(ModbusClients, WithEverySlotTakenANewClientTakesTheSlotOfTheOneIdleLongest) {
    kelhost::ModbusServerSettings settings;
    settings.maxClients = 3;
    TestServer served(settings);
    auto connect = [&] {
        auto client = std::make_unique<RawClient>(served.port());
        EXPECT_NE(served.WaitForNotice(client->name() + " connected"), "") << served.Notices();
        return client;
    };
    auto read = [](RawClient &client) {
        return client.Send(Request(9, kReadPoint45)) && client.AnswerTo(9) == Bytes{0x04, 0x02, 0x00, 0x01};
    };
    auto a = connect(), b = connect(), c = connect();
    // c connected last but has asked nothing since, while a and b read after it connected.
    ASSERT_TRUE(read(*a) && read(*b));
    auto d = connect();
    EXPECT_NE(served.WaitForNotice(c->name() + " closed to make room for " + d->name() + ": idle "), "")
        << served.Notices();
    EXPECT_TRUE(c->ClosedByServerSilently());
    EXPECT_TRUE(read(*d));
    // Now a is idle longest: its read came before b's, and d's connect and read after.
    auto e = connect();
    EXPECT_NE(served.WaitForNotice(a->name() + " closed to make room for " + e->name() + ": idle "), "")
        << served.Notices();
    EXPECT_TRUE(a->ClosedByServerSilently());
    EXPECT_TRUE(read(*b) && read(*d) && read(*e));
}

TEST(ModbusClients, WritesFasterThanTheRateAreRefusedAsBusyAndCounted) {
    kelhost::ModbusServerSettings settings;
    settings.writeBurst = 3;
    settings.writesPerSecond = 0.1; // one more every 10 s: far longer than this test's writes take
    TestServer served(settings, {"silence"});
    std::string name;
    int done = 0, busy = 0;
    {
        ModbusClient client(served.port());
        ASSERT_TRUE(client.connected());
        for (int write = 0; write < 12; ++write) {
            const int refusal = Refusal([&] { return modbus_write_bit(client.get(), 2, 1); });
            done += refusal == 0;
            busy += refusal == EMBXSBUSY;
        }
        EXPECT_EQ(client.Input(1, 45), kPoint45) << "reads are not limited";
        name = client.name();
    }
    EXPECT_EQ(done + busy, 12);
    EXPECT_GE(done, 3);
    EXPECT_LE(done, 4);
    std::string expected;
    for (int i = 0; i < done; ++i)
        expected += i == 0 ? "!S=1" : " !S=1";
    EXPECT_EQ(served.Writes(), expected) << "a refused write reaches neither the driver nor the journal";
    EXPECT_NE(served.WaitForNotice(name + " writes too fast: 1 refused"), "") << served.Notices();
    EXPECT_NE(served.WaitForNotice(name + " closed: closed by the client; " + std::to_string(busy) +
                                   " writes refused as too fast"),
              "")
        << served.Notices();
}

TEST(ModbusClients, ListenNamesWhatItBoundAndRefusesAnAddressThatWouldServeNothing) {
    TestServer served(kelhost::ModbusServerSettings{});
    EXPECT_EQ(served.server().boundAddress(), "127.0.0.1");
    EXPECT_GT(served.port(), 0);

    for (const std::string address : {"224.0.0.1", "0.1.2.3", "255.255.255.255", "127.0.0.1"}) {
        kelhost::ModbusServerSettings settings;
        settings.address = address;
        settings.port = served.port(); // taken, for 127.0.0.1
        kelhost::ModbusServer other(settings, nullptr);
        std::string error;
        EXPECT_FALSE(other.Listen(error)) << address;
        EXPECT_EQ(error.rfind("cannot listen for Modbus TCP on " + address + ":", 0), 0u) << error;
    }
}

// Two panels behind one server, as a site's gateway serves them: unit 1 may acknowledge and
// silence, unit 2 only acknowledge; point 45 reads 1 on unit 1 and 2 on unit 2. Each unit's
// writes are kept apart, and unit 1's writer can be held, as a driver waiting on its line is.
class UnitsServer {
  public:
    UnitsServer() : server_(Settings(), [](const std::string &) {}) {
        const std::set<std::string> commands[] = {{"acknowledge", "silence"}, {"acknowledge"}};
        for (uint8_t unit : {1, 2})
            EXPECT_TRUE(
                server_.AddUnit(unit, commands[unit - 1],
                                [this, unit](const std::string &address, uint16_t value,
                                             const std::string &) { return Write(unit, address, value); }));
        std::string error;
        EXPECT_TRUE(server_.Listen(error)) << error;
        Publish(1, true);
        Publish(2, true);
        server_.Start();
    }

    int port() const { return server_.boundPort(); }
    void Publish(uint8_t unit, bool linkOk) {
        kelhost::ServedImage served;
        served.image.points[45] = unit;
        served.linkOk = linkOk;
        EXPECT_TRUE(server_.Publish(unit, served));
    }
    std::string Writes(uint8_t unit) {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_[unit - 1];
    }
    // While held, a write to unit 1 waits in its writer until let go.
    void HoldUnit1(bool hold) {
        {
            std::lock_guard<std::mutex> holding(lock_);
            holdUnit1_ = hold;
        }
        letGo_.notify_all();
    }
    bool Unit1Writing() {
        return Eventually([&] {
            std::lock_guard<std::mutex> hold(lock_);
            return unit1Writing_;
        });
    }

  private:
    static kelhost::ModbusServerSettings Settings() {
        kelhost::ModbusServerSettings settings;
        settings.port = 0;
        settings.writesPerSecond = 0; // these tests are not about the rate
        return settings;
    }
    int32_t Write(uint8_t unit, const std::string &address, uint16_t value) {
        std::unique_lock<std::mutex> hold(lock_);
        writes_[unit - 1] += (writes_[unit - 1].empty() ? "" : " ") + address + "=" + std::to_string(value);
        if (unit == 1) {
            unit1Writing_ = true;
            letGo_.wait(hold, [&] { return !holdUnit1_; });
        }
        return 0;
    }

    std::mutex lock_;
    std::condition_variable letGo_;
    bool holdUnit1_ = false, unit1Writing_ = false;
    std::string writes_[2];
    kelhost::ModbusServer server_; // last: stopped before what its threads use goes
};

// Sets the unit id libmodbus's client names from now on.
modbus_t *ForUnit(ModbusClient &client, int unit) {
    EXPECT_EQ(modbus_set_slave(client.get(), unit), 0) << unit;
    return client.get();
}

TEST(ModbusUnits, EachUnitIdReadsItsOwnPanelAndOneThatNamesNoneIsRefusedAsPathUnavailable) {
    UnitsServer served;
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected());
    for (int unit : {1, 2, 1}) {
        ForUnit(client, unit);
        EXPECT_EQ(client.Input(unit, 45), unit);
    }
    ForUnit(client, 3);
    EXPECT_EQ(client.Input(3, 45), -1 - EMBXGPATH);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(client.get(), 0, 1); }), EMBXGPATH);

    // Broadcast, the reserved ids and "the server itself" name no panel either; raw bytes, since
    // libmodbus's client sends no 248-254.
    RawClient raw(served.port());
    ASSERT_TRUE(raw.connected());
    struct Case {
        uint8_t unit;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {0, kReadPoint45, {0x84, 0x0A}},
        {248, kReadPoint45, {0x84, 0x0A}},
        {255, kReadPoint45, {0x84, 0x0A}},
        {3, {0x05, 0x00, 0x00, 0xFF, 0x00}, {0x85, 0x0A}},
        {3, {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x0A}},
        {3, {0x04, 0x00, 0x00, 0x00, 0x00}, {0x84, 0x0A}},
        {2, kReadPoint45, {0x04, 0x02, 0x00, 0x02}},
    };
    uint16_t id = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(raw.Send(Request(++id, c.request, c.unit))) << int(c.unit);
        EXPECT_EQ(raw.AnswerTo(id, c.unit), c.answer) << "unit " << int(c.unit) << ", request " << id;
    }
    EXPECT_EQ(served.Writes(1) + served.Writes(2), "");
}

TEST(ModbusUnits, AWriteReachesOnlyItsOwnUnitsWriterUnderThatUnitsCommands) {
    UnitsServer served;
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected());
    modbus_t *m = ForUnit(client, 2);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), 0);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 2, 1); }), EMBXILFUN)
        << "unit 1 may silence; unit 2 not";
    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1101, 1); }), EMBXILFUN);
    EXPECT_EQ(served.Writes(1), "");
    EXPECT_EQ(served.Writes(2), "!A=1");
    ForUnit(client, 1);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 2, 1); }), 0);
    EXPECT_EQ(served.Writes(1), "!S=1");
    EXPECT_EQ(served.Writes(2), "!A=1");
}

TEST(ModbusUnits, AUnitWhoseLinkIsDownIsReadAndItsCommandsRefusedAsTargetNotResponding) {
    UnitsServer served;
    served.Publish(2, false);
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected());
    modbus_t *m = ForUnit(client, 2);
    uint16_t link = 9;
    EXPECT_EQ(modbus_read_input_registers(m, 1103, 1, &link), 1);
    EXPECT_EQ(link, 0);
    EXPECT_EQ(client.Input(2, 45), 2) << "its last image";
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), EMBXGTAR);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 2, 1); }), EMBXILFUN) << "not allowed comes first";
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 0); }), 0) << "OFF sends nothing";
    ForUnit(client, 1);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), 0) << "unit 1's link is up";

    served.Publish(2, true);
    ForUnit(client, 2);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), 0);
    EXPECT_EQ(served.Writes(1), "!A=1");
    EXPECT_EQ(served.Writes(2), "!A=1");
}

TEST(ModbusUnits, ReadsGoOnWhileACommandWaitsForItsDriver) {
    UnitsServer served;
    served.HoldUnit1(true);
    int refusal = -1;
    std::thread commanding([&] {
        ModbusClient client(served.port());
        refusal = Refusal([&] { return modbus_write_bit(ForUnit(client, 1), 0, 1); });
    });
    EXPECT_TRUE(served.Unit1Writing());
    ModbusClient reader(served.port());
    EXPECT_TRUE(reader.connected());
    for (int unit : {2, 1}) {
        ForUnit(reader, unit);
        EXPECT_EQ(reader.Input(unit, 45), unit) << "while unit 1's command waits";
    }
    served.HoldUnit1(false);
    commanding.join();
    EXPECT_EQ(refusal, 0);
}

TEST(ModbusUnits, AServerOfOnePanelAnswersEveryUnitIdFromItAsBefore) {
    kelhost::ModbusServerSettings settings;
    settings.writesPerSecond = 0;
    TestServer served(settings, kEveryCommand);
    kelhost::ServedImage silent;
    silent.image.points[45] = kPoint45;
    silent.linkOk = false; // its commands still go to the driver, which answers for them
    served.server().Publish(kelhost::kFirstUnitId, silent);
    RawClient client(served.port());
    ASSERT_TRUE(client.connected());
    uint16_t id = 0;
    std::string writes;
    for (uint8_t unit : {0, 1, 17, 247, 248, 255}) {
        ASSERT_TRUE(client.Send(Request(++id, kReadPoint45, unit)));
        EXPECT_EQ(client.AnswerTo(id, unit), (Bytes{0x04, 0x02, 0x00, 0x01})) << int(unit);
        ASSERT_TRUE(client.Send(Request(++id, {0x05, 0x00, 0x00, 0xFF, 0x00}, unit)));
        EXPECT_EQ(client.AnswerTo(id, unit), (Bytes{0x05, 0x00, 0x00, 0xFF, 0x00})) << int(unit);
        writes += writes.empty() ? "!A=1" : " !A=1";
    }
    EXPECT_EQ(served.Writes(), writes);
    EXPECT_FALSE(served.server().AddUnit(2, {"acknowledge"}, nullptr))
        << "a panel served alone is the server's one unit";
}

TEST(ModbusUnits, UnitIdsOneTo247AreAddedEachOnceBeforeStart) {
    kelhost::ModbusServer server(kelhost::ModbusServerSettings{}, [](const std::string &) {});
    for (int unit : {1, 247})
        EXPECT_TRUE(server.AddUnit(static_cast<uint8_t>(unit), {}, nullptr)) << unit;
    for (int unit : {0, 248, 255, 1})
        EXPECT_FALSE(server.AddUnit(static_cast<uint8_t>(unit), {}, nullptr)) << unit;
    EXPECT_TRUE(server.Publish(247, kelhost::ServedImage{}));
    EXPECT_FALSE(server.Publish(2, kelhost::ServedImage{}));
    server.Start(); // not listening: serves nothing, but the units are fixed
    EXPECT_FALSE(server.AddUnit(2, {}, nullptr));
}

} // namespace
} // namespace kelnf::test
