// A program that listens for uevents beside a test's simulated bus (it inherits the test's testbed
// and umockdev's preload), and ends with the test that started it, however that ends. It writes
// one line on its standard output once it listens.
//   uevent_listening_process <the test's process id>
//     listens as any libusb user does, and goes on setting up and ending libusb contexts until it
//     is killed: a program that listens and goes away, at a moment it does not choose.
//   uevent_listening_process <the test's process id> <descriptor>
//     listens as udev's monitor does, on a socket with that descriptor number, and writes a line
//     "<ACTION> <DEVPATH>" for each uevent it hears.
#include <libusb.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    int listenThroughLibusb()
    {
        for (bool first = true;; first = false)
        {
            libusb_context* context = nullptr;
            if (libusb_init (&context) != 0)
                return 1;
            if (first)
                std::puts ("listening"), std::fflush (stdout);
            libusb_exit (context);
        }
    }

    int listenAt (int wanted)
    {
        std::vector<int> below;
        int listener = -1;
        while ((listener = ::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) >= 0 && listener < wanted)
            below.push_back (listener);
        for (int other : below)
            ::close (other);
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 2;   // udev's
        if (listener != wanted || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            return 3;
        std::puts ("listening"), std::fflush (stdout);
        for (char message[8192];;)
        {
            const auto received = ::recv (listener, message, sizeof (message) - 1, 0);
            if (received <= 0)
                return 1;
            message[received] = 0;
            std::string action, devpath;
            for (auto at = message; at < message + received; at += std::strlen (at) + 1)
                if (std::strncmp (at, "ACTION=", 7) == 0)
                    action = at + 7;
                else if (std::strncmp (at, "DEVPATH=", 8) == 0)
                    devpath = at + 8;
            std::printf ("%s %s\n", action.c_str(), devpath.c_str());
            std::fflush (stdout);
        }
    }
}

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3 || ::prctl (PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != std::atoi (argv[1]))
        return 2;
    return argc == 3 ? listenAt (std::atoi (argv[2])) : listenThroughLibusb();
}
