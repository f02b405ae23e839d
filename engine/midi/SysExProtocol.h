#pragma once
// The system-exclusive messages the tool exchanges with the device's normal firmware: the request
// payloads (the bytes between F0 and F7) and how the device's replies are read.
#include "engine/firmware/DeviceModel.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Brevalt::SysEx
{
    // Manufacturer id, 09 36 7A.
    std::vector<std::uint8_t> identityQuery();
    // 7A 2F 10 6B: older firmware of the first model answers this one only; it carries no
    // manufacturer id.
    std::vector<std::uint8_t> legacyVersionQuery();
    // Manufacturer id, 1E 5B 62. Never answered: the device restarts into its USB bootloader.
    std::vector<std::uint8_t> enterBootloaderRequest();

    struct Identity
    {
        DeviceModel model = DeviceModels::none;  // 1 or 16, anything else 0
        std::uint16_t firmwareCode = 0xFFFF;
    };

    // The replies are read from the whole message (bytes[0] being F0); neither the manufacturer id
    // nor any command byte is compared, and the closing byte is not looked at.

    // Accepted from 10 bytes on: model in bytes 1-4, version in bytes 5-8, each as 4-bit groups,
    // least significant first.
    std::optional<Identity> readIdentityReply (const std::uint8_t* bytes, int size);

    // Accepted at exactly 166 bytes or from 226 bytes on: the version in the four bytes before the
    // closing one. Always a release version.
    std::optional<std::uint16_t> readLegacyReply (const std::uint8_t* bytes, int size);
}
