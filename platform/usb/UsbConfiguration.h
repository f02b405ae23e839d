#pragma once
// Where the platform decides when a USB configuration may be selected.
//
// Linux (usbfs) refuses SET_CONFIGURATION while any interface of the device is claimed, so there a
// link that wants a particular configuration selects it after opening and before claiming, and only
// when another one is active. Where the platform allows it, the configuration is selected after the
// claim.
struct libusb_device_handle;

namespace Brevalt::Platform
{
    // True when the configuration has to be selected before an interface is claimed.
    bool selectsUsbConfigurationBeforeClaim();

    // Selects the configuration on an open, unclaimed handle unless it is already active.
    // 0 or a libusb error code.
    int selectUsbConfigurationBeforeClaim (libusb_device_handle* handle, int configuration);
}
