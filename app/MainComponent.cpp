#include "app/MainComponent.h"

MainComponent::MainComponent()
{
    checkButton.setName ("Check for updates...");
    closeButton.setName ("Close");
    closeButton.onClick = [] { juce::JUCEApplication::getInstance()->systemRequestedQuit(); };
    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);
    setSize (400, 190);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void MainComponent::resized()
{
    auto area = getLocalBounds().reduced (20);
    closeButton.setBounds (area.removeFromBottom (30).removeFromRight (120));
    checkButton.setBounds (area.withSizeKeepingCentre (200, 40));
}
