// The stand-in for the framework's notification of MIDI port changes.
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

            // Several polls with no change must pass without a call.
            bool staysAt (int expected) const
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (3 * MidiDeviceListConnection::pollIntervalMs));
                return calls == expected;
            }
        };
    }

    using PortChangeTest = SimulatedMidiTest;

    TEST_F (PortChangeTest, CallsBackOnTheMessageThreadForEachChangeOfThePortLists)
    {
        auto& device = plugIn (tactorel, 0x105);
        ChangeLog log;
        auto connection = MidiDeviceListConnection::make (ports, log.callback());

        bool quietWhileUnchanged = false, sawArrival = false, sawRenumbering = false, sawRenaming = false,
             sawDeparture = false;
        runWhileDispatching ([&] {
            quietWhileUnchanged = log.staysAt (0);

            ports.addOtherOutput ("Synth Out");
            sawArrival = eventually ([&] { return log.calls == 1; });

            // Same names, new identifiers: the device came back in one step.
            device.plugIn (DeviceMode::normal);
            sawRenumbering = eventually ([&] { return log.calls == 2; });

            auto renamed = MidiBehaviour {};
            renamed.portName = "Tactorel (2)";
            ports.setBehaviour (device, renamed);
            sawRenaming = eventually ([&] { return log.calls == 3; });

            device.unplug();
            sawDeparture = eventually ([&] { return log.calls == 4; }) && log.staysAt (4);
        });

        EXPECT_TRUE (quietWhileUnchanged);
        EXPECT_TRUE (sawArrival);
        EXPECT_TRUE (sawRenumbering);
        EXPECT_TRUE (sawRenaming);
        EXPECT_TRUE (sawDeparture);
        EXPECT_EQ (log.offMessageThread, 0);
    }

    TEST_F (PortChangeTest, EndedConnectionCallsNoMore)
    {
        auto& device = plugIn (ostrel2, 0x105);
        ChangeLog log;
        auto connection = MidiDeviceListConnection::make (ports, log.callback());

        bool quietAfterEnd = false;
        runWhileDispatching ([&] {
            juce::WaitableEvent ended;
            juce::MessageManager::callAsync ([&] {
                connection = MidiDeviceListConnection();
                ended.signal();
            });
            ended.wait (2000);
            device.unplug();
            quietAfterEnd = log.staysAt (0);
        });
        EXPECT_TRUE (quietAfterEnd);
    }
}
