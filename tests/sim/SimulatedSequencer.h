#pragma once
// A simulated kernel MIDI sequencer beneath alsa-lib's sequencer API. The library that holds it
// provides the snd_seq_* functions the tool calls (libbrevalt_sim.so, preloaded so that they stand
// in for alsa-lib's), so the tool's own ALSA code runs unchanged against it: user clients opened
// with snd_seq_open, their ports and subscriptions, events in and out, a poll descriptor (a real
// eventfd) that is readable while a client has events waiting, and the system client's announce
// port, which reports clients and ports starting, changing and exiting.
//
// Kernel clients (a USB-MIDI device's, the MIDI through port) are made through this class: they
// are what the devices' side of the tests (SimulatedUsbMidi) puts on the sequencer. As the kernel's
// MIDI driver does, bytes a kernel port sends reach its subscribers as sequencer events, a
// system-exclusive message in chunks of at most 256 bytes; events sent to a kernel port reach it
// as bytes. Clients report their type as the kernel's do: kernel clients for the system, the MIDI
// through port and the cards, user clients (numbered from 128, after every card) for programs.
//
// Threads: every member may be called from any thread. Receivers are called on the thread that
// sent the event, with no lock of the sequencer held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Brevalt::Sim
{
    class SimulatedSequencer
    {
    public:
        using Bytes = std::vector<std::uint8_t>;
        using Receiver = std::function<void (const Bytes& message)>;

        struct KernelPort
        {
            std::string name;
            bool readable = true;      // others can subscribe to what it sends (an input for them)
            bool writable = true;      // others can subscribe to send to it (an output for them)
            Receiver receive;          // what is sent to it; may be empty
        };

        // The process's sequencer; it lives as long as the process (like the kernel's).
        static SimulatedSequencer& get();

        // Adds a client with its ports (numbered from 0), announced as the kernel does: the
        // client's start, then each port's. Numbers are given as the kernel gives them to sound
        // cards' clients: the lowest free one of 20, 24, 28 ...
        int addKernelClient (const std::string& name, const std::vector<KernelPort>& ports);
        // Another program's client with its ports, as the program's snd_seq_open and port
        // creation make them: a user client, numbered from 128 like every program's. What is sent
        // to its ports waits in its queue, never read.
        struct ProgramPort
        {
            std::string name;
            bool readable = true;      // it sends from the port (an input for others)
            bool writable = true;      // it takes messages on the port (an output for others)
        };
        int addProgramClient (const std::vector<ProgramPort>& ports);
        // Removes it: its subscriptions end, its ports exit, then the client.
        void removeClient (int client);
        void renamePort (int client, int port, const std::string& name);
        // Another program holds the client's ports exclusively: subscribing to them fails (EBUSY).
        void setSubscriptionsRefused (int client, bool refused);
        // The kernel client's output buffer is full, as a USB-MIDI device's is when it takes
        // messages more slowly than they come: what is sent to its ports is lost, and the sender
        // is told it went out, as the kernel's MIDI driver tells it.
        void setOutputOverrun (int client, bool overrun);

        // -- the opening of clients -------------------------------------------------------------
        // While held, every snd_seq_open waits before it answers, as an open does while alsa-lib
        // reads a slow configuration. waitForHeldOpen returns once an open waits (false when none
        // did within the time).
        void holdOpens();
        bool waitForHeldOpen (std::chrono::milliseconds timeout);
        void letOpensGo();

        // -- the system's side ------------------------------------------------------------------
        // A machine without the sequencer's device file: snd_seq_open fails (ENOENT) and says so
        // through alsa-lib's error handler, as alsa-lib does.
        void setDeviceFilePresent (bool present);
        // The size of a user client's input pool (200 cells unless a client asked for more). An
        // event that needs more cells than are free is lost and the client's next read answers
        // ENOSPC after emptying its queue.
        void setInputPoolCells (int client, int cells);
        // The user client's end fails under its program, as when its sequencer device goes away:
        // its poll descriptor reports an error, and reading or sending events fails (EBADFD) until
        // it is closed. This, not a full device port, is what makes a send fail.
        void breakClient (int client);

        // The port sends MIDI bytes to its subscribers; returns how many were reached.
        int send (int client, int port, const Bytes& message);

        // -- what the tool's side did ----------------------------------------------------------------
        // Programs' clients (user clients) open now, and all that snd_seq_open opened so far.
        int openUserClients() const;
        int userClientsOpened() const;
        // The numbers of the user clients open now, lowest first.
        std::vector<int> userClients() const;
        // Events, or the note of an overrun, wait to be read by the user client.
        bool inputWaiting (int client) const;
        // Subscriptions that the client's ports have now, in either direction.
        int subscriptionsOf (int client) const;
        // The thread that last took an event from a user client's queue.
        std::thread::id lastReaderThread() const;

    private:
        SimulatedSequencer() = default;
    };
}
