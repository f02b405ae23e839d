#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Launching a file chooser without blocking. The tool opens the system's dialog; a test puts a
// launcher of its own in place, which takes the launch and later hands back the file a user would
// have picked, on the message thread, as the dialog does.
namespace FileChooserLaunch
{
    // Receives the chosen file, or the empty juce::File when the user cancelled.
    using ResultCallback = std::function<void (const juce::File&)>;
    using Launcher = std::function<void (juce::FileChooser&, int flags, ResultCallback)>;

    // Returns at once; onResult follows on the message thread.
    void launch (juce::FileChooser& chooser, int flags, ResultCallback onResult);

    // Puts a launcher in place of the system's dialog for its lifetime.
    class ScopedLauncher
    {
    public:
        explicit ScopedLauncher (Launcher replacement);
        ~ScopedLauncher();
        ScopedLauncher (const ScopedLauncher&) = delete;
        ScopedLauncher& operator= (const ScopedLauncher&) = delete;

    private:
        Launcher previous;
    };
}
