/*
 * Routes every chooser launch through one process-wide launcher slot: a launcher installed there
 * takes the launch, otherwise the JUCE chooser opens asynchronously. ScopedLauncher fills that
 * slot for its lifetime.
 */
#include "app/FileChooserLaunch.h"

namespace FileChooserLaunch
{
    namespace
    {
        Launcher& installed()
        {
            static Launcher launcher;
            return launcher;
        }
    }

    void launch (juce::FileChooser& chooser, int flags, ResultCallback onResult)
    {
        if (auto& replacement = installed())
        {
            replacement (chooser, flags, std::move (onResult));
            return;
        }
        chooser.launchAsync (flags, [onResult = std::move (onResult)] (const juce::FileChooser& finished) {
            onResult (finished.getResult());
        });
    }

    // Keeps the launcher it displaced, which the destructor puts back, so nested scopes unwind in
    // reverse order.
    ScopedLauncher::ScopedLauncher (Launcher replacement)
        : previous (std::exchange (installed(), std::move (replacement)))
    {
    }

    ScopedLauncher::~ScopedLauncher()
    {
        installed() = std::move (previous);
    }
}
