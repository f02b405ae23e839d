// The upgrader as an object: its progress window, the links it owns and borrows, what a release and
// a destruction leave behind.
#include "tests/engine/EngineTestSupport.h"

#include <atomic>
#include <thread>

namespace Brevalt::EngineTests
{
    namespace
    {
        // An upgrader whose worker runs until it is asked to stop, so that the window can be seen
        // while it is modal. It stops its own worker: the base's destructor would find run() gone.
        class RunningUntilStopped final : public FirmwareUpgrader
        {
        public:
            // Its worker never touches a device, so all three constructor arguments are null.
            RunningUntilStopped() : FirmwareUpgrader (nullptr, nullptr, nullptr) {}
            ~RunningUntilStopped() override { stopThread (10000); }

            // Sets started, then waits in 10 ms slices until stopThread asks it to exit.
            void run() override
            {
                started = true;
                while (! threadShouldExit())
                    wait (10);
            }

            // Atomic: written on the worker thread, polled by the test thread.
            std::atomic<bool> started { false };
        };

        // Only the window's direct children are searched; null when none is a ProgressBar.
        juce::ProgressBar* progressBarOf (juce::AlertWindow& window)
        {
            for (auto* child : window.getChildren())
                if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
                    return bar;
            return nullptr;
        }

        // Counts direct children that are Buttons; zero means the user has nothing to press.
        int buttonCountOf (juce::AlertWindow& window)
        {
            int count = 0;
            for (auto* child : window.getChildren())
                count += dynamic_cast<juce::Button*> (child) != nullptr ? 1 : 0;
            return count;
        }
    }

    class UpgraderObjectTest : public UpgraderTest {};

    TEST_F (UpgraderObjectTest, NewUpgraderHasItsColouredButtonlessProgressWindowAndNoDevice)
    {
        auto& u = makeUpgrader();

        // The window is a component, so it is examined on the message thread.
        GuiTest::onMessageThread ([&] {
            auto* window = u.getAlertWindow();
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (window->getName(), "Firmware update in progress");
            EXPECT_EQ (window->findColour (juce::AlertWindow::backgroundColourId), juce::Colour (0xFF555555));
            EXPECT_EQ (window->findColour (juce::AlertWindow::textColourId), juce::Colour (0xFFFFFFFF));
            EXPECT_EQ (buttonCountOf (*window), 0);

            auto* bar = progressBarOf (*window);
            ASSERT_NE (bar, nullptr);
            EXPECT_EQ (bar->findColour (juce::ProgressBar::backgroundColourId), juce::Colour (0xFF90A0B0));
            EXPECT_EQ (bar->findColour (juce::ProgressBar::foregroundColourId), juce::Colour (0xFFFFFFFF));
            // Hidden until a worker is launched, as the modal-window test shows.
            EXPECT_FALSE (window->isVisible());
        });

        EXPECT_EQ (u.operation, Operation::none);
        EXPECT_EQ (u.connectionMode, ConnectionMode::none);
        EXPECT_EQ (u.model, 0);
        // 0xFFFF decodes to stage 3, which is no version: getCurrentFirmware is therefore invalid.
        EXPECT_EQ (u.firmwareCode, 0xFFFF);
        EXPECT_EQ (u.selectedIndex, -1);
        EXPECT_TRUE (u.succeeded);
        EXPECT_TRUE (u.lastError.isEmpty());
        EXPECT_TRUE (u.offlineFile.isEmpty());
        EXPECT_FALSE (u.includeBeta || u.includeAlpha || u.customClickPending);
        EXPECT_EQ (u.customClickSlot, 0);
        EXPECT_TRUE (u.store.entries.isEmpty());
        EXPECT_EQ (u.store.fileData.getSize(), 0u);

        ASSERT_NE (u.normalLink, nullptr);
        EXPECT_TRUE (u.ownsNormalLink);
        EXPECT_FALSE (u.normalLink->initFailed);
        EXPECT_FALSE (u.bootloaderLink->initFailed);
        EXPECT_FALSE (u.isInBootloader());
        EXPECT_FALSE (u.getCurrentFirmware().isValid());

        ASSERT_NE (u.customClick.samples.get(), nullptr);
        // Every sample of the custom click starts at zero.
        for (int i = 0; i < CustomClickSample::sampleCount; ++i)
            ASSERT_EQ (u.customClick.samples[i], 0) << "sample " << i;
        EXPECT_GT (u.customClick.formatManager.getNumKnownFormats(), 0);
    }

    TEST_F (UpgraderObjectTest, ModelAndFirmwareAccessorsOnlyPassValidValues)
    {
        auto& u = makeUpgrader();
        struct Case { int model; std::uint16_t code; int expectedModel; const char* expectedText; };
        // Codes are stage << 14 | major << 7 | minor: 0x0205 is 4 * 128 + 5, so "4.5"; 0x4181 is
        // stage 1 with 3.1; 0x8000 is stage 2 with 0.0. Model 7 reads back as 0, and -1 gives 0
        // too, while the firmware code is still decoded for model 7.
        const Case cases[] = {
            { 1, 0x0205, 1, "4.5" },
            { 16, 0x4181, 16, "3.1-beta" },
            { 16, 0x8000, 16, "0.0-alpha" },
            { 7, 0x0205, 0, "4.5" },
            { -1, 0xFFFF, 0, "Invalid firmware" },
            // Stage 3 is no version at all.
            { 1, 0xC001, 1, "Invalid firmware" },
        };
        for (const auto& c : cases)
        {
            u.model = c.model;
            u.firmwareCode = c.code;
            EXPECT_EQ (u.getModel(), c.expectedModel) << c.model;
            EXPECT_EQ (u.getCurrentFirmware().text, c.expectedText) << std::hex << c.code;
        }
        u.connectionMode = ConnectionMode::usbBootloader;
        EXPECT_TRUE (u.isInBootloader());
        u.connectionMode = ConnectionMode::usbNormal;
        EXPECT_FALSE (u.isInBootloader());
    }

    TEST_F (UpgraderObjectTest, ReleasingClosesBothHandlesOnceAndKeepsLibusbUsable)
    {
        auto& bootloader = plugInBootloader (ostrel2);
        auto& normal = plugInNormal (tactorel, 0x0205, Reach::usbOnly);
        auto& u = makeUpgrader();

        ASSERT_TRUE (u.detectDevice (false));
        ASSERT_TRUE (u.probeNormalUsb());
        ASSERT_TRUE (u.bootloaderLink->connected && u.normalLink->connected);
        // Cleared so the logs below show only the release's transfers.
        bus->clearControlLog();

        u.releaseDevice();
        // The bootloader's claim is on interface 0, the normal firmware's on interface 2; each is
        // released exactly once.
        EXPECT_EQ (bus->controlLog (bootloader), (std::vector<std::string> { "RELEASEINTERFACE 0 -> ok" }));
        EXPECT_EQ (bus->controlLog (normal), (std::vector<std::string> { "RELEASEINTERFACE 2 -> ok" }));
        for (auto* link : { u.bootloaderLink.get(), u.normalLink })
        {
            EXPECT_FALSE (link->connected);
            EXPECT_EQ (link->handle, nullptr);
            EXPECT_EQ (link->claimedInterface, -1);
        }

        // The second release finds nothing open.
        bus->clearControlLog();
        // Releasing again sends nothing, since both handles are already null.
        u.releaseDevice();
        EXPECT_TRUE (bus->controlLog (bootloader).empty());
        EXPECT_TRUE (bus->controlLog (normal).empty());
        EXPECT_FALSE (u.bootloaderLink->connected || u.normalLink->connected);

        // libusb stays initialised: the device is found again at once.
        EXPECT_TRUE (u.detectDevice (false));
        EXPECT_EQ (u.connectionMode, ConnectionMode::usbBootloader);
    }

    TEST_F (UpgraderObjectTest, DestructionClosesItsOwnLinksAndLeavesABorrowedLinkWorking)
    {
        auto& bootloader = plugInBootloader (ostrel2);
        auto& normal = plugInNormal (tactorel, 0x0205, Reach::usbOnly);

        // Built before the upgrader: its reference on libusb must survive the upgrader's releases.
        auto borrowed = std::make_unique<UsbLink>();
        borrowed->initNormalProfile();

        {
            auto& u = makeUpgrader (borrowed.get());
            EXPECT_EQ (u.normalLink, borrowed.get());
            EXPECT_FALSE (u.ownsNormalLink);
            ASSERT_TRUE (u.detectDevice (false));
            ASSERT_TRUE (u.probeNormalUsb());
            bus->clearControlLog();
            // Destroyed inside the block: the reference u is not used after this.
            destroyUpgrader();
        }

        EXPECT_EQ (bus->controlLog (bootloader), (std::vector<std::string> { "RELEASEINTERFACE 0 -> ok" }));
        // The borrowed link is the caller's: still open, and libusb still there for it.
        EXPECT_TRUE (bus->controlLog (normal).empty());
        EXPECT_TRUE (borrowed->connected);
        int modelCode = 0;
        std::uint16_t version = 0;
        EXPECT_TRUE (borrowed->queryNormal (modelCode, version));
        EXPECT_EQ (modelCode, tactorel);
        // Destroyed only after the upgrader is gone and the link has been queried.
        destroyLink (borrowed);

        // An upgrader that owns its normal link releases that one's claim too.
        auto& u = makeUpgrader();
        ASSERT_TRUE (u.probeNormalUsb());
        bus->clearControlLog();
        destroyUpgrader();
        EXPECT_EQ (bus->controlLog (normal), (std::vector<std::string> { "RELEASEINTERFACE 2 -> ok" }));
    }

    TEST_F (UpgraderObjectTest, RunningWorkerShowsTheModalWindowThatEscapeDoesNotClose)
    {
        std::unique_ptr<RunningUntilStopped> running;
        // Created and launched on the message thread, since launching shows the window.
        GuiTest::onMessageThread ([&] {
            running = std::make_unique<RunningUntilStopped>();
            running->launchThread();
        });
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return running->started.load(); }));

        GuiTest::onMessageThread ([&] {
            auto* window = running->getAlertWindow();
            EXPECT_TRUE (window->isVisible());
            EXPECT_TRUE (window->isCurrentlyModal());
            // keyPressed returning false means Escape was not taken as a cancel; the window stays
            // modal.
            EXPECT_FALSE (static_cast<juce::Component*> (window)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
        });
        // Several ticks of the window's timer later, nothing has been cancelled.
        std::this_thread::sleep_for (250ms);
        EXPECT_TRUE (running->isThreadRunning());
        EXPECT_TRUE (GuiTest::onMessageThreadGet ([&] { return running->getAlertWindow()->isCurrentlyModal(); }));

        // Reset on the message thread; the destructor stops the worker, and the window then leaves
        // modal state.
        GuiTest::onMessageThread ([&] { running.reset(); });
        EXPECT_TRUE (GuiTest::waitUntil ([] {
            return GuiTest::onMessageThreadGet ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; });
        }));
    }

    // With no device plugged in, the base worker ends by itself; succeeded, true before the
    // launch, is false afterwards.
    TEST_F (UpgraderObjectTest, WorkerRunMarksTheOperationUnsuccessfulUntilItSucceeds)
    {
        auto& u = makeUpgrader();
        ASSERT_TRUE (u.succeeded);
        GuiTest::onMessageThread ([&] { u.launchThread(); });
        ASSERT_TRUE (GuiTest::waitUntil ([&] {
            // Waits for both the worker to end and the window to hide, so succeeded is read only
            // after the run is over.
            return GuiTest::onMessageThreadGet ([&] { return ! u.isThreadRunning() && ! u.getAlertWindow()->isVisible(); });
        }));
        EXPECT_FALSE (u.succeeded);
    }
}
