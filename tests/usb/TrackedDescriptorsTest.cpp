// The descriptors umockdev keeps track of in a process (device nodes, uevent listeners) are opened
// and closed as programs do: many times over, and on many threads at once. None of it may end the
// process, and a uevent listener stays one that udev's monitor accepts.
#include "tests/usb/UsbTestSupport.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace Brevalt::UsbTests
{
    namespace
    {
        // A uevent listener as udev's monitor opens one, bound to udev's group; -1 when that failed.
        int openUeventListener()
        {
            const int listener = ::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
            sockaddr_nl address {};
            address.nl_family = AF_NETLINK;
            address.nl_groups = 2;
            if (listener >= 0 && ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
                return listener;
            if (listener >= 0)
                ::close (listener);
            return -1;
        }

        // Runs `rounds` rounds on a thread of its own; counts the rounds that went as they should.
        class Rounds
        {
        public:
            Rounds (int rounds, std::function<bool()> round)
                : thread ([this, rounds, round = std::move (round)] {
                      for (int i = 0; i < rounds; ++i)
                          if (round())
                              ++succeeded;
                  })
            {
            }

            int finish()
            {
                thread.join();
                return succeeded;
            }

        private:
            std::atomic<int> succeeded { 0 };
            std::thread thread;
        };
    }

    class TrackedDescriptorsTest : public SimulatedUsbTest
    {
    };

    // Every failed open of a node (refused by its permissions, of a device that has gone, of one
    // that never was) answers as the kernel does, far more often than umockdev's table holds
    // records; after them the nodes that are there still open.
    TEST_F (TrackedDescriptorsTest, OpensOfNodesThatFailAnswerAsTheKernelDoesHoweverOften)
    {
        struct AccessRestored
        {
            SimulatedUsbBus& bus;
            ~AccessRestored() { bus.grantUserAccessToAll(); }
        } restored { *bus };

        auto& refusing = plugInBootloader (1);
        auto& leaving = plugInBootloader (2);
        auto& staying = plugInNormal();
        const auto refusingLayout = refusing.usbLayout (DeviceMode::bootloader);
        bus->setUserAccess (refusingLayout.vendorId, refusingLayout.productId, false);
        const auto gonePath = bus->nodePath (leaving);
        leaving.unplug();
        ASSERT_TRUE (eventually ([&] { return ! bus->isPresent (leaving); }));

        const struct
        {
            const char* what;
            std::string path;
            int error;
        } cases[] = {
            { "a node its permissions refuse", bus->nodePath (refusing), EACCES },
            { "the node of a device that has gone", gonePath, ENOENT },
            { "a node that never was", "/dev/bus/usb/001/250", ENOENT },
            { "a device that never was", "/dev/brevalt-never-was", ENOENT },
        };
        for (const auto& failing : cases)
        {
            SCOPED_TRACE (failing.what);
            ASSERT_FALSE (failing.path.empty());
            for (int attempt = 1; attempt <= 120; ++attempt)
            {
                errno = 0;
                ASSERT_EQ (::open (failing.path.c_str(), O_RDWR | O_CLOEXEC), -1) << "attempt " << attempt;
                ASSERT_EQ (errno, failing.error) << "attempt " << attempt << ": " << std::strerror (errno);
            }
        }

        for (auto* device : { &refusing, &staying })
        {
            if (device == &refusing)
                bus->setUserAccess (refusingLayout.vendorId, refusingLayout.productId, true);
            const int node = ::open (bus->nodePath (*device).c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE (node, 0) << std::strerror (errno);
            if (node >= 0)
                EXPECT_EQ (::close (node), 0);
        }
    }

    // One thread opens and closes a device's node, one uevent listeners, one pipes (whose numbers
    // the others' reuse), while a device comes and goes beside them (its uevents are sent through
    // sockets of their own, opened and closed): whatever meets what, the process goes on, and every
    // open succeeds.
    TEST_F (TrackedDescriptorsTest, NodesAndListenersOpenedAndClosedOnManyThreadsAtOnceNeverEndTheProcess)
    {
        auto& staying = plugInBootloader (1);
        auto& churning = plugInBootloader (2);
        const auto node = bus->nodePath (staying);
        constexpr int nodeRounds = 3000, listenerRounds = 6000, pipeRounds = 30000, churnRounds = 200;

        Rounds nodes (nodeRounds, [&] {
            const int opened = ::open (node.c_str(), O_RDWR | O_CLOEXEC);
            return opened >= 0 && ::close (opened) == 0;
        });
        Rounds listeners (listenerRounds, [] {
            const int listener = openUeventListener();
            return listener >= 0 && ::close (listener) == 0;
        });
        Rounds pipes (pipeRounds, [] {
            int ends[2];
            return ::pipe2 (ends, O_CLOEXEC) == 0 && ::close (ends[0]) == 0 && ::close (ends[1]) == 0;
        });
        Rounds changes (churnRounds, [&] {
            const bool arriving = churning.mode() == DeviceMode::absent;
            if (arriving)
                churning.plugIn (DeviceMode::bootloader);
            else
                churning.unplug();
            return eventually ([&] { return bus->isPresent (churning) == arriving; });
        });

        EXPECT_EQ (nodes.finish(), nodeRounds);
        EXPECT_EQ (listeners.finish(), listenerRounds);
        EXPECT_EQ (pipes.finish(), pipeRounds);
        EXPECT_EQ (changes.finish(), churnRounds);
    }

    // What udev's monitor checks of each message it takes (libusb's hears of devices through one):
    // that it came from udev's netlink group and from root. A listener given no room for the sender
    // gets the message all the same.
    TEST_F (TrackedDescriptorsTest, AUeventListenerHearsADeviceArriveFromUdevAsRoot)
    {
        const int listener = openUeventListener();
        ASSERT_GE (listener, 0) << std::strerror (errno);
        const int passCredentials = 1;
        ASSERT_EQ (::setsockopt (listener, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof (passCredentials)), 0);

        auto& device = plugInBootloader();
        const auto arrival = "ACTION=add";
        char text[8192];
        for (bool withRoom : { true, false })
        {
            SCOPED_TRACE (withRoom ? "with room for the sender" : "without room for the sender");
            if (! withRoom)
            {
                device.unplug();
                ASSERT_TRUE (eventually ([&] { return ! bus->isPresent (device); }));
                device.plugIn (DeviceMode::bootloader);
            }
            // The uevents until its arrival (a departure comes first the second time).
            bool heardArrival = false;
            for (int message = 0; message < 4 && ! heardArrival; ++message)
            {
                pollfd readable { listener, POLLIN, 0 };
                ASSERT_EQ (::poll (&readable, 1, 30000), 1) << "no uevent came";
                sockaddr_nl sender {};
                alignas (cmsghdr) char control[CMSG_SPACE (sizeof (ucred))] {};
                iovec into { text, sizeof (text) - 1 };
                msghdr received {};
                received.msg_name = withRoom ? &sender : nullptr;
                received.msg_namelen = withRoom ? sizeof (sender) : 0;
                received.msg_iov = &into;
                received.msg_iovlen = 1;
                received.msg_control = control;
                received.msg_controllen = sizeof (control);
                const auto length = ::recvmsg (listener, &received, 0);
                ASSERT_GT (length, 0) << std::strerror (errno);
                text[length] = '\0';
                if (withRoom)
                {
                    EXPECT_EQ (received.msg_namelen, sizeof (sockaddr_nl));
                    EXPECT_EQ (sender.nl_family, AF_NETLINK);
                    EXPECT_EQ (sender.nl_groups, 2u);
                    EXPECT_EQ (sender.nl_pid, 0u);
                }
                auto* credentials = CMSG_FIRSTHDR (&received);
                ASSERT_NE (credentials, nullptr) << "no sender credentials";
                ASSERT_EQ (credentials->cmsg_type, SCM_CREDENTIALS);
                ucred sentBy {};
                std::memcpy (&sentBy, CMSG_DATA (credentials), sizeof (sentBy));
                EXPECT_EQ (sentBy.uid, 0u);
                // "libudev", a header, then the properties as NUL-terminated texts.
                for (auto at = std::size_t (0); at < std::size_t (length); at += std::strlen (text + at) + 1)
                    heardArrival = heardArrival || std::strcmp (text + at, arrival) == 0;
            }
            EXPECT_TRUE (heardArrival) << "the device's arrival was not heard";
        }
        ::close (listener);
    }
}

namespace Brevalt::UsbTests
{
    // A child forked while another thread is inside a path call that umockdev's preload answers
    // (holding umockdev's lock, which no fork handler frees) opens /dev/null before it would exec,
    // as a framework's child process does: it gets there every time, and does not keep its parent's
    // descriptors (a uevent listener among them) open for ever.
    TEST_F (TrackedDescriptorsTest, AChildForkedDuringAnotherThreadsPathCallsOpensAFileBeforeItsExec)
    {
        std::atomic<bool> stop { false };
        std::thread pathCalls ([&] {
            struct stat found {};
            while (! stop)
                ::stat ("/sys/bus/usb/devices", &found);
        });
        constexpr int children = 200;
        int ended = 0;
        for (int i = 0; i < children; ++i)
        {
            const pid_t child = ::fork();
            if (child == 0)
            {
                const int null = ::open ("/dev/null", O_WRONLY);
                ::_exit (null >= 0 ? 0 : 1);
            }
            ASSERT_GT (child, 0) << std::strerror (errno);
            int status = -1;
            const bool reaped = eventually ([&] { return ::waitpid (child, &status, WNOHANG) == child; });
            if (! reaped)
            {
                ::kill (child, SIGKILL);
                ::waitpid (child, &status, 0);
                ADD_FAILURE() << "child " << i << " never got past its open of /dev/null";
                break;
            }
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "child " << i << " could not open /dev/null";
            ++ended;
        }
        stop = true;
        pathCalls.join();
        EXPECT_EQ (ended, children);
    }
}
