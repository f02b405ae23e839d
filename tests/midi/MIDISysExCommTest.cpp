// The system-exclusive link against simulated devices on the simulated MIDI sequencer. What comes
// between exchanges is in SequencerLinkTest.cpp.
#include "tests/midi/MidiTestSupport.h"

namespace Brevalt::MidiTests
{
    namespace
    {
        // Version codes keep the minor number in the low seven bits and the major number above
        // them: (2 << 7) | 5 is 256 + 5 = 261, 0x105.
        constexpr std::uint16_t version2_5 = (2 << 7) | 5;
        constexpr std::uint16_t version3_1 = (3 << 7) | 1;   // 0x181

        // A note-on and a controller change: ordinary channel messages, not system exclusive,
        // which a query must not take for its reply.
        const Bytes noteOn { 0x90, 0x3C, 0x64 };
        const Bytes controller { 0xB0, 0x07, 0x40 };

        // A default behaviour with only the port name changed, so a case can put a device of one
        // model behind any port name.
        MidiBehaviour named (const std::string& portName)
        {
            MidiBehaviour behaviour;
            behaviour.portName = portName;
            return behaviour;
        }

        // A default behaviour with only the number of cables changed; each cable lists one more
        // output named after the device.
        MidiBehaviour withCables (int cables)
        {
            MidiBehaviour behaviour;
            behaviour.cables = cables;
            return behaviour;
        }
    }

    using MIDISysExCommTest = SimulatedMidiTest;

    TEST_F (MIDISysExCommTest, PortsAreMatchedByModelNamePrefixWithoutRegardToCase)
    {
        // connects and linkModel give what connect() must return and what getModel() must report
        // afterwards, 0 when nothing connects.
        struct Case { const char* portName; int deviceModel; bool connects; int linkModel; };
        const Case cases[] = {
            { "Tactorel MIDI 1", tactorel, true, tactorel },
            { "tactorel", tactorel, true, tactorel },
            { "TACTOREL Port 2", tactorel, true, tactorel },
            { "Ostrel II MIDI 1", ostrel2, true, ostrel2 },
            { "ostrel ii", ostrel2, true, ostrel2 },
            { "Ostrel 2", ostrel2, false, 0 },
            { "USB Tactorel", tactorel, false, 0 },
            { "Tactore", tactorel, false, 0 },
        };
        // Added once and kept through every case, so an unrelated program port is listed each time
        // and must never add to the matching count.
        midi.addProgramPort ({ "Virtual Keyboard" });
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.portName);
            // Each case plugs in its own device and detaches it at the end, so no case sees an
            // earlier case's port.
            auto& device = plugIn (c.deviceModel, version2_5, named (c.portName));
            auto link = makeLink();

            EXPECT_EQ (link->connect(), c.connects);
            EXPECT_EQ (link->isConnected(), c.connects);
            EXPECT_EQ (link->getModel(), c.linkModel);
            // A connected link counts exactly the one device's port; a refused name counts
            // nothing.
            EXPECT_EQ (link->getMatchingPortCount(), c.connects ? 1 : 0);
            // Only a connected link is queried; the reply must carry the plugged device's model
            // and version.
            if (c.connects)
            {
                const auto answer = query (*link);
                EXPECT_TRUE (answer.succeeded);
                EXPECT_EQ (answer.model, c.deviceModel);
                EXPECT_EQ (answer.version, version2_5);
            }
            midi.detach (device);
        }
    }

    TEST_F (MIDISysExCommTest, FirstModelsFirstPortIsOpenedAndEveryMatchingOutputCounted)
    {
        // List order: the second model's device comes first, yet the first model is tried first.
        auto& ostrel = plugIn (ostrel2, version2_5);
        auto& firstTactorel = plugIn (tactorel, version3_1);
        auto& secondTactorel = plugIn (tactorel, version2_5);
        auto link = makeLink();

        ASSERT_TRUE (link->connect());
        EXPECT_EQ (link->getMatchingPortCount(), 3);
        EXPECT_EQ (link->getModel(), tactorel);

        // The reply can only come back on the first Tactorel's own input.
        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        EXPECT_EQ (answer.model, tactorel);
        EXPECT_EQ (answer.version, version3_1);
        // Only the first Tactorel hears the identity query, and its version 3.1 in the answer
        // shows it replied.
        EXPECT_EQ (midi.requests (firstTactorel), std::vector<MidiRequest> { MidiRequest::identityQuery });
        EXPECT_TRUE (midi.requests (secondTactorel).empty());
        EXPECT_TRUE (midi.requests (ostrel).empty());
    }

    TEST_F (MIDISysExCommTest, EachDeviceIsCountedOnceWhateverItsCables)
    {
        // A device lists one output per cable, every one named after it.
        struct Plugged { int model; int cables; };
        // asked is the index of the device that must be queried; count is the matching outputs
        // counted once per device, not once per cable.
        struct Case { const char* name; std::vector<Plugged> devices; int asked; int count; };
        const Case cases[] = {
            { "one device with two cables", { { tactorel, 2 } }, 0, 1 },
            { "two devices with two cables each", { { tactorel, 2 }, { tactorel, 2 } }, 0, 2 },
            { "two of the first model and one of the second", { { ostrel2, 2 }, { tactorel, 2 }, { tactorel, 1 } }, 1, 3 },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            std::vector<SimulatedDevice*> plugged;
            for (const auto& d : c.devices)
                plugged.push_back (&plugIn (d.model, version2_5 + std::uint16_t (plugged.size()), withCables (d.cables)));
            auto link = makeLink();

            ASSERT_TRUE (link->connect());
            // The first case has one device with two cables and still counts 1.
            EXPECT_EQ (link->getMatchingPortCount(), c.count);
            EXPECT_EQ (link->getModel(), tactorel);

            // The first device of the first model is asked, and answers where it is heard.
            const auto answer = query (*link);
            EXPECT_TRUE (answer.succeeded);
            EXPECT_EQ (answer.version, version2_5 + c.asked);
            for (std::size_t i = 0; i < plugged.size(); ++i)
                EXPECT_EQ (midi.requests (*plugged[i]).size(), int (i) == c.asked ? 1u : 0u) << "device " << i;
            // Detaching every device before the next case keeps later lists free of them.
            for (auto* device : plugged)
                midi.detach (*device);
        }
    }

    TEST_F (MIDISysExCommTest, InputIsOpenedOnTheDeviceWhoseOutputOpened)
    {
        // The first device takes messages only; an input of the second, named alike, would hear
        // the second device, which is never asked.
        auto outputOnly = withCables (2);
        outputOnly.hasInputPort = false;
        auto& first = plugIn (tactorel, version2_5, outputOnly);
        auto& second = plugIn (tactorel, version3_1, withCables (2));
        auto link = makeLink();

        // The only input named like the first device belongs to the second, so connecting fails
        // rather than pairing one device's output with another's input.
        EXPECT_FALSE (link->connect());
        EXPECT_FALSE (link->isConnected());
        EXPECT_FALSE (query (*link).succeeded);
        // Neither device received anything, not even the identity query.
        EXPECT_TRUE (midi.receivedMessages (first).empty());
        EXPECT_TRUE (midi.receivedMessages (second).empty());
    }

    TEST_F (MIDISysExCommTest, InputOfAnotherCardNamedLikeTheDeviceIsPassedOver)
    {
        // Listed before the device, as the client of a card that came earlier is.
        midi.addCardPort ({ "Tactorel MIDI 1", true, false });
        auto& device = plugIn (tactorel, version3_1, withCables (2));
        auto link = makeLink();

        ASSERT_TRUE (link->connect());
        // The other card's port is not counted; only the device is.
        EXPECT_EQ (link->getMatchingPortCount(), 1);
        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        EXPECT_EQ (answer.version, version3_1);
        // The identity query alone sufficed, so no legacy query was needed.
        EXPECT_FALSE (link->isLegacyFirmware());
        EXPECT_EQ (midi.requests (device), std::vector<MidiRequest> { MidiRequest::identityQuery });
    }

    TEST_F (MIDISysExCommTest, ProgramsPortsNamedLikeADeviceAreNeitherOpenedNorCounted)
    {
        // Another program may name its ports as it likes, after a device too; its client is a
        // user client, no device. Beside the device it is no second one, alone no device at all.
        auto& sequencer = Sim::SimulatedSequencer::get();
        // Program ports are collected across both cases, so the alone case checks the port added
        // in the first case as well as its own.
        std::vector<int> programs;
        struct Case { const char* what; bool withDevice; };
        for (const auto c : { Case { "beside the device", true }, Case { "alone", false } })
        {
            SCOPED_TRACE (c.what);
            programs.push_back (midi.addProgramPort ({ "Tactorel MIDI 1" }));
            auto* device = c.withDevice ? &plugIn (tactorel, version3_1) : nullptr;
            auto link = makeLink();

            // Beside the device the link connects and counts one; alone it finds no device and
            // connects to nothing.
            EXPECT_EQ (link->connect(), c.withDevice);
            EXPECT_EQ (link->getMatchingPortCount(), c.withDevice ? 1 : 0);
            EXPECT_EQ (query (*link).succeeded, c.withDevice);
            // The link must never subscribe to a program's port or leave a message waiting on it.
            for (const int program : programs)
            {
                EXPECT_EQ (sequencer.subscriptionsOf (program), 0) << "program " << program;
                EXPECT_FALSE (sequencer.inputWaiting (program)) << "program " << program;
            }
            // Only the first case plugged in a device; the program ports stay registered.
            if (device != nullptr)
                midi.detach (*device);
        }
    }

    TEST_F (MIDISysExCommTest, PortsThatFailToOpenArePassedOverAndNotCounted)
    {
        // The held device's ports cannot be opened, so the link passes it over for the next
        // Tactorel.
        auto unavailable = MidiBehaviour {};
        unavailable.portsOpen = false;
        auto& held = plugIn (tactorel, version2_5, unavailable);
        auto& usable = plugIn (tactorel, version3_1);
        plugIn (ostrel2, version2_5);
        auto link = makeLink();

        ASSERT_TRUE (link->connect());
        // Two: the usable Tactorel and the Ostrel; the device whose ports fail to open is not
        // counted.
        EXPECT_EQ (link->getMatchingPortCount(), 2);

        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        EXPECT_EQ (answer.version, version3_1);
        // The held device hears nothing, and the usable one is asked exactly once.
        EXPECT_TRUE (midi.receivedMessages (held).empty());
        EXPECT_EQ (midi.requestCount (usable, MidiRequest::identityQuery), 1);
    }

    TEST_F (MIDISysExCommTest, WithoutAMatchingInputTheLinkStaysDisconnectedAndSendsNothing)
    {
        auto outputOnly = MidiBehaviour {};
        outputOnly.hasInputPort = false;
        // A device with outputs only, paired with an input named after the other model.
        auto& device = plugIn (tactorel, version2_5, outputOnly);
        midi.addCardPort ({ "Ostrel II MIDI 1", true, false });   // an input of the other model does not do
        auto link = makeLink();

        EXPECT_FALSE (link->connect());
        EXPECT_FALSE (link->isConnected());
        // With no connection the model stays 0.
        EXPECT_EQ (link->getModel(), 0);

        // A failed query reports version 0x1234 and model -1, as every failing query in these
        // tests does.
        const auto answer = query (*link);
        EXPECT_FALSE (answer.succeeded);
        EXPECT_EQ (answer.version, 0x1234);
        EXPECT_EQ (answer.model, -1);
        // Neither a raw system-exclusive message nor the bootloader request goes out on a
        // disconnected link, and the device stays in normal mode.
        link->sendSysEx (Bytes { 0x7A, 0x2F, 0x10, 0x6B });
        link->requestBootloader();
        EXPECT_TRUE (midi.receivedMessages (device).empty());
        EXPECT_EQ (device.mode(), DeviceMode::normal);
    }

    TEST_F (MIDISysExCommTest, IdentityReplyNeedsTenBytes)
    {
        // On the second model's ports there is no legacy fallback: the identity reply alone decides.
        struct Case { int replySize; bool succeeds; };
        // The reply needs at least ten bytes: nine fails, ten and twelve succeed.
        for (const auto c : { Case { 10, true }, Case { 9, false }, Case { 12, true } })
        {
            SCOPED_TRACE (c.replySize);
            auto behaviour = MidiBehaviour {};
            behaviour.identityReplySize = c.replySize;
            auto& device = plugIn (ostrel2, version2_5, behaviour);
            auto link = makeLink();
            ASSERT_TRUE (link->connect());

            const auto answer = query (*link);
            EXPECT_EQ (answer.succeeded, c.succeeds);
            EXPECT_EQ (link->isIdentified(), c.succeeds);
            EXPECT_EQ (answer.version, c.succeeds ? version2_5 : 0x1234);
            // Even after a nine-byte reply the link sends only the identity query: no legacy query
            // follows on the second model's ports.
            EXPECT_EQ (midi.requests (device), std::vector<MidiRequest> { MidiRequest::identityQuery });
            midi.detach (device);
        }
    }

    TEST_F (MIDISysExCommTest, LegacyReplyIsAcceptedAt166BytesOrFrom226On)
    {
        // The sequencer brings a reply in pieces of at most 256 bytes: the longest come in three.
        struct Case { int replySize; bool accepted; };
        // Accepted at exactly 166 bytes or at 226 and above; 165, 167 and 225 are refused. 700
        // bytes come in three pieces (256, 256 and 188), 300 in two.
        const Case cases[] = { { 165, false }, { 166, true }, { 167, false }, { 225, false }, { 226, true },
                               { 300, true }, { 700, true } };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.replySize);
            auto olderFirmware = MidiBehaviour {};
            olderFirmware.answersIdentityQuery = false;
            olderFirmware.legacyReplySize = c.replySize;
            // Version code (4 << 7) | 0x23 is 512 + 35 = 547, read back only from the legacy
            // reply.
            auto& device = plugIn (tactorel, (4 << 7) | 0x23, olderFirmware);
            auto link = makeLink();
            ASSERT_TRUE (link->connect());

            const auto answer = query (*link);
            EXPECT_EQ (answer.succeeded, c.accepted);
            EXPECT_EQ (link->isLegacyFirmware(), c.accepted);
            if (c.accepted)
            {
                EXPECT_EQ (answer.version, (4 << 7) | 0x23);
                EXPECT_EQ (answer.model, tactorel);
            }
            // Refused or accepted, the identity query goes first and the legacy query follows once
            // it goes unanswered.
            EXPECT_EQ (midi.requests (device),
                       (std::vector<MidiRequest> { MidiRequest::identityQuery, MidiRequest::legacyVersionQuery }));
            midi.detach (device);
        }
    }

    TEST_F (MIDISysExCommTest, FirstModelWithFirmware3_1OnPortsNamedLikeTheSecondCountsAsTheFirst)
    {
        auto& device = plugIn (tactorel, version3_1, named ("Ostrel II MIDI 1"));
        auto link = makeLink();
        ASSERT_TRUE (link->connect());
        // Right after connecting, the model comes from the port name alone.
        ASSERT_EQ (link->getModel(), ostrel2);

        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        // After the query the model comes from the reply: a Tactorel running 3.1 replaces the
        // port's model.
        EXPECT_EQ (answer.model, tactorel);
        EXPECT_EQ (answer.version, version3_1);
        EXPECT_EQ (link->getModel(), tactorel);

        // The link now treats the ports as the first model's: a later query that gets no identity
        // falls back to the legacy query, which it never does on the second model's ports.
        auto olderAnswers = MidiBehaviour {};
        olderAnswers.portName = "Ostrel II MIDI 1";
        olderAnswers.answersIdentityQuery = false;
        // The same device keeps its ports but now ignores the identity query.
        midi.setBehaviour (device, olderAnswers);
        const auto later = query (*link);
        EXPECT_TRUE (later.succeeded);
        EXPECT_EQ (later.model, tactorel);
        EXPECT_TRUE (link->isLegacyFirmware());
        EXPECT_EQ (midi.requestCount (device, MidiRequest::legacyVersionQuery), 1);
    }

    TEST_F (MIDISysExCommTest, FirstModelOnSecondModelsPortsWithOtherFirmwareIsRefused)
    {
        // Version code 386, one above 3.1, which is the only firmware accepted from a Tactorel on
        // these ports.
        auto& device = plugIn (tactorel, version3_1 + 1, named ("Ostrel II MIDI 1"));
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        const auto answer = query (*link);
        EXPECT_FALSE (answer.succeeded);
        // The refused reply leaves the port's model in place, but its firmware code is recorded
        // all the same.
        EXPECT_EQ (link->getModel(), ostrel2);
        EXPECT_EQ (link->getFirmwareCode(), version3_1 + 1);
        EXPECT_EQ (midi.requests (device), std::vector<MidiRequest> { MidiRequest::identityQuery });
    }

    TEST_F (MIDISysExCommTest, SecondModelAnsweringOnFirstModelsPortsFallsBackToTheLegacyQuery)
    {
        auto behaviour = named ("Tactorel MIDI 1");
        // The Ostrel answers the identity query but not the legacy query, so the fallback goes
        // unanswered and the query fails.
        behaviour.answersLegacyQuery = false;
        auto& device = plugIn (ostrel2, version2_5, behaviour);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        const auto answer = query (*link);
        EXPECT_FALSE (answer.succeeded);
        EXPECT_EQ (answer.version, 0x1234);
        // The identity reply's version is kept although its model did not fit.
        EXPECT_EQ (link->getFirmwareCode(), version2_5);
        EXPECT_EQ (midi.requests (device),
                   (std::vector<MidiRequest> { MidiRequest::identityQuery, MidiRequest::legacyVersionQuery }));
    }

    TEST_F (MIDISysExCommTest, SilentDeviceCostsOneWaitPerQuery)
    {
        // Each unanswered query is one full wait: two on the first model's ports (identity, then
        // legacy), one on the second model's.
        struct Case { int model; std::vector<MidiRequest> sent; };
        // The expected requests list the queries that each wait in turn until it runs out.
        const Case cases[] = {
            { tactorel, { MidiRequest::identityQuery, MidiRequest::legacyVersionQuery } },
            { ostrel2, { MidiRequest::identityQuery } },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.model);
            // A silent device answers nothing; deliveredCount 0 then shows no message of any kind
            // came back.
            auto& device = plugIn (c.model, version2_5, MidiBehaviour::silent());
            auto link = makeLink();
            ASSERT_TRUE (link->connect());

            const auto answer = query (*link);
            EXPECT_FALSE (answer.succeeded);
            EXPECT_FALSE (link->isIdentified());
            EXPECT_EQ (answer.version, 0x1234);
            EXPECT_EQ (answer.model, -1);
            EXPECT_EQ (midi.requests (device), c.sent);
            EXPECT_EQ (midi.deliveredCount (device), 0);
            midi.detach (device);
        }
    }

    TEST_F (MIDISysExCommTest, NotesAndControllersAreNotReplies)
    {
        // Arriving alone they leave the query unanswered ...
        auto chatty = MidiBehaviour::silent();
        // Two channel messages go out on each query with no reply; both are delivered, and the
        // query still fails.
        chatty.sentOnEachQuery = { noteOn, controller };
        auto& quiet = plugIn (ostrel2, version2_5, chatty);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());
        EXPECT_FALSE (query (*link).succeeded);
        EXPECT_EQ (midi.deliveredCount (quiet), 2);
        midi.detach (quiet);

        // ... and ahead of the reply they do not end the wait for it.
        auto answering = MidiBehaviour {};
        answering.sentOnEachQuery = { noteOn, controller };
        // The reply is held back 100 ms behind the two channel messages, so the wait must outlast
        // them; three deliveries are the two plus the reply.
        answering.answerDelay = 100ms;
        auto& device = plugIn (ostrel2, version3_1, answering);
        // A fresh link for the second device, after the first was detached.
        link = makeLink();
        ASSERT_TRUE (link->connect());
        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        EXPECT_EQ (answer.version, version3_1);
        EXPECT_EQ (midi.deliveredCount (device), 3);
    }

    TEST_F (MIDISysExCommTest, ReplyArrivingLaterOnTheInputThreadEndsTheWait)
    {
        auto slow = MidiBehaviour {};
        // A 60 ms delay makes the reply come in while the query is already waiting.
        slow.answerDelay = 60ms;
        auto& device = plugIn (ostrel2, version2_5, slow);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        const auto answer = query (*link);
        EXPECT_TRUE (answer.succeeded);
        EXPECT_EQ (answer.version, version2_5);
        EXPECT_EQ (midi.deliveredCount (device), 1);
        // The reply was taken from the sequencer by the input thread, not by the waiting one.
        EXPECT_NE (Sim::SimulatedSequencer::get().lastReaderThread(), std::this_thread::get_id());
    }

    TEST_F (MIDISysExCommTest, RequestsGoOutFramedAsSystemExclusiveMessages)
    {
        // Silent, so a Tactorel query sends both the identity and the legacy query before the
        // bootloader request.
        auto& device = plugIn (tactorel, version2_5, MidiBehaviour::silent());
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        query (*link);
        link->requestBootloader();
        // In order: the identity query, the legacy query written here with its 0xF0 and 0xF7
        // frame, and the bootloader request, after which the device enters its bootloader.
        EXPECT_EQ (midi.receivedMessages (device),
                   (std::vector<Bytes> { framed (withMakerId ({ 0x09, 0x36, 0x7A })),
                                         Bytes { 0xF0, 0x7A, 0x2F, 0x10, 0x6B, 0xF7 },
                                         framed (withMakerId ({ 0x1E, 0x5B, 0x62 })) }));
        EXPECT_TRUE (device.waitForMode (DeviceMode::bootloader));
    }

    TEST_F (MIDISysExCommTest, QueryOnADisconnectedLinkFailsAndForgetsTheLegacyFlag)
    {
        auto olderFirmware = MidiBehaviour {};
        olderFirmware.answersIdentityQuery = false;
        // Without identity replies the device is identified through the legacy query, which sets
        // the legacy flag.
        auto& device = plugIn (tactorel, version2_5, olderFirmware);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());
        ASSERT_TRUE (query (*link).succeeded);
        ASSERT_TRUE (link->isLegacyFirmware());

        // The device's sequencer client goes a moment after the device, as the kernel's does.
        device.unplug();
        // The device is gone only once its mode reads absent; refreshing the lists before that
        // could still list its ports.
        ASSERT_TRUE (device.waitForMode (DeviceMode::absent));
        link->refreshDeviceLists();
        // A failed connect clears the legacy flag.
        EXPECT_FALSE (link->connect());
        EXPECT_FALSE (link->isLegacyFirmware());

        const auto answer = query (*link);
        EXPECT_FALSE (answer.succeeded);
        EXPECT_EQ (answer.version, 0x1234);
        EXPECT_FALSE (link->isIdentified());
        EXPECT_FALSE (link->isLegacyFirmware());
        // The model of the last connection is kept.
        EXPECT_EQ (link->getModel(), tactorel);
    }

    TEST_F (MIDISysExCommTest, PortsThatVanishAndComeBackAreFoundThroughTheRefreshedLists)
    {
        auto& device = plugIn (ostrel2, version2_5);
        // Built outside the dispatch below, as the tool builds its link.
        auto link = makeLink();   // built on the message thread, as in the tool

        bool connectedBefore = false, goneWhileInBootloader = false, back = false;
        Answer afterRestart;
        // The body runs while messages are dispatched, which the refreshed port lists need in
        // order to follow the system.
        runWhileDispatching ([&] {
            connectedBefore = link->connect() && query (*link).succeeded;
            link->requestBootloader();
            // If the device never reaches the bootloader the body ends early, and the expectations
            // below then fail.
            if (! device.waitForMode (DeviceMode::bootloader))
                return;

            // The lists follow the system's ports only through the message thread.
            goneWhileInBootloader = eventually ([&] { return ! link->connect(); });

            // The restarted device must report 3.1, which shows the answer after restart comes
            // from new firmware.
            device.setFirmwareCode (version3_1);   // the bootloader wrote new firmware
            device.restartToNormalFirmware();

            // Connects every 200 ms until the ports are back, as the restart's wait does, for as
            // long as a loaded machine may need.
            const auto giveUp = std::chrono::steady_clock::now() + 30s;
            while (! (back = link->connect()) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (200ms);
            if (back)
                afterRestart = query (*link);
        });

        EXPECT_TRUE (connectedBefore);
        EXPECT_TRUE (goneWhileInBootloader);
        ASSERT_TRUE (back);
        EXPECT_TRUE (afterRestart.succeeded);
        EXPECT_EQ (afterRestart.version, version3_1);
        EXPECT_EQ (afterRestart.model, ostrel2);
    }
}
