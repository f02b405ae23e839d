// The bytes that travel over the two links: the bootloader's framed commands, each answered by one
// reply word, and the normal firmware's raw 32-bit commands.
#include "engine/usb/UsbLink.h"

#include "engine/firmware/DeviceModel.h"

namespace Brevalt
{
    namespace
    {
        // Codes 0x70 to 0x80 carry 15 words each and 0x81 the last one, so a page is 17 × 15 + 1 =
        // 256 words.
        constexpr std::uint8_t firstChunkCode = 0x70;
        constexpr std::uint8_t lastChunkCode = 0x81;
        constexpr int chunkWords = 15;
        // The normal firmware's acknowledgement word, and the raw identity command answered by it
        // followed by one identity word.
        constexpr std::uint32_t normalAck = 0x10;
        constexpr std::uint32_t normalIdentity = 0x20;
    }

    bool UsbLink::passesIntegrityCheck (std::uint32_t reply)
    {
        // The low half is compared with the inverted high half; for example 0xFFFE0001 passes with
        // value 1, while 0x00000001 fails.
        return (reply & 0xFFFFu) == ((~reply >> 16) & 0xFFFFu);
    }

    std::uint32_t UsbLink::makeCommandWord (std::uint8_t code)
    {
        // For code 0x10 the bytes A5 10 5A EF give the word 0xEF5A10A5.
        return 0xA5u | (std::uint32_t (code) << 8) | (0x5Au << 16) | (std::uint32_t (0xFFu - code) << 24);
    }

    // Sends one framed message whose first word is the command word and reads its reply word.
    LinkStatus UsbLink::sendMessage (std::uint8_t code, std::uint32_t* words, int wordCount, std::uint32_t& reply)
    {
        reply = 0;
        // Recorded before anything can fail, so the support information names the command.
        lastCommand = code;
        // Callers leave word 0 free for the command word; the rest of words is the payload.
        words[0] = makeCommandWord (code);
        const auto status = transferRaw (words, wordCount, Direction::out);
        if (status != LinkStatuses::ok)
            return status;
        return readReply (reply);
    }

    LinkStatus UsbLink::sendCommand (std::uint8_t code, std::uint32_t& reply)
    {
        std::uint32_t message[1] {};
        return sendMessage (code, message, 1, reply);
    }

    LinkStatus UsbLink::sendCommandWithArg (std::uint8_t code, std::uint32_t argument, std::uint32_t& reply)
    {
        // The argument is followed by its complement, as a value reply carries its own.
        std::uint32_t message[3] { 0, argument, ~argument };
        return sendMessage (code, message, 3, reply);
    }

    LinkStatus UsbLink::sendAesIv (const std::uint32_t (&iv)[4], std::uint32_t& reply)
    {
        // Command word, the four IV words, then their four complements: 9 words in all.
        std::uint32_t message[9] {};
        for (int i = 0; i < 4; ++i)
        {
            message[1 + i] = iv[i];
            message[5 + i] = ~iv[i];
        }
        return sendMessage (0x38, message, 9, reply);
    }

    LinkStatus UsbLink::sendPageChunk (std::uint8_t code, const std::uint32_t* pageWords, std::uint32_t& reply)
    {
        // The code is still recorded, so supportInfo names the rejected command.
        if (code < firstChunkCode || code > lastChunkCode || pageWords == nullptr)
        {
            // Not a chunk of a page: nothing is sent rather than a message the bootloader would misread.
            reply = 0;
            lastCommand = code;
            return LinkStatuses::usbError;
        }

        std::uint32_t message[1 + chunkWords] {};
        // Code 0x81 reads only pageWords[0]; the message array is sized for the longest chunk.
        const int count = code == lastChunkCode ? 1 : chunkWords;
        for (int i = 0; i < count; ++i)
            message[1 + i] = pageWords[i];
        return sendMessage (code, message, 1 + count, reply);
    }

    LinkStatus UsbLink::readReply (std::uint32_t& reply)
    {
        // Cleared first so a failed read leaves no earlier reply in supportInfo.
        responseValid = false;
        lastResponse = 0;
        std::uint32_t word = 0;
        const auto status = transferRaw (&word, 1, Direction::in);
        if (status != LinkStatuses::ok)
        {
            reply = 0;
            return status;
        }
        lastResponse = word;
        responseValid = true;
        reply = lastResponse;
        return LinkStatuses::ok;
    }

    LinkStatus UsbLink::readCheckedReply (std::uint16_t& value)
    {
        std::uint32_t reply = 0;
        const auto status = readReply (reply);
        if (status != LinkStatuses::ok)
            return status;
        if (! passesIntegrityCheck (reply))
            return LinkStatuses::integrityFailed;
        // Only the low half reaches the caller; on an integrity failure value keeps what it held.
        value = std::uint16_t (reply & 0xFFFFu);
        return LinkStatuses::ok;
    }

    LinkStatus UsbLink::queryValue (std::uint8_t code, std::uint16_t& value)
    {
        // Unlike sendMessage this reply must pass the integrity check, and the last reply word is
        // recorded by readReply.
        lastCommand = code;
        std::uint32_t message[1] { makeCommandWord (code) };
        const auto status = transferRaw (message, 1, Direction::out);
        if (status != LinkStatuses::ok)
            return status;
        return readCheckedReply (value);
    }

    // ---- normal mode -----------------------------------------------------------------------------
    bool UsbLink::exchangeNormal (std::uint32_t code, std::uint32_t* reply, int replyWords)
    {
        // The raw command is one unframed word, sent as it stands.
        std::uint32_t command = code;
        if (transferRaw (&command, 1, Direction::out) != LinkStatuses::ok)
            return false;
        return transferRaw (reply, replyWords, Direction::in) == LinkStatuses::ok;
    }

    bool UsbLink::sendNormalCommand (std::uint32_t code)
    {
        // Connects on demand; an already connected link is used without a ping.
        if (! connected && ! openNormalLink())
            return false;
        std::uint32_t reply = 0;
        return exchangeNormal (code, &reply, 1) && reply == normalAck;
    }

    bool UsbLink::queryNormal (int& modelCode, std::uint16_t& firmwareCode)
    {
        if (! connected && ! openNormalLink())
            return false;
        std::uint32_t reply[2] {};
        if (! exchangeNormal (normalIdentity, reply, 2) || reply[0] != normalAck)
            return false;
        // The identity word's low half is the model code, mapped through validModelOrNone, and its
        // high half the firmware version code.
        modelCode = validModelOrNone (int (reply[1] & 0xFFFFu));
        firmwareCode = std::uint16_t (reply[1] >> 16);
        return true;
    }
}
