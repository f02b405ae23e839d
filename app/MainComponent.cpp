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
    g.fillAll (juce::Colour (0xFF555555));
}

void MainComponent::resized()
{
    const auto w = juce::jmax (0, getWidth() - 220);
    const auto h = juce::jmax (0, getHeight() - 144);
    checkButton.setBounds (110, 37, w, h);
    closeButton.setBounds (110, 107, w, h);
}
