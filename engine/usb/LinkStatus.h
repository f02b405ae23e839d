#pragma once

namespace Brevalt
{
    // The result of every USB exchange with the device, shared by the whole engine.
    using LinkStatus = int;

    namespace LinkStatuses
    {
        inline constexpr LinkStatus ok = 0;
        // The link is not open, the device went away during a transfer (the link has closed
        // itself), or no qualifying device was found while connecting.
        inline constexpr LinkStatus deviceGone = 1;
        inline constexpr LinkStatus timedOut = 2;
        // Any other libusb error, a transfer that moved fewer bytes than asked, or a link whose
        // libusb initialisation failed.
        inline constexpr LinkStatus usbError = 3;
        // A value reply whose halves are not complements of each other.
        inline constexpr LinkStatus integrityFailed = 4;
    }
}
