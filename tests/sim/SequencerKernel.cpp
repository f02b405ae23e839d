/*
 * Simulates the ALSA sequencer kernel's clients, ports, subscriptions and event routing in one
 * process-wide Kernel, whose Locked methods expect its mutex to be held. Events for user clients
 * go into that client's queue, which is signalled through the client's eventfd and the eventQueued
 * condition. Events for kernel clients' ports are turned back into MIDI bytes and recorded in a
 * Deliveries list, whose calls Deliveries::run makes later. Every change to clients, ports or
 * subscriptions is announced as an event from the system client's announce port to that port's
 * subscribers. eventsFromBytes and bytesFromEvent convert between raw MIDI bytes and sequencer
 * events with alsa-lib's MIDI event parser.
 */
#include "tests/sim/SequencerKernel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Brevalt::Sim::Sequencer
{
    namespace
    {
        constexpr int systemClient = SND_SEQ_CLIENT_SYSTEM;
        // The number the constructor gives the Midi Through client.
        constexpr int throughClient = 14;
        // eventsFromBytes uses this as the parser's buffer size, so a longer SysEx message comes
        // out as several variable events.
        constexpr std::size_t driverChunkBytes = 256;   // the kernel MIDI driver's event buffer

        // The full set of capabilities, which the through port has. The timer port gets every one
        // of them except DUPLEX.
        constexpr unsigned duplex = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ
                                    | SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX;

        bool isVariable (const snd_seq_event_t& head)
        {
            return (head.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE;
        }

        // One cell for the header plus one for each started header-sized piece of data. With a
        // 28-byte header, 0 data bytes need 1 cell, 28 need 2, and 29 need 3.
        int cellsOf (const Event& event)
        {
            constexpr std::size_t cellBytes = sizeof (snd_seq_event_t);
            return 1 + int ((event.data.size() + cellBytes - 1) / cellBytes);
        }

        // The client's descriptor polls readable while its queue holds an event (an eventfd that
        // counts up once per empty-to-waiting change and is read empty again).
        void markReadable (const Client& client)
        {
            // After breakLocked, the number names a pipe's write end instead of the eventfd, and
            // it must not be written to.
            if (client.broken)
                return;
            const std::uint64_t one = 1;
            // The eventfd is non-blocking, so this write never waits. The result is ignored.
            [[maybe_unused]] const auto written = ::write (client.eventFd, &one, sizeof one);
        }

        void markDrained (const Client& client)
        {
            if (client.broken)
                return;
            std::uint64_t count = 0;
            // Reading an eventfd resets its counter to zero, so a single read clears however many
            // writes came before.
            [[maybe_unused]] const auto read = ::read (client.eventFd, &count, sizeof count);
        }
    }

    // Makes each recorded call with its bytes, in the order they were recorded. Ports without a
    // receive function, such as the system client's, are skipped.
    void Deliveries::run() const
    {
        for (const auto& [receive, bytes] : calls)
            if (receive)
                receive (bytes);
    }

    Kernel& Kernel::get()
    {
        // Never destroyed: clients may still be closed while the process ends.
        static auto* kernel = new Kernel();
        return *kernel;
    }

    // Runs during Kernel::get's first call, before any other thread can reach the kernel, so the
    // Locked methods are called here without the mutex.
    Kernel::Kernel()
    {
        // What every desktop has: the system client with its timer and announce ports, and the
        // MIDI through port, which sends on whatever it is sent.
        auto& system = addClientLocked (systemClient, "System", true);
        system.ports[SND_SEQ_PORT_SYSTEM_TIMER] = { "Timer", duplex & ~SND_SEQ_PORT_CAP_DUPLEX, 0, {} };
        system.ports[SND_SEQ_PORT_SYSTEM_ANNOUNCE] = { "Announce", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0, {} };

        auto& through = addClientLocked (throughClient, "Midi Through", true);
        // The through port's receive function hands what it is sent to SimulatedSequencer::send,
        // as coming from client 14, port 0.
        through.ports[0] = { "Midi Through Port-0", duplex, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE,
                             [] (const Bytes& message) { SimulatedSequencer::get().send (throughClient, 0, message); } };
    }

    Client* Kernel::findLocked (int client) const
    {
        const auto found = clients.find (client);
        return found == clients.end() ? nullptr : found->second.get();
    }

    Port* Kernel::findPortLocked (Address address) const
    {
        auto* client = findLocked (address.client);
        if (client == nullptr)
            return nullptr;
        const auto found = client->ports.find (address.port);
        return found == client->ports.end() ? nullptr : &found->second;
    }

    // Steps from first until it finds a number no client has. For example, with first and first+1
    // taken and a step of 1, the answer is first+2.
    int Kernel::freeClientNumberLocked (int first, int step) const
    {
        int number = first;
        while (findLocked (number) != nullptr)
            number += step;
        return number;
    }

    // Only user clients get an eventfd, because kernel clients take their events through
    // Deliveries. An existing client with the same id is replaced. The returned reference stays
    // valid while the client stays in the map, because the map holds it through a unique_ptr.
    Client& Kernel::addClientLocked (int id, std::string name, bool kernel)
    {
        auto client = std::make_unique<Client>();
        client->id = id;
        client->name = std::move (name);
        client->kernel = kernel;
        if (! kernel)
            client->eventFd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        auto& added = *client;
        clients[id] = std::move (client);
        return added;
    }

    // CLIENT_START is announced after the client is added. The new client has no subscriptions
    // yet, so it does not receive its own announcement.
    Client& Kernel::addUserClientLocked (Deliveries& deliveries)
    {
        const int number = freeClientNumberLocked (firstUserClient, 1);
        auto& client = addClientLocked (number, "Client-" + std::to_string (number), false);
        announceLocked (SND_SEQ_EVENT_CLIENT_START, { number, 0 }, deliveries);
        return client;
    }

    // Ports go first, one at a time, so each unsubscription and PORT_EXIT is announced before
    // CLIENT_EXIT. id is taken by value, so it stays usable after the client is erased.
    void Kernel::removeClientLocked (int id, Deliveries& deliveries)
    {
        auto* client = findLocked (id);
        if (client == nullptr)
            return;
        while (! client->ports.empty())
            removePortLocked (*client, client->ports.begin()->first, deliveries);
        if (client->eventFd >= 0)
            ::close (client->eventFd);
        clients.erase (id);
        announceLocked (SND_SEQ_EVENT_CLIENT_EXIT, { id, 0 }, deliveries);
    }

    // A negative wanted number takes the lowest free port: with ports 0 and 2 taken, the answer is
    // 1. A wanted number already in use answers -EBUSY.
    int Kernel::addPortLocked (Client& client, int wanted, Port port, Deliveries& deliveries)
    {
        int number = wanted;
        if (number < 0)
            for (number = 0; client.ports.count (number) != 0; ++number) {}
        else if (client.ports.count (number) != 0)
            return -EBUSY;
        client.ports[number] = std::move (port);
        announceLocked (SND_SEQ_EVENT_PORT_START, { client.id, number }, deliveries);
        return number;
    }

    void Kernel::removePortLocked (Client& client, int port, Deliveries& deliveries)
    {
        const Address address { client.id, port };
        // An index is used because erase shifts the elements that follow. A removed entry is
        // copied first so the announcement can describe it, and i is not advanced after an erase.
        for (std::size_t i = 0; i < subscriptions.size();)
        {
            const auto subscription = subscriptions[i];
            if (subscription.sender == address || subscription.dest == address)
            {
                subscriptions.erase (subscriptions.begin() + std::ptrdiff_t (i));
                announceSubscriptionLocked (SND_SEQ_EVENT_PORT_UNSUBSCRIBED, subscription, deliveries);
            }
            else
            {
                ++i;
            }
        }
        client.ports.erase (port);
        announceLocked (SND_SEQ_EVENT_PORT_EXIT, address, deliveries);
    }

    // The checks run in this order: a missing port answers -ENOENT, and missing READ or WRITE
    // capability answers -EPERM. A port of another client without the SUBS permission also answers
    // -EPERM. A client of another that refuses subscriptions, or an identical existing
    // subscription, answers -EBUSY.
    int Kernel::subscribeLocked (int requester, Address sender, Address dest, Deliveries& deliveries)
    {
        auto* from = findPortLocked (sender);
        auto* to = findPortLocked (dest);
        if (from == nullptr || to == nullptr)
            return -ENOENT;
        if ((from->capability & SND_SEQ_PORT_CAP_READ) == 0 || (to->capability & SND_SEQ_PORT_CAP_WRITE) == 0)
            return -EPERM;
        // Another client's port must allow the subscription; one's own needs no leave.
        if (sender.client != requester && (from->capability & SND_SEQ_PORT_CAP_SUBS_READ) == 0)
            return -EPERM;
        if (dest.client != requester && (to->capability & SND_SEQ_PORT_CAP_SUBS_WRITE) == 0)
            return -EPERM;
        // findLocked cannot return null here, because findPortLocked has already found both ports.
        for (const int held : { sender.client, dest.client })
            if (held != requester && findLocked (held)->refuseSubscriptions)
                return -EBUSY;
        for (const auto& existing : subscriptions)
            if (existing.sender == sender && existing.dest == dest)
                return -EBUSY;

        // The subscription is added before it is announced. A new subscription to the announce
        // port therefore receives its own PORT_SUBSCRIBED event.
        subscriptions.push_back ({ sender, dest });
        announceSubscriptionLocked (SND_SEQ_EVENT_PORT_SUBSCRIBED, subscriptions.back(), deliveries);
        return 0;
    }

    int Kernel::unsubscribeLocked (Address sender, Address dest, Deliveries& deliveries)
    {
        // The function returns right after erase, so the invalidated iterator is never used again.
        // No match answers -ENOENT.
        for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it)
        {
            if (it->sender == sender && it->dest == dest)
            {
                const auto subscription = *it;
                subscriptions.erase (it);
                announceSubscriptionLocked (SND_SEQ_EVENT_PORT_UNSUBSCRIBED, subscription, deliveries);
                return 0;
            }
        }
        return -ENOENT;
    }

    // SUBSCRIBERS sends to every destination subscribed to the sender; any other address sends to
    // that address alone. A target whose client or port has gone is skipped. The answer counts
    // each target found, even where the event was then lost.
    int Kernel::dispatchLocked (Event event, Address sender, Address dest, Deliveries& deliveries)
    {
        std::vector<Address> targets;
        if (dest.client == SND_SEQ_ADDRESS_SUBSCRIBERS)
        {
            for (const auto& subscription : subscriptions)
                if (subscription.sender == sender)
                    targets.push_back (subscription.dest);
        }
        else
        {
            targets.push_back (dest);
        }

        int reached = 0;
        for (const auto& target : targets)
        {
            auto* client = findLocked (target.client);
            auto* port = findPortLocked (target);
            if (client == nullptr || port == nullptr)
                continue;
            if (client->kernel)
            {
                // The kernel's MIDI driver drops what does not fit the device's output buffer and
                // answers success all the same.
                ++reached;
                if (! client->outputOverrun)
                    deliveries.calls.emplace_back (port->receive, bytesFromEvent (event));
                continue;
            }
            ++reached;
            Event copy = event;
            // For a SUBSCRIBERS send, the destination is rewritten to the actual target, so each
            // receiver sees its own address.
            copy.head.source.client = (unsigned char) sender.client;
            copy.head.source.port = (unsigned char) sender.port;
            copy.head.dest.client = (unsigned char) target.client;
            copy.head.dest.port = (unsigned char) target.port;
            queueLocked (*client, std::move (copy));
        }
        return reached;
    }

    // A fixed-length event whose data.addr names the client or port, sent from the system announce
    // port to all of its subscribers.
    void Kernel::announceLocked (unsigned char type, Address about, Deliveries& deliveries)
    {
        Event event;
        event.head.type = type;
        event.head.flags = SND_SEQ_EVENT_LENGTH_FIXED;
        event.head.data.addr.client = (unsigned char) about.client;
        event.head.data.addr.port = (unsigned char) about.port;
        dispatchLocked (std::move (event), { systemClient, SND_SEQ_PORT_SYSTEM_ANNOUNCE },
                        { SND_SEQ_ADDRESS_SUBSCRIBERS, 0 }, deliveries);
    }

    void Kernel::announceSubscriptionLocked (unsigned char type, const Subscription& subscription, Deliveries& deliveries)
    {
        Event event;
        event.head.type = type;
        event.head.flags = SND_SEQ_EVENT_LENGTH_FIXED;
        event.head.data.connect.sender = { (unsigned char) subscription.sender.client, (unsigned char) subscription.sender.port };
        event.head.data.connect.dest = { (unsigned char) subscription.dest.client, (unsigned char) subscription.dest.port };
        dispatchLocked (std::move (event), { systemClient, SND_SEQ_PORT_SYSTEM_ANNOUNCE },
                        { SND_SEQ_ADDRESS_SUBSCRIBERS, 0 }, deliveries);
    }

    // Example: with poolCells 10 and 9 cells queued, an event needing 2 cells sets overran and is
    // dropped. Later events still queue while there is room for them.
    void Kernel::queueLocked (Client& client, Event event)
    {
        if (client.broken)
            return;
        // As the kernel: an event for which the pool has too few free cells is lost, and the
        // client's next read learns of it.
        const int cells = cellsOf (event);
        if (client.cellsQueued + cells > client.poolCells)
        {
            client.overran = true;
            return;
        }
        // The eventfd is written only when the queue goes from empty to waiting, and read when it
        // empties again. Its counter is therefore nonzero exactly while the queue holds events.
        const bool wasEmpty = client.queue.empty();
        client.queue.push_back (std::move (event));
        client.cellsQueued += cells;
        if (wasEmpty)
            markReadable (client);
        eventQueued.notify_all();
    }

    int Kernel::readLocked (Client& client, Event& event)
    {
        if (client.broken)
            return -EBADFD;
        // An overrun empties the whole queue and is reported once. emptyQueueLocked clears the
        // flag, so the next read goes on normally.
        if (client.overran)
        {
            emptyQueueLocked (client);
            return -ENOSPC;
        }
        if (client.queue.empty())
            return 0;
        // The kernel puts back an event that does not fit in the reader's buffer.
        if (sizeof (snd_seq_event_t) + client.queue.front().data.size() > alsaInputBufferBytes)
            return -EAGAIN;

        event = std::move (client.queue.front());
        client.queue.pop_front();
        client.cellsQueued -= cellsOf (event);
        if (client.queue.empty())
            markDrained (client);
        lastReader = std::this_thread::get_id();
        return 1;
    }

    void Kernel::dropInputLocked (Client& client)
    {
        if (! client.broken)
            emptyQueueLocked (client);
    }

    // markDrained is called only when the queue is non-empty, because only then is the eventfd's
    // counter nonzero.
    void Kernel::emptyQueueLocked (Client& client)
    {
        if (! client.queue.empty())
            markDrained (client);
        client.queue.clear();
        client.cellsQueued = 0;
        client.overran = false;
    }

    // Kernel clients and clients already broken are left alone. If the pipe cannot be made, the
    // client stays unbroken.
    void Kernel::breakLocked (Client& client)
    {
        if (client.kernel || client.broken)
            return;
        // The write end of a pipe whose reader is gone polls as an error, under the same number.
        // A poll already waiting goes on watching what the number named before: it is woken.
        int ends[2];
        if (::pipe2 (ends, O_CLOEXEC) != 0)
            return;
        // Written before the dup3, so a poll already waiting on the eventfd wakes. Its waiters
        // then see the error on the new descriptor.
        markReadable (client);
        ::close (ends[0]);
        ::dup3 (ends[1], client.eventFd, O_CLOEXEC);
        ::close (ends[1]);
        client.broken = true;
        client.queue.clear();
        client.cellsQueued = 0;
        // Waiters in snd_seq_event_input wake up and get -EBADFD from readLocked.
        eventQueued.notify_all();
    }

    // The parser keeps state across calls, so a message may span several encode calls. NONE means
    // the bytes were taken but no event is complete yet. If the parser cannot be made, the answer
    // is empty; if encoding stops taking bytes, the bytes left are dropped.
    std::vector<Event> eventsFromBytes (const Bytes& message)
    {
        std::vector<Event> events;
        snd_midi_event_t* parser = nullptr;
        if (snd_midi_event_new (driverChunkBytes, &parser) < 0)
            return events;

        const auto* data = message.data();
        long remaining = long (message.size());
        while (remaining > 0)
        {
            snd_seq_event_t head;
            snd_seq_ev_clear (&head);
            const long used = snd_midi_event_encode (parser, data, remaining, &head);
            if (used <= 0)
                break;
            data += used;
            remaining -= used;
            if (head.type == SND_SEQ_EVENT_NONE)
                continue;

            Event event;
            event.head = head;
            if (isVariable (head))
            {
                // The data pointer points into the parser's buffer, which is reused by the next
                // encode and freed at the end. The bytes are therefore copied.
                const auto* chunk = static_cast<const std::uint8_t*> (head.data.ext.ptr);
                event.data.assign (chunk, chunk + head.data.ext.len);
                event.head.data.ext.ptr = nullptr;
            }
            events.push_back (std::move (event));
        }
        snd_midi_event_free (parser);
        return events;
    }

    Bytes bytesFromEvent (const Event& event)
    {
        // A variable event, such as SysEx, already carries its raw bytes.
        if (isVariable (event.head))
            return event.data;

        Bytes bytes (16);
        snd_midi_event_t* parser = nullptr;
        if (snd_midi_event_new (bytes.size(), &parser) < 0)
            return {};
        // Turns off running status, so each event's bytes begin with their own status byte.
        snd_midi_event_no_status (parser, 1);
        const long length = snd_midi_event_decode (parser, bytes.data(), long (bytes.size()), &event.head);
        snd_midi_event_free (parser);
        // A failed decode gives an empty result, which the kernel client's receive function is
        // still called with.
        bytes.resize (length > 0 ? std::size_t (length) : 0);
        return bytes;
    }
}
