#pragma once
// The USB side of simulated devices: a umockdev testbed with a root hub on bus 1, to which devices
// are attached. Each arrival of a device on the bus gets a new device number and node (as the
// kernel gives it), sysfs attributes with its descriptors, and an ioctl handler that answers
// usbfs requests (claim, release, set configuration, bulk URBs) from the device model. Leaving the
// bus announces a "remove" uevent before the device goes, so libusb's cached list follows. Every
// uevent reaches the listeners that are there, in order, and none is lost, fatal for a listener
// that goes away meanwhile, or held up by one that does not read (UeventSends.h).
//
// Who may open a device's node follows the udev rules of a desktop, by USB id: with access the
// node is the user's to read and write, without it read-only, so libusb_open answers
// LIBUSB_ERROR_ACCESS as it does for a user without the rule. So that the permission bits decide
// even for a suite run as root, a process that uses the bus gives up root's override of file
// permissions when it starts (before any thread, since threads inherit it).
//
// One bus per process, created before libusb is initialised (libusb finds usbfs and starts its
// uevent monitor at initialisation); the process must run under umockdev's preload.
#include "tests/sim/SimulatedDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace Brevalt::Sim
{
    class SimulatedUsbBus
    {
    public:
        SimulatedUsbBus();
        ~SimulatedUsbBus();

        SimulatedUsbBus (const SimulatedUsbBus&) = delete;
        SimulatedUsbBus& operator= (const SimulatedUsbBus&) = delete;

        // True when the process runs under umockdev's preload.
        static bool available();

        // The process's bus, created on first use; call it before the first USB link is set up.
        static SimulatedUsbBus& shared();

        // Puts the device on the bus in its current mode and follows its mode changes until detach
        // (or the bus ends). Each device gets a port of its own; attach order is libusb's list order.
        void attach (SimulatedDevice& device);
        void detach (SimulatedDevice& device);

        // Control requests the device's usbfs side saw, oldest first, as "SETCONFIGURATION 1",
        // "CLAIMINTERFACE 0", "RELEASEINTERFACE 0" with their outcome (" -> ok" or " -> EBUSY" ...).
        std::vector<std::string> controlLog (const SimulatedDevice& device) const;
        void clearControlLog();

        // True when the device is on the bus as the testbed shows it (its uevents have been sent).
        bool isPresent (const SimulatedDevice& device) const;

        // Where the device's uevents say it is ("DEVPATH", /devices/usb1/1-<port>): the same at each
        // arrival, as it stays at its port. Empty for a device not attached.
        std::string devicePath (const SimulatedDevice& device) const;
        // Its node (/dev/bus/usb/001/<number>) while it is on the bus: a new number at each arrival.
        // Empty for a device not on the bus.
        std::string nodePath (const SimulatedDevice& device) const;

        // Whether the user may open the nodes of devices with this USB id, as an installed udev rule
        // grants it. Every id has access until told otherwise; the change applies at once to the
        // devices on the bus and to every later arrival. Throws when the process still overrides
        // file permissions, so that a test of refused access cannot pass without the refusal.
        void setUserAccess (std::uint16_t vendorId, std::uint16_t productId, bool granted);
        // Gives every id its access back.
        void grantUserAccessToAll();

        struct Impl;   // opaque; public so the usbfs callbacks can reach it

    private:
        std::unique_ptr<Impl> impl;
    };
}
