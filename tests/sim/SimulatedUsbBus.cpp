/*
 * Simulates a USB bus for tests on a umockdev testbed. Each attached SimulatedDevice gets a sysfs
 * entry under a simulated root hub and a /dev/bus/usb node, and this code answers that node's
 * usbfs ioctls. attach registers mode and end observers that call follow, which takes an old
 * Presence off the bus (leave) and puts a new one on (arrive) whenever the device's mode or
 * enumeration changes. Each Presence keeps its ioctl handler, interface claims and submitted URBs,
 * and answers ENODEV once it is gone. testbedMutex serialises testbed changes and stateMutex
 * guards attachments, presences, logs and URBs; where both are held, testbedMutex is taken first.
 */
#include "tests/sim/SimulatedUsbBus.h"

#include "tests/sim/HostDevices.h"
#include "tests/sim/UeventSends.h"


#include <umockdev.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace Brevalt::Sim
{
    namespace
    {
        // Every simulated device sits on this one bus; it fills BUSNUM, busnum and the "001"
        // directory of each node path.
        constexpr int busNumber = 1;

        // USB descriptors store multi-byte fields little-endian: 0x0200 becomes the bytes 0x00
        // then 0x02.
        void appendLe16 (std::vector<std::uint8_t>& bytes, std::uint16_t value)
        {
            bytes.push_back (std::uint8_t (value));
            bytes.push_back (std::uint8_t (value >> 8));
        }

        // bNumInterfaces counts interface numbers, not alternate settings: entries numbered 0, 0
        // (alternate 1) and 1 give 2.
        std::size_t distinctInterfaceCount (const UsbLayout& layout)
        {
            std::set<std::uint8_t> numbers;
            for (const auto& interface : layout.interfaces)
                numbers.insert (interface.number);
            return numbers.size();
        }

        // Every configuration reuses the same interface list; only its value differs. The body is
        // built first because wTotalLength, which also counts the 9-byte header, comes before it:
        // one interface with two endpoints gives 9 + 9 + 2 * 7 = 32.
        void appendConfiguration (std::vector<std::uint8_t>& bytes, const UsbLayout& layout, std::uint8_t value)
        {
            std::vector<std::uint8_t> body;
            for (const auto& interface : layout.interfaces)
            {
                // A 9-byte interface descriptor (type 4); bNumEndpoints is cut to 8 bits, and the
                // trailing 0 means the interface has no string.
                body.insert (body.end(), { 9, 4, interface.number, interface.alternateSetting,
                                           std::uint8_t (interface.endpoints.size()), interface.interfaceClass,
                                           interface.interfaceSubClass, interface.interfaceProtocol, 0 });
                for (const auto& endpoint : interface.endpoints)
                {
                    // A 7-byte endpoint descriptor (type 5): the address with its direction bit,
                    // transferType as bmAttributes, wMaxPacketSize, then bInterval 1 for interrupt
                    // endpoints and 0 for the rest.
                    body.insert (body.end(), { 7, 5, endpoint.address, endpoint.transferType });
                    appendLe16 (body, endpoint.maxPacketSize);
                    body.push_back (endpoint.transferType == UsbEndpointLayout::interrupt ? 1 : 0);
                }
            }
            bytes.insert (bytes.end(), { 9, 2 });
            appendLe16 (bytes, std::uint16_t (9 + body.size()));
            // Then bNumInterfaces, the configuration value, no string index, bmAttributes 0x80 and
            // bMaxPower 50, which the USB standard counts in 2 mA units.
            bytes.insert (bytes.end(), { std::uint8_t (distinctInterfaceCount (layout)), value, 0, 0x80, 50 });
            bytes.insert (bytes.end(), body.begin(), body.end());
        }

        // What the kernel shows in a device's sysfs "descriptors": the device descriptor followed
        // by every configuration descriptor with its interfaces and endpoints.
        std::vector<std::uint8_t> descriptorsFor (const UsbLayout& layout, std::uint8_t deviceClass)
        {
            // The 18-byte device descriptor (type 1): bcdUSB 2.00, the given class with no
            // subclass or protocol, and a 64-byte control endpoint.
            std::vector<std::uint8_t> bytes { 18, 1 };
            appendLe16 (bytes, 0x0200);
            bytes.insert (bytes.end(), { deviceClass, 0, 0, 64 });
            appendLe16 (bytes, layout.vendorId);
            appendLe16 (bytes, layout.productId);
            // bcdDevice 1.00, which the PRODUCT property built in arrive repeats as "100".
            appendLe16 (bytes, 0x0100);
            // No string indexes, and one configuration more than otherConfigurations holds: an
            // empty list gives bNumConfigurations 1.
            bytes.insert (bytes.end(), { 0, 0, 0, std::uint8_t (1 + layout.otherConfigurations.size()) });
            // The layout's configurationValue comes first, then the others in their order: with
            // value 1 and others {2}, configurations 1 and 2 follow the device descriptor.
            appendConfiguration (bytes, layout, layout.configurationValue);
            for (auto value : layout.otherConfigurations)
                appendConfiguration (bytes, layout, value);
            return bytes;
        }

        // Lowercase hex, two digits per byte, as the H: lines of umockdev's device descriptions
        // take binary attributes: {18, 1} becomes "1201".
        std::string hexText (const std::vector<std::uint8_t>& bytes)
        {
            std::string text;
            char digits[3];
            for (auto byte : bytes)
            {
                std::snprintf (digits, sizeof (digits), "%02x", byte);
                text += digits;
            }
            return text;
        }

        // Zero-padded to three digits, as usbfs names its bus directories and nodes: 5 gives
        // "005".
        std::string threeDigits (int number)
        {
            char text[8];
            std::snprintf (text, sizeof (text), "%03d", number);
            return text;
        }

        // This thread's capability sets, as the kernel reports them.
        struct Capabilities
        {
            // Version 3 with pid 0 asks about the calling thread.
            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
            // Initialised after header and data in member order, so capget fills them as the
            // object is built; on failure data stays zeroed and read is false.
            const bool read = syscall (SYS_capget, &header, data) == 0;
        };

        // Only data[0], the low 32 capabilities, is read, which covers CAP_DAC_OVERRIDE. A failed
        // read counts as no capabilities at all.
        std::uint32_t effectiveCapabilities()
        {
            const Capabilities capabilities;
            return capabilities.read ? capabilities.data[0].effective : 0;
        }

        constexpr std::uint32_t filePermissionOverride = 1u << CAP_DAC_OVERRIDE;

        // Root opens a file whatever its permission bits say; a user at a desktop does not. Dropping
        // that override from the effective set lets the bits of a node decide for root as for any
        // other user (who has nothing to drop). It is per thread: done here, before main, on the
        // main thread, every thread started later inherits it.
        bool dropFilePermissionOverride()
        {
            Capabilities capabilities;
            if (! capabilities.read)
                return false;
            // Already off, as for an unprivileged user: nothing changes and capset is not called.
            if ((capabilities.data[0].effective & filePermissionOverride) == 0)
                return true;
            capabilities.data[0].effective &= ~filePermissionOverride;
            // Only the effective set loses the bit; the permitted set keeps it.
            return syscall (SYS_capset, &capabilities.header, capabilities.data) == 0;
        }

        // Evaluated during static initialisation of this file, which is what runs the drop before
        // main; the result itself is not used.
        [[maybe_unused]] const bool filePermissionsApply = dropFilePermissionOverride();

        // Names for the control log; any errno not listed here is logged as "error".
        const char* errnoName (int error)
        {
            switch (error)
            {
                case 0: return "ok";
                case EBUSY: return "EBUSY";
                case EINVAL: return "EINVAL";
                case ENOENT: return "ENOENT";
                case ENODEV: return "ENODEV";
                case EPIPE: return "EPIPE";
                default: return "error";
            }
        }
    }

    // One arrival of a device on the bus. It outlives its stay: a handle opened on it keeps
    // talking to it (and hears ENODEV) until it is closed.
    struct Presence
    {
        // A submitted URB, kept until its client reaps it or vanishes. urbData and bufferData are
        // references to the client's memory; releaseUrb drops them.
        struct Urb
        {
            UMockdevIoctlClient* client = nullptr;
            UMockdevIoctlData* urbData = nullptr;
            UMockdevIoctlData* bufferData = nullptr;
            // The address with its direction bit; bulkInPoll, bulkOut and bulkInCancelled receive
            // it as given.
            std::uint8_t endpoint = 0;
            bool in = false;
            // Set when the transfer completed, failed or was discarded; only finished URBs can be
            // reaped.
            bool finished = false;
            // 0 or a negative errno, written into the client's usbdevfs_urb when it is reaped.
            int status = 0;
            int actualLength = 0;
        };

        // Lets the signal trampolines, which get only the Presence, reach the bus.
        SimulatedUsbBus::Impl* bus = nullptr;
        // Set to null by forget; the ioctls then treat the presence as gone and answer ENODEV.
        SimulatedDevice* device = nullptr;
        // takeDeviceNumberLocked treats the number as taken only while gone is false.
        int deviceNumber = 0;
        // Points into the Attachment's log. forget sets it to null before erasing the Attachment,
        // so no later ioctl writes into freed memory.
        std::vector<std::string>* log = nullptr;
        // The device's enumeration count at this arrival. It is passed with every transfer so the
        // device can tell arrivals apart, and follow compares it to spot a re-enumeration.
        int enumeration = 0;
        UsbLayout layout;
        std::string sysPath;
        std::string devNode;
        // An owned reference, released only in the bus destructor, since a departed arrival's
        // handler keeps answering open handles.
        UMockdevIoctlBase* handler = nullptr;
        // The handler answers at the node's path until a later arrival takes the device number
        // (under the testbed lock).
        bool handlerAttached = false;
        // Set by leave under stateMutex and never cleared.
        bool gone = false;
        // The value the last successful SETCONFIGURATION chose, starting at the layout's
        // configurationValue.
        std::uint8_t activeConfiguration = 0;
        // Interface numbers each open client holds. A claim by one client makes the same claim by
        // another fail with EBUSY.
        std::map<UMockdevIoctlClient*, std::set<unsigned>> claims;
        // A list, so erasing one URB leaves the iterators and addresses of the others valid.
        std::list<Urb> urbs;
    };

    // One followed device, made by attach and removed by forget; the observer lambdas keep a raw
    // pointer to it until then.
    struct Attachment
    {
        SimulatedDevice* device = nullptr;
        // The lowest port no other attachment uses; it names the sysfs entry "1-<port>".
        int port = 0;
        int observerId = 0;
        int endObserverId = 0;
        // The arrival now on the bus, or null while the device is absent.
        Presence* current = nullptr;
        // Control requests and their results, kept across arrivals; controlLog returns a copy of
        // it.
        std::vector<std::string> log;
    };

    struct SimulatedUsbBus::Impl
    {
        UMockdevTestbed* testbed = nullptr;
        std::unique_ptr<UeventDelivery> uevents;   // every uevent the testbed sends is queued there
        mutable std::mutex stateMutex;  // attachments, presences, their logs and URBs
        std::mutex testbedMutex;        // one change of the testbed at a time
        // Every arrival ever made, departed ones included. Nothing erases them before the bus
        // goes, because open handles may still send them ioctls.
        std::list<std::unique_ptr<Presence>> presences;
        std::list<std::unique_ptr<Attachment>> attachments;
        std::string rootHubPath;
        std::string rootDir;             // the testbed's root, under which /dev lives
        // Where the next search for a free number starts; 1 belongs to the root hub.
        int nextDeviceNumber = 2;
        // USB ids whose nodes the user may not open (no udev rule); under testbedMutex.
        std::set<std::pair<std::uint16_t, std::uint16_t>> deniedIds;

        // Device numbers go round 2 to 127 and skip those on the bus, as the kernel hands them out;
        // libusb keeps them in 8 bits, so a long test run must not count on past 255.
        int takeDeviceNumberLocked();

        void addRootHub();
        void follow (Attachment& attachment);
        void forget (Attachment& attachment);
        Presence* arrive (Attachment& attachment, const SimulatedDevice::BusState& state);
        void leave (Presence& presence);
        // The node as a desktop's udev leaves it: the user's to read and write with access,
        // read-only without. testbedMutex and the testbed's node lock (exclusively) held.
        void createNode (const Presence& presence);
        void applyAccess (const Presence& presence);
        bool hasAccess (const UsbLayout& layout) const;
        std::string nodeFile (const Presence& presence) const { return rootDir + presence.devNode; }
        // A device's name in sysfs, as the kernel names it by its bus and port.
        static std::string portName (int port) { return std::to_string (busNumber) + "-" + std::to_string (port); }

        gboolean handleIoctl (Presence& presence, UMockdevIoctlClient* client);
        void clientVanished (Presence& presence, UMockdevIoctlClient* client);
        void pollPendingLocked (Presence& presence);
        static void releaseUrb (Presence::Urb& urb);
        void setActiveConfigurationAttribute (Presence& presence, std::uint8_t value);
    };

    namespace
    {
        // Signal trampolines: the Presence passed as user data to g_signal_connect routes each
        // call to its own bus.
        gboolean onHandleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData)
        {
            auto* presence = static_cast<Presence*> (userData);
            return presence->bus->handleIoctl (*presence, client);
        }

        void onClientVanished (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData)
        {
            auto* presence = static_cast<Presence*> (userData);
            presence->bus->clientVanished (*presence, client);
        }
    }

    // ---- the bus ---------------------------------------------------------------------------------
    SimulatedUsbBus::SimulatedUsbBus() : impl (std::make_unique<Impl>())
    {
        // Again here for a bus built before this file's own start-up code ran (another part of
        // the same library, loaded into a process ahead of its main).
        dropFilePermissionOverride();
        // The testbed must exist before its root is read. UeventDelivery is built on that root,
        // and the root hub comes last, so /dev/bus/usb holds a node before any device arrives.
        impl->testbed = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir (impl->testbed);
        impl->rootDir = root;
        // umockdev_testbed_get_root_dir returns a newly allocated string, which this process frees
        // once it has been copied.
        g_free (root);
        impl->uevents = std::make_unique<UeventDelivery> (impl->rootDir);
        impl->addRootHub();
    }

    SimulatedUsbBus::~SimulatedUsbBus()
    {
        // Attachments are collected under the lock and detached without it, because detach and
        // forget take the locks themselves and erase from this list.
        std::vector<Attachment*> all;
        {
            std::lock_guard<std::mutex> guard (impl->stateMutex);
            for (auto& attachment : impl->attachments)
                all.push_back (attachment.get());
        }
        for (auto* attachment : all)
            detach (*attachment->device);

        // Each handler is taken off its node if it is still attached. Its signals are then cut, so
        // no callback reaches a Presence being destroyed. Its URB references are dropped, and the
        // handler is freed.
        for (auto& presence : impl->presences)
        {
            if (presence->handler == nullptr)
                continue;
            if (presence->handlerAttached)
                umockdev_testbed_detach_ioctl (impl->testbed, presence->devNode.c_str(), nullptr);
            g_signal_handlers_disconnect_by_data (presence->handler, presence.get());
            for (auto& urb : presence->urbs)
                Impl::releaseUrb (urb);
            g_object_unref (presence->handler);
        }
        // Uevent delivery stops before the testbed it watches is destroyed.
        impl->uevents.reset();
        // Its nodes go with the testbed's folder.
        const TestbedNodeLock noOpenerLooks (impl->rootDir.c_str(), TestbedNodeLock::exclusive);
        // Taken under the exclusive node lock, so no open meets a node while the testbed's folder
        // is removed.
        g_object_unref (impl->testbed);
    }

    // One bus per process, built on the first call (C++ makes that initialisation thread-safe) and
    // destroyed at exit.
    SimulatedUsbBus& SimulatedUsbBus::shared()
    {
        static SimulatedUsbBus bus;
        return bus;
    }

    bool SimulatedUsbBus::available()
    {
        // umockdev only intercepts opens and ioctls when its preload library is loaded; without it
        // the testbed's nodes are plain files.
        const char* preload = std::getenv ("LD_PRELOAD");
        return preload != nullptr && std::strstr (preload, "umockdev-preload") != nullptr;
    }

    void SimulatedUsbBus::Impl::addRootHub()
    {
        // Every Linux machine has root hubs; libusb only finds usbfs when /dev/bus/usb holds nodes.
        UsbLayout hub;
        hub.vendorId = 0x1d6b;
        hub.productId = 0x0002;
        UsbInterfaceLayout hubInterface;
        // Hub class 0x09, with one interrupt IN endpoint carrying 4 bytes.
        hubInterface.interfaceClass = 0x09;
        hubInterface.endpoints = { { 0x81, UsbEndpointLayout::interrupt, 4 } };
        hub.interfaces = { hubInterface };

        // umockdev's record format: P is the sysfs path, N the node, E a property, A an attribute,
        // H a hex binary attribute. The escaped \n ends each attribute value with a newline, as
        // sysfs does.
        const std::string description =
            "P: /devices/usb1\n"
            "N: bus/usb/001/001\n"
            "E: SUBSYSTEM=usb\n"
            "E: DEVTYPE=usb_device\n"
            "E: DEVNAME=/dev/bus/usb/001/001\n"
            "E: BUSNUM=001\n"
            "E: DEVNUM=001\n"
            "A: busnum=1\\n\n"
            "A: devnum=1\\n\n"
            "A: bConfigurationValue=1\\n\n"
            "A: speed=480\\n\n"
            "H: descriptors=" + hexText (descriptorsFor (hub, 0x09)) + "\n";

        GError* error = nullptr;
        const bool added = umockdev_testbed_add_from_string (testbed, description.c_str(), &error);
        if (! added)
        {
            std::string message = error != nullptr ? error->message : "unknown";
            g_clear_error (&error);
            throw std::runtime_error ("simulated USB bus: root hub not added: " + message);
        }
        // Devices arrive beneath this path; devicePath strips its "/sys" prefix.
        rootHubPath = "/sys/devices/usb1";
    }

    void SimulatedUsbBus::attach (SimulatedDevice& device)
    {
        Attachment* attachment = nullptr;
        {
            std::lock_guard<std::mutex> guard (impl->stateMutex);
            // Attaching a device that is already attached does nothing.
            for (auto& existing : impl->attachments)
                if (existing->device == &device)
                    return;
            impl->attachments.push_back (std::make_unique<Attachment>());
            attachment = impl->attachments.back().get();
            attachment->device = &device;
            // The lowest free port, as with a real hub: the port number is 8 bits wide in libusb too.
            for (attachment->port = 1;; ++attachment->port)
                if (std::none_of (impl->attachments.begin(), impl->attachments.end(),
                                  [&] (const auto& other) { return other.get() != attachment && other->port == attachment->port; }))
                    break;
        }
        // The observers are added outside stateMutex. Each mode change calls follow and the
        // device's end calls forget; both use the raw Attachment pointer, which stays valid until
        // forget erases it.
        attachment->observerId = device.addModeObserver ([this, attachment] (DeviceMode, DeviceMode) {
            impl->follow (*attachment);
        });
        attachment->endObserverId = device.addEndObserver ([this, attachment] { impl->forget (*attachment); });
        // This first follow puts a device that is already present straight onto the bus.
        impl->follow (*attachment);
    }

    void SimulatedUsbBus::detach (SimulatedDevice& device)
    {
        Attachment* attachment = nullptr;
        {
            std::lock_guard<std::mutex> guard (impl->stateMutex);
            for (auto& existing : impl->attachments)
                if (existing->device == &device)
                    attachment = existing.get();
        }
        if (attachment == nullptr)
            return;

        // The observers are removed before forget frees the Attachment, so no later mode change or
        // end reaches the freed pointer.
        device.removeModeObserver (attachment->observerId);
        device.removeEndObserver (attachment->endObserverId);
        impl->forget (*attachment);
    }

    // The device is no longer followed (detached, or destroyed): it leaves the bus, and its earlier
    // arrivals answer ENODEV from now on.
    void SimulatedUsbBus::Impl::forget (Attachment& attachment)
    {
        {
            // Leaving happens under testbedMutex alone; leave takes stateMutex itself to set gone.
            std::lock_guard<std::mutex> testbedGuard (testbedMutex);
            if (attachment.current != nullptr)
                leave (*attachment.current);
            attachment.current = nullptr;
        }
        std::lock_guard<std::mutex> guard (stateMutex);
        // Every earlier arrival of this device loses its device and log pointers. Their handles
        // then answer ENODEV and log nothing once the Attachment below is erased.
        for (auto& presence : presences)
            if (presence->device == attachment.device)
            {
                presence->device = nullptr;
                presence->log = nullptr;
            }
        attachments.remove_if ([&attachment] (const auto& entry) { return entry.get() == &attachment; });
    }

    std::vector<std::string> SimulatedUsbBus::controlLog (const SimulatedDevice& device) const
    {
        // The result is a copy taken under the lock; a device that isn't attached gives an empty
        // log.
        std::lock_guard<std::mutex> guard (impl->stateMutex);
        for (auto& attachment : impl->attachments)
            if (attachment->device == &device)
                return attachment->log;
        return {};
    }

    void SimulatedUsbBus::clearControlLog()
    {
        std::lock_guard<std::mutex> guard (impl->stateMutex);
        for (auto& attachment : impl->attachments)
            attachment->log.clear();
    }

    bool SimulatedUsbBus::isPresent (const SimulatedDevice& device) const
    {
        std::lock_guard<std::mutex> guard (impl->stateMutex);
        for (auto& attachment : impl->attachments)
            if (attachment->device == &device)
                return attachment->current != nullptr;
        return false;
    }

    std::string SimulatedUsbBus::devicePath (const SimulatedDevice& device) const
    {
        std::lock_guard<std::mutex> guard (impl->stateMutex);
        for (auto& attachment : impl->attachments)
            if (attachment->device == &device)
                return impl->rootHubPath.substr (std::strlen ("/sys")) + "/" + impl->portName (attachment->port);
        return {};
    }

    std::string SimulatedUsbBus::nodePath (const SimulatedDevice& device) const
    {
        // The arrival changes while the testbed is being changed (see follow).
        std::lock_guard<std::mutex> testbedGuard (impl->testbedMutex);
        // Both locks are taken, in the order used elsewhere, so the answer never shows an arrival
        // that is half made.
        std::lock_guard<std::mutex> guard (impl->stateMutex);
        for (auto& attachment : impl->attachments)
            if (attachment->device == &device && attachment->current != nullptr)
                return attachment->current->devNode;
        return {};
    }

    // Brings the testbed in line with the device: the old arrival leaves (when the device left or
    // came back since), the new one arrives.
    void SimulatedUsbBus::Impl::follow (Attachment& attachment)
    {
        // testbedMutex is held across leave and arrive, so two followers cannot interleave their
        // changes to the testbed.
        std::lock_guard<std::mutex> testbedGuard (testbedMutex);
        const auto state = attachment.device->busState();
        // A different enumeration means the device re-enumerated while staying present. The old
        // arrival leaves and a fresh one, with a new device number, arrives.
        if (attachment.current != nullptr
            && (state.mode == DeviceMode::absent || attachment.current->enumeration != state.enumeration))
        {
            leave (*attachment.current);
            attachment.current = nullptr;
        }
        if (state.mode != DeviceMode::absent && attachment.current == nullptr)
            attachment.current = arrive (attachment, state);
    }

    Presence* SimulatedUsbBus::Impl::arrive (Attachment& attachment, const SimulatedDevice::BusState& state)
    {
        auto presence = std::make_unique<Presence>();
        presence->bus = this;
        presence->device = attachment.device;
        presence->log = &attachment.log;
        presence->enumeration = state.enumeration;
        // The layout depends on the mode, so a device can show different interfaces in different
        // modes.
        presence->layout = attachment.device->usbLayout (state.mode);
        presence->activeConfiguration = presence->layout.configurationValue;

        int deviceNumber = 0;
        {
            std::lock_guard<std::mutex> guard (stateMutex);
            // Taken under stateMutex because the search scans presences. Since arrive always runs
            // under testbedMutex, no other arrival can take the same number before this one is
            // recorded.
            deviceNumber = takeDeviceNumberLocked();
        }
        presence->deviceNumber = deviceNumber;
        const std::string name = portName (attachment.port);
        // Port 2 with device number 5 gives sysPath /sys/devices/usb1/1-2 and node
        // /dev/bus/usb/001/005.
        const std::string node = "bus/usb/" + threeDigits (busNumber) + "/" + threeDigits (deviceNumber);
        presence->sysPath = rootHubPath + "/" + name;
        presence->devNode = "/dev/" + node;

        // PRODUCT is vendor/product/bcdDevice in unpadded lowercase hex; "100" matches the
        // descriptor's bcdDevice 1.00.
        char productProperty[32];
        std::snprintf (productProperty, sizeof (productProperty), "%x/%x/100",
                       presence->layout.vendorId, presence->layout.productId);
        // The node comes first, with its permission bits, so that no open can come before them; and
        // no open looks at the testbed until the node is the device's, with its handler (an open
        // meeting the earlier handler as it is taken away would end the process in umockdev's
        // preload).
        std::optional<TestbedNodeLock> noOpenerLooks (std::in_place, rootDir.c_str(), TestbedNodeLock::exclusive);
        // The lock is held in an optional so it can be released before the device is announced;
        // the node and the handler swap are made while it is held.
        createNode (*presence);
        // Unlike the root hub, the device reports speed 12 (sysfs gives Mbit/s), device class 0
        // and a serial from the device's setup.
        const std::string description =
            "P: /devices/usb1/" + name + "\n"
            "E: SUBSYSTEM=usb\n"
            "E: DEVTYPE=usb_device\n"
            "E: DEVNAME=" + presence->devNode + "\n"
            "E: BUSNUM=" + threeDigits (busNumber) + "\n"
            "E: DEVNUM=" + threeDigits (deviceNumber) + "\n"
            "E: PRODUCT=" + productProperty + "\n"
            "A: busnum=" + std::to_string (busNumber) + "\\n\n"
            "A: devnum=" + std::to_string (deviceNumber) + "\\n\n"
            "A: bConfigurationValue=" + std::to_string (presence->activeConfiguration) + "\\n\n"
            "A: speed=12\\n\n"
            "A: serial=" + attachment.device->setup().serial + "\\n\n"
            "H: descriptors=" + hexText (descriptorsFor (presence->layout, 0)) + "\n";

        // The signals carry presence.get(), which stays valid after the unique_ptr is moved into
        // presences.
        presence->handler = umockdev_ioctl_base_new();
        g_signal_connect (presence->handler, "handle-ioctl", G_CALLBACK (onHandleIoctl), presence.get());
        g_signal_connect (presence->handler, "client-vanished", G_CALLBACK (onClientVanished), presence.get());

        // The handler is attached before the device is added, since adding it announces it: a
        // program that opens the node at once must meet the device's usbfs side, not the plain file
        // under it (whose ioctls fail with ENOTTY, an I/O error to libusb).
        // A departed device's handler keeps answering those who still hold its node until its
        // number comes round again: now. (Not under the state lock, which the handler may be
        // waiting for.)
        Presence* earlier = nullptr;
        {
            // An earlier arrival still answering at this node path is looked up under stateMutex.
            // The lock is released before detaching it, because that handler may be waiting for
            // this lock.
            std::lock_guard<std::mutex> guard (stateMutex);
            for (auto& candidate : presences)
                if (candidate->handlerAttached && candidate->devNode == presence->devNode)
                    earlier = candidate.get();
        }
        if (earlier != nullptr)
        {
            umockdev_testbed_detach_ioctl (testbed, earlier->devNode.c_str(), nullptr);
            // From now on only the bus destructor needs to know whether this earlier handler is
            // attached.
            earlier->handlerAttached = false;
        }
        GError* error = nullptr;
        if (! umockdev_testbed_attach_ioctl (testbed, presence->devNode.c_str(), presence->handler, &error))
        {
            std::string message = error != nullptr ? error->message : "unknown";
            g_clear_error (&error);
            throw std::runtime_error ("simulated USB bus: ioctl handler not attached: " + message);
        }
        presence->handlerAttached = true;
        // Opens may look at the testbed again: the node now has its bits and its handler.
        noOpenerLooks.reset();
        // Adding the device announces it, so anyone reacting at once already finds the node and
        // its handler in place.
        const bool added = umockdev_testbed_add_from_string (testbed, description.c_str(), &error);
        if (! added)
        {
            std::string message = error != nullptr ? error->message : "unknown";
            g_clear_error (&error);
            throw std::runtime_error ("simulated USB bus: device not added: " + message);
        }

        // The presence is recorded only after the testbed holds it; the returned pointer stays
        // valid for the bus's lifetime.
        std::lock_guard<std::mutex> guard (stateMutex);
        presences.push_back (std::move (presence));
        return presences.back().get();
    }

    // Each of the 126 numbers from 2 to 127 is tried at most once, starting at nextDeviceNumber
    // and wrapping after 127. A number held only by a gone presence is free again. When all 126
    // are held by present devices, it throws.
    int SimulatedUsbBus::Impl::takeDeviceNumberLocked()
    {
        constexpr int first = 2, last = 127;
        for (int tries = 0; tries <= last - first; ++tries)
        {
            const int candidate = nextDeviceNumber;
            nextDeviceNumber = candidate == last ? first : candidate + 1;
            if (std::none_of (presences.begin(), presences.end(),
                              [candidate] (const auto& p) { return ! p->gone && p->deviceNumber == candidate; }))
                return candidate;
        }
        throw std::runtime_error ("simulated USB bus: no free device number");
    }

    void SimulatedUsbBus::Impl::leave (Presence& presence)
    {
        {
            std::lock_guard<std::mutex> guard (stateMutex);
            // gone is set before the testbed changes, so ioctls already answer ENODEV and the
            // number can be reused.
            presence.gone = true;
        }
        // The "remove" uevent first: removing the device announces nothing, and libusb would keep
        // its stale entry (which would read whatever appears at the same sysfs path next).
        umockdev_testbed_uevent (testbed, presence.sysPath.c_str(), "remove");
        // No open looks at the testbed while the device and its node file are removed.
        const TestbedNodeLock noOpenerLooks (rootDir.c_str(), TestbedNodeLock::exclusive);
        umockdev_testbed_remove_device (testbed, presence.sysPath.c_str());
        ::unlink (nodeFile (presence).c_str());
        // The handler stays: a program may still hold the node and ask of it, and is answered
        // ENODEV as the kernel answers for an unplugged device. Taking the handler away would end
        // that program's connection to it, which umockdev's preload answers by aborting.
    }

    // ---- who may open a node ---------------------------------------------------------------------
    bool SimulatedUsbBus::Impl::hasAccess (const UsbLayout& layout) const
    {
        // Every id has access unless setUserAccess denied it.
        return deniedIds.count ({ layout.vendorId, layout.productId }) == 0;
    }

    void SimulatedUsbBus::Impl::createNode (const Presence& presence)
    {
        const auto file = nodeFile (presence);
        // Parent folders are made as needed, with mode 0755.
        g_mkdir_with_parents (file.substr (0, file.rfind ('/')).c_str(), 0755);
        // A node left by an earlier arrival with this device number may be read-only.
        ::unlink (file.c_str());
        // O_EXCL after the unlink guarantees a new file owned by this process, so the chmod below
        // can set its bits.
        const int fd = ::open (file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error ("simulated USB bus: node not created: " + file + ": " + std::strerror (errno));
        ::close (fd);
        applyAccess (presence);
    }

    void SimulatedUsbBus::Impl::applyAccess (const Presence& presence)
    {
        const auto file = nodeFile (presence);
        // 0644 lets the owner open for writing; 0444 refuses that, once CAP_DAC_OVERRIDE is
        // dropped.
        if (::chmod (file.c_str(), hasAccess (presence.layout) ? 0644 : 0444) != 0)
            throw std::runtime_error ("simulated USB bus: node permissions not set: " + file + ": " + std::strerror (errno));
    }

    void SimulatedUsbBus::setUserAccess (std::uint16_t vendorId, std::uint16_t productId, bool granted)
    {
        // Denying has no effect while the process still overrides permission bits, so it is
        // refused with a logic_error; granting is always accepted.
        if (! granted && (effectiveCapabilities() & filePermissionOverride) != 0)
            throw std::logic_error ("simulated USB bus: this process overrides file permissions, so no open can be refused");

        // testbedMutex covers deniedIds and the node files, so createNode in a concurrent arrival
        // sees either the old set or the new one.
        std::lock_guard<std::mutex> testbedGuard (impl->testbedMutex);
        if (granted)
            impl->deniedIds.erase ({ vendorId, productId });
        else
            impl->deniedIds.insert ({ vendorId, productId });

        std::lock_guard<std::mutex> guard (impl->stateMutex);
        // Present arrivals with these ids get new bits at once; later arrivals read deniedIds when
        // createNode runs.
        for (auto& presence : impl->presences)
            if (! presence->gone && presence->layout.vendorId == vendorId && presence->layout.productId == productId)
                impl->applyAccess (*presence);
    }

    void SimulatedUsbBus::grantUserAccessToAll()
    {
        // The ids are copied first, because setUserAccess takes testbedMutex itself and erases
        // from the set being read.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> denied;
        {
            std::lock_guard<std::mutex> testbedGuard (impl->testbedMutex);
            denied.assign (impl->deniedIds.begin(), impl->deniedIds.end());
        }
        for (const auto& id : denied)
            setUserAccess (id.first, id.second, true);
    }

    // ---- usbfs -----------------------------------------------------------------------------------
    void SimulatedUsbBus::Impl::releaseUrb (Presence::Urb& urb)
    {
        // Drops both references and sets them to null, so a second call does nothing.
        if (urb.bufferData != nullptr)
            g_object_unref (urb.bufferData);
        if (urb.urbData != nullptr)
            g_object_unref (urb.urbData);
        urb.bufferData = nullptr;
        urb.urbData = nullptr;
    }

    void SimulatedUsbBus::Impl::clientVanished (Presence& presence, UMockdevIoctlClient* client)
    {
        // A client that closed its node loses its claims, so others may claim its interfaces, and
        // every URB it left, reaped or not.
        std::lock_guard<std::mutex> guard (stateMutex);
        presence.claims.erase (client);
        for (auto it = presence.urbs.begin(); it != presence.urbs.end();)
        {
            if (it->client == client)
            {
                releaseUrb (*it);
                it = presence.urbs.erase (it);
            }
            else
                ++it;
        }
    }

    void SimulatedUsbBus::Impl::pollPendingLocked (Presence& presence)
    {
        // Called from reaping with stateMutex held. Only unfinished IN URBs are polled; everything
        // else is skipped.
        for (auto& urb : presence.urbs)
        {
            if (urb.finished || ! urb.in)
                continue;
            // A departed arrival ends each pending IN URB with -ENODEV without asking the device.
            if (presence.gone || presence.device == nullptr)
            {
                urb.finished = true;
                urb.status = -ENODEV;
                continue;
            }
            std::vector<std::uint8_t> reply;
            // The device is told how much room the buffer has; a URB submitted with length 0 has
            // no buffer and asks with 0.
            const auto length = std::size_t (urb.bufferData != nullptr ? urb.bufferData->data_len : 0);
            switch (presence.device->bulkInPoll (presence.enumeration, urb.endpoint, length, reply))
            {
                case SimulatedDevice::TransferOutcome::completed:
                    if (! reply.empty())
                        std::memcpy (urb.bufferData->data, reply.data(), reply.size());
                    urb.finished = true;
                    urb.status = 0;
                    urb.actualLength = int (reply.size());
                    break;
                case SimulatedDevice::TransferOutcome::gone:
                    urb.finished = true;
                    urb.status = -ENODEV;
                    break;
                // Stays in the list, unfinished, and is asked again at the next reap.
                case SimulatedDevice::TransferOutcome::pending:
                    break;
            }
        }
    }

    void SimulatedUsbBus::Impl::setActiveConfigurationAttribute (Presence& presence, std::uint8_t value)
    {
        // Takes testbedMutex, so the caller must not hold stateMutex. Nothing is written once the
        // device has left, because its sysfs entry is gone.
        std::lock_guard<std::mutex> testbedGuard (testbedMutex);
        if (! presence.gone)
            umockdev_testbed_set_attribute (testbed, presence.sysPath.c_str(), "bConfigurationValue",
                                            (std::to_string (value) + "\n").c_str());
    }

    gboolean SimulatedUsbBus::Impl::handleIoctl (Presence& presence, UMockdevIoctlClient* client)
    {
        const auto request = umockdev_ioctl_client_get_request (client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg (client);

        // Every request is completed exactly once and answered TRUE, unknown ones included (with
        // ENOTTY).
        auto finish = [client] (long result, int error) { umockdev_ioctl_client_complete (client, result, error); };
        // Resolves the argument as a pointer to size bytes of the client's memory; the result is a
        // new reference the caller must release.
        auto resolveArg = [arg] (std::size_t size) { return umockdev_ioctl_data_resolve (arg, 0, size, nullptr); };

        // Every request is handled under stateMutex; only SETCONFIGURATION releases it early.
        std::unique_lock<std::mutex> guard (stateMutex);
        const bool gone = presence.gone || presence.device == nullptr;

        // Lines look like "CLAIMINTERFACE 0 -> ok"; nothing is logged once forget has cleared the
        // log pointer.
        auto logControl = [&presence] (const std::string& what, unsigned value, int error) {
            if (presence.log != nullptr)
                presence.log->push_back (what + " " + std::to_string (value) + " -> " + errnoName (error));
        };

        switch (request)
        {
            case USBDEVFS_GET_CAPABILITIES:
            {
                if (gone) { finish (-1, ENODEV); return TRUE; }
                UMockdevIoctlData* caps = resolveArg (sizeof (std::uint32_t));
                // The two capability bits are written into the caller's 32-bit word.
                const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy (caps->data, &value, sizeof (value));
                finish (0, 0);
                g_object_unref (caps);
                return TRUE;
            }

            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE:
            {
                // Both requests pass the interface number by pointer.
                UMockdevIoctlData* numberData = resolveArg (sizeof (unsigned));
                unsigned number = 0;
                std::memcpy (&number, numberData->data, sizeof (number));
                g_object_unref (numberData);
                const bool claim = request == USBDEVFS_CLAIMINTERFACE;
                int error = 0;
                if (gone)
                    error = ENODEV;
                else if (claim)
                {
                    // A claim needs the interface in the layout (ENOENT otherwise), and no other
                    // client holding it and no planned fault (EBUSY otherwise). The same client
                    // claiming again succeeds.
                    const bool exists = std::any_of (presence.layout.interfaces.begin(), presence.layout.interfaces.end(),
                                                     [number] (const auto& i) { return i.number == number; });
                    bool heldElsewhere = false;
                    for (auto& entry : presence.claims)
                        heldElsewhere = heldElsewhere || (entry.first != client && entry.second.count (number) > 0);
                    if (! exists)
                        error = ENOENT;
                    else if (heldElsewhere || presence.device->faultPlan().claimFails)
                        error = EBUSY;
                    else
                        presence.claims[client].insert (number);
                }
                else if (presence.claims[client].erase (number) == 0)
                    error = EINVAL;
                // Releasing a number the client doesn't hold gives EINVAL. Each outcome is logged
                // before the client is answered.
                logControl (claim ? "CLAIMINTERFACE" : "RELEASEINTERFACE", number, error);
                finish (error == 0 ? 0 : -1, error);
                return TRUE;
            }

            case USBDEVFS_SETCONFIGURATION:
            {
                UMockdevIoctlData* valueData = resolveArg (sizeof (unsigned));
                unsigned value = 0;
                std::memcpy (&value, valueData->data, sizeof (value));
                g_object_unref (valueData);
                int error = 0;
                bool anyClaimed = false;
                // A claim by any client blocks the change, the caller's own included, as the
                // inline comment says of the kernel.
                for (auto& entry : presence.claims)
                    anyClaimed = anyClaimed || ! entry.second.empty();
                const auto& layout = presence.layout;
                // Known values are configurationValue and those in otherConfigurations.
                const bool known = value == layout.configurationValue
                                || std::count (layout.otherConfigurations.begin(), layout.otherConfigurations.end(), value) > 0;
                // Checked in order: gone, claimed, planned fault, unknown. So a fault plan reports
                // EPIPE even for an unknown value.
                if (gone)
                    error = ENODEV;
                else if (anyClaimed)
                    error = EBUSY;   // the kernel refuses while any interface of the device is claimed
                else if (presence.device->faultPlan().setConfigurationFails)
                    error = EPIPE;
                else if (! known)
                    error = EINVAL;
                logControl ("SETCONFIGURATION", value, error);
                // Choosing the active value again succeeds without touching sysfs.
                const bool changed = error == 0 && value != presence.activeConfiguration;
                if (error == 0)
                    presence.activeConfiguration = std::uint8_t (value);
                // stateMutex is released before setActiveConfigurationAttribute takes
                // testbedMutex, keeping testbedMutex first, as in arrive and setUserAccess.
                guard.unlock();
                if (changed)
                    setActiveConfigurationAttribute (presence, std::uint8_t (value));
                finish (error == 0 ? 0 : -1, error);
                return TRUE;
            }

            case USBDEVFS_SUBMITURB:
            {
                if (gone) { finish (-1, ENODEV); return TRUE; }
                // The urb struct stays referenced in the entry, so status and length can be
                // written back into it at reap.
                UMockdevIoctlData* urbData = resolveArg (sizeof (usbdevfs_urb));
                auto* urb = reinterpret_cast<usbdevfs_urb*> (urbData->data);
                // Only bulk URBs with a non-negative length are accepted; EINVAL drops the
                // reference first.
                if (urb->type != USBDEVFS_URB_TYPE_BULK || urb->buffer_length < 0)
                {
                    g_object_unref (urbData);
                    finish (-1, EINVAL);
                    return TRUE;
                }
                Presence::Urb entry;
                entry.client = client;
                entry.urbData = urbData;
                entry.endpoint = urb->endpoint;
                entry.in = (urb->endpoint & 0x80) != 0;
                // The buffer is resolved through the urb's buffer field, mapping the client's data
                // into this process.
                if (urb->buffer_length > 0)
                    entry.bufferData = umockdev_ioctl_data_resolve (urbData, offsetof (usbdevfs_urb, buffer),
                                                                    std::size_t (urb->buffer_length), nullptr);

                // IN transfers only announce themselves here, and their data comes from polling at
                // reap. OUT data goes to the device at once.
                SimulatedDevice::TransferOutcome outcome;
                if (entry.in)
                    outcome = presence.device->bulkInSubmitted (presence.enumeration, entry.endpoint);
                else
                    outcome = presence.device->bulkOut (presence.enumeration, entry.endpoint,
                                                        entry.bufferData != nullptr ? entry.bufferData->data : nullptr,
                                                        std::size_t (urb->buffer_length));
                if (outcome == SimulatedDevice::TransferOutcome::gone)
                {
                    // The device is gone for this enumeration: nothing is queued and the submit
                    // fails with ENODEV.
                    releaseUrb (entry);
                    finish (-1, ENODEV);
                    return TRUE;
                }
                // A completed OUT reports its whole buffer as sent; anything else waits in the
                // list unfinished.
                if (outcome == SimulatedDevice::TransferOutcome::completed)
                {
                    entry.finished = true;
                    entry.actualLength = urb->buffer_length;
                }
                // The entry is copied into the list along with the references it holds; the local
                // copy is not released.
                presence.urbs.push_back (entry);
                finish (0, 0);
                return TRUE;
            }

            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
            {
                // Both variants answer at once: EAGAIN when none of this client's URBs has
                // finished, or ENODEV once the device has left. The oldest finished URB is
                // returned first.
                pollPendingLocked (presence);
                auto ready = std::find_if (presence.urbs.begin(), presence.urbs.end(), [client] (const auto& urb) {
                    return urb.client == client && urb.finished;
                });
                if (ready == presence.urbs.end())
                {
                    finish (-1, gone ? ENODEV : EAGAIN);
                    return TRUE;
                }
                auto* urb = reinterpret_cast<usbdevfs_urb*> (ready->urbData->data);
                urb->status = ready->status;
                urb->actual_length = ready->actualLength;
                // The argument points to a pointer, which umockdev sets to the urb's address as
                // the client knows it.
                UMockdevIoctlData* pointerData = resolveArg (sizeof (void*));
                umockdev_ioctl_data_set_ptr (pointerData, 0, ready->urbData);
                finish (0, 0);
                g_object_unref (pointerData);
                // Once the client holds its urb back, the references are dropped and the entry
                // removed.
                releaseUrb (*ready);
                presence.urbs.erase (ready);
                return TRUE;
            }

            case USBDEVFS_DISCARDURB:
            {
                gulong address = 0;
                // The argument is the URB's address in the client's memory; at most data_len bytes
                // of it are copied.
                std::memcpy (&address, arg->data, std::min (sizeof (address), std::size_t (arg->data_len)));
                auto match = std::find_if (presence.urbs.begin(), presence.urbs.end(), [&] (const auto& urb) {
                    return urb.client == client && urb.urbData->client_addr == address;
                });
                // An unknown URB, or one already finished, cannot be discarded: EINVAL.
                if (match == presence.urbs.end() || match->finished)
                {
                    finish (-1, EINVAL);
                    return TRUE;
                }
                // A discarded URB finishes with -ENOENT and is reaped as usual. The device hears
                // of the cancel while it is still followed.
                match->finished = true;
                match->status = -ENOENT;
                match->actualLength = 0;
                if (presence.device != nullptr)
                    presence.device->bulkInCancelled (presence.enumeration, match->endpoint);
                finish (0, 0);
                return TRUE;
            }

            default:
                // Every other request gets ENOTTY, as an unsupported ioctl would from a real node.
                finish (-1, ENOTTY);
                return TRUE;
        }
    }
}
