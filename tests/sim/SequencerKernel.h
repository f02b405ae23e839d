#pragma once
// The state of the simulated sequencer and the kernel's side of each request: shared by the
// control interface (SimulatedSequencer.cpp) and alsa-lib's entry points (SequencerEntryPoints.cpp).
// Everything named ...Locked runs with `mutex` held; deliveries to kernel ports are collected and
// made after it is released, so a receiver may call the sequencer again.
#include "tests/sim/SimulatedSequencer.h"

#include <alsa/asoundlib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Brevalt::Sim::Sequencer
{
    using Bytes = SimulatedSequencer::Bytes;

    struct Address
    {
        int client = 0, port = 0;
        bool operator== (const Address& other) const { return client == other.client && port == other.port; }
    };

    // One event as it waits in a client's queue: the fixed part and, for a variable-length event
    // (system exclusive), its data.
    struct Event
    {
        snd_seq_event_t head {};
        Bytes data;
    };

    struct Port
    {
        std::string name;
        unsigned capability = 0;
        unsigned type = 0;
        SimulatedSequencer::Receiver receive;   // kernel ports only
    };

    struct Client
    {
        int id = 0;
        std::string name;
        bool kernel = false;
        std::map<int, Port> ports;
        bool refuseSubscriptions = false;

        // User clients: the events waiting to be read, and the descriptor that polls readable
        // while there are any.
        std::deque<Event> queue;
        int eventFd = -1;
    };

    struct Subscription
    {
        Address sender, dest;
    };

    // Receivers of kernel ports to call once the lock is released.
    struct Deliveries
    {
        std::vector<std::pair<SimulatedSequencer::Receiver, Bytes>> calls;
        void run() const;
    };

    class Kernel
    {
    public:
        static Kernel& get();

        mutable std::mutex mutex;
        std::condition_variable eventQueued;
        std::map<int, std::unique_ptr<Client>> clients;
        std::vector<Subscription> subscriptions;
        int userClientsOpened = 0;
        std::thread::id lastReader;

        Client* findLocked (int client) const;
        Port* findPortLocked (Address address) const;
        int freeClientNumberLocked (int first, int step) const;

        Client& addClientLocked (int id, std::string name, bool kernel);
        void removeClientLocked (int id, Deliveries& deliveries);
        int addPortLocked (Client& client, int wanted, Port port, Deliveries& deliveries);
        void removePortLocked (Client& client, int port, Deliveries& deliveries);

        // 0 or a negative errno, as the kernel answers a subscription request from `requester`.
        int subscribeLocked (int requester, Address sender, Address dest, Deliveries& deliveries);
        int unsubscribeLocked (Address sender, Address dest, Deliveries& deliveries);

        // Delivers one event from `sender` to `dest` (a port, or every subscriber of the sender).
        // Returns how many ports it reached.
        int dispatchLocked (Event event, Address sender, Address dest, Deliveries& deliveries);
        // The system client's announce port tells its subscribers.
        void announceLocked (unsigned char type, Address about, Deliveries& deliveries);
        void announceSubscriptionLocked (unsigned char type, const Subscription& subscription, Deliveries& deliveries);

        // Takes the oldest event waiting for the client; false when there is none.
        bool takeLocked (Client& client, Event& event);

    private:
        Kernel();
        void queueLocked (Client& client, Event event);
    };

    // Runs fn (Kernel&, Deliveries&) with the kernel locked, then makes the deliveries it
    // collected; returns what fn returns.
    template <typename Fn>
    auto locked (Fn fn)
    {
        auto& kernel = Kernel::get();
        Deliveries deliveries;
        std::unique_lock<std::mutex> guard (kernel.mutex);
        auto result = fn (kernel, deliveries);
        guard.unlock();
        deliveries.run();
        return result;
    }

    // A port's MIDI bytes as the kernel's MIDI driver turns them into events (system exclusive in
    // chunks of at most 256 bytes), and an event as it goes out to a device again.
    std::vector<Event> eventsFromBytes (const Bytes& message);
    Bytes bytesFromEvent (const Event& event);
}
