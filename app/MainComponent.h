#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

// The main window's content: "Check for updates..." and "Close" on a fixed 400 by 190 area.
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    juce::TextButton checkButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };
    bool restartedAfterError = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
