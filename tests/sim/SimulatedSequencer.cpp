/*
 * Implements SimulatedSequencer's members on the process-wide Kernel from SequencerKernel.h.
 * Members that can announce or deliver events go through locked, which hands the lambda the kernel
 * and a Deliveries list to fill, and returns the lambda's value. Simple flag changes go through
 * changeClient or take kernel.mutex directly. Queries take the same mutex, so each one reads the
 * kernel's clients, ports and subscriptions in a single consistent step.
 */
#include "tests/sim/SimulatedSequencer.h"

#include "tests/sim/SequencerKernel.h"

namespace Brevalt::Sim
{
    using namespace Sequencer;

    namespace
    {
        // clientsPerCard is the step between card numbers passed to freeClientNumberLocked: with
        // 20 already taken, the next kernel client gets 24.
        constexpr int firstCardClient = 20, clientsPerCard = 4;

        // A port others can subscribe to, to hear what it sends (readable) or to send to it.
        unsigned capabilityOf (bool readable, bool writable)
        {
            // Readable only yields READ|SUBS_READ; both directions add DUPLEX; neither yields 0,
            // so no one can subscribe to the port.
            unsigned capability = 0;
            if (readable)
                capability |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            if (writable)
                capability |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            if (readable && writable)
                capability |= SND_SEQ_PORT_CAP_DUPLEX;
            return capability;
        }

        // Changes a client that exists, with the kernel locked.
        template <typename Change>
        void changeClient (int client, Change change)
        {
            // An unknown client number is ignored without error. The change runs under
            // kernel.mutex, a non-recursive std::mutex, so it must not lock it again.
            auto& kernel = Kernel::get();
            const std::lock_guard<std::mutex> guard (kernel.mutex);
            if (auto* found = kernel.findLocked (client))
                change (kernel, *found);
        }
    }

    SimulatedSequencer& SimulatedSequencer::get()
    {
        // Never deleted, so no destructor runs at process exit and calls made late in shutdown
        // still find it.
        static auto* sequencer = new SimulatedSequencer();
        return *sequencer;
    }

    int SimulatedSequencer::addKernelClient (const std::string& name, const std::vector<KernelPort>& ports)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            const int id = kernel.freeClientNumberLocked (firstCardClient, clientsPerCard);
            // The true marks it a kernel client, which openUserClients and userClients leave out.
            auto& client = kernel.addClientLocked (id, name, true);
            // CLIENT_START is queued before any port is added, so each port's announcement from
            // addPortLocked follows it in deliveries.
            kernel.announceLocked (SND_SEQ_EVENT_CLIENT_START, { id, 0 }, deliveries);
            for (const auto& port : ports)
            {
                // Port number -1 leaves the number to the kernel; the header gives ports numbered
                // from 0.
                kernel.addPortLocked (client, -1,
                                      { port.name, capabilityOf (port.readable, port.writable),
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT,
                                        port.receive },
                                      deliveries);
            }
            return id;
        });
    }

    int SimulatedSequencer::addProgramClient (const std::vector<ProgramPort>& ports)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            // Unlike kernel clients, the number is chosen inside addUserClientLocked.
            auto& client = kernel.addUserClientLocked (deliveries);
            for (const auto& port : ports)
            {
                kernel.addPortLocked (client, -1,
                                      { port.name, capabilityOf (port.readable, port.writable),
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION, {} },
                                      deliveries);
            }
            return client.id;
        });
    }

    void SimulatedSequencer::removeClient (int client)
    {
        locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            kernel.removeClientLocked (client, deliveries);
            // The value only satisfies locked's return; removeClient discards it.
            return 0;
        });
    }

    void SimulatedSequencer::renamePort (int client, int port, const std::string& name)
    {
        locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            auto* found = kernel.findPortLocked ({ client, port });
            // An unknown port or an unchanged name announces nothing, so subscribers see no
            // spurious PORT_CHANGE.
            if (found == nullptr || found->name == name)
                return 0;
            found->name = name;
            kernel.announceLocked (SND_SEQ_EVENT_PORT_CHANGE, { client, port }, deliveries);
            return 0;
        });
    }

    void SimulatedSequencer::setSubscriptionsRefused (int client, bool refused)
    {
        changeClient (client, [refused] (Kernel&, Client& found) { found.refuseSubscriptions = refused; });
    }

    void SimulatedSequencer::setOutputOverrun (int client, bool overrun)
    {
        // Overrun only takes hold on kernel clients; for a user client the flag is forced to false
        // whatever was asked.
        changeClient (client, [overrun] (Kernel&, Client& found) { found.outputOverrun = found.kernel && overrun; });
    }

    void SimulatedSequencer::holdOpens()
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        // Only the flag is set here; waitForHeldOpen then waits for opensWaiting to rise above 0.
        kernel.opensHeld = true;
    }

    bool SimulatedSequencer::waitForHeldOpen (std::chrono::milliseconds timeout)
    {
        auto& kernel = Kernel::get();
        std::unique_lock<std::mutex> guard (kernel.mutex);
        // With a predicate, wait_for returns the predicate's value, so a timeout with no open
        // waiting gives false.
        return kernel.opensChanged.wait_for (guard, timeout, [&] { return kernel.opensHeld && kernel.opensWaiting > 0; });
    }

    void SimulatedSequencer::letOpensGo()
    {
        auto& kernel = Kernel::get();
        {
            const std::lock_guard<std::mutex> guard (kernel.mutex);
            // The flag is cleared under the lock and waiters are notified after it is released;
            // they recheck under the lock, so no wakeup is lost.
            kernel.opensHeld = false;
        }
        kernel.opensChanged.notify_all();
    }

    void SimulatedSequencer::setDeviceFilePresent (bool present)
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        kernel.deviceFilePresent = present;
    }

    void SimulatedSequencer::setInputPoolCells (int client, int cells)
    {
        changeClient (client, [cells] (Kernel&, Client& found) { found.poolCells = cells; });
    }

    void SimulatedSequencer::breakClient (int client)
    {
        changeClient (client, [] (Kernel& kernel, Client& found) { kernel.breakLocked (found); });
    }

    int SimulatedSequencer::send (int client, int port, const Bytes& message)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            int reached = 0;
            // An unknown sending port dispatches nothing and reaches 0.
            if (kernel.findPortLocked ({ client, port }) == nullptr)
                return reached;
            // One message can become several events, such as system-exclusive chunks of at most
            // 256 bytes. The result is the most subscribers any one event reached, not a sum: a
            // 600-byte message in three events, each reaching 2 subscribers, returns 2.
            for (auto& event : eventsFromBytes (message))
                reached = std::max (reached, kernel.dispatchLocked (std::move (event), { client, port },
                                                                    { SND_SEQ_ADDRESS_SUBSCRIBERS, 0 }, deliveries));
            return reached;
        });
    }

    int SimulatedSequencer::openUserClients() const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        return int (std::count_if (kernel.clients.begin(), kernel.clients.end(),
                                   [] (const auto& entry) { return ! entry.second->kernel; }));
    }

    int SimulatedSequencer::userClientsOpened() const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        return kernel.userClientsOpened;
    }

    std::vector<int> SimulatedSequencer::userClients() const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        std::vector<int> numbers;
        for (const auto& [number, client] : kernel.clients)
            if (! client->kernel)
                numbers.push_back (number);
        return numbers;
    }

    bool SimulatedSequencer::inputWaiting (int client) const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        const auto* found = kernel.findLocked (client);
        // A recorded overrun counts as waiting even with an empty queue, because the next read
        // still has the ENOSPC to report.
        return found != nullptr && (! found->queue.empty() || found->overran);
    }

    int SimulatedSequencer::subscriptionsOf (int client) const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        return int (std::count_if (kernel.subscriptions.begin(), kernel.subscriptions.end(), [&] (const Subscription& s) {
            // A subscription between two ports of the same client is counted once.
            return s.sender.client == client || s.dest.client == client;
        }));
    }

    std::thread::id SimulatedSequencer::lastReaderThread() const
    {
        auto& kernel = Kernel::get();
        const std::lock_guard<std::mutex> guard (kernel.mutex);
        return kernel.lastReader;
    }
}
