#pragma once
#include <juce_core/juce_core.h>

// At a normal start the tool asks the firmware service for the newest version of itself and, when
// that is strictly newer than the running one, offers the maker's support page. Any failure just
// means no offer.

// The whole reply body of the service's tool-version request, or empty when no reply came.
juce::String fetchLatestToolVersion();

// Compares dotted version texts part by part as integers (a missing part counts 0):
// -1 when a is older than b, 1 when newer, 0 when equal.
int compareVersionStrings (const juce::String& a, const juce::String& b);

// The service's version text when it is newer than the running one, else empty.
juce::String getNewerToolVersion (const juce::String& runningVersion);

// The "New version available" dialog's callback: index 0 opens the support page.
void onNewToolVersionResult (int buttonIndex);

// The start-up check: blocks for the request, then queues the offer when there is one.
void runToolVersionCheck (const juce::String& runningVersion);
