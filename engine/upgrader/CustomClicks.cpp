/*
 * Runs custom-click requests. requestedOperation chooses upload or deletion from the pending flag
 * and the slot, and runCustomClickRequest dispatches to one of them. Each slot write enters the
 * bootloader, then for each page sends the data, checks its CRC and programs it into that slot's
 * pages. Deletion writes slots 1 to 4 in turn with the sample held in customClick. Either request
 * ends with one restart, which sets succeeded or lastError.
 */
#include "engine/store/Crc32.h"
#include "engine/upgrader/FirmwareUpgrader.h"

namespace Brevalt
{
    namespace
    {
        constexpr int firstSlot = 1;
        constexpr int lastSlot = 4;
        constexpr int deleteAllSlots = 5;

        // Bootloader page of page i of click slot s: slot 1 starts at page 96, eight pages a slot.
        std::uint32_t slotPageNumber (int slot, int page)
        {
            // Slot 4, page 7 gives 8 * 4 + 88 + 7 = 127.
            return (std::uint32_t) (8 * slot + 88 + page);
        }
    }

    Operation FirmwareUpgrader::requestedOperation() const
    {
        if (! customClickPending)
            return Operation::firmwareUpdate;
        // A slot that names neither a click slot nor the deletion is a failed upload.
        return customClickSlot == deleteAllSlots ? Operation::customClickDelete : Operation::customClickUpload;
    }

    void FirmwareUpgrader::runCustomClickRequest()
    {
        // Deletion is checked first because its slot, 5, lies outside 1 to 4.
        if (operation == Operation::customClickDelete)
            deleteCustomClicks();
        else if (customClickSlot >= firstSlot && customClickSlot <= lastSlot)
            uploadCustomClick();
        else
            lastError = "This custom click slot is invalid, please select a slot from 1 to 4";
    }

    bool FirmwareUpgrader::uploadCustomClickSlot()
    {
        if (! enterBootloader())
            return false;

        // Progress starts at 0.1 and gains 0.055 per page sent and 0.06 per page programmed except
        // the last: 0.1 + 8 * 0.055 + 7 * 0.06 = 0.96 before the final 1.0.
        double progress = 0.1;
        PageWords page {};

        for (int i = 0; i < CustomClickSample::pageCount; ++i)
        {
            customClick.getPage (i, page.data());
            const auto crc = crc32Words (page.data(), page.size());

            if (! sendPageResendingOnce (page, crc, "An error occured while sending the data to the device (invalid CRC), please try again (support info: "))
                return false;

            // A stop request ends the write between steps without setting lastError here.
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

        for (int slot = firstSlot; slot <= lastSlot; ++slot)
        {
            customClickSlot = slot;
            // customClickSlot keeps the slot last tried; a failure in any slot ends the run with
            // that slot's error and no restart.
            if (! uploadCustomClickSlot())
                return;
        }

        setStatusMessage ("All done - restarting device...");

        restartAfterCustomClicks ("Custom click deletion");
    }

    void FirmwareUpgrader::restartAfterCustomClicks (const juce::String& whatWasDone)
    {
        int status = 0;
        // restartToNormalFirmware writes a status here only when the restart command was not
        // acknowledged. A nonzero value is reported as a failed restart, and anything else as a
        // failed reconnection.
        if (restartToNormalFirmware (true, &status, false, {}))
            succeeded = true;
        else if (status != 0)
            lastError = whatWasDone + " was successful, but failed to restart the device";
        else
            lastError = whatWasDone + " was successful, but failed to reconnect to the device after restarting";
    }
}
