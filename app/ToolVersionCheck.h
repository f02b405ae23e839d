#pragma once
#include <juce_core/juce_core.h>

// At a normal start: asks the firmware service for the newest version of this tool and, when it is
// strictly newer than the running one, offers the maker's support page.
void runToolVersionCheck (const juce::String& runningVersion);
