// alsa-lib's sequencer functions that the tool's ALSA code calls (platform/midi), answered by the
// simulated kernel; the test sim_sequencer_entry_points checks that none is missing. A handle is
// freed by snd_seq_close, as alsa-lib frees it, so a use after close is an error the sanitizers see.
#include "tests/sim/SequencerKernel.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

using namespace Brevalt::Sim::Sequencer;

// The object behind the snd_seq_t pointer that the API hands out. It holds the simulated client's
// number, the eventfd number that snd_seq_poll_descriptors gives out, whether input blocks, and
// the storage for the last event read.
struct _snd_seq
{
    int client = 0;
    int eventFd = -1;
    bool nonblocking = false;
    // *ev from snd_seq_event_input points at current.head, and a variable event's data pointer
    // points into current.data. Both are replaced by the next input call on this handle, and both
    // go when snd_seq_close frees the handle.
    Event current;   // the event snd_seq_event_input handed out last
};

// describeClient fills this. client is also the key that snd_seq_query_next_client searches upward
// from, so each answer becomes the start of the next query.
struct _snd_seq_client_info
{
    int client = 0;
    char name[64] = {};
    snd_seq_client_type_t type = SND_SEQ_KERNEL_CLIENT;
};

// client and port are the key that snd_seq_query_next_port uses. port is replaced with each
// answer, so repeated queries walk a client's ports in order.
struct _snd_seq_port_info
{
    int client = 0, port = 0;
    char name[64] = {};
    unsigned capability = 0, type = 0;
};

namespace
{
    // Copies at most 63 characters and always writes the terminator, which strncpy leaves out when
    // the name fills the buffer.
    void copyName (char (&target)[64], const std::string& name)
    {
        std::strncpy (target, name.c_str(), sizeof target - 1);
        target[sizeof target - 1] = 0;
    }

    // Kernel clients are the system's, the MIDI through port's and the sound cards' (a USB-MIDI
    // device's among them); every program's, the tool's too, is a user client.
    void describeClient (const Client& client, _snd_seq_client_info& info)
    {
        info.client = client.id;
        copyName (info.name, client.name);
        info.type = client.kernel ? SND_SEQ_KERNEL_CLIENT : SND_SEQ_USER_CLIENT;
    }
}

extern "C"
{
    // Waits while opensHeld is set, then checks deviceFilePresent in a separate locked call. When
    // the file is absent, *handle stays null and the answer is -ENOENT. Otherwise a new user
    // client is added under the kernel's lock, which announces CLIENT_START. The name and stream
    // arguments are not used.
    int snd_seq_open (snd_seq_t** handle, const char*, int, int mode)
    {
        *handle = nullptr;
        {
            auto& kernel = Kernel::get();
            std::unique_lock<std::mutex> guard (kernel.mutex);
            // The waiter count and the notify let a thread waiting on opensChanged see that an
            // open has arrived while opens are held.
            ++kernel.opensWaiting;
            kernel.opensChanged.notify_all();
            // The wait releases the mutex while it waits. The predicate is checked again after
            // every wakeup, so a spurious wakeup does not let the open through.
            kernel.opensChanged.wait (guard, [&] { return ! kernel.opensHeld; });
            --kernel.opensWaiting;
        }
        if (! locked ([] (Kernel& kernel, Deliveries&) { return kernel.deviceFilePresent; }))
        {
            // alsa-lib's hardware layer reports the failed open of the device file, on the
            // opening thread, before it answers: through the library's log where it has one.
#if SND_LIB_VERSION >= SND_LIB_VER (1, 2, 15)
            snd_lib_log (SND_LOG_ERROR, 0, "seq_hw.c", __LINE__, "snd_seq_hw_open", ENOENT, "open %s failed", "/dev/snd/seq");
#else
            snd_lib_error ("seq_hw.c", __LINE__, "snd_seq_hw_open", ENOENT, "open %s failed", "/dev/snd/seq");
#endif
            // Errors are negative errno values, as for every function here.
            return -ENOENT;
        }

        // The caller owns the handle until snd_seq_close deletes it.
        auto* opened = new _snd_seq();
        // Only snd_seq_event_input reads this flag: with it set, an empty queue answers -EAGAIN
        // instead of waiting.
        opened->nonblocking = (mode & SND_SEQ_NONBLOCK) != 0;
        locked ([opened] (Kernel& kernel, Deliveries& deliveries) {
            const auto& client = kernel.addUserClientLocked (deliveries);
            opened->client = client.id;
            // The handle keeps the descriptor's number. breakLocked later dup3s a pipe end onto
            // that same number, so the number given to poll stays valid after the client breaks.
            opened->eventFd = client.eventFd;
            ++kernel.userClientsOpened;
            return 0;
        });
        *handle = opened;
        return 0;
    }

    // removeClientLocked removes each port first, which announces every unsubscription and
    // PORT_EXIT before CLIENT_EXIT. If the client is already gone, the removal does nothing, and
    // the handle is deleted either way.
    int snd_seq_close (snd_seq_t* handle)
    {
        locked ([handle] (Kernel& kernel, Deliveries& deliveries) {
            kernel.removeClientLocked (handle->client, deliveries);
            return 0;
        });
        delete handle;
        return 0;
    }

    // Read without the lock: the handle's client number never changes after snd_seq_open.
    int snd_seq_client_id (snd_seq_t* handle)
    {
        return handle->client;
    }

    // Stores the name and announces CLIENT_CHANGE to the announce port's subscribers. The answer
    // is -ENOENT once the client has been removed.
    int snd_seq_set_client_name (snd_seq_t* handle, const char* name)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            auto* client = kernel.findLocked (handle->client);
            if (client == nullptr)
                return -ENOENT;
            client->name = name;
            kernel.announceLocked (SND_SEQ_EVENT_CLIENT_CHANGE, { handle->client, 0 }, deliveries);
            return 0;
        });
    }

    // Always one descriptor: the client's eventfd, or the pipe end that breakLocked leaves in its
    // place.
    int snd_seq_poll_descriptors_count (snd_seq_t*, short)
    {
        return 1;
    }

    // With no room, nothing is written and the answer is 0. Only POLLIN and POLLOUT are kept from
    // the requested events. The eventfd polls readable while the client's queue holds an event.
    int snd_seq_poll_descriptors (snd_seq_t* handle, struct pollfd* descriptors, unsigned int space, short events)
    {
        if (space < 1)
            return 0;
        descriptors[0].fd = handle->eventFd;
        descriptors[0].events = short (events & (POLLIN | POLLOUT));
        descriptors[0].revents = 0;
        return 1;
    }

    // ---- system, client and port information ---------------------------------------------------
    size_t snd_seq_client_info_sizeof()                                          { return sizeof (_snd_seq_client_info); }
    void snd_seq_client_info_set_client (snd_seq_client_info_t* info, int client) { info->client = client; }
    int snd_seq_client_info_get_client (const snd_seq_client_info_t* info)       { return info->client; }
    snd_seq_client_type_t snd_seq_client_info_get_type (const snd_seq_client_info_t* info) { return info->type; }

    // Looks up any client by number, its own included; an unknown number answers -ENOENT.
    int snd_seq_get_any_client_info (snd_seq_t*, int client, snd_seq_client_info_t* info)
    {
        return locked ([client, info] (Kernel& kernel, Deliveries&) {
            const auto* found = kernel.findLocked (client);
            if (found == nullptr)
                return -ENOENT;
            describeClient (*found, *info);
            return 0;
        });
    }

    // upper_bound finds the lowest client number above info->client. For example, with clients 0,
    // 14 and one user client, starting at -1 gives 0, then 14, then the user client, then -ENOENT.
    int snd_seq_query_next_client (snd_seq_t*, snd_seq_client_info_t* info)
    {
        return locked ([info] (Kernel& kernel, Deliveries&) {
            const auto next = kernel.clients.upper_bound (info->client);
            if (next == kernel.clients.end())
                return -ENOENT;
            describeClient (*next->second, *info);
            return 0;
        });
    }

    size_t snd_seq_port_info_sizeof()                                            { return sizeof (_snd_seq_port_info); }
    void snd_seq_port_info_set_client (snd_seq_port_info_t* info, int client)    { info->client = client; }
    void snd_seq_port_info_set_port (snd_seq_port_info_t* info, int port)        { info->port = port; }
    int snd_seq_port_info_get_port (const snd_seq_port_info_t* info)             { return info->port; }
    const char* snd_seq_port_info_get_name (const snd_seq_port_info_t* info)     { return info->name; }
    unsigned int snd_seq_port_info_get_capability (const snd_seq_port_info_t* info) { return info->capability; }

    // Works like the client query, within info->client's ports. With ports 0 and 1, starting from
    // port -1 gives 0, then 1, then -ENOENT. A client that has gone also answers -ENOENT.
    int snd_seq_query_next_port (snd_seq_t*, snd_seq_port_info_t* info)
    {
        return locked ([info] (Kernel& kernel, Deliveries&) {
            auto* client = kernel.findLocked (info->client);
            if (client == nullptr)
                return -ENOENT;
            const auto next = client->ports.upper_bound (info->port);
            if (next == client->ports.end())
                return -ENOENT;
            info->port = next->first;
            copyName (info->name, next->second.name);
            info->capability = next->second.capability;
            info->type = next->second.type;
            return 0;
        });
    }

    // ---- ports and subscriptions ---------------------------------------------------------------
    int snd_seq_create_simple_port (snd_seq_t* handle, const char* name, unsigned int caps, unsigned int type)
    {
        // Passing -1 takes the lowest free port number, and that number is the answer. The empty
        // receive function is never called, because events for user clients are queued.
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            auto* client = kernel.findLocked (handle->client);
            if (client == nullptr)
                return -ENOENT;
            return kernel.addPortLocked (*client, -1, { name != nullptr ? name : "", caps, type, {} }, deliveries);
        });
    }

    int snd_seq_delete_simple_port (snd_seq_t* handle, int port)
    {
        // -ENOENT for an unknown port. Removing a port drops every subscription in which it is
        // sender or destination, and announces each removal.
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            auto* client = kernel.findLocked (handle->client);
            if (client == nullptr || client->ports.count (port) == 0)
                return -ENOENT;
            kernel.removePortLocked (*client, port, deliveries);
            return 0;
        });
    }

    // The other client's port sends to this handle's port. Because the requester owns the
    // destination, only the sender's SUBS_READ permission is checked.
    int snd_seq_connect_from (snd_seq_t* handle, int myPort, int sourceClient, int sourcePort)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            return kernel.subscribeLocked (handle->client, { sourceClient, sourcePort }, { handle->client, myPort }, deliveries);
        });
    }

    // Mirrors snd_seq_connect_from: this handle's port sends, and only the destination's
    // SUBS_WRITE permission is checked.
    int snd_seq_connect_to (snd_seq_t* handle, int myPort, int destClient, int destPort)
    {
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            return kernel.subscribeLocked (handle->client, { handle->client, myPort }, { destClient, destPort }, deliveries);
        });
    }

    // ---- events --------------------------------------------------------------------------------
    int snd_seq_event_output_direct (snd_seq_t* handle, snd_seq_event_t* ev)
    {
        // The event is built before the lock is taken. A variable event's bytes are copied into
        // event.data and the pointer is cleared, so the caller's buffer may go as soon as this
        // returns.
        Event event;
        event.head = *ev;
        if ((ev->flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
        {
            const auto* data = static_cast<const std::uint8_t*> (ev->data.ext.ptr);
            event.data.assign (data, data + ev->data.ext.len);
            event.head.data.ext.ptr = nullptr;
        }
        // The answer is the header's size plus the data length, whether or not any target received
        // the event.
        const int size = int (sizeof (snd_seq_event_t) + event.data.size());
        return locked ([&] (Kernel& kernel, Deliveries& deliveries) {
            // Only the sender's own end fails a send; what became of the event is not its answer.
            auto* client = kernel.findLocked (handle->client);
            // A broken client answers -EBADFD, as a closed device would.
            if (client == nullptr || client->broken)
                return -EBADFD;
            // The source port must be one of the sender's own ports; otherwise the answer is
            // -EINVAL.
            if (client->ports.count (ev->source.port) == 0)
                return -EINVAL;
            kernel.dispatchLocked (std::move (event), { handle->client, ev->source.port },
                                   { ev->dest.client, ev->dest.port }, deliveries);
            return size;
        });
    }

    int snd_seq_event_input (snd_seq_t* handle, snd_seq_event_t** ev)
    {
        // The mutex is held across the loop. eventQueued.wait releases it while it waits, and the
        // client is looked up again after each wakeup.
        auto& kernel = Kernel::get();
        std::unique_lock<std::mutex> guard (kernel.mutex);
        for (;;)
        {
            auto* client = kernel.findLocked (handle->client);
            if (client == nullptr)
                return -EBADFD;
            // readLocked answers 1 for an event read and 0 for an empty queue. A negative answer
            // is an error: -ENOSPC after an overrun, -EAGAIN for an event too large for the
            // buffer, or -EBADFD for a broken client.
            const int read = kernel.readLocked (*client, handle->current);
            if (read < 0)
                return read;
            if (read > 0)
            {
                // The data pointer was cleared when the event was queued. Pointing it into
                // current.data keeps it valid until the next input call on this handle.
                if (! handle->current.data.empty())
                    handle->current.head.data.ext.ptr = handle->current.data.data();
                *ev = &handle->current.head;
                // The answer is the number of events still waiting after this one, so 0 means this
                // was the last.
                return int (client->queue.size());
            }
            if (handle->nonblocking)
                return -EAGAIN;
            // queueLocked and breakLocked both notify this condition. A wakeup caused by another
            // client's event just leads to another pass of the loop.
            kernel.eventQueued.wait (guard);
        }
    }

    int snd_seq_drop_input (snd_seq_t* handle)
    {
        // Empties the queue and clears an overrun, so the next read answers 0 instead of -ENOSPC.
        return locked ([handle] (Kernel& kernel, Deliveries&) {
            auto* client = kernel.findLocked (handle->client);
            if (client == nullptr || client->broken)
                return -EBADFD;
            kernel.dropInputLocked (*client);
            return 0;
        });
    }
}
