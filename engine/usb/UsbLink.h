#pragma once
// The engine's only way of reaching the device over USB: one libusb device handle on libusb's
// default context, in one of two profiles. The bootloader link reaches the USB bootloader on
// interface 0 through bulk endpoints 0x01/0x81 and speaks the framed command protocol; the
// normal-mode link reaches the vendor interface of the normal firmware on any interface through
// bulk endpoints 0x03/0x83 and speaks raw 32-bit commands. Both accept exactly the USB ids of
// Settings::supportedUsbDevices().
//
// A link is used by one thread at a time and has no lock. Every transfer is synchronous and waits
// at most 1000 ms.
#include "engine/usb/LinkStatus.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

struct libusb_device;
struct libusb_device_handle;

namespace Brevalt
{
    class UsbLink
    {
    public:
        enum class Direction { out, in };

        static constexpr int transferTimeoutMs = 1000;

        UsbLink() = default;
        // Releases what the link still holds, as close() does.
        ~UsbLink();

        UsbLink (const UsbLink&) = delete;
        UsbLink& operator= (const UsbLink&) = delete;

        // ---- set-up and tear-down ----------------------------------------------------------------
        // Sets the record up with its profile and takes a reference on libusb's default context.
        void initBootloaderProfile();
        void initNormalProfile();
        // Unless the initialisation failed: releases and closes an open handle, then gives the
        // context reference back. Only the first call after set-up does anything.
        void close();

        // ---- finding and opening the device ------------------------------------------------------
        // Scans without opening: the first qualifying device (its interface number in
        // interfaceNumber) or null; counts every qualifying device in matchingDeviceCount.
        libusb_device* findDevice (libusb_device** list, long count, int& interfaceNumber);
        // Closes any open handle, scans, opens and claims the first qualifying device. 0 or a
        // libusb error code; LIBUSB_ERROR_NO_DEVICE when nothing qualifies. Sets accessDenied.
        int openDevice();
        // Keeps a bootloader link whose device still answers the identify ping, else (re)opens it.
        LinkStatus connectBootloader();
        // The same for the normal-mode link, with the raw ping.
        bool openNormalLink();
        // Releases and closes an open handle; the libusb reference stays.
        void disconnect();

        // ---- transfers ---------------------------------------------------------------------------
        // One bulk transfer of wordCount little-endian 32-bit words.
        LinkStatus transferRaw (std::uint32_t* words, int wordCount, Direction direction);

        bool hasSeveralDevices() const { return matchingDeviceCount > 1; }
        // " E=<libusb text>", " C=0x<command>", " R=0x<reply>", each only when set.
        juce::String supportInfo() const;

        // ---- bootloader protocol -----------------------------------------------------------------
        // A5, code, 5A, complement of code, as a little-endian word.
        static std::uint32_t makeCommandWord (std::uint8_t code);
        // A value reply carries its value in the low half and the value's complement in the high half.
        static bool passesIntegrityCheck (std::uint32_t reply);

        LinkStatus sendCommand (std::uint8_t code, std::uint32_t& reply);
        LinkStatus sendCommandWithArg (std::uint8_t code, std::uint32_t argument, std::uint32_t& reply);
        LinkStatus sendAesIv (const std::uint32_t (&iv)[4], std::uint32_t& reply);
        // Code 0x70 to 0x80 sends 15 page words from pageWords, code 0x81 the one last word.
        LinkStatus sendPageChunk (std::uint8_t code, const std::uint32_t* pageWords, std::uint32_t& reply);
        LinkStatus readReply (std::uint32_t& reply);
        // A bare command answered by a value reply; value is written only when the reply passes.
        LinkStatus queryValue (std::uint8_t code, std::uint16_t& value);
        LinkStatus readCheckedReply (std::uint16_t& value);

        // ---- normal-mode protocol ----------------------------------------------------------------
        // Opens the link when needed; true when the reply word is 0x10.
        bool sendNormalCommand (std::uint32_t code);
        // Identity: model code (1 or 16, anything else 0) and firmware version code.
        bool queryNormal (int& modelCode, std::uint16_t& firmwareCode);

        // ---- the record --------------------------------------------------------------------------
        libusb_device_handle* handle = nullptr;
        bool initFailed = false;
        int matchingDeviceCount = 0;
        int lastResult = 0;
        int interfaceFilter = -1;
        int claimedInterface = -1;
        bool setConfigurationAfterClaim = false;
        std::uint8_t outEndpoint = 0;
        std::uint8_t inEndpoint = 0;
        bool connected = false;
        std::uint32_t lastResponse = 0;
        bool responseValid = false;
        std::uint32_t lastCommand = 0;
        // The last openDevice met a device with an accepted USB id that this user may not open
        // (LIBUSB_ERROR_ACCESS: on Linux, no udev rule gives the user its node): the device that
        // qualified, or, when none did, any other with an accepted id.
        bool accessDenied = false;

    private:
        void initProfile (int filter, bool configurationAfterClaim, std::uint8_t out, std::uint8_t in);
        void releaseHandle();
        // Whether a device of the list with an accepted USB id refuses this user an open. Opening a
        // node sends nothing to the device.
        static bool acceptedDeviceRefusesAccess (libusb_device** list, long count);
        // Refreshes matchingDeviceCount from a new device list; decides nothing.
        void recountDevices();
        LinkStatus sendMessage (std::uint8_t code, std::uint32_t* words, int wordCount, std::uint32_t& reply);
        // One raw normal-mode command with a reply of replyWords words; true when both transfers worked.
        bool exchangeNormal (std::uint32_t code, std::uint32_t* reply, int replyWords);

        // Set while this link holds its reference on libusb's default context.
        bool holdsContext = false;
    };

    // Clears the owning pointer first, then closes and frees the link.
    void destroyLink (std::unique_ptr<UsbLink>& link);
}
