#pragma once
// The tool's one client of the ALSA sequencer, for the whole run: the port layer's lists, ports
// and change notices all go through it.
//
// Why one client, kept: every client that opens or closes is announced to every MIDI program on
// the desktop, and a client shared by several users needs one owner of its lifetime. It is opened
// on first use (again on a later use when that failed) and closed when the process ends, or when
// reading it fails: then its ports are dead (a send through them fails, an input delivers nothing),
// the change listeners are told, and the next use opens a fresh client. Port changes are learnt
// from the system's announcements; a client that cannot subscribe to them tells the listeners every
// second instead, and tries again, so that the port lists still follow the system's ports.
//
// Threads: the sequencer calls of every thread are serialised by one lock; its input thread reads
// the client's events (the messages of started input ports, and the system's announcements of
// clients and ports starting, changing and exiting) and calls the input callbacks and change
// listeners without that lock held.
#include <juce_audio_devices/juce_audio_devices.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct _snd_seq;          // alsa-lib's snd_seq_t
struct snd_midi_event;    // alsa-lib's snd_midi_event_t

namespace Brevalt::Alsa
{
    // A port of the tool's own, on the opening of the client it was made on.
    struct OwnPort
    {
        std::uint64_t opening = 0;
        int number = -1;

        bool exists() const noexcept { return number >= 0; }
    };

    class SequencerClient
    {
    public:
        static SequencerClient& get();
        ~SequencerClient();

        // Ports of other clients that can be read from (inputs) or written to (outputs), in
        // client and port order; empty when the sequencer cannot be opened.
        juce::Array<juce::MidiDeviceInfo> listPorts (bool inputs);

        // The kernel client that has the identified port, in decimal: a sound card's, a USB-MIDI
        // device's among them (the kernel's driver gives each device one, with a port per cable).
        // Empty when the port is a program's (a user client: whatever the name of its ports, it
        // is no device), when it is gone, or when the text is no identifier.
        juce::String kernelClientOf (const juce::String& identifier);

        // A port of the tool's own connected to the identified one; none when it is not there or
        // does not accept the connection. An input takes events only from the port it is
        // connected from: any program on the machine can send to it directly.
        OwnPort openOutput (const juce::String& identifier);
        OwnPort openInput (const juce::String& identifier, juce::MidiInputCallback& callback);
        void closePort (OwnPort port);

        // Starting drops whatever the port was sent before; once stopping returns no delivery
        // to the port's callback is under way.
        void start (OwnPort port);
        void stop (OwnPort port);
        // False when the sequencer did not take the message: the client failed under the tool,
        // or was given up. One it took may still be lost on its way: the kernel's MIDI driver
        // drops what does not fit a device's output buffer and tells nobody.
        bool send (OwnPort port, const juce::MidiMessage& message);

        int addChangeListener (std::function<void()> onChange);
        void removeChangeListener (int id);

    private:
        struct InputPort;
        enum class Read { event, nothing, failed };

        SequencerClient() = default;
        bool openLocked();
        void closeLocked();
        // True once the system's announcements come to the client.
        bool subscribeToAnnouncementsLocked();
        bool isOpenLocked (OwnPort port) const;
        OwnPort openPortLocked (const juce::String& identifier, bool input);
        // Returns once the input thread has read and handled every event queued for the client
        // before the call (or the client is gone).
        void catchUpWithInput();
        void inputThreadMain();
        // Reads the open client until the object ends (true) or reading fails (false: the client
        // is closed then).
        bool followClient (::snd_midi_event* decoder);
        // Reads one event and hands a message it completes to its port's callback.
        Read handleNextEvent (::snd_midi_event* decoder, bool& portsChanged);
        // The kernel threw away events of the client: announcements among them, and pieces of
        // messages, whose rest must not be glued to what comes next.
        void forgetLostEventsLocked (bool& portsChanged);
        void tellListeners();

        std::mutex lock;
        ::_snd_seq* sequencer = nullptr;
        std::uint64_t openings = 0;    // the client open now is the last of them
        int clientId = -1;
        int announcePort = -1;
        bool hearsAnnouncements = false;
        int wakeFd = -1;
        std::thread inputThread;
        std::condition_variable clientOpened;
        bool quitting = false;
        std::map<int, std::unique_ptr<InputPort>> inputs;
        // What alsa-lib said when opening failed; each is said once a run.
        std::set<std::string> openingComplaints;

        // The input thread's rounds: the one asked for last, and the last one completed.
        std::condition_variable roundDone;
        std::uint64_t roundsAsked = 0, roundsDone = 0;

        std::mutex listenerLock;
        std::map<int, std::function<void()>> listeners;
        int nextListenerId = 1;
    };
}
