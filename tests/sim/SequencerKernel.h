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

    // The kernel's input pool of a user client, in cells of the size of one event (28 bytes): a
    // fixed event takes one, a variable one a head cell and one per 28 bytes of its data.
    constexpr int defaultInputPoolCells = 200;
    // alsa-lib's buffer for what one read of the sequencer brings: 500 events' worth. A single
    // event that does not fit in it cannot be read at all.
    constexpr std::size_t alsaInputBufferBytes = 500 * sizeof (snd_seq_event_t);
    // The kernel numbers the clients of programs from here on, after every card's.
    constexpr int firstUserClient = 128;

    struct Client
    {
        int id = 0;
        std::string name;
        bool kernel = false;
        std::map<int, Port> ports;
        bool refuseSubscriptions = false;
        // Kernel clients: the device's output buffer is full, and what is sent to its ports is
        // dropped by the kernel's MIDI driver, which still answers the sender with success.
        bool outputOverrun = false;

        // User clients: the events waiting to be read, the cells they hold, whether an event was
        // lost for want of cells since the last read, and the descriptor that polls readable while
        // any event waits. A broken client's descriptor reports an error instead.
        std::deque<Event> queue;
        int cellsQueued = 0;
        int poolCells = defaultInputPoolCells;
        bool overran = false;
        int eventFd = -1;
        bool broken = false;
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
        bool deviceFilePresent = true;   // /dev/snd/seq
        // Opens wait while held; how many wait now.
        bool opensHeld = false;
        int opensWaiting = 0;
        std::condition_variable opensChanged;

        Client* findLocked (int client) const;
        Port* findPortLocked (Address address) const;
        int freeClientNumberLocked (int first, int step) const;

        Client& addClientLocked (int id, std::string name, bool kernel);
        // A program's client, numbered as the kernel numbers them, and announced.
        Client& addUserClientLocked (Deliveries& deliveries);
        void removeClientLocked (int id, Deliveries& deliveries);
        int addPortLocked (Client& client, int wanted, Port port, Deliveries& deliveries);
        void removePortLocked (Client& client, int port, Deliveries& deliveries);

        // 0 or a negative errno, as the kernel answers a subscription request from `requester`.
        int subscribeLocked (int requester, Address sender, Address dest, Deliveries& deliveries);
        int unsubscribeLocked (Address sender, Address dest, Deliveries& deliveries);

        // Delivers one event from `sender` to `dest` (a port, or every subscriber of the sender).
        // Returns how many ports it reached. A receiver never fails the sender: the kernel delivers
        // a direct event without telling it what became of it.
        int dispatchLocked (Event event, Address sender, Address dest, Deliveries& deliveries);
        // The system client's announce port tells its subscribers.
        void announceLocked (unsigned char type, Address about, Deliveries& deliveries);
        void announceSubscriptionLocked (unsigned char type, const Subscription& subscription, Deliveries& deliveries);

        // One read of the client's queue, as the kernel answers it: 1 with the oldest event taken,
        // 0 when none waits, -ENOSPC once after an overrun (which empties the queue), -EAGAIN
        // while the oldest event is too large for alsa-lib's buffer (it stays queued).
        int readLocked (Client& client, Event& event);
        // Empties the client's queue and forgets an overrun.
        void dropInputLocked (Client& client);
        // The client's descriptor reports an error from now on, and the client can neither read
        // nor send events.
        void breakLocked (Client& client);

    private:
        Kernel();
        void queueLocked (Client& client, Event event);
        void emptyQueueLocked (Client& client);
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
