#include "tests/support/StandInPrograms.h"

#include "tests/support/Eventually.h"
#include "tests/support/ProcessSignals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace GuiTest
{
    juce::File standInFolder (const juce::String& purpose)
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("brevalt-stand-in-" + purpose + "-"
                                               + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        folder.createDirectory();
        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        ::setenv ("PATH", (folder.getFullPathName() + ":" + path).toRawUTF8(), 1);
        return folder;
    }

    void writeProgram (const juce::File& folder, const juce::String& name, const juce::String& script)
    {
        const auto program = folder.getChildFile (name);
        // Written with no Unicode header and with \n line endings, either of which would spoil the
        // #! line.
        program.replaceWithText (script, false, false, "\n");
        program.setExecutePermission (true);
    }

    // record and signalsRecord are built from folder, which works because folder is declared first
    // and so is initialised first.
    RecordingBrowser::RecordingBrowser()
        : folder (standInFolder ("browser")), record (folder.getChildFile ("opened.txt")),
          signalsRecord (folder.getChildFile ("signals.txt"))
    {
        // Its own process's signal handling first, as the kernel reports it: the sets it was
        // started with. One line a start: the ignored set, then the blocked one. The shell reads
        // them itself, before it starts anything: while it starts a program it blocks every signal
        // for a moment, which another program reading its status then would see.
        writeProgram (folder, "xdg-open", "#!/bin/sh\n"
                                          "while IFS= read -r line; do\n"
                                          "  case \"$line\" in SigIgn:*) ignored=${line#SigIgn:} ;; SigBlk:*) blocked=${line#SigBlk:} ;; esac\n"
                                          "done < /proc/$$/status\n"
                                          "echo $ignored $blocked >> '" + signalsRecord.getFullPathName() + "'\n"
                                          "printf '%s\\n' \"$1\" >> '" + record.getFullPathName() + "'\n");
    }

    RecordingBrowser::~RecordingBrowser()
    {
        folder.deleteRecursively();
    }

    juce::StringArray RecordingBrowser::openedLinks() const
    {
        juce::StringArray lines;
        record.readLines (lines);
        // Drops empty lines, so only real addresses are compared.
        lines.removeEmptyStrings();
        return lines;
    }

    testing::AssertionResult RecordingBrowser::waitForLink (const juce::String& link) const
    {
        // Polls, because the opener is a separate program that writes its record some time after
        // the request; a failure reads the file again to list what did arrive.
        if (Brevalt::Testing::eventually ([&] { return openedLinks().contains (link); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not opened: " << link << "; opened: [" << openedLinks().joinIntoString (", ") << "]";
    }

    testing::AssertionResult RecordingBrowser::startedWithTheToolsSignalsAtTheirDefault() const
    {
        juce::StringArray lines, faults;
        signalsRecord.readLines (lines);
        lines.removeEmptyStrings();
        // No line means no start was recorded; that fails instead of passing with nothing checked.
        if (lines.isEmpty())
            return testing::AssertionFailure() << "the opener did not say which signals it was started with";

        // One line a start: the ignored set, then the blocked one (SigIgn, SigBlk).
        for (const auto& line : lines)
        {
            const auto sets = juce::StringArray::fromTokens (line, " ", "");
            // Both fields are hex as in /proc status: SigBlk 1000 has bit 12 set, so holds
            // (blocked, 13) is true and signal 13, SIGPIPE on Linux, is reported as blocked.
            const auto ignored = (std::uint64_t) sets[0].getHexValue64(), blocked = (std::uint64_t) sets[1].getHexValue64();
            for (const int signal : Brevalt::Testing::toolSignals)
            {
                if (Brevalt::Testing::holds (ignored, signal))
                    faults.add (juce::String (::strsignal (signal)) + " is ignored in the opener (SigIgn " + sets[0] + ")");
                if (Brevalt::Testing::holds (blocked, signal))
                    faults.add (juce::String (::strsignal (signal)) + " is blocked in the opener (SigBlk " + sets[1] + ")");
            }
        }
        if (faults.isEmpty())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << faults.joinIntoString ("; ");
    }

    void RecordingBrowser::clear()
    {
        // Empties both records so that later checks see only the starts after this call; the
        // script itself stays.
        record.deleteFile();
        signalsRecord.deleteFile();
    }
}
