// The request payloads and how replies are read, byte by byte.
#include "engine/midi/SysExProtocol.h"
#include "tests/midi/MidiTestSupport.h"

namespace Brevalt::MidiTests
{
    namespace
    {
        // F0, the given bytes, zeros up to size - 1, F7.
        Bytes reply (Bytes start, int size)
        {
            Bytes bytes { 0xF0 };
            bytes.insert (bytes.end(), start.begin(), start.end());
            bytes.resize (std::size_t (size - 1), 0);
            bytes.push_back (0xF7);
            return bytes;
        }

        // A legacy reply of the given size ending in the four version bytes, then F7.
        Bytes legacyReply (int size, Bytes lastFour)
        {
            Bytes bytes (std::size_t (size - 5), 0x11);
            bytes[0] = 0xF0;
            bytes.insert (bytes.end(), lastFour.begin(), lastFour.end());
            bytes.push_back (0xF7);
            return bytes;
        }
    }

    TEST (SysExProtocol, RequestPayloadsAreTheBytesBetweenF0AndF7)
    {
        EXPECT_EQ (SysEx::identityQuery(), withMakerId ({ 0x09, 0x36, 0x7A }));
        EXPECT_EQ (SysEx::legacyVersionQuery(), (Bytes { 0x7A, 0x2F, 0x10, 0x6B }));
        EXPECT_EQ (SysEx::enterBootloaderRequest(), withMakerId ({ 0x1E, 0x5B, 0x62 }));
    }

    TEST (SysExProtocol, IdentityReplyGroupsAreReadLeastSignificantFirst)
    {
        struct Case { Bytes groups; int model; std::uint16_t version; };
        const Case cases[] = {
            { { 1, 0, 0, 0,   5, 2, 0, 0 }, 1, 0x025 },
            { { 0, 1, 0, 0,   1, 8, 1, 0 }, 16, 0x181 },
            { { 0, 0, 0, 0,   0xF, 0xF, 0xF, 0xF }, 0, 0xFFFF },
            // Whole bytes are ORed in unmasked: 1 | 1 << 4 is 17, no model; the version keeps its
            // low 16 bits.
            { { 1, 1, 0, 0,   0x7F, 0, 0, 0x7F }, 0, 0xF07F },
            { { 2, 0, 0, 0,   0, 0, 0, 0 }, 0, 0 },
        };
        for (const auto& c : cases)
        {
            const auto bytes = reply (c.groups, 10);
            const auto identity = SysEx::readIdentityReply (bytes.data(), int (bytes.size()));
            ASSERT_TRUE (identity.has_value());
            EXPECT_EQ (identity->model, c.model);
            EXPECT_EQ (identity->firmwareCode, c.version);
        }
    }

    TEST (SysExProtocol, IdentityReplyNeedsTenBytesStartingWithF0)
    {
        const Bytes groups { 1, 0, 0, 0, 1, 8, 1, 0 };
        for (int size : { 2, 9 })
        {
            const auto bytes = reply ({ 1, 0, 0, 0, 1, 8, 1 }, size);
            EXPECT_FALSE (SysEx::readIdentityReply (bytes.data(), int (bytes.size()))) << size << " bytes";
        }
        for (int size : { 10, 11, 64 })
            EXPECT_TRUE (SysEx::readIdentityReply (reply (groups, size).data(), size)) << size << " bytes";

        auto notSysEx = reply (groups, 10);
        notSysEx[0] = 0x90;
        EXPECT_FALSE (SysEx::readIdentityReply (notSysEx.data(), int (notSysEx.size())));
        EXPECT_FALSE (SysEx::readIdentityReply (nullptr, 10));
    }

    TEST (SysExProtocol, LegacyReplyVersionSitsInTheFourBytesBeforeTheEnd)
    {
        struct Case { Bytes lastFour; std::uint16_t version; };
        const Case cases[] = {
            // minor low group, minor high bits, major low group, major high group
            { { 0x5, 0x0, 0x2, 0x0 }, (2 << 7) | 5 },
            { { 0x5, 0x3, 0x2, 0x1 }, (0x12 << 7) | 0x35 },
            // Only three bits of the minor's high byte count, and the major stays 7 bits wide.
            { { 0x0, 0x7F, 0x0, 0x0 }, 0x70 },
            { { 0x0, 0x0, 0xF, 0x7 }, 0x7F << 7 },
            { { 0x0, 0x0, 0xF, 0xF }, 0x7F << 7 },
        };
        for (const auto& c : cases)
        {
            const auto bytes = legacyReply (166, c.lastFour);
            const auto version = SysEx::readLegacyReply (bytes.data(), int (bytes.size()));
            ASSERT_TRUE (version.has_value());
            EXPECT_EQ (*version, c.version);
        }
    }

    TEST (SysExProtocol, LegacyReplyIsAcceptedAt166BytesOrFrom226On)
    {
        struct Case { int size; bool accepted; };
        const Case cases[] = { { 10, false }, { 165, false }, { 166, true }, { 167, false },
                               { 200, false }, { 225, false }, { 226, true }, { 400, true } };
        for (const auto& c : cases)
        {
            const auto bytes = legacyReply (c.size, { 1, 0, 3, 0 });
            EXPECT_EQ (SysEx::readLegacyReply (bytes.data(), int (bytes.size())).has_value(), c.accepted)
                << c.size << " bytes";
        }

        auto notSysEx = legacyReply (166, { 1, 0, 3, 0 });
        notSysEx[0] = 0xB0;
        EXPECT_FALSE (SysEx::readLegacyReply (notSysEx.data(), int (notSysEx.size())));
        EXPECT_FALSE (SysEx::readLegacyReply (nullptr, 166));
    }
}
