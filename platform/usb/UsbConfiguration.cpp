/*
 * Decides whether a USB configuration is selected before an interface is claimed, which is true
 * only on Linux. When it is, selects that configuration on an open handle unless it is already
 * active.
 */
#include "platform/usb/UsbConfiguration.h"

#include <libusb.h>

namespace Brevalt::Platform
{
    bool selectsUsbConfigurationBeforeClaim()
    {
       #if defined (__linux__)
        return true;
       #else
        return false;
       #endif
    }

    int selectUsbConfigurationBeforeClaim (libusb_device_handle* handle, int configuration)
    {
        int active = -1;
        const int result = libusb_get_configuration (handle, &active);
        // A failure to read the active configuration is returned as it is, and nothing is set.
        if (result != LIBUSB_SUCCESS)
            return result;
        // Selecting the active configuration again would reset the device's interfaces for nothing.
        if (active == configuration)
            return LIBUSB_SUCCESS;
        return libusb_set_configuration (handle, configuration);
    }
}
