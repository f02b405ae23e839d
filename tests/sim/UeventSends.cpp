#include "tests/sim/UeventSends.h"

#include "tests/sim/NextInLine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Brevalt::Sim
{
    namespace
    {
        using Clock = std::chrono::steady_clock;
        using SendmsgFunction = ssize_t (*) (int, const msghdr*, int);

        // Looked up at the first call, which may come before this library's start-up code has run.
        ssize_t nextSendmsg (int socket, const msghdr* message, int flags)
        {
            static const auto next = nextInLine<SendmsgFunction> ("sendmsg");
            return next (socket, message, flags);
        }

        sockaddr_un addressOf (const std::string& path)
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof (address.sun_path))
                throw std::runtime_error ("simulated USB bus: socket path too long: " + path);
            std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
            return address;
        }

        bool isConnectedTo (int socket, const std::string& path)
        {
            sockaddr_un peer {};
            socklen_t length = sizeof (peer);
            return ::getpeername (socket, reinterpret_cast<sockaddr*> (&peer), &length) == 0
                && peer.sun_family == AF_UNIX && path == peer.sun_path;
        }

        // A listener that has gone, or whose file is a stale one of a process that has ended.
        bool isGone (int error)
        {
            return error == ECONNREFUSED || error == ENOENT || error == ENOTCONN || error == EPIPE || error == ECONNRESET;
        }

        constexpr auto reportEvery = std::chrono::seconds (10);
    }

    struct UeventDelivery::Queues
    {
        // One listener as it was when a uevent was first queued for it: its file (named once, and
        // bound anew only by a process with the same id after the first has ended: the inode tells
        // them apart) and a socket connected to it.
        struct Listener
        {
            std::string path;
            ino_t inode = 0;
            int socket = -1;
            std::deque<std::string> waiting;
            Clock::time_point lastRead;   // when it last took one, or its queue began
            int reports = 0;
        };

        std::string relayPath, listenerFolder;
        int relay = -1;
        int wake[2] { -1, -1 };
        std::mutex lock;
        std::list<Listener> listeners;   // under lock
        // Files whose listener had gone when last tried (a killed program's stay behind), as they
        // were then: passed over without a connection tried each time. Under lock.
        std::map<std::string, std::pair<ino_t, timespec>> refused;
        bool stopping = false;           // under lock
        std::thread deliverer;

        // On the thread whose send umockdev made: queues the uevent for each listener there now.
        void take (const msghdr& message)
        {
            std::string datagram;
            for (std::size_t i = 0; i < message.msg_iovlen; ++i)
                datagram.append (static_cast<const char*> (message.msg_iov[i].iov_base), message.msg_iov[i].iov_len);

            const std::lock_guard<std::mutex> guard (lock);
            std::vector<const Listener*> present;
            std::set<std::string> files;
            if (DIR* folder = ::opendir (listenerFolder.c_str()))
            {
                while (const dirent* entry = ::readdir (folder))
                    if (auto* listener = listenerAt (*files.insert (listenerFolder + "/" + entry->d_name).first))
                    {
                        if (listener->waiting.empty())
                            listener->lastRead = Clock::now();
                        listener->waiting.push_back (datagram);
                        // A listener that keeps up has it in its socket before the change returns,
                        // as from the kernel; only one that has fallen behind waits for the thread.
                        if (listener->waiting.size() == 1)
                            feed (*listener);
                        present.push_back (listener);
                    }
                ::closedir (folder);
            }
            for (auto file = refused.begin(); file != refused.end();)
                file = files.count (file->first) > 0 ? std::next (file) : refused.erase (file);
            // Those no longer there with nothing left for them: a new file would be a new listener.
            listeners.remove_if ([&] (Listener& l) {
                const bool stale = l.waiting.empty() && std::find (present.begin(), present.end(), &l) == present.end();
                if (stale)
                    ::close (l.socket);
                return stale;
            });
            const char one = 1;
            [[maybe_unused]] const auto written = ::write (wake[1], &one, 1);
        }

        // The listener bound at this path now, connected to; null when none is (not a socket, or
        // one whose listener has closed).
        Listener* listenerAt (const std::string& path)
        {
            struct stat file {};
            if (::lstat (path.c_str(), &file) != 0 || ! S_ISSOCK (file.st_mode))
                return nullptr;
            // A file bound anew (by a program with the id of one that ended) changes at least its
            // time of change.
            const auto gone = refused.find (path);
            if (gone != refused.end() && gone->second.first == file.st_ino
                && gone->second.second.tv_sec == file.st_ctim.tv_sec && gone->second.second.tv_nsec == file.st_ctim.tv_nsec)
                return nullptr;
            for (auto& listener : listeners)
                if (listener.path == path && listener.inode == file.st_ino)
                    return &listener;
            const int socket = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (socket < 0)
            {
                std::fprintf (stderr, "simulated USB bus: no socket for the uevent listener %s: %s\n", path.c_str(), std::strerror (errno));
                return nullptr;
            }
            const auto address = addressOf (path);
            if (::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            {
                const int error = errno;
                ::close (socket);
                if (isGone (error))
                    refused[path] = { file.st_ino, file.st_ctim };
                else
                    std::fprintf (stderr, "simulated USB bus: no connection to the uevent listener %s: %s\n", path.c_str(), std::strerror (error));
                return nullptr;
            }
            listeners.push_back ({ path, file.st_ino, socket, {}, Clock::now(), 0 });
            return &listeners.back();
        }

        // Gives the listener what it has room for; false when it has gone.
        static bool feed (Listener& listener)
        {
            while (! listener.waiting.empty())
            {
                auto& datagram = listener.waiting.front();
                iovec part { datagram.data(), datagram.size() };
                msghdr message {};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                if (nextSendmsg (listener.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                {
                    listener.waiting.pop_front();
                    listener.lastRead = Clock::now();
                    listener.reports = 0;
                    continue;
                }
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    return true;
                if (error == EINTR)
                    continue;
                if (! isGone (error))
                    std::fprintf (stderr, "simulated USB bus: uevents not sent to %s: %s\n", listener.path.c_str(), std::strerror (error));
                return false;
            }
            return true;
        }

        // A listener whose queue has not moved for a while says so now and then: a test that waits
        // for what it should have heard then tells what holds it.
        static void reportIfStuck (Listener& listener, Clock::time_point now)
        {
            if (listener.waiting.empty() || now - listener.lastRead < reportEvery * (listener.reports + 1))
                return;
            ++listener.reports;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (now - listener.lastRead).count();
            std::fprintf (stderr, "simulated USB bus: the uevent listener %s has read nothing for %lld s; %zu uevents wait for it\n",
                          listener.path.c_str(), (long long) seconds, listener.waiting.size());
        }

        // The delivering thread: waits until a listener with uevents waiting has room, or more come.
        void deliver()
        {
            std::unique_lock<std::mutex> guard (lock);
            std::vector<pollfd> watched;
            std::vector<Listener*> watchedListeners;
            while (! stopping)
            {
                watched.assign (1, { wake[0], POLLIN, 0 });
                watchedListeners.assign (1, nullptr);
                for (auto& listener : listeners)
                    if (! listener.waiting.empty())
                    {
                        watched.push_back ({ listener.socket, POLLOUT, 0 });
                        watchedListeners.push_back (&listener);
                    }
                guard.unlock();
                const int ready = ::poll (watched.data(), watched.size(), watched.size() > 1 ? 1000 : -1);
                guard.lock();
                if (ready < 0 && errno != EINTR)
                {
                    std::fprintf (stderr, "simulated USB bus: uevent delivery stopped: %s\n", std::strerror (errno));
                    return;
                }
                char drained[64];
                while (::read (wake[0], drained, sizeof (drained)) > 0) {}
                // Listeners are taken out only here, so those watched are all still there.
                const auto now = Clock::now();
                for (std::size_t i = 1; i < watched.size(); ++i)
                {
                    auto& listener = *watchedListeners[i];
                    if (watched[i].revents != 0 && ! feed (listener))
                    {
                        ::close (listener.socket);
                        listeners.remove_if ([&] (const Listener& l) { return &l == &listener; });
                        continue;
                    }
                    reportIfStuck (listener, now);
                }
            }
        }
    };

    namespace
    {
        // The process's delivery, for the send umockdev makes to its relay; changed under the lock.
        std::mutex currentLock;
        std::atomic<UeventDelivery::Queues*> current { nullptr };

        // A forked child has no delivering thread (and never takes the lock, which a thread it has
        // not may hold).
        void noDeliveryInChild() { current = nullptr; }
    }

    UeventDelivery::UeventDelivery (const std::string& testbedRoot) : queues (std::make_unique<Queues>())
    {
        const std::lock_guard<std::mutex> guard (currentLock);
        if (current != nullptr)
            throw std::logic_error ("simulated USB bus: a second uevent delivery in one process");
        // umockdev lists "<root>/event[0-9]*": the relay is the one file there.
        queues->relayPath = testbedRoot + "/event0-relay";
        queues->listenerFolder = testbedRoot + "/" + ueventListenerFolder;
        if (::mkdir (queues->listenerFolder.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error ("simulated USB bus: no folder for uevent listeners: " + queues->listenerFolder + ": " + std::strerror (errno));
        const auto address = addressOf (queues->relayPath);
        queues->relay = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (queues->relay < 0 || ::bind (queues->relay, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
            throw std::runtime_error ("simulated USB bus: no uevent relay at " + queues->relayPath + ": " + std::strerror (errno));
        if (::pipe2 (queues->wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error (std::string ("simulated USB bus: no pipe for uevent delivery: ") + std::strerror (errno));
        static const int childHandler = ::pthread_atfork (nullptr, nullptr, noDeliveryInChild);
        (void) childHandler;
        queues->deliverer = std::thread ([q = queues.get()] { q->deliver(); });
        current = queues.get();
    }

    UeventDelivery::~UeventDelivery()
    {
        {
            const std::lock_guard<std::mutex> guard (currentLock);
            current = nullptr;
        }
        {
            const std::lock_guard<std::mutex> guard (queues->lock);
            queues->stopping = true;
        }
        const char one = 1;
        [[maybe_unused]] const auto written = ::write (queues->wake[1], &one, 1);
        queues->deliverer.join();
        for (auto& listener : queues->listeners)
            ::close (listener.socket);
        ::close (queues->wake[0]);
        ::close (queues->wake[1]);
        ::close (queues->relay);
        ::unlink (queues->relayPath.c_str());
    }
}

using namespace Brevalt::Sim;

// umockdev sends a uevent to the relay: it is queued for the listeners instead.
extern "C" ssize_t sendmsg (int socket, const msghdr* message, int flags)
{
    if (current == nullptr || message == nullptr)
        return nextSendmsg (socket, message, flags);
    const std::lock_guard<std::mutex> guard (currentLock);
    auto* const delivery = current.load();
    if (delivery == nullptr || ! isConnectedTo (socket, delivery->relayPath))
        return nextSendmsg (socket, message, flags);
    delivery->take (*message);
    ssize_t length = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
        length += (ssize_t) message->msg_iov[i].iov_len;
    return length;
}
