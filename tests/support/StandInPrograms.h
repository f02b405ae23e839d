#pragma once
// Programs that stand in for the desktop's own, put first on PATH of this process (and so of a tool
// the test starts as a child, which inherits it): written into a fresh folder of their own.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>


namespace GuiTest
{
    // A fresh folder, put first on PATH.
    juce::File standInFolder (const juce::String& purpose);

    // Writes an executable script of that name into the folder.
    void writeProgram (const juce::File& folder, const juce::String& name, const juce::String& script);

    // An "xdg-open" first on PATH that writes each address it is given to a file, and the signal
    // handling it was started with.
    class RecordingBrowser
    {
    public:
        RecordingBrowser();
        ~RecordingBrowser();

        RecordingBrowser (const RecordingBrowser&) = delete;
        RecordingBrowser& operator= (const RecordingBrowser&) = delete;

        juce::StringArray openedLinks() const;
        // Waits until this address was opened; a failure names the addresses that were.
        testing::AssertionResult waitForLink (const juce::String& link) const;

        // Success when it was started and, every time, with none of the signals the tool handles
        // for itself (tests/support/ProcessSignals.h) ignored or blocked: what it would pass on to
        // everything it starts. Each start is recorded before the address it was given.
        testing::AssertionResult startedWithTheToolsSignalsAtTheirDefault() const;
        void clear();

    private:
        juce::File folder, record, signalsRecord;
    };
}
