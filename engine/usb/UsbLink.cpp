/*
 * Manages one USB link's lifetime and its transfers. initProfile takes a reference on libusb's
 * default context and fixes the interface filter and endpoints. openDevice scans the device list
 * through findDevice, opens the first qualifying device and claims its interface, and transferRaw
 * then moves little-endian words over the chosen bulk endpoint. connectBootloader and
 * openNormalLink keep a connected link only while its device still answers a ping, and otherwise
 * reopen it. releaseHandle undoes the claim and the open; close also gives the context back,
 * guarded by holdsContext. lastResult keeps the latest libusb code for supportInfo.
 */
#include "engine/usb/UsbLink.h"

#include "engine/Settings.h"
#include "platform/usb/UsbConfiguration.h"

#include <libusb.h>

namespace Brevalt
{
    namespace
    {
        // Configuration value the bootloader profile selects, either before the claim through the
        // platform hook or after it with libusb_set_configuration.
        constexpr int bootloaderConfiguration = 1;
        // bInterfaceClass value a qualifying alternate setting must carry.
        constexpr std::uint8_t vendorSpecificClass = 0xFF;

        // Linear search of the supported-id table; vendor and product must match in the same row.
        bool isSupportedId (std::uint16_t vendorId, std::uint16_t productId)
        {
            for (const auto& row : Settings::supportedUsbDevices())
                if (row.vendorId == vendorId && row.productId == productId)
                    return true;
            return false;
        }

        // The direction bit is part of the address, so 0x81 and 0x01 are different endpoints here;
        // an endpoint must match both the bulk type and the exact address.
        bool hasBulkEndpoint (const libusb_interface_descriptor& setting, std::uint8_t address)
        {
            for (int i = 0; i < setting.bNumEndpoints; ++i)
            {
                const auto& endpoint = setting.endpoint[i];
                if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK
                    && endpoint.bEndpointAddress == address)
                    return true;
            }
            return false;
        }
    }

    // ---- set-up and tear-down --------------------------------------------------------------------
    UsbLink::~UsbLink()
    {
        // Does nothing when the link never initialised or was already closed, since close checks
        // holdsContext.
        close();
    }

    void UsbLink::initProfile (int filter, bool configurationAfterClaim, std::uint8_t out, std::uint8_t in)
    {
        // Closing first gives back any reference an earlier set-up took, so initialising again
        // does not leave an extra libusb_init outstanding.
        close();

        // Cleared here because close returns early and leaves handle untouched when this link held
        // no context.
        handle = nullptr;
        matchingDeviceCount = 0;
        interfaceFilter = filter;
        claimedInterface = -1;
        setConfigurationAfterClaim = configurationAfterClaim;
        outEndpoint = out;
        inEndpoint = in;
        connected = false;
        lastResponse = 0;
        responseValid = false;
        lastCommand = 0;

        // A failed init leaves holdsContext false, so close never calls libusb_exit for it, and
        // initFailed makes every connect and transfer report an error.
        lastResult = libusb_init (nullptr);
        initFailed = lastResult != 0;
        holdsContext = ! initFailed;
    }

    // Bootloader: interface 0 only, a configuration set around the claim, endpoints 0x01 out and
    // 0x81 in. Normal: any interface (-1), no configuration change, endpoints 0x03 and 0x83.
    void UsbLink::initBootloaderProfile() { initProfile (0, true, 0x01, 0x81); }
    void UsbLink::initNormalProfile()     { initProfile (-1, false, 0x03, 0x83); }

    void UsbLink::releaseHandle()
    {
        if (handle == nullptr)
            return;
        // claimedInterface is -1 unless a claim succeeded, so a failed claim is never released.
        if (claimedInterface != -1)
            libusb_release_interface (handle, claimedInterface);
        libusb_close (handle);
        handle = nullptr;
        claimedInterface = -1;
    }

    void UsbLink::close()
    {
        if (! holdsContext)
            return;
        // The handle must be closed before libusb_exit drops the context reference.
        releaseHandle();
        connected = false;
        holdsContext = false;
        libusb_exit (nullptr);
    }

    void destroyLink (std::unique_ptr<UsbLink>& link)
    {
        // The caller's pointer is emptied before close runs, and this local owner deletes the link
        // when it goes out of scope.
        std::unique_ptr<UsbLink> record (link.release());
        if (record != nullptr)
            record->close();
    }

    // ---- finding and opening the device ----------------------------------------------------------
    libusb_device* UsbLink::findDevice (libusb_device** list, long count, int& interfaceNumber)
    {
        // Reset so that a scan finding nothing reports zero devices and interface -1.
        matchingDeviceCount = 0;
        lastResult = 0;
        interfaceNumber = -1;
        libusb_device* found = nullptr;

        for (long i = 0; i < count; ++i)
        {
            libusb_device_descriptor descriptor {};
            lastResult = libusb_get_device_descriptor (list[i], &descriptor);
            // A descriptor read failure ends the whole scan with nothing found, the libusb code
            // staying in lastResult.
            if (lastResult != 0)
                return nullptr;

            if (! isSupportedId (descriptor.idVendor, descriptor.idProduct))
                continue;

            libusb_config_descriptor* configuration = nullptr;
            lastResult = libusb_get_active_config_descriptor (list[i], &configuration);
            // The device is skipped; its error stays in lastResult unless a later device
            // overwrites it, and openDevice then reports that code instead of
            // LIBUSB_ERROR_NO_DEVICE when nothing qualifies.
            if (lastResult != 0)
                continue;

            int qualifyingInterface = -1;
            // The outer loop stops at the first interface with a qualifying setting; the inner
            // break only leaves the alternate-setting loop.
            for (int n = 0; n < configuration->bNumInterfaces && qualifyingInterface == -1; ++n)
            {
                const auto& interface = configuration->interface[n];
                for (int a = 0; a < interface.num_altsetting; ++a)
                {
                    const auto& setting = interface.altsetting[a];
                    // For example the normal profile accepts interface 2 when it is vendor
                    // specific and has bulk endpoints 0x03 and 0x83; the bootloader profile
                    // accepts only interface number 0.
                    if ((interfaceFilter == -1 || interfaceFilter == setting.bInterfaceNumber)
                        && setting.bInterfaceClass == vendorSpecificClass
                        && setting.bNumEndpoints >= 2
                        && hasBulkEndpoint (setting, outEndpoint)
                        && hasBulkEndpoint (setting, inEndpoint))
                    {
                        qualifyingInterface = setting.bInterfaceNumber;
                        break;
                    }
                }
            }
            // Freed before the continue below so every descriptor read is released.
            libusb_free_config_descriptor (configuration);

            if (qualifyingInterface == -1)
                continue;
            // Every qualifying device is counted, but only the first in list order is returned,
            // which is what hasSeveralDevices reports on.
            ++matchingDeviceCount;
            if (found == nullptr)
            {
                found = list[i];
                interfaceNumber = qualifyingInterface;
            }
        }
        return found;
    }

    int UsbLink::openDevice()
    {
        if (handle != nullptr && ! initFailed)
            releaseHandle();
        // accessDenied describes only this attempt.
        accessDenied = false;

        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (nullptr, &list);
        lastResult = int (count);
        // A negative count is a libusb error code and is returned as it stands.
        if (count < 0)
            return lastResult;

        int interfaceNumber = -1;
        libusb_device* device = findDevice (list, long (count), interfaceNumber);
        if (device == nullptr)
        {
            // A device this link cannot use may still be one the user is not allowed to open; then
            // no other link (and no mode the device is switched to) could use it either.
            accessDenied = acceptedDeviceRefusesAccess (list, long (count));
            libusb_free_device_list (list, 1);
            // lastResult may still hold an error from the scan; otherwise the absence is reported
            // as LIBUSB_ERROR_NO_DEVICE, which connectBootloader maps to deviceGone.
            return lastResult != 0 ? lastResult : LIBUSB_ERROR_NO_DEVICE;
        }

        lastResult = libusb_open (device, &handle);
        // Freed after libusb_open, whose handle keeps its own reference on the opened device.
        libusb_free_device_list (list, 1);
        if (lastResult != 0)
        {
            accessDenied = lastResult == LIBUSB_ERROR_ACCESS;
            handle = nullptr;
            return lastResult;
        }

        // Only the bootloader profile sets a configuration, and the platform decides whether that
        // happens before or after the claim; exactly one of the two paths runs.
        const bool configurationFirst = setConfigurationAfterClaim && Platform::selectsUsbConfigurationBeforeClaim();
        if (configurationFirst)
        {
            lastResult = Platform::selectUsbConfigurationBeforeClaim (handle, bootloaderConfiguration);
            if (lastResult != 0)
            {
                releaseHandle();
                return lastResult;
            }
        }

        lastResult = libusb_claim_interface (handle, interfaceNumber);
        if (lastResult != 0)
        {
            releaseHandle();
            return lastResult;
        }
        // Recorded only after a successful claim, so releaseHandle never releases an interface it
        // does not hold.
        claimedInterface = interfaceNumber;

        if (setConfigurationAfterClaim && ! configurationFirst)
        {
            lastResult = libusb_set_configuration (handle, bootloaderConfiguration);
            // A failed set-configuration releases the claim and closes the handle; its libusb code
            // is returned.
            if (lastResult != 0)
                releaseHandle();
        }
        return lastResult;
    }

    bool UsbLink::acceptedDeviceRefusesAccess (libusb_device** list, long count)
    {
        for (long i = 0; i < count; ++i)
        {
            libusb_device_descriptor descriptor {};
            if (libusb_get_device_descriptor (list[i], &descriptor) != 0
                || ! isSupportedId (descriptor.idVendor, descriptor.idProduct))
                continue;

            libusb_device_handle* probe = nullptr;
            // An open that succeeds is closed at once; any error other than LIBUSB_ERROR_ACCESS,
            // such as a busy or vanished device, does not count and the scan moves on.
            const int result = libusb_open (list[i], &probe);
            if (result == 0)
                libusb_close (probe);
            if (result == LIBUSB_ERROR_ACCESS)
                return true;
        }
        return false;
    }

    void UsbLink::recountDevices()
    {
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (nullptr, &list);
        lastResult = int (count);
        if (count < 0)
            return;
        // findDevice runs only to refresh matchingDeviceCount; its interface output is dropped.
        int unusedInterface = -1;
        findDevice (list, long (count), unusedInterface);
        libusb_free_device_list (list, 1);
    }

    LinkStatus UsbLink::connectBootloader()
    {
        if (initFailed)
            return LinkStatuses::usbError;

        // A connected link is kept when command 0x10 goes through and its reply passes the
        // integrity check; any failure falls through to openDevice, which releases the old handle
        // first.
        if (connected)
        {
            recountDevices();
            std::uint32_t reply = 0;
            const auto status = sendCommand (0x10, reply);
            // Only the reply's integrity counts here, not the model it names.
            if (status == LinkStatuses::ok && passesIntegrityCheck (reply))
                return LinkStatuses::ok;
            connected = false;
        }

        const int result = openDevice();
        // Every other nonzero code becomes usbError, the libusb code staying in lastResult for
        // supportInfo.
        if (result == LIBUSB_ERROR_NO_DEVICE)
            return LinkStatuses::deviceGone;
        if (result != 0)
            return LinkStatuses::usbError;
        connected = true;
        return LinkStatuses::ok;
    }

    bool UsbLink::openNormalLink()
    {
        if (initFailed)
            return false;

        if (connected)
        {
            recountDevices();
            std::uint32_t reply = 0;
            constexpr std::uint32_t ping = 0x10, acknowledged = 0x10;
            // The normal firmware must answer the raw ping 0x10 with the word 0x10; any other
            // reply or failed transfer reopens the device.
            if (exchangeNormal (ping, &reply, 1) && reply == acknowledged)
                return true;
            connected = false;
        }

        if (openDevice() != 0)
            return false;
        connected = true;
        return true;
    }

    void UsbLink::disconnect()
    {
        // The libusb reference stays, so a later connect reopens without initialising again.
        if (connected && ! initFailed)
            releaseHandle();
        connected = false;
    }

    // ---- transfers -------------------------------------------------------------------------------
    LinkStatus UsbLink::transferRaw (std::uint32_t* words, int wordCount, Direction direction)
    {
        if (initFailed)
            return LinkStatuses::usbError;
        if (! connected)
            return LinkStatuses::deviceGone;
        // A connected flag with no handle is treated as a lost device and cleared.
        if (handle == nullptr)
        {
            connected = false;
            return LinkStatuses::deviceGone;
        }

        // The wire order is little-endian whatever the host's order is.
        const int length = wordCount * 4;
        // At least one byte is allocated so a zero-word transfer still has a buffer; the buffer
        // starts zeroed.
        juce::HeapBlock<unsigned char> bytes (size_t (juce::jmax (length, 1)), true);
        // For example the word 0x11223344 goes out as bytes 44 33 22 11.
        if (direction == Direction::out)
            for (int i = 0; i < wordCount; ++i)
                for (int k = 0; k < 4; ++k)
                    bytes[4 * i + k] = static_cast<unsigned char> (words[i] >> (8 * k));

        int transferred = 0;
        lastResult = libusb_bulk_transfer (handle, direction == Direction::out ? outEndpoint : inEndpoint,
                                           bytes, length, &transferred, transferTimeoutMs);
        // A short transfer counts as an error, so callers never see partly filled words.
        if (lastResult == 0 && transferred != length)
            lastResult = LIBUSB_ERROR_OTHER;

        switch (lastResult)
        {
            case 0:
                if (direction == Direction::in)
                    for (int i = 0; i < wordCount; ++i)
                        words[i] = juce::ByteOrder::littleEndianInt (bytes + 4 * i);
                return LinkStatuses::ok;
            // The link closes its own handle, so the next connect call reopens from a fresh scan.
            case LIBUSB_ERROR_NO_DEVICE:
                connected = false;
                releaseHandle();
                return LinkStatuses::deviceGone;
            // A timeout keeps both the handle and the connected flag.
            case LIBUSB_ERROR_TIMEOUT:
                return LinkStatuses::timedOut;
            default:
                return LinkStatuses::usbError;
        }
    }

    juce::String UsbLink::supportInfo() const
    {
        juce::String text;
        // Each part appears only when set; after a successful command 0x10 with reply 0xEF5A10A5
        // the text is " C=0x10 R=0xef5a10a5".
        if (lastResult != 0)
            text << " E=" << libusb_strerror (static_cast<libusb_error> (lastResult));
        if (lastCommand != 0)
            text << " C=0x" << juce::String::toHexString ((juce::int64) lastCommand);
        if (responseValid)
            text << " R=0x" << juce::String::toHexString ((juce::int64) lastResponse);
        return text;
    }
}
