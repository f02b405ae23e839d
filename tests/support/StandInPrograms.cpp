#include "tests/support/StandInPrograms.h"

#include "tests/support/Eventually.h"

#include <cstdlib>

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
        program.replaceWithText (script, false, false, "\n");
        program.setExecutePermission (true);
    }

    RecordingBrowser::RecordingBrowser()
        : folder (standInFolder ("browser")), record (folder.getChildFile ("opened.txt")),
          signalsRecord (folder.getChildFile ("signals.txt"))
    {
        // Its own process's signal handling first, as the kernel reports it: the sets it was
        // started with. One line a start: the ignored set, then the blocked one.
        writeProgram (folder, "xdg-open", "#!/bin/sh\n"
                                          "{ sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status | tr '\\n' ' ';"
                                          " sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status; } >> '"
                                              + signalsRecord.getFullPathName() + "'\n"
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
        lines.removeEmptyStrings();
        return lines;
    }

    testing::AssertionResult RecordingBrowser::waitForLink (const juce::String& link) const
    {
        if (Brevalt::Testing::eventually ([&] { return openedLinks().contains (link); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not opened: " << link << "; opened: [" << openedLinks().joinIntoString (", ") << "]";
    }

    std::vector<RecordingBrowser::SignalsAtStart> RecordingBrowser::signalsAtStart() const
    {
        juce::StringArray lines;
        signalsRecord.readLines (lines);
        lines.removeEmptyStrings();
        std::vector<SignalsAtStart> starts;
        for (const auto& line : lines)
        {
            const auto sets = juce::StringArray::fromTokens (line, " ", "");
            starts.push_back ({ (std::uint64_t) sets[0].getHexValue64(), (std::uint64_t) sets[1].getHexValue64() });
        }
        return starts;
    }

    void RecordingBrowser::clear()
    {
        record.deleteFile();
        signalsRecord.deleteFile();
    }
}
