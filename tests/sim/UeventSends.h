#pragma once
// The uevents the simulated bus has umockdev send (a device added to the testbed announces itself
// with "add"; a departure is announced with umockdev_testbed_uevent), delivered the way the kernel
// delivers them: a listener that has gone, or is not there yet, simply does not get them, and one
// that is there gets every one, in order, however far behind its reading is.
//
// umockdev 0.17.16 (Debian 12's) does not deliver them so. Its preload turns each uevent listener
// (a netlink socket, such as the one libusb's udev monitor opens when a libusb context is set up)
// into a Unix datagram socket bound at "<testbed>/event<fd>"; to send, the testbed lists those
// files, and for each connects a non-blocking socket and sends one datagram on it. It aborts the
// whole process when that send fails: when the listener closed between the connect and the send
// (ECONNREFUSED: a libusb context ending, a program exiting) and when the listener's queue is full
// (EAGAIN: the kernel queues only net.unix.max_dgram_qlen datagrams, 10 by default, for a listener
// that has not read them yet). It also aborts when the connect finds no file (a listener being set
// up removes the file an earlier socket with its descriptor number left, just before it binds its
// own), and it removes the file of a listener it finds closed, which can take away the file a new
// listener with that descriptor number has just bound: that listener would hear nothing more.
//
// So umockdev's sends are taken over while a device change is announced. Its list of listeners is
// replaced by one socket of ours that is always there (the relay), and the datagram it then sends
// there is delivered here instead, to every listener: one that has gone or is not there yet is
// passed over, one whose queue is full is waited for until it has read (or gone), and no file is
// removed. Only the thread announcing a change, and only while it does, is taken over; every other
// call of the process (the tool's own sockets among them) goes straight on. The calls are taken
// where umockdev's library makes them: this library is preloaded, so its functions come before
// the C library's, and umockdev's preload wraps neither of the two taken here.
#include <functional>
#include <string>

namespace Brevalt::Sim
{
    class UeventDelivery
    {
    public:
        // For the testbed whose root folder this is; the relay lives there while this does.
        explicit UeventDelivery (const std::string& testbedRoot);
        ~UeventDelivery();

        UeventDelivery (const UeventDelivery&) = delete;
        UeventDelivery& operator= (const UeventDelivery&) = delete;

        // Runs a call into the testbed that sends uevents, with each one delivered as above before
        // the call returns.
        void announce (const std::function<void()>& change);

    private:
        std::string relayPath;
        int relay = -1;
    };
}
