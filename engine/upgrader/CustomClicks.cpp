#include "engine/store/Crc32.h"
#include "engine/upgrader/FirmwareUpgrader.h"

namespace Brevalt
{
    namespace
    {
        constexpr int deleteAllSlots = 5;

        // Bootloader page of page i of click slot s: slot 1 starts at page 96, eight pages a slot.
        std::uint32_t slotPageNumber (int slot, int page)
        {
            return (std::uint32_t) (8 * slot + 88 + page);
        }
    }

    void FirmwareUpgrader::runCustomClickRequest()
    {
        if (customClickSlot >= 1 && customClickSlot <= 4)
        {
            operation = Operation::customClickUpload;
            uploadCustomClick();
        }
        else if (customClickSlot == deleteAllSlots)
        {
            deleteCustomClicks();
        }
    }

    bool FirmwareUpgrader::uploadCustomClickSlot()
    {
        if (! enterBootloader())
            return false;

        double progress = 0.1;
        PageWords page {};

        for (int i = 0; i < CustomClickSample::pageCount; ++i)
        {
            customClick.getPage (i, page.data());
            const auto crc = crc32Words (page.data(), page.size());

            if (! sendPageResendingOnce (page, crc, "An error occured while sending the data to the device (invalid CRC), please try again (support info: "))
                return false;

            if (threadShouldExit())
                return false;

            progress += 0.055;
            setProgress (progress);

            int status = 0;
            if (! runStep (StepLabels::programPage, programPageStep (status, slotPageNumber (customClickSlot, i))))
            {
                lastError = errorTextForStatus (status);
                return false;
            }

            if (threadShouldExit())
                return false;

            if (i < CustomClickSample::pageCount - 1)
            {
                progress += 0.06;
                setProgress (progress);
            }
        }

        setProgress (1.0);
        return true;
    }

    void FirmwareUpgrader::uploadCustomClick()
    {
        setStatusMessage ("Uploading custom click to device...");

        if (! uploadCustomClickSlot())
            return;

        restartAfterCustomClicks ("Custom click upload");
    }

    void FirmwareUpgrader::deleteCustomClicks()
    {
        setStatusMessage ("Deleting custom clicks from device...");
        operation = Operation::customClickDelete;

        for (int slot = 1; slot <= 4; ++slot)
        {
            customClickSlot = slot;
            if (! uploadCustomClickSlot())
                return;
        }

        setStatusMessage ("All done - restarting device...");

        restartAfterCustomClicks ("Custom click deletion");
    }

    void FirmwareUpgrader::restartAfterCustomClicks (const juce::String& whatWasDone)
    {
        int status = 0;
        if (restartToNormalFirmware (true, &status, false, {}))
            succeeded = true;
        else if (status != 0)
            lastError = whatWasDone + " was successful, but failed to restart the device";
        else
            lastError = whatWasDone + " was successful, but failed to reconnect to the device after restarting";
    }
}
