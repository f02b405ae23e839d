/*
 * Builds, tears down and reports on the upgrader object. Construction creates the bootloader link
 * with its profile, recolours the modal progress window, and either adopts the given normal-mode
 * link or creates one that it then owns. Destruction stops the worker before an owned link is
 * released. releaseDevice disconnects both links, and the two accessors turn the stored model and
 * firmware code into checked values.
 */
#include "engine/upgrader/FirmwareUpgrader.h"

namespace Brevalt
{
    namespace
    {
        // Ten seconds serves as both the progress window's cancel time-out and the destructor's
        // forced-stop wait.
        constexpr int cancellingTimeOutMs = 10000;
        constexpr int destructionStopTimeOutMs = 1000;

        // The bootloader link gets its profile here, at construction, before any detection uses
        // it.
        std::unique_ptr<UsbLink> makeBootloaderLink()
        {
            auto link = std::make_unique<UsbLink>();
            link->initBootloaderProfile();
            return link;
        }
    }

    FirmwareUpgrader::FirmwareUpgrader (CompletionCallback firmwareDone, CompletionCallback clickUploadDone,
                                        CompletionCallback clickDeleteDone, UsbLink* normalModeLink)
        : juce::ThreadWithProgressWindow ("Firmware update in progress", true, false, cancellingTimeOutMs),
          bootloaderLink (makeBootloaderLink()),
          firmwareDoneCallback (std::move (firmwareDone)),
          clickUploadDoneCallback (std::move (clickUploadDone)),
          clickDeleteDoneCallback (std::move (clickDeleteDone))
    {
        colourProgressWindow();

        // ownsNormalLink records that this object made the link, so the destructor frees only a
        // link it created itself.
        if (normalModeLink == nullptr)
        {
            normalModeLink = new UsbLink();
            normalModeLink->initNormalProfile();
            ownsNormalLink = true;
        }
        normalLink = normalModeLink;
    }

    FirmwareUpgrader::~FirmwareUpgrader()
    {
        // The worker must be gone before any field it uses is released. A worker that does not end
        // within the first second is still inside a bounded USB transfer or wait; stopping it by
        // force there would leave libusb's locks held, so it gets the window's cancel time-out
        // before the framework's last resort.
        signalThreadShouldExit();
        notify();
        if (! waitForThreadToExit (destructionStopTimeOutMs))
            stopThread (cancellingTimeOutMs);

        if (ownsNormalLink)
        {
            // normalLink is cleared before the owned link is handed to destroyLink, so the field
            // never points at a destroyed link.
            std::unique_ptr<UsbLink> owned (normalLink);
            normalLink = nullptr;
            destroyLink (owned);
        }
    }

    void FirmwareUpgrader::colourProgressWindow()
    {
        auto* window = getAlertWindow();
        window->setColour (juce::AlertWindow::backgroundColourId, juce::Colour (0xFF555555));
        window->setColour (juce::AlertWindow::textColourId, juce::Colour (0xFFFFFFFF));

        // Only the first progress bar among the window's children is recoloured.
        for (auto* child : window->getChildren())
        {
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            {
                bar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF90A0B0));
                bar->setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xFFFFFFFF));
                break;
            }
        }
    }

    void FirmwareUpgrader::releaseDevice()
    {
        bootloaderLink->disconnect();
        normalLink->disconnect();
    }

    int FirmwareUpgrader::getModel() const noexcept
    {
        return validModelOrNone (model);
    }

    // A fresh FirmwareVersion is built from firmwareCode on each call.
    FirmwareVersion FirmwareUpgrader::getCurrentFirmware() const
    {
        FirmwareVersion version;
        version.setFromCode (firmwareCode);
        return version;
    }
}
