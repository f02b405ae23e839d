#include "engine/store/FirmwareLoadSteps.h"
#include "engine/store/UntrustedText.h"
#include "tests/store/StoreTestSupport.h"

#include <sys/stat.h>

#include <fstream>

using namespace Brevalt;

namespace
{
    // A juce::String made of these bytes the way JUCE makes text of bytes it is handed.
    juce::String rawString (const std::string& bytes)
    {
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }
}

TEST (UntrustedText, WellFormedUtf8)
{
    struct Case { std::string bytes; bool wellFormed; };
    const Case cases[] = {
        { "", true },
        { "FWLIST:1.0", true },
        { "\xC3\xA9", true },                  // U+00E9
        { "\xE2\x82\xAC", true },              // U+20AC
        { "\xF0\x9F\x8E\xB9", true },          // U+1F3B9
        { "\xF4\x8F\xBF\xBF", true },          // U+10FFFF
        { "\xEF\xBB\xBF" "FWLIST:", true },    // byte order mark
        { "\xE4", false },                     // lead byte at the very end
        { "\xE4\xE4\x80", false },
        { "\x80", false },                     // continuation without a lead
        { "\xC0\xAF", false },                 // overlong
        { "\xE0\x80\xAF", false },             // overlong
        { "\xED\xA0\x80", false },             // surrogate
        { "\xF4\x90\x80\x80", false },         // above U+10FFFF
        { "\xF8\x88\x80\x80\x80", false },     // five bytes
        { "\xFF\xFE" "F\0", false },           // UTF-16 byte order mark
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (UntrustedText::isWellFormedUtf8 (c.bytes.data(), c.bytes.size()), c.wellFormed) << c.bytes;
        if (c.bytes.find ('\0') == std::string::npos)
            EXPECT_EQ (UntrustedText::isWellFormedUtf8 (rawString (c.bytes)), c.wellFormed) << c.bytes;
    }
}

TEST (UntrustedText, MalformedBytesBecomeReplacementCharacters)
{
    EXPECT_EQ (UntrustedText::madeSafe ("tactorel-4.1"), "tactorel-4.1");

    const auto safe = UntrustedText::madeSafe (rawString ("a\xE4" "b\xC3\xA9\x80"));
    EXPECT_TRUE (UntrustedText::isWellFormedUtf8 (safe));
    EXPECT_EQ (safe, juce::String (juce::CharPointer_UTF8 ("a\xEF\xBF\xBD" "b\xC3\xA9\xEF\xBF\xBD")));
}

TEST (UntrustedText, MalformedListReplyIsInvalid)
{
    // The tail would make JUCE's character stepping run past the end of the text.
    const std::string reply = "FWLIST:1.0:" + Testing::someHash.toStdString() + ";ostretac\xE4\xE4\xE4\x80\x80l2-\xE4\xE4";
    FirmwareStore store;
    EXPECT_EQ (store.takeListReply (juce::MemoryBlock (reply.data(), reply.size()), "http://x/?deviceid=1", 1),
               "The list downloaded from http://x/?deviceid=1 was invalid - please try again and contact support");
}

TEST (UntrustedText, ListReplyMayBeginWithAByteOrderMarkButNotBeOnlyThat)
{
    const auto take = [] (const std::string& reply) {
        FirmwareStore store;
        return store.takeListReply (juce::MemoryBlock (reply.data(), reply.size()), "http://x/?deviceid=1", 1);
    };
    EXPECT_EQ (take ("\xEF\xBB\xBF" "FWLIST:1.0:" + Testing::someHash.toStdString()), "");
    EXPECT_EQ (take ("\xEF\xBB\xBF"), "The list downloaded from http://x/?deviceid=1 was invalid - please try again and contact support");
}

TEST (UntrustedText, MalformedPathIsRefusedBeforeItIsTakenApart)
{
    // A well-named file in a folder whose name is malformed UTF-8. The malformed byte sits well
    // before the end, where JUCE's own handling of the path stays inside the text.
    const Testing::ScratchFolder scratch;
    const auto folder = scratch.folder.getFullPathName().toStdString() + "/fw\xE4xyz";
    ASSERT_EQ (::mkdir (folder.c_str(), 0700), 0);
    const auto builder = Testing::FirmwareFileBuilder (1, "4.1").withPage (4);
    const auto bytes = builder.build();
    const auto path = folder + "/" + builder.fileName().toStdString();
    std::ofstream (path, std::ios::binary).write (static_cast<const char*> (bytes.getData()), (std::streamsize) bytes.getSize());

    const juce::File file (rawString (path));
    ASSERT_TRUE (file.existsAsFile());

    FirmwareStore store;
    int model = -1;
    FirmwareVersion version;
    EXPECT_FALSE (store.inspectFirmwareFile (file, model, version));
    EXPECT_EQ (model, -1);
    EXPECT_EQ (store.loadFirmwareFile (file.getFullPathName()), FirmwareLoadResult::invalidFileName);
}

TEST (UntrustedText, MalformedNameIsQuotedSafely)
{
    // Malformed bytes right at the end of the text, where stepping by lead bytes would overrun.
    const auto path = rawString ("/nowhere/tactorel\xE4-4.1-\xE4\xE4");
    FirmwareStore store;
    juce::String lastError;
    EXPECT_FALSE ((FirmwareLoadSteps { store, [] (double) {}, lastError }.loadOfflineFile (path, 1)));
    EXPECT_EQ (lastError, juce::String (juce::CharPointer_UTF8 ("Firmware file 'tactorel\xEF\xBF\xBD-4.1-\xEF\xBF\xBD\xEF\xBF\xBD' "
                                                                "has an invalid name - please do not rename the file after downloading it")));
}
