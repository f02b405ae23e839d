// Devices come and go on the simulated bus at random moments while the listeners of their uevents
// come and go beside them (udev monitors' sockets opened and closed, programs that set up and end
// libusb contexts killed) or fall behind in their reading. No listener, whatever it does and
// whenever, may end the process, and one that stays hears every uevent, in order.
#include "tests/usb/UsbTestSupport.h"

#include <libusb.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace Brevalt::UsbTests
{
    namespace
    {
        struct Uevent
        {
            std::string action, devpath;
            unsigned long long seqnum = 0;
        };

        // A uevent listener as a udev monitor opens one: a netlink socket bound to udev's group,
        // which umockdev's preload puts into the testbed. Non-blocking.
        class UeventSocket
        {
        public:
            UeventSocket() : fd (::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT))
            {
                sockaddr_nl address {};
                address.nl_family = AF_NETLINK;
                address.nl_groups = 2;   // udev's
                bound = fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
            }

            ~UeventSocket()
            {
                if (fd >= 0)
                    ::close (fd);
            }

            UeventSocket (const UeventSocket&) = delete;
            UeventSocket& operator= (const UeventSocket&) = delete;

            bool waitForInput (int timeoutMs) const
            {
                pollfd readable { fd, POLLIN, 0 };
                return ::poll (&readable, 1, timeoutMs) > 0;
            }

            // The next uevent queued, as udev's monitor sends it: "libudev", a header, then the
            // properties as NUL-terminated KEY=value texts. None when nothing is queued.
            std::optional<Uevent> read() const
            {
                char buffer[8192];
                const auto received = ::recv (fd, buffer, sizeof (buffer), 0);
                if (received <= 0)
                    return std::nullopt;
                Uevent uevent;
                std::uint32_t offset = 0, length = 0;
                if (received < 24 || std::memcmp (buffer, "libudev", 8) != 0)
                    return uevent;   // not udev's: counted as heard, with nothing in it
                std::memcpy (&offset, buffer + 16, 4);
                std::memcpy (&length, buffer + 20, 4);
                for (auto at = std::size_t (offset); at < std::size_t (offset) + length && at < std::size_t (received);)
                {
                    const std::string property (buffer + at);
                    at += property.size() + 1;
                    const auto equals = property.find ('=');
                    const auto key = property.substr (0, equals), value = property.substr (equals + 1);
                    if (key == "ACTION")
                        uevent.action = value;
                    else if (key == "DEVPATH")
                        uevent.devpath = value;
                    else if (key == "SEQNUM")
                        uevent.seqnum = std::stoull (value);
                }
                return uevent;
            }

            bool bound = false;

        private:
            const int fd;
        };

        // A listener that stays for the whole test and keeps what it hears, on a thread of its own.
        // One that falls behind stops reading every so often until the devices have asked for so
        // many changes that more uevents were sent than the kernel queues for it (see
        // UeventSends.h: each of the three devices has one change at a time under way), or, when
        // the bus waits for it and so makes no more, until a while has passed.
        class StayingListener
        {
        public:
            // `changes` counts the changes the devices have been asked for.
            StayingListener (bool fallsBehind, const std::atomic<int>& changes)
                : reader ([this, fallsBehind, &changes] {
                      constexpr int overfull = 16, pauseEvery = 200;
                      std::size_t heardBeforePause = pauseEvery;
                      while (! stopping)
                      {
                          if (fallsBehind && heardSoFar().size() >= heardBeforePause)
                          {
                              const int pausedAt = changes;
                              eventually ([&] { return stopping || changes >= pausedAt + overfull; }, std::chrono::seconds (1));
                              heardBeforePause += pauseEvery;
                          }
                          if (! socket.waitForInput (50))
                              continue;
                          while (auto uevent = socket.read())
                          {
                              std::lock_guard<std::mutex> guard (lock);
                              heard.push_back (*uevent);
                          }
                      }
                  })
            {
            }

            ~StayingListener()
            {
                stopping = true;
                reader.join();
            }

            std::vector<Uevent> heardSoFar() const
            {
                std::lock_guard<std::mutex> guard (lock);
                return heard;
            }

            bool hasHeard (const std::string& action, const std::string& devpath) const
            {
                const auto all = heardSoFar();
                return std::any_of (all.begin(), all.end(), [&] (const Uevent& u) { return u.action == action && u.devpath == devpath; });
            }

            UeventSocket socket;

        private:
            mutable std::mutex lock;
            std::vector<Uevent> heard;
            std::atomic<bool> stopping { false };
            std::thread reader;
        };

        // A program that listens through libusb contexts, in this process's testbed, from once
        // this has been made until it is killed when this ends.
        class ListeningProcess
        {
        public:
            ListeningProcess()
            {
                int output[2];
                if (::pipe2 (output, O_CLOEXEC) != 0)
                {
                    ADD_FAILURE() << "no pipe for the listening program";
                    return;
                }
                posix_spawn_file_actions_t files;
                posix_spawn_file_actions_init (&files);
                posix_spawn_file_actions_adddup2 (&files, output[1], STDOUT_FILENO);
                auto parent = std::to_string (::getpid());
                char* arguments[] = { const_cast<char*> (BREVALT_LISTENING_PROCESS), parent.data(), nullptr };
                if (::posix_spawn (&pid, arguments[0], &files, nullptr, arguments, environ) != 0)
                    pid = 0;
                posix_spawn_file_actions_destroy (&files);
                ::close (output[1]);
                // Its first line says it listens; an end of file, that it ended instead.
                pollfd said { output[0], POLLIN, 0 };
                char first = 0;
                const bool listening = pid != 0 && ::poll (&said, 1, 30000) == 1 && ::read (output[0], &first, 1) == 1;
                ::close (output[0]);
                EXPECT_TRUE (listening) << "the listening program did not start listening";
            }

            ~ListeningProcess()
            {
                if (pid == 0)
                    return;
                ::kill (pid, SIGKILL);
                int status = 0;
                ::waitpid (pid, &status, 0);
                EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
                    << "the listening program ended by itself with status " << status;
            }

            ListeningProcess (const ListeningProcess&) = delete;
            ListeningProcess& operator= (const ListeningProcess&) = delete;

        private:
            pid_t pid = 0;
        };

        // Runs on its own thread until told to stop, counting its rounds.
        class Repeating
        {
        public:
            explicit Repeating (std::function<void()> round)
                : thread ([this, round = std::move (round)] {
                      while (! stopping)
                      {
                          round();
                          ++rounds;
                      }
                  })
            {
            }

            ~Repeating() { stop(); }

            void stop()
            {
                stopping = true;
                if (thread.joinable())
                    thread.join();
            }

            std::atomic<int> rounds { 0 };

        private:
            std::atomic<bool> stopping { false };
            std::thread thread;
        };
    }

    class UeventDeliveryTest : public SimulatedUsbTest
    {
    protected:
        // Three devices leave and arrive at random moments, each on a thread of its own, while the
        // listeners come and go (when asked) and one listener stays throughout. A fourth device
        // arrives last: once the staying listener has heard that, it has heard everything before.
        void churnDevices (bool listenersComeAndGo, bool stayingListenerFallsBehind)
        {
            constexpr int deviceCount = 3, changesPerDevice = 300;
            std::vector<SimulatedDevice*> churned;
            for (int i = 0; i < deviceCount; ++i)
                churned.push_back (&plugInBootloader());

            std::atomic<int> changes { 0 };
            StayingListener staying (stayingListenerFallsBehind, changes);
            ASSERT_TRUE (staying.socket.bound) << std::strerror (errno);

            // In this process, udev monitors' sockets come and go (umockdev's preload keeps them in
            // a table it does not guard against threads: one thread opens and closes them all); and
            // programs that listen through libusb start, and are killed at random moments.
            std::vector<std::unique_ptr<Repeating>> comingAndGoing;
            if (listenersComeAndGo)
            {
                comingAndGoing.push_back (std::make_unique<Repeating> ([random = std::minstd_rand (1)] () mutable {
                    const UeventSocket monitor;
                    std::this_thread::sleep_for (std::chrono::microseconds (random() % 300));
                }));
                comingAndGoing.push_back (std::make_unique<Repeating> ([random = std::minstd_rand (2)] () mutable {
                    const ListeningProcess program;
                    std::this_thread::sleep_for (std::chrono::milliseconds (random() % 40));
                }));
            }

            std::vector<std::thread> churning;
            for (int i = 0; i < deviceCount; ++i)
                churning.emplace_back ([this, &changes, device = churned[std::size_t (i)], seed = i] {
                    std::mt19937 random ((unsigned) seed);
                    for (int change = 0; change < changesPerDevice; ++change)
                    {
                        const bool arriving = device->mode() == DeviceMode::absent;
                        if (arriving)
                            device->plugIn (DeviceMode::bootloader);
                        else
                            device->unplug();
                        ++changes;
                        // Each change reaches the bus, at a random moment for the listeners.
                        if (! eventually ([&] { return bus->isPresent (*device) == arriving; }))
                        {
                            ADD_FAILURE() << "a change never reached the bus";
                            return;
                        }
                        std::this_thread::sleep_for (std::chrono::microseconds (random() % 1000));
                    }
                });
            for (auto& thread : churning)
                thread.join();
            for (auto& listeners : comingAndGoing)
            {
                listeners->stop();
                EXPECT_GT (listeners->rounds, 1) << "listeners hardly came and went while the devices did";
            }

            // The last device arrives after every other change.
            for (auto* device : churned)
                ASSERT_TRUE (eventually ([&] { return bus->isPresent (*device) == (device->mode() != DeviceMode::absent); }));
            auto& last = plugInBootloader();
            ASSERT_TRUE (eventually ([&] { return staying.hasHeard ("add", bus->devicePath (last)); }))
                << "the staying listener never heard the last device arrive";
            const auto heard = staying.heardSoFar();

            // Every uevent the bus sent since the listener began, in order: consecutive sequence
            // numbers, and at each device's place arrivals and departures taking turns.
            EXPECT_EQ (heard.size(), std::size_t (deviceCount * changesPerDevice + 1))
                << "not one uevent for each change and the last arrival";
            std::map<std::string, std::string> lastActionAt;
            for (std::size_t i = 0; i < heard.size(); ++i)
            {
                if (i > 0)
                    ASSERT_EQ (heard[i].seqnum, heard[i - 1].seqnum + 1)
                        << "uevent " << i << " of " << heard.size() << " (" << heard[i].action << " " << heard[i].devpath
                        << ") does not follow the one before it";
                auto& lastAction = lastActionAt[heard[i].devpath];
                ASSERT_NE (heard[i].action, lastAction) << "twice " << heard[i].action << " at " << heard[i].devpath;
                lastAction = heard[i].action;
            }
            EXPECT_EQ (heard.back().devpath, bus->devicePath (last)) << "something was heard after the last arrival";
            // And what it heard last of each device is where the device is now.
            for (auto* device : churned)
                EXPECT_EQ (lastActionAt[bus->devicePath (*device)], device->mode() != DeviceMode::absent ? "add" : "remove");
        }
    };

    TEST_F (UeventDeliveryTest, ListenersThatComeAndGoWhileDevicesDoNeverEndTheProcess)
    {
        churnDevices (true, false);
    }

    TEST_F (UeventDeliveryTest, AListenerThatFallsBehindHearsEveryUeventInOrder)
    {
        churnDevices (false, true);
    }
}
