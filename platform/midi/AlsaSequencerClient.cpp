#include "platform/midi/AlsaSequencerClient.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#if SND_LIB_VERSION < SND_LIB_VER (1, 2, 15)
// alsa-lib's error.h declares this after its extern "C" block has closed, which gives it C++
// linkage in a C++ program; the library has it under its C name.
extern "C" snd_local_error_handler_t setAlsaThreadErrorHandler (snd_local_error_handler_t handler)
    __asm__ ("snd_lib_error_set_local");
#endif

namespace Brevalt::Alsa
{
    namespace
    {
        // Longer than any reply of the device; a message that grows past it is noise and dropped.
        constexpr std::size_t maxSysExBytes = 64 * 1024;
        constexpr int maxShortMessageBytes = 16;
        // Without the system's announcements the port lists are looked at this often instead.
        constexpr int lookWithoutAnnouncementsMs = 1000;

        // Identifiers are "client:port", as ALSA's own tools write a port's address.
        juce::String identifierOf (int client, int port)
        {
            return juce::String (client) + ":" + juce::String (port);
        }

        bool parseIdentifier (const juce::String& identifier, int& client, int& port)
        {
            const auto parts = juce::StringArray::fromTokens (identifier, ":", "");
            if (parts.size() != 2 || ! parts[0].containsOnly ("0123456789") || ! parts[1].containsOnly ("0123456789")
                || parts[0].isEmpty() || parts[1].isEmpty())
                return false;
            client = parts[0].getIntValue();
            port = parts[1].getIntValue();
            return true;
        }

        juce::String clientName()
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                return app->getApplicationName();
            return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
        }

        bool comesFrom (const snd_seq_event_t& event, int client, int port)
        {
            return event.source.client == client && event.source.port == port;
        }

        // A client or port of someone else started, changed or exited. The tool's own ports, and
        // subscriptions, change no list; only the system's announce port speaks for the system.
        bool announcesOthersPorts (const snd_seq_event_t& event, int self)
        {
            if (! comesFrom (event, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE))
                return false;
            switch (event.type)
            {
                case SND_SEQ_EVENT_CLIENT_START: case SND_SEQ_EVENT_CLIENT_EXIT: case SND_SEQ_EVENT_CLIENT_CHANGE:
                case SND_SEQ_EVENT_PORT_START:   case SND_SEQ_EVENT_PORT_EXIT:   case SND_SEQ_EVENT_PORT_CHANGE:
                    return event.data.addr.client != self;
                default:
                    return false;
            }
        }

        void wake (int fd)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (fd, &one, sizeof one);
        }

        // While it lives, what alsa-lib complains of on this thread goes to stderr as alsa-lib
        // would write it, but each complaint only the first time: opening is tried again at every
        // later use, and on a machine without a sequencer the same complaint would come each time.
        // The handler is the thread's own: what other threads' uses of alsa-lib complain of stays
        // theirs, and nothing of the process's is changed under them. (alsa-lib asks a thread's
        // handler only while the process's is its own default; one set by another part of the
        // process takes the complaints instead.)
        class ComplaintsSaidOnce
        {
        public:
            explicit ComplaintsSaidOnce (std::set<std::string>& saidBefore) : outer (said)
            {
                said = &saidBefore;
                previous = setThreadsHandler (&complain);
            }

            ~ComplaintsSaidOnce()
            {
                setThreadsHandler (previous);
                said = outer;
            }

            ComplaintsSaidOnce (const ComplaintsSaidOnce&) = delete;
            ComplaintsSaidOnce& operator= (const ComplaintsSaidOnce&) = delete;

        private:
#if SND_LIB_VERSION >= SND_LIB_VER (1, 2, 15)
            // Complaints come through alsa-lib's log, whose thread handler hears every priority:
            // only what alsa-lib would show by default is a complaint.
            using Handler = snd_lib_log_handler_t;
            static Handler setThreadsHandler (Handler handler) { return snd_lib_log_set_local (handler); }

            static void complain (int priority, int interface, const char* file, int line, const char* function,
                                  int error, const char* format, va_list arguments)
            {
                if (snd_lib_log_filter (priority, interface, nullptr))
                    say (file, line, function, error, format, arguments);
            }
#else
            using Handler = snd_local_error_handler_t;
            static Handler setThreadsHandler (Handler handler) { return setAlsaThreadErrorHandler (handler); }

            static void complain (const char* file, int line, const char* function, int error, const char* format,
                                  va_list arguments)
            {
                say (file, line, function, error, format, arguments);
            }
#endif

            static void say (const char* file, int line, const char* function, int error, const char* format,
                             va_list arguments)
            {
                if (said == nullptr)
                    return;
                char text[512];
                std::vsnprintf (text, sizeof text, format, arguments);
                std::string complaint = std::string ("ALSA lib ") + file + ":" + std::to_string (line) + ":("
                                        + function + ") " + text;
                if (error != 0)
                    complaint += std::string (": ") + snd_strerror (error);
                if (said->insert (complaint).second)
                    std::fprintf (stderr, "%s\n", complaint.c_str());
            }

            // What this thread said before; set while the handler is in place.
            static inline thread_local std::set<std::string>* said = nullptr;
            std::set<std::string>* outer;
            Handler previous = nullptr;
        };
    }

    struct SequencerClient::InputPort
    {
        juce::MidiInputCallback* callback = nullptr;
        int sourceClient = 0, sourcePort = 0;   // the port it is connected from
        bool started = false;
        // A system-exclusive message arrives in pieces (the kernel's MIDI driver sends at most
        // 256 bytes an event); the pieces so far.
        std::vector<std::uint8_t> sysEx;

        // The message the event completes, if any.
        std::optional<juce::MidiMessage> take (const snd_seq_event_t& event, snd_midi_event_t* decoder)
        {
            const auto time = juce::Time::getMillisecondCounterHiRes() * 0.001;
            if (event.type != SND_SEQ_EVENT_SYSEX)
            {
                std::uint8_t bytes[maxShortMessageBytes];
                snd_midi_event_reset_decode (decoder);
                const long length = snd_midi_event_decode (decoder, bytes, sizeof bytes, &event);
                if (length <= 0)
                    return std::nullopt;
                return juce::MidiMessage (bytes, int (length), time);
            }

            const auto* piece = static_cast<const std::uint8_t*> (event.data.ext.ptr);
            const std::size_t length = event.data.ext.len;
            if (piece == nullptr || length == 0)
                return std::nullopt;
            if (piece[0] == 0xF0)
                sysEx.clear();
            else if (sysEx.empty())
                return std::nullopt;   // the rest of a message that began before the port started
            if (sysEx.size() + length > maxSysExBytes)
            {
                sysEx.clear();
                return std::nullopt;
            }
            sysEx.insert (sysEx.end(), piece, piece + length);
            if (sysEx.back() != 0xF7)
                return std::nullopt;
            juce::MidiMessage message (sysEx.data(), int (sysEx.size()), time);
            sysEx.clear();
            return message;
        }
    };

    SequencerClient& SequencerClient::get()
    {
        static SequencerClient client;
        return client;
    }

    SequencerClient::~SequencerClient()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            quitting = true;
            if (wakeFd >= 0)
                wake (wakeFd);
        }
        clientOpened.notify_all();
        roundDone.notify_all();
        if (inputThread.joinable())
            inputThread.join();

        const std::lock_guard<std::mutex> guard (lock);
        if (sequencer != nullptr)
            closeLocked();
        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    bool SequencerClient::openLocked()
    {
        if (sequencer != nullptr)
            return true;
        if (quitting)
            return false;

        snd_seq_t* opened = nullptr;
        {
            const ComplaintsSaidOnce complaints (openingComplaints);
            if (snd_seq_open (&opened, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0 || opened == nullptr)
                return false;
        }
        if (wakeFd < 0)
            wakeFd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0)
        {
            snd_seq_close (opened);
            return false;
        }

        snd_seq_set_client_name (opened, clientName().toRawUTF8());
        sequencer = opened;
        ++openings;
        clientId = snd_seq_client_id (opened);
        // Without them the client is still of use, and looks at the ports now and then instead.
        subscribeToAnnouncementsLocked();

        if (! inputThread.joinable())
            inputThread = std::thread ([this] { inputThreadMain(); });
        clientOpened.notify_all();
        return true;
    }

    void SequencerClient::closeLocked()
    {
        inputs.clear();
        snd_seq_close (sequencer);
        sequencer = nullptr;
        clientId = -1;
        announcePort = -1;
        hearsAnnouncements = false;
    }

    bool SequencerClient::subscribeToAnnouncementsLocked()
    {
        // The system's announcements of clients and ports are how port changes are learnt.
        if (announcePort < 0)
            announcePort = snd_seq_create_simple_port (sequencer, "announcements",
                                                       SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                       SND_SEQ_PORT_TYPE_APPLICATION);
        hearsAnnouncements = announcePort >= 0
                             && snd_seq_connect_from (sequencer, announcePort, SND_SEQ_CLIENT_SYSTEM,
                                                      SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
        return hearsAnnouncements;
    }

    bool SequencerClient::isOpenLocked (OwnPort port) const
    {
        return sequencer != nullptr && port.exists() && port.opening == openings;
    }

    juce::Array<juce::MidiDeviceInfo> SequencerClient::listPorts (bool inputs)
    {
        const unsigned needed = inputs ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                       : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        juce::Array<juce::MidiDeviceInfo> ports;

        const std::lock_guard<std::mutex> guard (lock);
        if (! openLocked())
            return ports;

        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* portInfo = nullptr;
        snd_seq_client_info_alloca (&clientInfo);
        snd_seq_port_info_alloca (&portInfo);
        snd_seq_client_info_set_client (clientInfo, -1);
        while (snd_seq_query_next_client (sequencer, clientInfo) >= 0)
        {
            const int client = snd_seq_client_info_get_client (clientInfo);
            if (client == SND_SEQ_CLIENT_SYSTEM || client == clientId)
                continue;
            snd_seq_port_info_set_client (portInfo, client);
            snd_seq_port_info_set_port (portInfo, -1);
            while (snd_seq_query_next_port (sequencer, portInfo) >= 0)
            {
                const unsigned capability = snd_seq_port_info_get_capability (portInfo);
                if ((capability & needed) == needed && (capability & SND_SEQ_PORT_CAP_NO_EXPORT) == 0)
                    ports.add ({ juce::String::fromUTF8 (snd_seq_port_info_get_name (portInfo)),
                                 identifierOf (client, snd_seq_port_info_get_port (portInfo)) });
            }
        }
        return ports;
    }

    juce::String SequencerClient::kernelClientOf (const juce::String& identifier)
    {
        int client = 0, port = 0;
        if (! parseIdentifier (identifier, client, port))
            return {};

        const std::lock_guard<std::mutex> guard (lock);
        if (! openLocked())
            return {};
        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_client_info_alloca (&clientInfo);
        if (snd_seq_get_any_client_info (sequencer, client, clientInfo) < 0
            || snd_seq_client_info_get_type (clientInfo) != SND_SEQ_KERNEL_CLIENT)
            return {};
        return juce::String (client);
    }

    OwnPort SequencerClient::openPortLocked (const juce::String& identifier, bool input)
    {
        int client = 0, port = 0;
        if (! parseIdentifier (identifier, client, port) || ! openLocked())
            return {};

        // The tool's end of the connection, hidden from other programs.
        const unsigned capability = (input ? SND_SEQ_PORT_CAP_WRITE : SND_SEQ_PORT_CAP_READ) | SND_SEQ_PORT_CAP_NO_EXPORT;
        const int own = snd_seq_create_simple_port (sequencer, input ? "input" : "output", capability,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (own < 0)
            return {};
        // A port that is gone, or held by another program, refuses the connection.
        const int connected = input ? snd_seq_connect_from (sequencer, own, client, port)
                                    : snd_seq_connect_to (sequencer, own, client, port);
        if (connected < 0)
        {
            snd_seq_delete_simple_port (sequencer, own);
            return {};
        }
        if (input)
        {
            auto receiving = std::make_unique<InputPort>();
            receiving->sourceClient = client;
            receiving->sourcePort = port;
            inputs[own] = std::move (receiving);
        }
        return { openings, own };
    }

    OwnPort SequencerClient::openOutput (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return openPortLocked (identifier, false);
    }

    OwnPort SequencerClient::openInput (const juce::String& identifier, juce::MidiInputCallback& callback)
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto port = openPortLocked (identifier, true);
        if (port.exists())
            inputs[port.number]->callback = &callback;
        return port;
    }

    void SequencerClient::closePort (OwnPort port)
    {
        stop (port);
        const std::lock_guard<std::mutex> guard (lock);
        if (! isOpenLocked (port))
            return;   // it went with the client it was made on
        inputs.erase (port.number);
        snd_seq_delete_simple_port (sequencer, port.number);
    }

    void SequencerClient::start (OwnPort port)
    {
        // What the port was sent so far is read and dropped first.
        catchUpWithInput();
        const std::lock_guard<std::mutex> guard (lock);
        if (! isOpenLocked (port))
            return;
        if (const auto found = inputs.find (port.number); found != inputs.end())
        {
            found->second->started = true;
            found->second->sysEx.clear();
        }
    }

    void SequencerClient::stop (OwnPort port)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (! isOpenLocked (port))
                return;
            if (const auto found = inputs.find (port.number); found != inputs.end())
                found->second->started = false;
        }
        // A delivery under way finishes within the input thread's current round.
        catchUpWithInput();
    }

    bool SequencerClient::send (OwnPort port, const juce::MidiMessage& message)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        const auto* data = message.getRawData();
        const int size = message.getRawDataSize();
        if (size <= 0)
            return false;

        if (data[0] == 0xF0)
        {
            snd_seq_ev_set_sysex (&event, unsigned (size), const_cast<std::uint8_t*> (data));
        }
        else
        {
            snd_midi_event_t* encoder = nullptr;
            if (snd_midi_event_new (maxShortMessageBytes, &encoder) < 0)
                return false;
            const long used = snd_midi_event_encode (encoder, data, size, &event);
            snd_midi_event_free (encoder);
            if (used <= 0 || event.type == SND_SEQ_EVENT_NONE)
                return false;
        }
        snd_seq_ev_set_source (&event, (unsigned char) port.number);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);

        const std::lock_guard<std::mutex> guard (lock);
        return isOpenLocked (port) && snd_seq_event_output_direct (sequencer, &event) >= 0;
    }

    int SequencerClient::addChangeListener (std::function<void()> onChange)
    {
        {
            // Changes are learnt only through an open client.
            const std::lock_guard<std::mutex> guard (lock);
            openLocked();
        }
        const std::lock_guard<std::mutex> guard (listenerLock);
        const int id = nextListenerId++;
        listeners[id] = std::move (onChange);
        return id;
    }

    void SequencerClient::removeChangeListener (int id)
    {
        const std::lock_guard<std::mutex> guard (listenerLock);
        listeners.erase (id);
    }

    void SequencerClient::tellListeners()
    {
        const std::lock_guard<std::mutex> guard (listenerLock);
        for (const auto& [id, listener] : listeners)
            if (listener)
                listener();
    }

    void SequencerClient::catchUpWithInput()
    {
        std::unique_lock<std::mutex> guard (lock);
        if (sequencer == nullptr || std::this_thread::get_id() == inputThread.get_id())
            return;
        const auto opening = openings;
        const auto round = ++roundsAsked;
        wake (wakeFd);
        roundDone.wait (guard, [&] { return roundsDone >= round || quitting || sequencer == nullptr || openings != opening; });
    }

    void SequencerClient::inputThreadMain()
    {
        snd_midi_event_t* decoder = nullptr;
        snd_midi_event_new (maxShortMessageBytes, &decoder);
        if (decoder != nullptr)
            snd_midi_event_no_status (decoder, 1);

        // One thread for the run, following each client the tool opens.
        std::uint64_t followed = 0;
        for (;;)
        {
            {
                std::unique_lock<std::mutex> guard (lock);
                clientOpened.wait (guard, [&] { return quitting || (sequencer != nullptr && openings != followed); });
                if (quitting)
                    break;
                followed = openings;
            }
            if (followClient (decoder))
                break;
        }

        if (decoder != nullptr)
            snd_midi_event_free (decoder);
    }

    bool SequencerClient::followClient (snd_midi_event_t* decoder)
    {
        std::vector<pollfd> descriptors;
        {
            const std::lock_guard<std::mutex> guard (lock);
            descriptors.resize (std::size_t (std::max (0, snd_seq_poll_descriptors_count (sequencer, POLLIN))));
            const int filled = snd_seq_poll_descriptors (sequencer, descriptors.data(), unsigned (descriptors.size()), POLLIN);
            descriptors.resize (std::size_t (std::max (0, filled)));
        }
        const std::size_t sequencerDescriptors = descriptors.size();
        descriptors.push_back ({ wakeFd, POLLIN, 0 });

        // A client that fails before it ever read tells nobody: telling would have the lists
        // looked at, which opens the next client, and one failing at once would make that a loop.
        bool readBefore = false;
        for (;;)
        {
            bool deaf = false;
            {
                const std::lock_guard<std::mutex> guard (lock);
                deaf = ! hearsAnnouncements;
            }
            const int ready = poll (descriptors.data(), nfds_t (descriptors.size()), deaf ? lookWithoutAnnouncementsMs : -1);
            if (ready < 0 && errno == EINTR)
                continue;

            bool failed = ready < 0, readable = false;
            for (std::size_t i = 0; i < sequencerDescriptors && ! failed; ++i)
            {
                failed = (descriptors[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
                readable = readable || (descriptors[i].revents & POLLIN) != 0;
            }
            std::uint64_t wakes = 0;
            [[maybe_unused]] const auto drained = ::read (wakeFd, &wakes, sizeof wakes);

            std::uint64_t round = 0;
            bool portsChanged = false;
            {
                const std::lock_guard<std::mutex> guard (lock);
                if (quitting)
                    return true;
                round = roundsAsked;
                // Each time without announcements is a look at the lists, and another try at them.
                if (! failed && ready == 0 && ! hearsAnnouncements)
                {
                    subscribeToAnnouncementsLocked();
                    portsChanged = true;
                }
            }

            bool readSomething = false;
            while (! failed)
            {
                const auto read = handleNextEvent (decoder, portsChanged);
                failed = read == Read::failed;
                if (read != Read::event)
                    break;
                readSomething = true;
            }

            // The descriptor says an event waits and yet none can be read: one too large for
            // alsa-lib's buffer, which the kernel puts back at every read.
            if (! failed && readable && ! readSomething)
            {
                const std::lock_guard<std::mutex> guard (lock);
                failed = snd_seq_drop_input (sequencer) < 0;
                if (! failed)
                    forgetLostEventsLocked (portsChanged);
            }

            if (failed)
            {
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    closeLocked();
                }
                roundDone.notify_all();
                if (readBefore)
                    tellListeners();
                return false;
            }

            readBefore = true;
            if (portsChanged)
                tellListeners();
            {
                const std::lock_guard<std::mutex> guard (lock);
                roundsDone = round;
            }
            roundDone.notify_all();
        }
    }

    void SequencerClient::forgetLostEventsLocked (bool& portsChanged)
    {
        portsChanged = true;
        for (auto& [number, input] : inputs)
            input->sysEx.clear();
    }

    SequencerClient::Read SequencerClient::handleNextEvent (snd_midi_event_t* decoder, bool& portsChanged)
    {
        juce::MidiInputCallback* callback = nullptr;
        std::optional<juce::MidiMessage> message;
        {
            const std::lock_guard<std::mutex> guard (lock);
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input (sequencer, &event);
            if (result == -ENOSPC)
            {
                // The client's queue overran: the kernel emptied it.
                forgetLostEventsLocked (portsChanged);
                return Read::event;
            }
            if (result == -EAGAIN)
                return Read::nothing;
            if (result < 0)
                return Read::failed;
            if (event == nullptr)
                return Read::nothing;

            if (event->dest.port == announcePort)
            {
                portsChanged = portsChanged || announcesOthersPorts (*event, clientId);
                return Read::event;
            }
            const auto found = inputs.find (event->dest.port);
            if (found == inputs.end() || ! found->second->started || decoder == nullptr)
                return Read::event;   // nothing reaches a port outside the time it is started
            auto& input = *found->second;
            if (! comesFrom (*event, input.sourceClient, input.sourcePort))
                return Read::event;
            message = input.take (*event, decoder);
            callback = input.callback;
        }
        if (message)
            callback->handleIncomingMidiMessage (nullptr, *message);
        return Read::event;
    }
}
