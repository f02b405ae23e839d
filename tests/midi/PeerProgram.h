#pragma once
// Another MIDI program on the desktop: a sequencer client of its own, opened in the test's process
// through alsa-lib's API like any program's (and so on the simulated sequencer), with one port that
// others can subscribe to. It can send whatever it likes, to its subscribers or to any port
// directly, which a device's kernel driver never would: pieces of messages, floods, events of any
// size.
#include "tests/sim/SimulatedSequencer.h"

#include <alsa/asoundlib.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Brevalt::MidiTests
{
    class PeerProgram
    {
    public:
        using Bytes = std::vector<std::uint8_t>;

        explicit PeerProgram (const char* portName)
        {
            if (snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
                handle = nullptr;
            if (handle != nullptr)
                port = snd_seq_create_simple_port (handle, portName, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        }

        ~PeerProgram()
        {
            if (handle != nullptr)
                snd_seq_close (handle);
        }

        PeerProgram (const PeerProgram&) = delete;
        PeerProgram& operator= (const PeerProgram&) = delete;

        bool isOpen() const { return handle != nullptr && port >= 0; }
        int client() const { return snd_seq_client_id (handle); }
        // Its port as the tool's port lists name it.
        juce::String identifier() const { return juce::String (client()) + ":" + juce::String (port); }

        // One system-exclusive event carrying the bytes as they are: a whole message, or a piece
        // of one. To the port's subscribers, or to the given port.
        bool sendSysEx (Bytes bytes) { return sendSysExTo (SND_SEQ_ADDRESS_SUBSCRIBERS, 0, std::move (bytes)); }

        bool sendSysExTo (int destClient, int destPort, Bytes bytes)
        {
            snd_seq_event_t event;
            snd_seq_ev_clear (&event);
            snd_seq_ev_set_sysex (&event, unsigned (bytes.size()), bytes.data());
            return output (event, destClient, destPort);
        }

        bool sendNoteOn (int note)
        {
            snd_seq_event_t event;
            snd_seq_ev_clear (&event);
            snd_seq_ev_set_noteon (&event, 0, note, 100);
            return output (event, SND_SEQ_ADDRESS_SUBSCRIBERS, 0);
        }

        // The ports of a client, as any program can list them.
        std::vector<int> portsOf (int otherClient) const
        {
            std::vector<int> ports;
            snd_seq_port_info_t* info = nullptr;
            snd_seq_port_info_alloca (&info);
            snd_seq_port_info_set_client (info, otherClient);
            snd_seq_port_info_set_port (info, -1);
            while (snd_seq_query_next_port (handle, info) >= 0)
                ports.push_back (snd_seq_port_info_get_port (info));
            return ports;
        }

        // The tool's client: the one user client of the sequencer besides this program's.
        int toolsClient() const
        {
            auto clients = Sim::SimulatedSequencer::get().userClients();
            clients.erase (std::remove (clients.begin(), clients.end(), client()), clients.end());
            return clients.size() == 1 ? clients.front() : -1;
        }

    private:
        bool output (snd_seq_event_t& event, int destClient, int destPort)
        {
            snd_seq_ev_set_source (&event, (unsigned char) port);
            snd_seq_ev_set_dest (&event, (unsigned char) destClient, (unsigned char) destPort);
            snd_seq_ev_set_direct (&event);
            return snd_seq_event_output_direct (handle, &event) >= 0;
        }

        snd_seq_t* handle = nullptr;
        int port = -1;
    };
}
