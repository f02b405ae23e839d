#include "app/ToolVersionCheck.h"

void runToolVersionCheck (const juce::String&)
{
    // The request and its dialog come with the update-check dialogs.
}
