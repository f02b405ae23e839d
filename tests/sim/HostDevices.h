#pragma once
// The host's device folders that the simulation stands in for, which a process it is in must never
// reach: /dev/bus/usb (the simulated bus's nodes) and /dev/snd (the simulated sequencer's).
//
// umockdev's preload sends an open of a /dev path that its testbed does not have on to the host's
// /dev, and the simulated bus numbers its devices 001/002 upward as a real bus does: an open of a
// node the bus does not have (a device that has gone, a stale path) would open the host's device
// with that number. So the simulator library (TrackedDescriptors.cpp) answers every open of a path
// under /dev/bus/usb with the testbed's node or ENOENT, and every open under /dev/snd (and of udev's
// /dev/char links to either kind) with ENOENT. The paths are taken lexically: another symbolic link
// to a host's node (one a user made) is not followed.
//
// Between its look at the testbed and umockdev's own open, a node must not go (umockdev would then
// pass the open on to the host): an opener holds the testbed's node lock shared from its look to
// the end of the open, and the bus holds it exclusively while it takes a node away or puts one in
// place. It is an flock on the testbed's root folder, so it holds between processes too.
//
// Everything here runs inside open, before a sanitizer runtime may have set itself up: no memory
// is allocated, and the files are reached by system calls that no preloaded library interposes.
#include <climits>

namespace Brevalt::Sim
{
    enum class HostDeviceFolder
    {
        none,
        usb,        // /dev/bus/usb and everything under it: the testbed's nodes alone
        hostOnly    // /dev/snd and everything under it, /dev/char/<major>:<minor> of USB and sound
                    // devices: nothing the testbed has
    };

    using NormalisedPath = char[2 * PATH_MAX];

    // Which folder a path names as openat (with `directory`, or AT_FDCWD) would find it, taken
    // lexically as the kernel takes "//", "." and ".."; a relative path is joined to the folder it
    // starts from. `normalised` receives the absolute path without them.
    HostDeviceFolder hostDeviceFolderOf (int directory, const char* path, NormalisedPath& normalised);

    // True when the testbed has the file at `normalised` ("/dev/bus/usb/001/002"), as umockdev's
    // preload would find it.
    bool testbedHas (const char* testbedRoot, const char* normalised);

    class TestbedNodeLock
    {
    public:
        enum Kind
        {
            shared,      // an opener: no node goes meanwhile
            exclusive    // the bus: no opener looks meanwhile
        };

        // Waits for the lock; not held when the testbed's root no longer exists, nor exclusively on
        // a thread that holds it shared (umockdev's preload ending the process inside an open).
        TestbedNodeLock (const char* testbedRoot, Kind kind);
        ~TestbedNodeLock();

        TestbedNodeLock (const TestbedNodeLock&) = delete;
        TestbedNodeLock& operator= (const TestbedNodeLock&) = delete;

        bool held() const { return folder >= 0; }

    private:
        int folder = -1;
        bool sharing = false;
    };
}
