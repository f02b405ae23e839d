#pragma once
// One flow at a time. A flow begins with a press of "Check for updates..." or of its menu entry
// "Load offline firmware", and lasts while anything it opened is open: a dialog, the file chooser,
// an update and then its result. Until it ends, nothing starts another flow.
//
// This guards more than the moment a press is handled: on this desktop a dialog does not keep the
// window's own queued input from running (two Returns on the button post two clicks; a menu entry's
// action runs after the X events that came with it), and a dialog's or the chooser's answer arrives
// as a message of its own. Each thing a flow opens is therefore held under the flow's serial number,
// and an answer whose flow is no longer current (the window was rebuilt, the tool is closing) finds
// a stale serial and does nothing.
class FlowGate
{
public:
    using Serial = unsigned int;

    bool isOpen() const noexcept { return open; }

    // Starts a flow; false while one is open.
    bool begin() noexcept
    {
        if (open)
            return false;
        open = true;
        held = 0;
        serial = next (serial);
        return true;
    }

    // Something of the current flow opens; its answer has to bring back the serial returned here.
    Serial hold() noexcept
    {
        if (open)
            ++held;
        return open ? serial : staleSerial;
    }

    // An answer arrives: true when it belongs to the current flow, which then no longer waits for it.
    bool answer (Serial answered) noexcept
    {
        if (! open || answered != serial || held == 0)
            return false;
        --held;
        return true;
    }

    // After each step of the flow: it ends once nothing it opened is open any more.
    void endUnlessHeld() noexcept
    {
        if (held == 0)
            open = false;
    }

    // Ends the flow whatever it still holds; what it left open answers to nobody.
    void abandon() noexcept
    {
        open = false;
        held = 0;
        serial = next (serial);
    }

private:
    static constexpr Serial staleSerial = 0;

    static Serial next (Serial s) noexcept { return s + 1 != staleSerial ? s + 1 : s + 2; }

    Serial serial = staleSerial;
    unsigned int held = 0;
    bool open = false;
};
