// The notification of MIDI port changes, as the sequencer's announcements bring them.
#include "platform/midi/MidiDeviceListConnection.h"
#include "tests/midi/MidiTestSupport.h"

#include <atomic>

namespace Brevalt::MidiTests
{
    namespace
    {
        // Counts the calls and whether each came on the message thread.
        struct ChangeLog
        {
            std::atomic<int> calls { 0 };
            std::atomic<int> offMessageThread { 0 };

            std::function<void()> callback()
            {
                return [this] {
                    if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                        ++offMessageThread;
                    ++calls;
                };
            }

            // Lets what changed before the connection was made (a device plugged in just now, one
            // unplugged by the test before) be told first; the calls then.
            int settled() const
            {
                std::this_thread::sleep_for (300ms);
                return calls;
            }

            // A while with no change must pass without a call.
            bool staysAt (int expected) const
            {
                std::this_thread::sleep_for (300ms);
                return calls == expected;
            }

            // Calls back (once or more) after what changes the ports.
            bool callsBackAfter (const std::function<void()>& change)
            {
                const int before = calls;
                change();
                return eventually ([&] { return calls > before; });
            }
        };
    }

    using PortChangeTest = SimulatedMidiTest;

    TEST_F (PortChangeTest, CallsBackOnTheMessageThreadForEachChangeOfThePortLists)
    {
        auto& device = plugIn (tactorel, 0x105);
        ChangeLog log;
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quietWhileUnchanged = false, sawArrival = false, sawRestart = false, sawRenaming = false,
             sawDeparture = false, quietAfterwards = false;
        runWhileDispatching ([&] {
            quietWhileUnchanged = log.staysAt (log.settled());
            sawArrival = log.callsBackAfter ([&] { midi.addProgramPort ({ "Synth Out", false, true }); });
            // The device left and came back in one step.
            sawRestart = log.callsBackAfter ([&] { device.plugIn (DeviceMode::normal); });
            sawRenaming = log.callsBackAfter ([&] {
                auto renamed = MidiBehaviour {};
                renamed.portName = "Tactorel (2)";
                midi.setBehaviour (device, renamed);
            });
            sawDeparture = log.callsBackAfter ([&] { device.unplug(); });
            quietAfterwards = log.staysAt (log.calls);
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
        ChangeLog log;
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quiet = false;
        runWhileDispatching ([&] {
            const int before = log.settled();
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE (link->connect());
            quiet = log.staysAt (before);
        });
        EXPECT_TRUE (quiet);
    }

    TEST_F (PortChangeTest, EndedConnectionCallsNoMore)
    {
        auto& device = plugIn (ostrel2, 0x105);
        ChangeLog log;
        auto connection = MidiDeviceListConnection::make (MidiPortSystem::system(), log.callback());

        bool quietAfterEnd = false;
        runWhileDispatching ([&] {
            juce::WaitableEvent ended;
            juce::MessageManager::callAsync ([&] {
                connection = MidiDeviceListConnection();
                ended.signal();
            });
            ended.wait (2000);
            const int before = log.calls;
            device.unplug();
            quietAfterEnd = log.staysAt (before);
        });
        EXPECT_TRUE (quietAfterEnd);
    }
}
