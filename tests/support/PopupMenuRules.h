#pragma once
// What JUCE 7.0.5's popup menu needs of a click before it takes it as the choice of an entry
// (juce_PopupMenu.cpp, MouseSourceState::checkButtonState and highlightItemUnderMouse): the release
// counts only once the menu is more than 250 ms old by its clock, only after a press it saw while
// the pointer was over the menu (its timer also samples the pointer's buttons 20 times a second),
// and only while one of the program's windows has the keyboard focus; without the focus the menu
// closes itself. A user's hand meets all of it: the pointer goes onto the entry, the entry lights
// up, then the click. Tests that choose an entry click the same way.
#include <juce_core/juce_core.h>

namespace GuiTest::PopupMenuRules
{
    // By juce::Time::getMillisecondCounter, which counts the same monotonic milliseconds in every
    // process on the machine: the tool's clock is the test's.
    constexpr juce::uint32 takesNoReleaseForMs = 250;

    // Returns once a menu first seen at seenAt (the millisecond counter) is older than that: it was
    // made before it could be seen, so a release sent from now on reaches it later still.
    inline void waitUntilMenuTakesReleases (juce::uint32 seenAt)
    {
        for (auto now = juce::Time::getMillisecondCounter(); now <= seenAt + takesNoReleaseForMs;
             now = juce::Time::getMillisecondCounter())
            juce::Thread::sleep ((int) (seenAt + takesNoReleaseForMs + 1 - now));
    }
}
