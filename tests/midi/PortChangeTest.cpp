// The notification of MIDI port changes, as the sequencer's announcements bring them.
#include "platform/midi/MidiDeviceListConnection.h"
#include "tests/midi/MidiTestSupport.h"

#include <atomic>

namespace Brevalt::MidiTests
{
    namespace
    {
        struct IgnoringCallback : juce::MidiInputCallback
        {
            void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
        };

        // Counts the calls and whether each came on the message thread. It brings a port of another
        // program, on which it listens to catch up with the port system (see toldSoFar); make it
        // before the connection, so that the port's arrival is no change the test looks at.
        struct ChangeLog
        {
            explicit ChangeLog (Sim::SimulatedUsbMidi& midi) { midi.addProgramPort ({ listenedPort, true, false }); }

            std::function<void()> callback()
            {
                return [this] {
                    if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                        ++offMessageThread;
                    ++calls;
                };
            }

            // The calls once every change made so far has been told, including changes made before
            // the connection (a device plugged in just now, one unplugged by an earlier test): the
            // port system's input thread has read what the sequencer queued for the tool (starting
            // an input waits for that, and the listeners are told in the same round), and the calls
            // it posted have run, messages running in order. Needs the message loop running.
            int toldSoFar() const
            {
                auto& ports = MidiPortSystem::system();
                IgnoringCallback ignoring;
                bool caughtUp = false;
                for (const auto& port : ports.getAvailableInputs())
                    if (port.name == listenedPort)
                        if (auto input = ports.openInput (port.identifier, ignoring))
                        {
                            input->start();
                            caughtUp = true;
                        }
                EXPECT_TRUE (caughtUp) << "no port to listen on";

                auto ran = std::make_shared<juce::WaitableEvent>();
                juce::MessageManager::callAsync ([ran] { ran->signal(); });
                EXPECT_TRUE (ran->wait (30000)) << "the message loop did not run";
                return calls;
            }

            // A while with no change passes without a call.
            bool staysQuiet() const
            {
                const int before = toldSoFar();
                std::this_thread::sleep_for (300ms);
                return toldSoFar() == before;
            }

            // Calls back (once or more) after what changes the ports.
            bool callsBackAfter (const std::function<void()>& change)
            {
                const int before = calls;
                change();
                return eventually ([&] { return calls > before; });
            }

            static constexpr const char* listenedPort = "Change Log Keyboard";
            std::atomic<int> calls { 0 };
            std::atomic<int> offMessageThread { 0 };
        };
    }

    using PortChangeTest = SimulatedMidiTest;

    TEST_F (PortChangeTest, CallsBackOnTheMessageThreadForEachChangeOfThePortLists)
    {
        auto& device = plugIn (tactorel, 0x105);
        ChangeLog log (midi);
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quietWhileUnchanged = false, sawArrival = false, sawRestart = false, sawRenaming = false,
             sawDeparture = false, quietAfterwards = false;
        runWhileDispatching ([&] {
            quietWhileUnchanged = log.staysQuiet();
            sawArrival = log.callsBackAfter ([&] { midi.addProgramPort ({ "Synth Out", false, true }); });
            // The device left and came back in one step.
            sawRestart = log.callsBackAfter ([&] { device.plugIn (DeviceMode::normal); });
            sawRenaming = log.callsBackAfter ([&] {
                auto renamed = MidiBehaviour {};
                renamed.portName = "Tactorel (2)";
                midi.setBehaviour (device, renamed);
            });
            sawDeparture = log.callsBackAfter ([&] { device.unplug(); });
            // The first call may come before the device's client has gone entirely.
            quietAfterwards = device.waitForMode (DeviceMode::absent) && log.staysQuiet();
        });

        EXPECT_TRUE (quietWhileUnchanged);
        EXPECT_TRUE (sawArrival);
        EXPECT_TRUE (sawRestart);
        EXPECT_TRUE (sawRenaming);
        EXPECT_TRUE (sawDeparture);
        EXPECT_TRUE (quietAfterwards);
        EXPECT_EQ (log.offMessageThread, 0);
    }

    TEST_F (PortChangeTest, TheToolsOwnPortsAndConnectionsAreNoChange)
    {
        // Each connect opens ports of the tool's own and connects them: refreshing the lists on
        // that would only cost time, and would go on for as long as the tool connects.
        plugIn (ostrel2, 0x105);
        auto link = makeLink();
        ChangeLog log (midi);
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quiet = false;
        runWhileDispatching ([&] {
            const int before = log.toldSoFar();
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE (link->connect());
            quiet = log.toldSoFar() == before;
        });
        EXPECT_TRUE (quiet);
    }

    TEST_F (PortChangeTest, EndedConnectionCallsNoMore)
    {
        auto& device = plugIn (ostrel2, 0x105);
        ChangeLog log (midi);
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quietAfterEnd = false;
        runWhileDispatching ([&] {
            auto ended = std::make_shared<juce::WaitableEvent>();
            juce::MessageManager::callAsync ([&connection, ended] {
                connection = MidiDeviceListConnection();
                ended->signal();
            });
            ASSERT_TRUE (ended->wait (30000)) << "the connection was not ended";
            const int before = log.toldSoFar();
            device.unplug();
            quietAfterEnd = device.waitForMode (DeviceMode::absent) && log.toldSoFar() == before;
        });
        EXPECT_TRUE (quietAfterEnd);
    }
}
