#include "engine/midi/SysExProtocol.h"

#include "engine/Settings.h"

namespace Brevalt::SysEx
{
    namespace
    {
        constexpr std::uint8_t sysExStart = 0xF0;
        constexpr int identityReplyMinimumSize = 10;
        constexpr int legacyReplyShortSize = 166;
        constexpr int legacyReplyLongMinimumSize = 226;

        std::vector<std::uint8_t> withManufacturerId (std::initializer_list<std::uint8_t> command)
        {
            const auto& id = Settings::sysExManufacturerId();
            std::vector<std::uint8_t> payload (id.begin(), id.end());
            payload.insert (payload.end(), command);
            return payload;
        }

        // Four groups, least significant first. The device sends 4-bit values; whole bytes are
        // combined unmasked, as the device's firmware has always been read.
        std::uint32_t fourGroups (const std::uint8_t* groups)
        {
            return std::uint32_t (groups[0]) | (std::uint32_t (groups[1]) << 4)
                 | (std::uint32_t (groups[2]) << 8) | (std::uint32_t (groups[3]) << 12);
        }
    }

    std::vector<std::uint8_t> identityQuery()          { return withManufacturerId ({ 0x09, 0x36, 0x7A }); }
    std::vector<std::uint8_t> legacyVersionQuery()     { return { 0x7A, 0x2F, 0x10, 0x6B }; }
    std::vector<std::uint8_t> enterBootloaderRequest() { return withManufacturerId ({ 0x1E, 0x5B, 0x62 }); }

    std::optional<Identity> readIdentityReply (const std::uint8_t* bytes, int size)
    {
        if (bytes == nullptr || size < identityReplyMinimumSize || bytes[0] != sysExStart)
            return std::nullopt;

        Identity identity;
        identity.model = validModelOrNone (int (fourGroups (bytes + 1)));
        identity.firmwareCode = std::uint16_t (fourGroups (bytes + 5));
        return identity;
    }

    std::optional<std::uint16_t> readLegacyReply (const std::uint8_t* bytes, int size)
    {
        if (bytes == nullptr || ! (size == legacyReplyShortSize || size >= legacyReplyLongMinimumSize)
            || bytes[0] != sysExStart)
            return std::nullopt;

        // Major in the two groups before the closing byte (high group last), minor in the two
        // before those (three bits high, then the low group).
        const auto* end = bytes + size;
        const auto major = ((std::uint32_t (end[-2]) << 4) | end[-3]) & 0x7F;
        const auto minorHigh = std::uint32_t (end[-4]) & 0x07;
        const auto minorLow = std::uint32_t (end[-5]) & 0x7F;
        return std::uint16_t ((major << 7) | (minorHigh << 4) | minorLow);
    }
}
