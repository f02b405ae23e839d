#pragma once
// The tool's own X connection (JUCE's), as the framework's round trips leave it. Apart from the
// tests: Xlib's names clash with GoogleTest's.
#include "tests/support/XServer.h"

namespace UiTests::XlibQueue
{
    // Message thread. Has the framework query the pointer, a round trip as an open menu makes 20
    // times a second: what the server sent before the reply is moved into Xlib's queue on the way.
    // Then tells whether a pointer-button release for this window waits there.
    bool pointerQueryLeavesAReleaseQueued (GuiTest::XServer::WindowId window);
}
