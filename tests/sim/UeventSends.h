#pragma once
// The uevents the simulated bus has umockdev send (a device added to the testbed announces itself
// with "add"; a departure is announced with umockdev_testbed_uevent), delivered to each listener
// that is there when the uevent is sent: every one, in order, however long the listener takes to
// read them. A listener that is not there yet does not get it; one that has gone is passed over.
//
// The kernel does not wait for a listener that has fallen behind: it drops the uevent, and the
// listener's next read fails with ENOBUFS, after which udev and libusb each catch up in their own
// way. The simulation keeps every uevent instead, so that a test hears each arrival and departure
// whatever the load; and it never waits either: each listener's uevents wait in a queue of their
// own, fed to it from a thread of its own as the listener reads, so that one that never reads (a
// thread stuck, a forked child holding a copy of it) holds up nothing but its own queue.
//
// umockdev 0.17.16 (Debian 12's) delivers none of this itself. To send, its testbed lists the files
// "<testbed>/event[0-9]*", and for each connects a non-blocking socket and sends one datagram on it;
// it aborts the whole process when a listener has closed meanwhile, is not bound yet, or has ten
// datagrams (net.unix.max_dgram_qlen) waiting, and it removes the file of a listener it finds
// closed. So the listeners (sockets this library makes for the netlink sockets udev's monitor asks
// for, see TrackedDescriptors.cpp) are bound in a folder of their own, where umockdev never looks,
// and the one file umockdev finds is a socket of ours that stays while the bus does (the relay):
// the datagram it sends there is taken here, in place of the send, and queued for the listeners.
// This library is preloaded ahead of umockdev's, so its sendmsg comes first; umockdev's preload
// wraps no sendmsg.
#include <memory>
#include <string>

namespace Brevalt::Sim
{
    // Where the uevent listeners of a testbed are bound: "<testbed>/<this>/<pid>-<serial>", a name
    // no other listener, in any process, ever has.
    inline constexpr const char* ueventListenerFolder = "uevent-listeners";

    class UeventDelivery
    {
    public:
        // For the testbed whose root folder this is (one per process); the relay lives there while
        // this does. Queued uevents that no listener has read when this ends are dropped.
        explicit UeventDelivery (const std::string& testbedRoot);
        ~UeventDelivery();

        UeventDelivery (const UeventDelivery&) = delete;
        UeventDelivery& operator= (const UeventDelivery&) = delete;

        struct Queues;

    private:
        std::unique_ptr<Queues> queues;
    };
}
