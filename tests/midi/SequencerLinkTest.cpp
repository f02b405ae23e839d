// The link over the system's MIDI sequencer as a desktop has it (simulated beneath alsa-lib):
// exchanges right after each other, messages that come between exchanges, the port lists watched
// and refreshed while another thread connects, the one sequencer client the tool keeps, other
// programs sending to the tool, and a sequencer that loses events or fails.
#include "tests/midi/MidiTestSupport.h"
#include "tests/midi/PeerProgram.h"

#include "platform/midi/MidiDeviceListConnection.h"

#include <atomic>

namespace Brevalt::MidiTests
{
    namespace
    {
        constexpr std::uint16_t version4_35 = (4 << 7) | 35;
        constexpr std::uint16_t version4_36 = (4 << 7) | 36;

        // An identity reply as the device sends it: F0, model and version in 4-bit groups, F7.
        Bytes identityReply (int model, std::uint16_t version)
        {
            Bytes bytes { 0xF0 };
            for (const unsigned value : { unsigned (model), unsigned (version) })
                for (int shift = 0; shift < 16; shift += 4)
                    bytes.push_back (std::uint8_t ((value >> shift) & 0x0F));
            bytes.push_back (0xF7);
            return bytes;
        }

        // A link connected to the device plugged in, once it has heard it answer; null when not.
        std::unique_ptr<MIDISysExComm> linkThatHeardTheDevice()
        {
            auto link = std::make_unique<MIDISysExComm>();
            if (! link->connect() || ! query (*link).succeeded)
                return nullptr;
            return link;
        }

        bool listsOutput (const juce::String& name)
        {
            for (const auto& port : MidiPortSystem::system().getAvailableOutputs())
                if (port.name == name)
                    return true;
            return false;
        }
    }

    using SequencerLinkTest = SimulatedMidiTest;

    TEST_F (SequencerLinkTest, LegacyQueryRightAfterTheIdentityQueryIsAnswered)
    {
        // Firmware with an old bootloader answers only the legacy query, which goes out as soon as
        // the identity query's wait ends; detection asks twice, and the second attempt must hear
        // its own answers, not what was left over from the first.
        auto olderFirmware = MidiBehaviour {};
        olderFirmware.answersIdentityQuery = false;
        auto& device = plugIn (tactorel, version4_35, olderFirmware);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            SCOPED_TRACE (attempt);
            const auto answer = query (*link);
            EXPECT_TRUE (answer.succeeded);
            EXPECT_EQ (answer.model, tactorel);
            EXPECT_EQ (answer.version, version4_35);
            EXPECT_TRUE (link->isLegacyFirmware());
        }
        EXPECT_EQ (midi.requests (device),
                   (std::vector<MidiRequest> { MidiRequest::identityQuery, MidiRequest::legacyVersionQuery,
                                               MidiRequest::identityQuery, MidiRequest::legacyVersionQuery }));
    }

    TEST_F (SequencerLinkTest, SecondIdentityAttemptRightAfterAnUnansweredOneIsAnswered)
    {
        // An Ostrel II that lets the first query pass unanswered: detection's second attempt
        // follows the first wait at once.
        auto busyAtFirst = MidiBehaviour {};
        busyAtFirst.unansweredQueries = 1;
        auto& device = plugIn (ostrel2, version4_35, busyAtFirst);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());

        EXPECT_FALSE (query (*link).succeeded);
        const auto second = query (*link);
        EXPECT_TRUE (second.succeeded);
        EXPECT_EQ (second.model, ostrel2);
        EXPECT_EQ (second.version, version4_35);
        EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 2);
    }

    TEST_F (SequencerLinkTest, MessagesBetweenExchangesNeverAnswerTheNextOne)
    {
        // Whatever the device sends while no exchange runs reaches the tool's sequencer client,
        // and is never taken for the answer to the next request.
        struct Case
        {
            const char* what;
            std::function<void (SimulatedDevice&, MIDISysExComm&)> sendBetween;
        };
        const Case cases[] = {
            { "an identity reply of its own",
              [this] (SimulatedDevice& device, MIDISysExComm&) {
                  midi.sendFromDevice (device, identityReply (ostrel2, version4_35));
              } },
            { "a reply to an earlier request, after its wait",
              [this] (SimulatedDevice& device, MIDISysExComm& link) {
                  // Held back until the wait is surely over, however long the machine takes.
                  auto late = MidiBehaviour {};
                  late.answerDelay = 1h;
                  midi.setBehaviour (device, late);
                  EXPECT_FALSE (query (link).succeeded);
                  midi.setBehaviour (device, {});
                  midi.answerNow (device);
              } },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            auto& device = plugIn (ostrel2, version4_35);
            auto link = linkThatHeardTheDevice();
            ASSERT_NE (link, nullptr);

            const int deliveredBefore = midi.deliveredCount (device);
            c.sendBetween (device, *link);
            ASSERT_TRUE (eventually ([&] { return midi.deliveredCount (device) == deliveredBefore + 1; }));

            // Its answer now takes a moment, so anything left over would come first.
            auto answersAfterAMoment = MidiBehaviour {};
            answersAfterAMoment.answerDelay = 50ms;
            midi.setBehaviour (device, answersAfterAMoment);
            device.setFirmwareCode (version4_36);
            const auto answer = query (*link);
            EXPECT_TRUE (answer.succeeded);
            EXPECT_EQ (answer.version, version4_36);
            midi.detach (device);
        }
    }

    TEST_F (SequencerLinkTest, ConnectingWhileThePortListsAreRefreshedIsSafe)
    {
        // The restart's wait connects on the worker while the message thread refreshes the port
        // lists on every change; detection lists and connects on the message thread between
        // operations. All of it reaches the one system sequencer, from two threads at once. Run
        // under the sanitizers, a client used or freed by the other thread shows here.
        auto& device = plugIn (ostrel2, version4_35);
        auto link = makeLink();

        std::atomic<bool> working { true };
        std::atomic<int> refreshes { 0 };
        std::function<void()> refreshAgain = [&] {
            link->refreshDeviceLists();
            MidiPortSystem::system().getAvailableInputs();
            ++refreshes;
            if (working)
                juce::MessageManager::callAsync (refreshAgain);
        };

        int connects = 0, answered = 0;
        runWhileDispatching ([&] {
            juce::MessageManager::callAsync (refreshAgain);
            // A few seconds of it, and until both threads have had their turns often enough (which a
            // loaded machine can delay), within a generous limit.
            const auto start = std::chrono::steady_clock::now();
            const auto enough = [&] {
                const auto ran = std::chrono::steady_clock::now() - start;
                return ran > 60s || (ran > 3s && connects > 10 && refreshes > 10);
            };
            while (! enough())
            {
                if (link->connect())
                {
                    ++connects;
                    answered += query (*link).succeeded ? 1 : 0;
                }
                // Ports come and go meanwhile, as when the device restarts.
                if (connects % 8 == 7)
                {
                    device.plugIn (DeviceMode::normal);
                    ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
                }
            }
            working = false;
            // Leaves the message thread with its last refresh done.
            auto drained = std::make_shared<juce::WaitableEvent>();
            juce::MessageManager::callAsync ([drained] { drained->signal(); });
            EXPECT_TRUE (drained->wait (30000)) << "the message loop did not run";
        });

        EXPECT_GT (refreshes, 10);
        EXPECT_GT (connects, 10);
        EXPECT_EQ (answered, connects);
    }

    TEST_F (SequencerLinkTest, OneClientThroughTenIdleSecondsThatStillSeesPortsComeAndGo)
    {
        // With no port open the tool keeps one client of the system's sequencer, rather than one
        // per look at the port lists (each of which every other MIDI program on the desktop would
        // be told of), and still learns of a device's ports arriving and leaving.
        auto& sequencer = Sim::SimulatedSequencer::get();
        auto link = makeLink();
        std::atomic<int> changes { 0 };
        std::optional<MidiDeviceListConnection> watching;

        int clientsAtMost = 0, clientsAtLeast = 1000, openedMeanwhile = -1;
        bool listedAfterArrival = false, goneAfterDeparture = false;
        runWhileDispatching ([&] {
            auto watched = std::make_shared<juce::WaitableEvent>();
            juce::MessageManager::callAsync ([&, watched] {
                watching.emplace (MidiDeviceListConnection::make (MidiPortSystem::system(), [&] { ++changes; }));
                watched->signal();
            });
            ASSERT_TRUE (watched->wait (30000)) << "the connection was not made";
            const int openedBefore = sequencer.userClientsOpened();

            auto sampleFor = [&] (std::chrono::milliseconds span) {
                const auto end = std::chrono::steady_clock::now() + span;
                while (std::chrono::steady_clock::now() < end)
                {
                    const int open = sequencer.openUserClients();
                    clientsAtMost = std::max (clientsAtMost, open);
                    clientsAtLeast = std::min (clientsAtLeast, open);
                    std::this_thread::sleep_for (20ms);
                }
            };

            sampleFor (4s);
            const int changesBefore = changes;
            auto& device = plugIn (tactorel, version4_35);
            listedAfterArrival = eventually ([&] { return changes > changesBefore && listsOutput ("Tactorel MIDI 1"); });
            sampleFor (3s);
            const int changesBeforeDeparture = changes;
            device.unplug();
            goneAfterDeparture = eventually ([&] { return changes > changesBeforeDeparture && ! listsOutput ("Tactorel MIDI 1"); });
            sampleFor (3s);
            openedMeanwhile = sequencer.userClientsOpened() - openedBefore;

            auto unwatched = std::make_shared<juce::WaitableEvent>();
            juce::MessageManager::callAsync ([&, unwatched] {
                watching.reset();
                unwatched->signal();
            });
            EXPECT_TRUE (unwatched->wait (30000)) << "the connection was not ended";
        });

        EXPECT_EQ (clientsAtMost, 1);
        EXPECT_EQ (clientsAtLeast, 1);
        EXPECT_EQ (openedMeanwhile, 0);
        EXPECT_TRUE (listedAfterArrival);
        EXPECT_TRUE (goneAfterDeparture);
    }

    TEST_F (SequencerLinkTest, EventsTheKernelThrowsAwayLeaveNeitherStaleListsNorGluedMessages)
    {
        // The kernel empties the tool's queue when it overruns; an event too large for alsa-lib's
        // buffer can only be dropped with the rest of the queue. Either way what was thrown away
        // may have held the notice of a device's arrival, and the rest of a message whose start
        // was read already.
        auto& sequencer = Sim::SimulatedSequencer::get();
        struct Case
        {
            const char* what;
            std::function<void (PeerProgram&, int toolsClient)> throwAway;
        };
        const Case cases[] = {
            { "the queue overran",
              [] (PeerProgram& peer, int) {
                  for (int i = 0; i < 250; ++i)
                      peer.sendNoteOn (60);
              } },
            { "an event too large to read, in a pool large enough to hold it",
              [&] (PeerProgram& peer, int tool) {
                  // The default pool of 200 cells cannot hold 16 KB: it would overrun instead.
                  sequencer.setInputPoolCells (tool, 1000);
                  Bytes huge (16 * 1024, 0x55);
                  huge.front() = 0xF0;
                  huge.back() = 0xF7;
                  EXPECT_TRUE (peer.sendSysEx (huge));
              } },
        };

        Bytes begun (256, 0x11), rest (45, 0x22);   // one message in two pieces
        begun.front() = 0xF0;
        rest.back() = 0xF7;
        const Bytes whole { 0xF0, 0x7D, 0x01, 0x02, 0xF7 };

        auto link = makeLink();
        runWhileDispatching ([&] {
            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.what);
                PeerProgram peer ("Peer MIDI Out");
                ASSERT_TRUE (peer.isOpen());
                HoldingRecorder recorder;
                auto input = MidiPortSystem::system().openInput (peer.identifier(), recorder);
                ASSERT_NE (input, nullptr);
                input->start();
                const int tool = peer.toolsClient();
                ASSERT_GT (tool, 0);

                // The start of a message is read, then the input thread is held up.
                ASSERT_TRUE (peer.sendSysEx (begun));
                ASSERT_TRUE (peer.sendNoteOn (61));
                ASSERT_TRUE (recorder.waitUntilHolding());
                c.throwAway (peer, tool);
                auto& device = plugIn (tactorel, version4_35);
                recorder.letGoOfIt();
                ASSERT_TRUE (eventually ([&] { return ! sequencer.inputWaiting (tool); }));

                ASSERT_TRUE (peer.sendSysEx (rest));
                ASSERT_TRUE (peer.sendSysEx (whole));
                ASSERT_TRUE (eventually ([&] { return recorder.hasReceived (whole); }));
                EXPECT_EQ (recorder.systemExclusiveMessages(), std::vector<Bytes> { whole });

                // The link's lists are refreshed although the device's arrival was never read.
                EXPECT_TRUE (eventually ([&] { return link->connect(); }));
                const auto answer = query (*link);
                EXPECT_TRUE (answer.succeeded);
                EXPECT_EQ (answer.version, version4_35);

                sequencer.setInputPoolCells (tool, 200);
                input.reset();
                midi.detach (device);
                ASSERT_TRUE (eventually ([&] { return ! link->connect(); }));
            }
        });
    }

    TEST_F (SequencerLinkTest, WhatOtherProgramsSendToTheToolsPortsIsNoReply)
    {
        // Any program on the desktop can send to the tool's ports directly. One that answers the
        // moment a request goes out, ahead of the device, must not pass for the device.
        auto& sequencer = Sim::SimulatedSequencer::get();
        PeerProgram other ("Other Program");
        ASSERT_TRUE (other.isOpen());
        const Bytes identityQuery = framed (withMakerId ({ 0x09, 0x36, 0x7A }));

        struct Case { const char* what; bool deviceAnswers; };
        for (const auto c : { Case { "a silent device", false }, Case { "a device answering after the other program", true } })
        {
            SCOPED_TRACE (c.what);
            int device = 0, spoofed = 0;
            Sim::SimulatedSequencer::KernelPort port;
            port.name = "Ostrel II MIDI 1";
            port.receive = [&] (const Bytes& message) {
                if (message != identityQuery)
                    return;
                const int tool = other.toolsClient();
                for (const int toolsPort : other.portsOf (tool))
                    spoofed += other.sendSysExTo (tool, toolsPort, identityReply (ostrel2, version4_36)) ? 1 : 0;
                if (c.deviceAnswers)
                    sequencer.send (device, 0, identityReply (ostrel2, version4_35));
            };
            device = sequencer.addKernelClient ("Ostrel II", { port });

            auto link = makeLink();
            ASSERT_TRUE (link->connect());
            const auto answer = query (*link);
            EXPECT_EQ (answer.succeeded, c.deviceAnswers);
            if (c.deviceAnswers)
                EXPECT_EQ (answer.version, version4_35);
            EXPECT_EQ (link->getFirmwareCode(), c.deviceAnswers ? version4_35 : 0xFFFF);
            EXPECT_GT (spoofed, 0);

            link.reset();
            sequencer.removeClient (device);
        }
    }

    TEST_F (SequencerLinkTest, ARequestTheDeviceNeverGetsIsAnsweredByNothing)
    {
        // A device whose output buffer is full loses the request, and the system tells the tool
        // it went out: the exchange waits in vain. The tool's client failing under it takes no
        // request at all: the send fails and the exchange ends there. Either way nothing passes
        // for an answer, and once the buffer has room or a fresh client serves, the device is
        // heard again.
        auto& sequencer = Sim::SimulatedSequencer::get();
        struct Case
        {
            const char* what;
            std::function<void (int deviceClient)> lose, recover;
        };
        const Case cases[] = {
            { "the device's output buffer is full",
              [&] (int device) { sequencer.setOutputOverrun (device, true); },
              [&] (int device) { sequencer.setOutputOverrun (device, false); } },
            { "the tool's client failed",
              [&] (int) { sequencer.breakClient (toolsClient()); },
              [&] (int) { EXPECT_TRUE (eventually ([&] { return sequencer.openUserClients() == 0; })); } },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            auto& device = plugIn (ostrel2, version4_35);
            auto link = linkThatHeardTheDevice();
            ASSERT_NE (link, nullptr);

            c.lose (midi.clientOf (device));
            const auto lost = query (*link);
            EXPECT_FALSE (lost.succeeded);
            EXPECT_EQ (lost.version, 0x1234);
            EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 1);

            c.recover (midi.clientOf (device));
            ASSERT_TRUE (link->connect());
            EXPECT_TRUE (query (*link).succeeded);
            EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 2);
            midi.detach (device);
        }
    }

    TEST_F (SequencerLinkTest, AClientThatCannotBeReadIsGivenUpAndAFreshOneServes)
    {
        // The sequencer's descriptor reports an error: the client is given up, a request through
        // its ports goes nowhere at once, and the next connect works on a fresh client that hears
        // the device and learns of port changes.
        auto& sequencer = Sim::SimulatedSequencer::get();
        auto& device = plugIn (ostrel2, version4_35);
        auto link = makeLink();
        ASSERT_TRUE (link->connect());
        ASSERT_TRUE (query (*link).succeeded);
        const int failing = toolsClient();
        ASSERT_GT (failing, 0);

        runWhileDispatching ([&] {
            const int openedBefore = sequencer.userClientsOpened();
            sequencer.breakClient (failing);
            // Closed, then opened again when the lists are refreshed (the listeners are told).
            ASSERT_TRUE (eventually ([&] { return sequencer.userClientsOpened() > openedBefore; }));

            const auto throughDeadPorts = query (*link);
            EXPECT_FALSE (throughDeadPorts.succeeded);
            EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 1);

            ASSERT_TRUE (link->connect());
            const auto answer = query (*link);
            EXPECT_TRUE (answer.succeeded);
            EXPECT_EQ (answer.version, version4_35);
            EXPECT_EQ (sequencer.openUserClients(), 1);

            device.unplug();
            EXPECT_TRUE (eventually ([&] { return ! link->connect(); }));
        });
    }

    TEST_F (SequencerLinkTest, WithoutTheSystemsAnnouncementsThePortsAreStillFollowed)
    {
        // A client that cannot subscribe to the system's announcements (here a fresh one, after the
        // last failed) never hears of ports coming and going; the lists must follow them anyway, or
        // the restart's wait would never see the device come back.
        auto& sequencer = Sim::SimulatedSequencer::get();
        auto link = makeLink();
        sequencer.setSubscriptionsRefused (SND_SEQ_CLIENT_SYSTEM, true);

        runWhileDispatching ([&] {
            const int openedBefore = sequencer.userClientsOpened();
            sequencer.breakClient (toolsClient());
            ASSERT_TRUE (eventually ([&] { return sequencer.userClientsOpened() > openedBefore; }));
            ASSERT_EQ (sequencer.subscriptionsOf (SND_SEQ_CLIENT_SYSTEM), 0);

            auto& device = plugIn (ostrel2, version4_35);
            EXPECT_TRUE (eventually ([&] { return link->connect(); }));

            // Allowed again, the subscription is made; the device's departure is learnt.
            sequencer.setSubscriptionsRefused (SND_SEQ_CLIENT_SYSTEM, false);
            EXPECT_TRUE (eventually ([&] { return sequencer.subscriptionsOf (SND_SEQ_CLIENT_SYSTEM) == 1; }));
            device.unplug();
            EXPECT_TRUE (eventually ([&] { return ! link->connect(); }));
        });
        sequencer.setSubscriptionsRefused (SND_SEQ_CLIENT_SYSTEM, false);
    }
}
