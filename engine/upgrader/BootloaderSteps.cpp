// Every command the worker sends to the bootloader runs as a step with up to three attempts; a step
// that still fails leaves the status of its last exchange, which names the failure for the user.
#include "engine/upgrader/FirmwareUpgrader.h"

namespace Brevalt
{
    namespace
    {
        // A step runs at most three times, and the status left behind is the one from its last
        // attempt.
        constexpr int attemptsPerStep = 3;

        constexpr std::uint8_t sendAesIvCode = 0x38;
        constexpr std::uint8_t eraseFirmwareVersionCode = 0x21;
        constexpr std::uint8_t firstChunkCode = 0x70;
        constexpr std::uint8_t lastChunkCode = 0x81;
        constexpr int wordsPerChunk = 15;
        constexpr std::uint8_t checkCrcCode = 0x30;
        constexpr std::uint8_t programPageCode = 0x37;
        constexpr std::uint8_t eraseEmptyPageCode = 0x20;
        constexpr std::uint8_t writeFirmwareVersionCode = 0x27;
        constexpr std::uint8_t restartCode = 0x01;

        using Replies = FirmwareUpgrader::BootloaderReplies;
    }

    // Returns true at the first attempt that succeeds; the caller learns the rest only from the
    // status the step wrote.
    bool FirmwareUpgrader::runStep (juce::String, Step step)
    {
        // Attempts follow each other at once: a reconnection or pause would not help a bootloader
        // that is still there, and a device that is gone fails the further attempts at once.
        for (int attempt = 0; attempt < attemptsPerStep; ++attempt)
            if (step())
                return true;
        return false;
    }

    // Sends the page data and then has the bootloader check it against crc, only after the whole
    // page was taken. Returns the bootloader's CRC reply, or 0 with error set from the last status
    // when either step runs out of attempts.
    std::uint32_t FirmwareUpgrader::sendPage (const PageWords& words, std::uint32_t crc, juce::String& error)
    {
        int status = LinkStatuses::ok;
        if (runStep (StepLabels::sendPageData, sendPageDataStep (status, &words)))
        {
            std::uint32_t reply = 0;
            if (runStep (StepLabels::checkCrc, checkCrcStep (status, crc, reply)))
                return reply;
        }
        error = errorTextForStatus (status);
        return 0;
    }

    bool FirmwareUpgrader::sendPageResendingOnce (const PageWords& words, std::uint32_t crc,
                                                  const juce::String& invalidCrcText)
    {
        juce::String error;
        auto reply = sendPage (words, crc, error);
        // crcDiffers means the page arrived but did not match, so the whole page is sent and
        // checked once more. A 0 reply (a link failure) is not retried here.
        if (reply == BootloaderReplies::crcDiffers)
            reply = sendPage (words, crc, error);

        if (reply == 0)
        {
            lastError = error;
            return false;
        }
        // A reply that is neither 0 nor crcDiffers counts as a match, since checkCrcStep accepts
        // only crcMatches or crcDiffers. invalidCrcText ends inside a parenthesis that this line
        // closes.
        if (reply == BootloaderReplies::crcDiffers)
        {
            lastError = invalidCrcText + bootloaderLink->supportInfo() + ")";
            return false;
        }
        return true;
    }

    juce::String FirmwareUpgrader::errorTextForStatus (int status) const
    {
        // Only these four statuses get their own text; any other status, ok included, gets the
        // unexpected-response text.
        const auto info = bootloaderLink->supportInfo();
        switch (status)
        {
            case LinkStatuses::deviceGone:
                return "The device disconnected during communication, please check your USB connection";
            case LinkStatuses::timedOut:
                return "Timed out while communicating with device, please check your USB connection (support info: " + info + ")";
            case LinkStatuses::usbError:
            case LinkStatuses::integrityFailed:
                return "An internal error happened (support info: " + info + ")";
            default:
                return "Unexpected response from the device (support info: " + info + ")";
        }
    }

    //--- the steps ---------------------------------------------------------------------------------
    FirmwareUpgrader::Step FirmwareUpgrader::bareCommandStep (int& status, std::uint8_t code)
    {
        // Steps are lambdas that hold status by reference, so the caller's int must outlive every
        // run of the step. Each run overwrites it, and success needs both an ok link status and
        // the done reply.
        return [this, &status, code] {
            std::uint32_t reply = 0;
            status = bootloaderLink->sendCommand (code, reply);
            return status == LinkStatuses::ok && reply == Replies::done;
        };
    }

    FirmwareUpgrader::Step FirmwareUpgrader::commandWithArgumentStep (int& status, std::uint8_t code, std::uint32_t argument)
    {
        return [this, &status, code, argument] {
            std::uint32_t reply = 0;
            status = bootloaderLink->sendCommandWithArg (code, argument, reply);
            return status == LinkStatuses::ok && reply == Replies::done;
        };
    }

    FirmwareUpgrader::Step FirmwareUpgrader::sendAesIvStep (int& status, std::array<std::uint32_t, 4> iv)
    {
        return [this, &status, iv] {
            // The IV is copied into a plain array on every attempt so that sendAesIv gets four
            // contiguous words.
            const std::uint32_t words[4] { iv[0], iv[1], iv[2], iv[3] };
            std::uint32_t reply = 0;
            status = bootloaderLink->sendAesIv (words, reply);
            return status == LinkStatuses::ok && reply == Replies::done;
        };
    }

    FirmwareUpgrader::Step FirmwareUpgrader::eraseFirmwareVersionStep (int& status)
    {
        return bareCommandStep (status, eraseFirmwareVersionCode);
    }

    FirmwareUpgrader::Step FirmwareUpgrader::sendPageDataStep (int& status, const PageWords* words)
    {
        // words is held as a pointer, so the page must stay alive for as long as the step can run.
        return [this, &status, words] {
            // Every attempt sends the whole page from its first chunk, so that the bootloader only
            // ever assembles complete pages.
            for (std::uint8_t code = firstChunkCode; code <= lastChunkCode; ++code)
            {
                const bool last = code == lastChunkCode;
                // Code 0x72 starts at word (0x72 - 0x70) * 15 = 30. The 17 codes up to 0x80 cover
                // words 0 to 254, and 0x81 starts at word pageWordCount - 1.
                const auto* chunk = words->data() + (last ? pageWordCount - 1 : (code - firstChunkCode) * wordsPerChunk);
                std::uint32_t reply = 0;
                status = bootloaderLink->sendPageChunk (code, chunk, reply);
                // Every chunk except the last must be answered with chunkTaken and the last with
                // done; any other reply ends this attempt.
                if (status != LinkStatuses::ok || reply != (last ? Replies::done : Replies::chunkTaken))
                    return false;
            }
            return true;
        };
    }

    FirmwareUpgrader::Step FirmwareUpgrader::checkCrcStep (int& status, std::uint32_t crc, std::uint32_t& reply)
    {
        // reply is written through the reference, so the caller reads the bootloader's verdict
        // after runStep returns.
        return [this, &status, crc, &reply] {
            status = bootloaderLink->sendCommandWithArg (checkCrcCode, crc, reply);
            // A mismatch is still an answer; the caller decides what it means.
            return status == LinkStatuses::ok && (reply == Replies::crcMatches || reply == Replies::crcDiffers);
        };
    }

    FirmwareUpgrader::Step FirmwareUpgrader::programPageStep (int& status, std::uint32_t pageWord)
    {
        return commandWithArgumentStep (status, programPageCode, pageWord);
    }

    FirmwareUpgrader::Step FirmwareUpgrader::eraseEmptyPageStep (int& status, std::uint32_t pageNumber)
    {
        return commandWithArgumentStep (status, eraseEmptyPageCode, pageNumber);
    }

    FirmwareUpgrader::Step FirmwareUpgrader::writeFirmwareVersionStep (int& status, std::uint16_t versionCode)
    {
        // The 16-bit version code is widened to the 32-bit argument.
        return commandWithArgumentStep (status, writeFirmwareVersionCode, versionCode);
    }

    FirmwareUpgrader::Step FirmwareUpgrader::restartToNormalFirmwareStep (int& status)
    {
        return bareCommandStep (status, restartCode);
    }
}
