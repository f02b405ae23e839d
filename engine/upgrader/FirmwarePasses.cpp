// The two passes that write a loaded firmware file through the bootloader. The verification pass
// lets the bootloader test every page's CRC before anything is erased, so that a file the device
// cannot take is refused while the old firmware is still whole; the programming pass then writes.
#include "engine/upgrader/FirmwareUpgrader.h"

#include "engine/store/FirmwareFileFormat.h"

namespace Brevalt
{
    namespace
    {
        namespace Format = FirmwareFileFormat;

        // Assembles a 32-bit value from four bytes, least significant first: bytes 01 02 03 04
        // give 0x04030201. The caller's offset plus four must lie within the file.
        std::uint32_t wordAt (const juce::MemoryBlock& file, std::size_t offset)
        {
            const auto* bytes = static_cast<const std::uint8_t*> (file.getData()) + offset;
            return (std::uint32_t) bytes[0] | ((std::uint32_t) bytes[1] << 8)
                 | ((std::uint32_t) bytes[2] << 16) | ((std::uint32_t) bytes[3] << 24);
        }

        // Fills all 256 words of a page from the record's data area, with word i read from the
        // data offset plus 4*i, so one page spans 1024 bytes of the file.
        FirmwareUpgrader::PageWords pageDataOf (const juce::MemoryBlock& file, int record)
        {
            FirmwareUpgrader::PageWords words {};
            const auto offset = Format::pageDataOffset ((std::size_t) record);
            for (std::size_t i = 0; i < words.size(); ++i)
                words[i] = wordAt (file, offset + 4 * i);
            return words;
        }

        // This is the first word of the record, which programFirmware hands to the program-page
        // step.
        std::uint32_t pageWordOf (const juce::MemoryBlock& file, int record)
        {
            return wordAt (file, Format::recordOffset ((std::size_t) record));
        }

        std::uint32_t pageCrcOf (const juce::MemoryBlock& file, int record)
        {
            return wordAt (file, Format::pageCrcOffset ((std::size_t) record));
        }

        // This one text serves both a file with no usable pages and a page whose CRC the
        // bootloader rejects during verification.
        juce::String invalidFirmwareText (const juce::String& versionText)
        {
            return "The firmware '" + versionText + "' seems to be invalid, please try again and contact support";
        }
    }

    bool FirmwareUpgrader::hasPagesToWrite() const
    {
        // Validation lets a file of no pages through; sending it would erase the device's firmware
        // and write nothing, and every page record must lie inside the loaded bytes.
        return store.pageCount > 0
            && store.fileData.getSize() >= Format::fileSizeFor ((std::uint64_t) store.pageCount);
    }

    bool FirmwareUpgrader::verifyFirmware (const juce::String& versionText)
    {
        if (! hasPagesToWrite())
        {
            lastError = invalidFirmwareText (versionText);
            return false;
        }

        const auto pages = store.pageCount;
        // Verification fills progress from 0.1 to 1.0. With 3 pages, each page adds 0.3, giving
        // 0.4, 0.7 and 1.0. pages is at least 1 here, because hasPagesToWrite passed.
        const double pageShare = 0.9 / pages;

        // currentPage is the shared page cursor. The loop exits after handling page pages-1 and
        // leaves the cursor there.
        for (store.currentPage = 0;; ++store.currentPage)
        {
            // A stop request returns without setting lastError.
            if (threadShouldExit())
                return false;

            const auto words = pageDataOf (store.fileData, store.currentPage);
            juce::String error;
            const auto reply = sendPage (words, pageCrcOf (store.fileData, store.currentPage), error);
            // Zero means a step of the exchange failed, and sendPage has already put its text in
            // error.
            if (reply == 0)
            {
                lastError = error;
                return false;
            }
            if (reply == BootloaderReplies::crcDiffers)
            {
                // Nothing is erased yet: the device keeps its firmware, so no second chance here.
                lastError = invalidFirmwareText (versionText);
                return false;
            }

            reportProgress (0.1 + (store.currentPage + 1) * pageShare);
            if (store.currentPage >= pages - 1)
                break;
        }

        reportProgress (1.0);
        return true;
    }

    bool FirmwareUpgrader::programFirmware (const juce::String& versionText)
    {
        reportProgress (0.0);
        if (! hasPagesToWrite())
        {
            lastError = invalidFirmwareText (versionText);
            return false;
        }

        // Every step writes its last link status into status. failedStep turns that status into
        // lastError and returns false, so each failing step needs only one return statement.
        int status = LinkStatuses::ok;
        const auto failedStep = [this, &status] {
            lastError = errorTextForStatus (status);
            return false;
        };

        // The initialisation vector is four little-endian words read from a fixed file offset.
        std::array<std::uint32_t, 4> iv {};
        for (std::size_t i = 0; i < iv.size(); ++i)
            iv[i] = wordAt (store.fileData, Format::ivOffset + 4 * i);

        if (! runStep (StepLabels::sendAesIv, sendAesIvStep (status, iv)))
            return failedStep();
        if (threadShouldExit())
            return false;
        reportProgress (0.05);

        if (! runStep (StepLabels::eraseFirmwareVersion, eraseFirmwareVersionStep (status)))
            return failedStep();
        if (threadShouldExit())
            return false;
        reportProgress (0.1);

        const auto pages = store.pageCount;
        // Each page makes two progress reports: one after its data is accepted and one after it is
        // programmed. With 3 pages a half step is 0.125, so page 0 reports 0.225 and 0.35, and the
        // last page ends at 0.85.
        const double halfPageShare = (0.75 / pages) * 0.5;
        int halfSteps = 0;

        for (store.currentPage = 0;;)
        {
            const auto words = pageDataOf (store.fileData, store.currentPage);
            const auto crc = pageCrcOf (store.fileData, store.currentPage);

            // Once the old firmware is erased a transmission error is worth one more try.
            if (! sendPageResendingOnce (words, crc, "An error occured while writing the firmware (invalid CRC), please try again (support info: "))
                return false;

            if (threadShouldExit())
                return false;
            reportProgress (0.1 + (halfSteps + 1) * halfPageShare);

            // A page is programmed only after its data passed the CRC exchange, and the record's
            // first word goes with the command.
            if (! runStep (StepLabels::programPage, programPageStep (status, pageWordOf (store.fileData, store.currentPage))))
                return failedStep();

            // The cursor advances before the stop check, so after a stop it may point at the next
            // page, which was never sent.
            const bool anotherPage = store.currentPage < pages - 1;
            if (anotherPage)
                ++store.currentPage;
            if (threadShouldExit())
                return false;
            halfSteps += 2;
            reportProgress (0.1 + halfSteps * halfPageShare);
            if (! anotherPage)
                break;
        }

        // Pages the file does not cover are erased one by one, and progress stays at 0.9 for each
        // of them.
        for (const auto pageNumber : store.getEmptyPages())
        {
            if (! runStep (StepLabels::eraseEmptyPage, eraseEmptyPageStep (status, pageNumber)))
                return failedStep();
            if (threadShouldExit())
                return false;
            reportProgress (0.9);
        }

        // The stored version is the code parsed from versionText. It is written last, after every
        // page.
        FirmwareVersion target;
        target.setFromText (versionText);
        if (! runStep (StepLabels::writeFirmwareVersion, writeFirmwareVersionStep (status, target.code)))
            return failedStep();
        if (threadShouldExit())
            return false;

        reportProgress (1.0);
        return true;
    }
}
