// What alsa-lib complains of while the tool opens the sequencer. On a machine without the
// sequencer's device file (no sound hardware, or a container without /dev/snd) the tool tries to
// open it again at each later use, and alsa-lib complains at every try. A process of its own, so
// that the tool's client has not been opened before the first test.
#include "tests/midi/MidiTestSupport.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace Brevalt::MidiTests
{
    namespace
    {
        // What the process writes to its standard error from construction until finish().
        class StandardErrorCapture
        {
        public:
            StandardErrorCapture() : file (std::tmpfile())
            {
                std::fflush (stderr);
                saved = ::dup (STDERR_FILENO);
                ::dup2 (::fileno (file), STDERR_FILENO);
            }

            ~StandardErrorCapture()
            {
                restore();
                std::fclose (file);
            }

            std::string finish()
            {
                restore();
                std::string text;
                std::rewind (file);
                for (int c = std::fgetc (file); c != EOF; c = std::fgetc (file))
                    text += char (c);
                return text;
            }

        private:
            void restore()
            {
                if (saved < 0)
                    return;
                std::fflush (stderr);
                ::dup2 (saved, STDERR_FILENO);
                ::close (saved);
                saved = -1;
            }

            std::FILE* file;
            int saved = -1;
        };

        int occurrences (const std::string& text, const std::string& part)
        {
            int count = 0;
            for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
                ++count;
            return count;
        }
    }

    using NoSequencerTest = SimulatedMidiTest;

    TEST_F (NoSequencerTest, AlsaLibsComplaintIsPassedOnOnceAndTheSequencerIsUsedOnceThere)
    {
        auto& sequencer = Sim::SimulatedSequencer::get();
        ASSERT_EQ (sequencer.userClientsOpened(), 0);
        sequencer.setDeviceFilePresent (false);
        auto& ports = MidiPortSystem::system();

        StandardErrorCapture capture;
        // Every one of these tries to open the sequencer.
        auto link = makeLink();
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_TRUE (ports.getAvailableOutputs().isEmpty());
            link->refreshDeviceLists();
        }
        EXPECT_FALSE (link->connect());

        // Once the device file is there, the next use opens the sequencer.
        sequencer.setDeviceFilePresent (true);
        plugIn (ostrel2, 0x105);
        link->refreshDeviceLists();
        EXPECT_TRUE (link->connect());
        EXPECT_TRUE (query (*link).succeeded);
        const auto said = capture.finish();

        EXPECT_EQ (occurrences (said, "open /dev/snd/seq failed"), 1) << said;
        EXPECT_EQ (occurrences (said, "ALSA lib seq_hw.c:"), 1) << said;
        EXPECT_NE (said.find ("(snd_seq_hw_open) open /dev/snd/seq failed: No such file or directory"), std::string::npos) << said;
    }

    TEST_F (NoSequencerTest, OtherThreadsComplaintsWhileTheToolOpensTheSequencerAreLeftAsTheyAre)
    {
        // Only what alsa-lib says on the opening thread is the tool's to say once; the rest of
        // the process may use alsa-lib meanwhile, and what it is told stays as alsa-lib tells it.
        auto& sequencer = Sim::SimulatedSequencer::get();
        for (const int client : sequencer.userClients())
            sequencer.breakClient (client);
        ASSERT_TRUE (eventually ([&] { return sequencer.openUserClients() == 0; })) << "the tool kept its client";

        sequencer.holdOpens();
        std::thread opening ([] { MidiPortSystem::system().getAvailableOutputs(); });
        const bool held = sequencer.waitForHeldOpen (30s);
        StandardErrorCapture capture;
        if (held)
            for (int i = 0; i < 2; ++i)
                SNDERR ("the same complaint of another thread");
        sequencer.letOpensGo();
        opening.join();
        const auto said = capture.finish();

        ASSERT_TRUE (held);
        EXPECT_EQ (occurrences (said, "the same complaint of another thread"), 2) << said;
    }
}
