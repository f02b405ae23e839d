// The USB link against simulated devices through the real libusb: which devices qualify, how a
// link opens, keeps and reopens its device, and how every transfer outcome is reported.
#include "tests/usb/UsbTestSupport.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Brevalt::UsbTests
{
    namespace
    {
        using Sim::UsbEndpointLayout;
        using Sim::UsbInterfaceLayout;
        using Sim::UsbLayout;

        constexpr auto bulk = UsbEndpointLayout::bulk;
        constexpr auto interrupt = UsbEndpointLayout::interrupt;

        // Builds one interface with an OUT and an IN endpoint of the given transfer type and
        // 64-byte packets. The class defaults to 0xFF, USB's vendor-specific class. For example,
        // vendorInterface (2, 0x03, 0x83) gives interface 2 with OUT endpoint 0x03 and IN endpoint
        // 0x83; the 0x80 bit marks the IN direction.
        UsbInterfaceLayout vendorInterface (std::uint8_t number, std::uint8_t out, std::uint8_t in,
                                            std::uint8_t type = bulk, std::uint8_t interfaceClass = 0xFF)
        {
            UsbInterfaceLayout interface;
            interface.number = number;
            interface.interfaceClass = interfaceClass;
            interface.endpoints = { { out, type, 64 }, { in, type, 64 } };
            return interface;
        }

        // Takes the vendor and product ids from row idRow of Settings::supportedUsbDevices(), so
        // the device carries ids the tool accepts. The index is not checked, so idRow must name a
        // row the table has.
        UsbLayout layoutWith (std::vector<UsbInterfaceLayout> interfaces, int idRow = 0)
        {
            const auto& ids = Settings::supportedUsbDevices();
            UsbLayout layout;
            layout.vendorId = ids[size_t (idRow)].vendorId;
            layout.productId = ids[size_t (idRow)].productId;
            layout.interfaces = std::move (interfaces);
            return layout;
        }

        // One device layout, with what each link is expected to make of it: the interface number
        // it claims, or -1 where it must refuse the device.
        struct QualificationCase
        {
            const char* name;
            UsbLayout layout;
            int bootloaderInterface;   // -1: the bootloader link does not take the device
            int normalInterface;       // -1: the normal-mode link does not take it
        };

        // Each row varies one thing against a qualifying layout: interface number, endpoint type,
        // class, direction, endpoint address, ids or alternate setting. Read together, the rows
        // expect this: the bootloader link takes only interface 0 with bulk 0x01/0x81, and the
        // normal link takes bulk 0x03/0x83 on a vendor-class interface of any number (0, 2, 3 or 5
        // here).
        std::vector<QualificationCase> qualificationCases()
        {
            // Interface 0 appears twice: first as a setting with no endpoints, then as alternate
            // setting 1 with the qualifying pair. A link must look past the empty setting to find
            // it.
            UsbInterfaceLayout emptyFirstSetting;
            emptyFirstSetting.number = 0;
            auto secondSetting = vendorInterface (0, 0x01, 0x81);
            secondSetting.alternateSetting = 1;

            // Only an OUT endpoint, so no pair exists to exchange through.
            UsbInterfaceLayout outOnly;
            outOnly.number = 0;
            outOnly.endpoints = { { 0x01, bulk, 64 } };

            // A layout that would qualify for the bootloader link, except that its vendor id
            // 0x1234 replaces the accepted one.
            auto unknownIds = layoutWith ({ vendorInterface (0, 0x01, 0x81) });
            unknownIds.vendorId = 0x1234;

            return {
                { "bootloader interface 0 with bulk 01/81", layoutWith ({ vendorInterface (0, 0x01, 0x81) }), 0, -1 },
                { "bulk 01/81 on interface 1 is not the bootloader", layoutWith ({ vendorInterface (1, 0x01, 0x81) }), -1, -1 },
                { "vendor interface 2 with bulk 03/83", layoutWith ({ vendorInterface (2, 0x03, 0x83) }), -1, 2 },
                { "vendor interface 0 with bulk 03/83", layoutWith ({ vendorInterface (0, 0x03, 0x83) }), -1, 0 },
                { "vendor interface 5 with bulk 03/83", layoutWith ({ vendorInterface (5, 0x03, 0x83) }), -1, 5 },
                { "interrupt endpoints 01/81", layoutWith ({ vendorInterface (0, 0x01, 0x81, interrupt) }), -1, -1 },
                { "interrupt endpoints 03/83", layoutWith ({ vendorInterface (2, 0x03, 0x83, interrupt) }), -1, -1 },
                { "audio class instead of vendor class", layoutWith ({ vendorInterface (0, 0x01, 0x81, bulk, 0x01) }), -1, -1 },
                { "only the OUT endpoint", layoutWith ({ outOnly }), -1, -1 },
                { "IN endpoint at the wrong address", layoutWith ({ vendorInterface (0, 0x01, 0x82) }), -1, -1 },
                { "ids outside the table", unknownIds, -1, -1 },
                { "ids of the table's last row", layoutWith ({ vendorInterface (0, 0x01, 0x81) }, 4), 0, -1 },
                { "qualifying alternate setting after an empty one", layoutWith ({ emptyFirstSetting, secondSetting }), 0, -1 },
                { "both interfaces on one device",
                  layoutWith ({ vendorInterface (0, 0x01, 0x81), vendorInterface (3, 0x03, 0x83) }), 0, 3 },
            };
        }
    }

    class UsbLinkTest : public SimulatedUsbTest {};

    // Each case plugs in its own bootloader-mode device and tries both links in turn, each made
    // fresh and destroyed afterwards. devices.clear() ends the case, so the counts of 1 or 0
    // expected in the next case depend on that clearing.
    TEST_F (UsbLinkTest, EachLinkTakesOnlyTheDevicesItsProfileQualifies)
    {
        for (const auto& testCase : qualificationCases())
        {
            SCOPED_TRACE (testCase.name);
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::bootloader;
            setup.bootloaderLayout = testCase.layout;
            auto& device = plugIn (setup);

            // A refusal by the bootloader link is reported as deviceGone, not as a USB error, and
            // leaves no handle behind.
            auto bootloader = makeBootloaderLink();
            const auto status = bootloader->connectBootloader();
            if (testCase.bootloaderInterface >= 0)
            {
                EXPECT_EQ (status, LinkStatuses::ok);
                EXPECT_EQ (bootloader->matchingDeviceCount, 1);
                EXPECT_EQ (bootloader->claimedInterface, testCase.bootloaderInterface);
                EXPECT_TRUE (bootloader->connected);
            }
            else
            {
                EXPECT_EQ (status, LinkStatuses::deviceGone);
                EXPECT_EQ (bootloader->matchingDeviceCount, 0);
                EXPECT_EQ (bootloader->handle, nullptr);
            }
            destroyLink (bootloader);

            // openNormalLink answers with a bool. claimedInterface stays -1 when the link refuses
            // the device.
            auto normal = makeNormalLink();
            EXPECT_EQ (normal->openNormalLink(), testCase.normalInterface >= 0);
            EXPECT_EQ (normal->claimedInterface, testCase.normalInterface);
            EXPECT_EQ (normal->matchingDeviceCount, testCase.normalInterface >= 0 ? 1 : 0);
            destroyLink (normal);

            devices.clear();
            (void) device;
        }
    }

    // Both devices qualify for the bootloader link. The link must count both, yet open only one:
    // the first of them in libusb's own device order.
    TEST_F (UsbLinkTest, OfTwoQualifyingDevicesTheFirstInLibusbOrderIsOpenedAndBothAreCounted)
    {
        auto& first = plugInBootloader (1);
        auto& second = plugInBootloader (16);

        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        EXPECT_EQ (link->matchingDeviceCount, 2);
        EXPECT_TRUE (link->hasSeveralDevices());

        // The one libusb lists first among the qualifying ones.
        libusb_device** list = nullptr;
        // A null context means libusb's default context. The loop stops at the first device
        // carrying row 0's ids, the ids both plugged devices are compared against. expectedAddress
        // stays -1 if none is listed, and the check below then fails.
        const auto count = libusb_get_device_list (nullptr, &list);
        int expectedAddress = -1;
        for (ssize_t i = 0; i < count && expectedAddress < 0; ++i)
        {
            libusb_device_descriptor descriptor {};
            libusb_get_device_descriptor (list[i], &descriptor);
            if (descriptor.idVendor == Settings::supportedUsbDevices()[0].vendorId
                && descriptor.idProduct == Settings::supportedUsbDevices()[0].productId)
                expectedAddress = libusb_get_device_address (list[i]);
        }
        // The second argument 1 also drops the references the list held on its devices.
        libusb_free_device_list (list, 1);
        // The opened device is identified by its bus address.
        EXPECT_EQ (libusb_get_device_address (libusb_get_device (link->handle)), expectedAddress);

        // Exactly one of them was claimed.
        const auto claims = bus->controlLog (first).size() + bus->controlLog (second).size();
        // Each device's control log records the interfaces claimed on it. One line across both
        // logs shows that only one device was claimed.
        EXPECT_EQ (claims, 1u);

        // With one of them gone the count follows at the next connect.
        SimulatedDevice& other = bus->controlLog (first).empty() ? first : second;
        // The device whose log is empty is the one the link did not open. Unplugging it leaves the
        // open device in place, so connect stays ok and the count falls to 1. eventually retries
        // because libusb learns of the departure only later.
        other.unplug();
        ASSERT_TRUE (eventually ([&] { return link->connectBootloader() == LinkStatuses::ok && link->matchingDeviceCount == 1; }));
        EXPECT_FALSE (link->hasSeveralDevices());
    }

    // With nothing on the bus, both links fail without a USB error. The support text stays empty,
    // because no exchange was ever tried.
    TEST_F (UsbLinkTest, NoDeviceGivesDisconnectedWithNothingInTheSupportInformation)
    {
        auto link = makeBootloaderLink();
        EXPECT_EQ (link->connectBootloader(), LinkStatuses::deviceGone);
        EXPECT_EQ (link->matchingDeviceCount, 0);
        EXPECT_FALSE (link->connected);
        EXPECT_EQ (link->supportInfo(), "");

        auto normal = makeNormalLink();
        EXPECT_FALSE (normal->openNormalLink());
        EXPECT_FALSE (normal->sendNormalCommand (0x10));
    }

    TEST_F (UsbLinkTest, AnAcceptedDeviceTheUserMayNotOpenIsNamedByEitherLink)
    {
        // Its destructor gives access back to every device even when an ASSERT leaves the test
        // early, so later tests start with access granted.
        struct AccessRestored
        {
            SimulatedUsbBus& bus;
            ~AccessRestored() { bus.grantUserAccessToAll(); }
        } restored { *bus };

        // denied tells whether both links are expected to set accessDenied. bootloaderStatus is
        // what connectBootloader returns while access is withheld.
        struct Case { const char* name; UsbLayout layout; LinkStatus bootloaderStatus; bool denied; };
        auto unknownIds = layoutWith ({ vendorInterface (0, 0x01, 0x81) });
        unknownIds.vendorId = 0x1234;
        const Case cases[] = {
            // The link whose device it is fails to open it; the other sees an accepted device it
            // may not open either.
            { "bootloader", layoutWith ({ vendorInterface (0, 0x01, 0x81) }), LinkStatuses::usbError, true },
            { "normal firmware", layoutWith ({ vendorInterface (2, 0x03, 0x83) }, 1), LinkStatuses::deviceGone, true },
            { "accepted ids without an interface the tool uses", layoutWith ({}, 1), LinkStatuses::deviceGone, true },
            // Devices of others are none of the tool's business.
            { "ids outside the table", unknownIds, LinkStatuses::deviceGone, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::bootloader;
            setup.bootloaderLayout = c.layout;
            auto& device = plugIn (setup);
            // Only this case's ids lose user access, so the links can still list the device but
            // cannot open it.
            bus->setUserAccess (c.layout.vendorId, c.layout.productId, false);

            auto bootloader = makeBootloaderLink();
            auto normal = makeNormalLink();
            EXPECT_EQ (bootloader->connectBootloader(), c.bootloaderStatus);
            EXPECT_EQ (bootloader->accessDenied, c.denied);
            EXPECT_FALSE (bootloader->connected);
            EXPECT_FALSE (normal->openNormalLink());
            EXPECT_EQ (normal->accessDenied, c.denied);
            // Only the link whose own device was refused reports a USB error. Its support text
            // then carries libusb's wording for LIBUSB_ERROR_ACCESS.
            if (c.bootloaderStatus == LinkStatuses::usbError)
                EXPECT_EQ (bootloader->supportInfo(), " E=" + juce::String (libusb_strerror (LIBUSB_ERROR_ACCESS)));
            // A refused open sends nothing to the device and claims or configures nothing on it.
            EXPECT_TRUE (device.receivedCommands().empty());
            EXPECT_TRUE (bus->controlLog (device).empty()) << "nothing claimed or configured";

            // With access the flag goes with the next open.
            bus->setUserAccess (c.layout.vendorId, c.layout.productId, true);
            // The result is not checked here. Only the bootloader case, whose device is this
            // link's own, is expected to end up connected.
            bootloader->connectBootloader();
            EXPECT_FALSE (bootloader->accessDenied);
            EXPECT_EQ (bootloader->connected, c.bootloaderStatus == LinkStatuses::usbError);

            destroyLink (bootloader);
            destroyLink (normal);
            devices.clear();
        }
    }

    // A tool without the udev rule may ask again and again (every check does): each time the open
    // is refused as the first was, and once the rule is there the device opens.
    TEST_F (UsbLinkTest, ADeviceTheUserMayNotOpenIsRefusedHoweverOftenAndOpensOnceAllowed)
    {
        // As in the test before, access is given back even when an ASSERT stops the test.
        struct AccessRestored
        {
            SimulatedUsbBus& bus;
            ~AccessRestored() { bus.grantUserAccessToAll(); }
        } restored { *bus };

        auto& device = plugInBootloader();
        const auto layout = device.usbLayout (DeviceMode::bootloader);
        bus->setUserAccess (layout.vendorId, layout.productId, false);
        auto bootloader = makeBootloaderLink();
        // A hundred refused opens in a row must each look like the first, with usbError and
        // accessDenied set. The link may not turn into another state after repeated refusals.
        for (int attempt = 1; attempt <= 100; ++attempt)
        {
            ASSERT_EQ (bootloader->connectBootloader(), LinkStatuses::usbError) << "attempt " << attempt;
            ASSERT_TRUE (bootloader->accessDenied) << "attempt " << attempt;
        }

        bus->setUserAccess (layout.vendorId, layout.productId, true);
        EXPECT_EQ (bootloader->connectBootloader(), LinkStatuses::ok);
        EXPECT_FALSE (bootloader->accessDenied);
        destroyLink (bootloader);
    }

    // A second connect on a live link only pings the device. It keeps the same handle and claims
    // nothing again.
    TEST_F (UsbLinkTest, AnOpenBootloaderLinkThatStillAnswersIsKeptWithoutASecondClaim)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        auto* const firstHandle = link->handle;
        device.clearHistory();

        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        EXPECT_EQ (link->handle, firstHandle);
        // clearHistory emptied the received commands but not the control log. The single claim
        // listed is therefore the first connect's claim, and no second claim was added.
        EXPECT_EQ (bus->controlLog (device), (std::vector<std::string> { "CLAIMINTERFACE 0 -> ok" }));
        // The ping is the identify exchange.
        ASSERT_EQ (device.receivedCommands().size(), 1u);
        EXPECT_EQ (device.receivedCommands()[0].second, 0x10);
        EXPECT_EQ (link->matchingDeviceCount, 1);
    }

    TEST_F (UsbLinkTest, AnOpenLinkWhosePingFailsIsReopened)
    {
        struct PingFailure { const char* name; Sim::CommandFault fault; std::uint32_t replyWord; };
        const PingFailure failures[] = {
            { "reply halves not complements", Sim::CommandFault::badValueReply, 0 },
            { "short reply", Sim::CommandFault::shortReply, 0 },
        };
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

        for (const auto& failure : failures)
        {
            SCOPED_TRACE (failure.name);
            bus->clearControlLog();
            // The fault is attached to command 0x10, the ping that connectBootloader sends on a
            // link that is already open.
            device.setFaultPlan ({ 0, 0, { { 0x10, failure.fault, std::nullopt, failure.replyWord, 1 } }, {}, false, false });

            // A failed ping does not end the connect. The link releases interface 0, claims it
            // again and reports ok. clearControlLog above leaves just that pair in the log.
            EXPECT_EQ (link->connectBootloader(), LinkStatuses::ok);
            EXPECT_TRUE (link->connected);
            EXPECT_EQ (bus->controlLog (device),
                       (std::vector<std::string> { "RELEASEINTERFACE 0 -> ok", "CLAIMINTERFACE 0 -> ok" }));
        }
    }

    TEST_F (UsbLinkTest, TheNormalLinkKeepsAnAnsweringDeviceAndReopensOneThatAnswersWrongly)
    {
        auto& device = plugInNormal (2);
        auto link = makeNormalLink();
        // The device's normal interface is 2, as the expected log lines show.
        ASSERT_TRUE (link->openNormalLink());
        bus->clearControlLog();

        // An open that meets an answering device touches no interface, so the cleared log stays
        // empty.
        ASSERT_TRUE (link->openNormalLink());
        EXPECT_TRUE (bus->controlLog (device).empty());

        // The device answers the identify command 0x10 with 0x11. An answer this wrong makes the
        // normal link release interface 2 and claim it again.
        device.setFaultPlan ({ 0, 0, { { 0x10, Sim::CommandFault::wrongReply, std::nullopt, 0x11, 1 } }, {}, false, false });
        ASSERT_TRUE (link->openNormalLink());
        EXPECT_EQ (bus->controlLog (device),
                   (std::vector<std::string> { "RELEASEINTERFACE 2 -> ok", "CLAIMINTERFACE 2 -> ok" }));
    }

    // Every transfer outcome: its status, what libusb said, whether the link stays open, and the
    // support text behind it. Each row first completes an identify exchange (reply fffe0001), then
    // reads the version under the row's fault.
    TEST_F (UsbLinkTest, EachTransferOutcomeMapsToItsStatusAndSupportText)
    {
        // lastResult is the libusb code the link keeps from the failing transfer, with 0 on
        // success. supportInfo is the exact support text expected afterwards.
        struct OutcomeCase
        {
            const char* name;
            Sim::FaultPlan plan;
            LinkStatus status;
            int lastResult;
            bool staysConnected;
            const char* supportInfo;
        };
        // The fault is put on command 0x11 only, so the identify exchange 0x10 made before it in
        // each row runs unhurt.
        const auto onVersion = [] (Sim::CommandFault fault, std::uint32_t word = 0) {
            Sim::FaultPlan plan;
            plan.commandFaults.push_back ({ 0x11, fault, std::nullopt, word, -1 });
            return plan;
        };
        // These two plans hit the first transfer after the plan is set, which is the send of 0x11,
        // rather than a command.
        Sim::FaultPlan unplugAtSend;
        unplugAtSend.unplugAtTransfer = 1;
        Sim::FaultPlan sendNeverTaken;
        sendNeverTaken.hangAtTransfer = 1;

        // The support text is built from " E=" and libusb's error text, then " C=" and the last
        // command, then " R=" and the last reply word. R is left out when a failure after the send
        // cleared it. It keeps the previous reply when the send itself failed. The reply words
        // follow from the setup below: model code 1 gives 0xfffe0001, and firmware 0x0205 gives
        // 0xfdfa0205, each with the complement of the value in the high half.
        const OutcomeCase cases[] = {
            { "reply arrives", {}, LinkStatuses::ok, 0, true, " C=0x11 R=0xfdfa0205" },
            { "a wrong reply is still a working exchange", onVersion (Sim::CommandFault::wrongReply, 0xC0),
              LinkStatuses::ok, 0, true, " C=0x11 R=0xc0" },
            { "no reply", onVersion (Sim::CommandFault::noReply), LinkStatuses::timedOut, LIBUSB_ERROR_TIMEOUT, true,
              " E=Operation timed out C=0x11" },
            { "short reply", onVersion (Sim::CommandFault::shortReply), LinkStatuses::usbError, LIBUSB_ERROR_OTHER, true,
              " E=Other error C=0x11" },
            { "unplugged before the reply", onVersion (Sim::CommandFault::unplug), LinkStatuses::deviceGone,
              LIBUSB_ERROR_NO_DEVICE, false, " E=No such device (it may have been disconnected) C=0x11" },
            { "unplugged at the send keeps the previous reply", unplugAtSend, LinkStatuses::deviceGone,
              LIBUSB_ERROR_NO_DEVICE, false, " E=No such device (it may have been disconnected) C=0x11 R=0xfffe0001" },
            { "send times out and keeps the previous reply", sendNeverTaken, LinkStatuses::timedOut,
              LIBUSB_ERROR_TIMEOUT, true, " E=Operation timed out C=0x11 R=0xfffe0001" },
        };

        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::bootloader;
            setup.modelCode = 1;
            setup.firmwareCode = 0x0205;
            auto& device = plugIn (setup);
            auto link = makeBootloaderLink();
            ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

            std::uint32_t reply = 0;
            ASSERT_EQ (link->sendCommand (0x10, reply), LinkStatuses::ok);
            ASSERT_EQ (reply, 0xFFFE0001u);

            // The plan applies from here on. reply is preset to 0x12345678 so the test can see a
            // failed exchange clear it to 0.
            device.setFaultPlan (testCase.plan);
            reply = 0x12345678;
            EXPECT_EQ (link->sendCommand (0x11, reply), testCase.status);
            if (testCase.status != LinkStatuses::ok)
                EXPECT_EQ (reply, 0u);
            EXPECT_EQ (link->lastResult, testCase.lastResult);
            EXPECT_EQ (link->connected, testCase.staysConnected);
            // A link that loses its device must also drop its handle and claimed interface. Only
            // the rows with a NO_DEVICE result lose it; timeouts and short replies keep the link
            // open.
            EXPECT_EQ (link->handle != nullptr, testCase.staysConnected);
            if (! testCase.staysConnected)
                EXPECT_EQ (link->claimedInterface, -1);
            EXPECT_EQ (link->supportInfo(), testCase.supportInfo);

            destroyLink (link);
            devices.clear();
        }
    }

    // An unplug noticed by an exchange closes the link. Later connects must scan the bus again
    // rather than reuse the old handle, first finding no device and then finding the device
    // plugged back in.
    TEST_F (UsbLinkTest, AfterAnUnplugTheNextConnectScansAfresh)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

        device.unplug();
        std::uint32_t reply = 0;
        EXPECT_EQ (link->sendCommand (0x10, reply), LinkStatuses::deviceGone);
        EXPECT_FALSE (link->connected);
        EXPECT_EQ (link->handle, nullptr);

        // Repeated until libusb's list no longer holds the device, which it learns of only after
        // some delay.
        ASSERT_TRUE (eventually ([&] { return link->connectBootloader() == LinkStatuses::deviceGone && link->matchingDeviceCount == 0; }));

        device.plugIn (DeviceMode::bootloader);
        // The device must be back in bootloader mode before the link can be expected to find it.
        ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader));
        ASSERT_TRUE (eventually ([&] { return link->connectBootloader() == LinkStatuses::ok; }));
        EXPECT_EQ (link->sendCommand (0x10, reply), LinkStatuses::ok);
    }

    // A program can find a device and open its node in the very moment the device leaves the bus:
    // it then holds a node of a device that is gone, and hears so from every request.
    TEST_F (UsbLinkTest, ADeviceThatLeavesWhileItIsBeingOpenedIsGoneForTheLink)
    {
        // The opener thread loops connect, ping and disconnect, while the main thread makes the
        // device leave and return under it. answered counts the pings that got a reply.
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        std::atomic<bool> done { false };
        std::atomic<int> answered { 0 };
        std::thread opener ([&] {
            while (! done)
            {
                std::uint32_t reply = 0;
                if (link->connectBootloader() == LinkStatuses::ok)
                {
                    const auto status = link->sendCommand (0x10, reply);
                    // Meeting a departing device may give deviceGone. Any other failure, such as a
                    // timeout or a USB error, fails the test.
                    EXPECT_TRUE (status == LinkStatuses::ok || status == LinkStatuses::deviceGone) << (int) status;
                    if (status == LinkStatuses::ok)
                        ++answered;
                }
                link->disconnect();
            }
        });
        // Which opens meet a departure is up to the scheduler: on a busy machine libusb may not even
        // list the device within the few milliseconds it stays.
        for (int round = 0; round < 150; ++round)
        {
            // The pauses vary with the round. In round 12, for example, the device stays away 5 ms
            // and present 2 ms; in round 0 it returns at once.
            device.unplug();
            std::this_thread::sleep_for (std::chrono::milliseconds (round % 7));
            device.plugIn (DeviceMode::bootloader);
            std::this_thread::sleep_for (std::chrono::milliseconds (round % 5));
        }
        // The device stays now: whatever the churn left behind, the opener gets answers again.
        const int answeredDuringChurn = answered;
        // New answers after the churn show that no half-opened handle was left stuck in the link.
        EXPECT_TRUE (eventually ([&] { return answered > answeredDuringChurn; }))
            << "no exchange was answered once the device stayed on the bus";
        // The opener thread is stopped and joined before destroyLink, so it no longer uses the
        // link when that runs.
        done = true;
        opener.join();

        destroyLink (link);
    }

    // Without a connection, an exchange only records its command. reply is cleared, lastResult
    // stays 0, and the support text names only the command.
    TEST_F (UsbLinkTest, AnExchangeOnALinkThatIsNotConnectedChangesNothingButTheCommand)
    {
        plugInBootloader();
        auto link = makeBootloaderLink();
        std::uint32_t reply = 7;
        EXPECT_EQ (link->sendCommand (0x21, reply), LinkStatuses::deviceGone);
        EXPECT_EQ (reply, 0u);
        EXPECT_EQ (link->lastCommand, 0x21u);
        EXPECT_EQ (link->lastResult, 0);
        EXPECT_FALSE (link->connected);
        EXPECT_EQ (link->supportInfo(), " C=0x21");

        // Connected without a handle (it cannot happen through the link's own operations): the
        // link notices and reports the device as gone.
        link->connected = true;
        std::uint32_t word = 0;
        // transferRaw checks the handle rather than trusting the connected flag. It clears the
        // flag and answers deviceGone.
        EXPECT_EQ (link->transferRaw (&word, 1, UsbLink::Direction::out), LinkStatuses::deviceGone);
        EXPECT_FALSE (link->connected);
    }

    // Both disconnect and destroyLink release the claimed interface, and the control log shows one
    // release each time.
    TEST_F (UsbLinkTest, DisconnectAndDestroyReleaseTheInterfaceAndCloseTheHandle)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        bus->clearControlLog();

        // After disconnect the handle and claimedInterface are cleared as well, so a later
        // sendCommand fails with deviceGone.
        link->disconnect();
        EXPECT_FALSE (link->connected);
        EXPECT_EQ (link->handle, nullptr);
        EXPECT_EQ (link->claimedInterface, -1);
        EXPECT_EQ (bus->controlLog (device), (std::vector<std::string> { "RELEASEINTERFACE 0 -> ok" }));
        std::uint32_t reply = 0;
        EXPECT_EQ (link->sendCommand (0x10, reply), LinkStatuses::deviceGone);

        // Reconnecting after a disconnect works on the same libusb reference.
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        bus->clearControlLog();
        destroyLink (link);
        // destroyLink sets the caller's pointer to null.
        EXPECT_EQ (link, nullptr);
        EXPECT_EQ (bus->controlLog (device), (std::vector<std::string> { "RELEASEINTERFACE 0 -> ok" }));

        // The libusb context outlives neither link: a new one starts from a fresh scan.
        auto again = makeBootloaderLink();
        // The new link connects with a scan of its own after both earlier links are gone.
        EXPECT_EQ (again->connectBootloader(), LinkStatuses::ok);
    }

    // The link is filled in by hand as one whose libusb_init failed would be. Each operation must
    // then fail with usbError and must never touch a device.
    TEST_F (UsbLinkTest, ALinkWhoseInitialisationFailedReportsUsbErrorsAndReleasesNothing)
    {
        plugInBootloader();
        UsbLink link;   // stands for a record whose libusb_init failed: no context reference held
        link.initFailed = true;
        // The preset error code is what the support text reports, as "Insufficient memory".
        link.lastResult = LIBUSB_ERROR_NO_MEM;
        link.interfaceFilter = 0;
        link.outEndpoint = 0x01;
        link.inEndpoint = 0x81;

        EXPECT_EQ (link.connectBootloader(), LinkStatuses::usbError);
        EXPECT_FALSE (link.openNormalLink());
        std::uint32_t reply = 0;
        EXPECT_EQ (link.sendCommand (0x10, reply), LinkStatuses::usbError);
        std::uint16_t value = 0;
        EXPECT_EQ (link.queryValue (0x11, value), LinkStatuses::usbError);
        EXPECT_FALSE (link.sendNormalCommand (0x10));
        EXPECT_EQ (link.handle, nullptr);
        // C=0x11 comes from queryValue. The sendNormalCommand (0x10) that follows leaves the
        // recorded command unchanged.
        EXPECT_EQ (link.supportInfo(), " E=Insufficient memory C=0x11");
        // close must cope with a link that holds no handle and no context reference.
        link.close();   // nothing to give back
    }
}
