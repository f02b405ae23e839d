/*
 * Tests for firmware files read from disk. `inspectFirmwareFile` judges a file by its name and by
 * whether it exists as a non-empty regular file, and it fills in the model and version only when
 * it accepts the file. The offline loading fixture goes through
 * `FirmwareLoadSteps::loadOfflineFile`, which checks the name, the content against the name's
 * version and hash, the file format version and the connected model. On failure it writes a
 * message into `lastError` and leaves `fileData` empty. Other tests call `loadFirmwareFile`
 * directly and check its result codes for a file with another extension, a pipe and a sparse huge
 * file.
 */
#include "engine/store/FirmwareLoadSteps.h"
#include "tests/store/StoreTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace Brevalt;
using Testing::FirmwareFileBuilder;
using Testing::someHash;

namespace
{
    struct Inspection
    {
        // No default, so each `Inspection` must be given an explicit starting value.
        bool accepted;
        // -1 is outside every model id these tests use, so any change shows that the inspection
        // wrote the model.
        int model = -1;
        FirmwareVersion version;
    };

    Inspection inspect (const juce::File& file)
    {
        Inspection result { false };
        // A preset version shows whether a refused file still overwrote the output.
        result.version.setFromText ("9.9"); // must stay when the file is refused
        result.accepted = FirmwareStore().inspectFirmwareFile (file, result.model, result.version);
        return result;
    }

    // One byte, enough for a file to count as non-empty; inspection reads only the name, not the
    // content.
    juce::MemoryBlock someBytes() { return juce::MemoryBlock ("x", 1); }
}

//==============================================================================
TEST (FirmwareFileInspection, NamesAcceptedAndRefused)
{
    const Testing::ScratchFolder scratch;
    struct Case { juce::String name; bool accepted; int model; const char* version; };
    const Case cases[] = {
        { "tactorel-4.1-" + someHash + ".fw", true, 1, "4.1" },
        { "TACTOREL-4.1-" + someHash.toUpperCase() + ".fw", true, 1, "4.1" },
        { "Ostrel II-3.2-BETA-" + someHash + ".fw", true, 16, "3.2-beta" },
        { "ostrel2-0.0-alpha-" + someHash + ".fw", true, 16, "0.0-alpha" },
        { "TACTOREL-4.1-" + someHash + ".FW", false, 0, nullptr },
        { "tactorel-4.1-" + someHash + ".fw.bak", false, 0, nullptr },
        { "tactorel-4.1-" + someHash, false, 0, nullptr },
        { "tactorel.fw", false, 0, nullptr },
        { ".fw", false, 0, nullptr },
        { "ostrel-4.1-" + someHash + ".fw", false, 0, nullptr },
        { "Ostrel ii-4.1-" + someHash + ".fw", false, 0, nullptr },
        { "tactorel-4.01-" + someHash + ".fw", false, 0, nullptr },
        { "tactorel-4.1-" + someHash.dropLastCharacters (1) + ".fw", false, 0, nullptr },
        { "tactorel-4.1" + someHash + ".fw", false, 0, nullptr },
        { "tactorel-" + someHash + ".fw", false, 0, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto result = inspect (scratch.write (c.name, someBytes()));
        EXPECT_EQ (result.accepted, c.accepted) << c.name;
        if (c.accepted)
        {
            EXPECT_EQ (result.model, c.model) << c.name;
            EXPECT_EQ (result.version.text, c.version) << c.name;
        }
        else
        {
            // On refusal, both output parameters keep the values they had before the call.
            EXPECT_EQ (result.model, -1) << c.name;
            EXPECT_EQ (result.version.text, "9.9") << c.name;
        }
    }
}

TEST (FirmwareFileInspection, OnlyExistingNonEmptyFilesQualify)
{
    const Testing::ScratchFolder scratch;
    const auto name = "tactorel-4.1-" + someHash + ".fw";

    EXPECT_FALSE (inspect (scratch.folder.getChildFile (name)).accepted) << "missing";
    EXPECT_FALSE (inspect (scratch.write (name, {})).accepted) << "empty";
    // A default `juce::File` has no path and is refused like a missing file.
    EXPECT_FALSE (inspect (juce::File()).accepted) << "no path";

    const auto directory = scratch.folder.getChildFile ("dir").getChildFile (name);
    ASSERT_TRUE (directory.createDirectory());
    // A directory with a valid firmware name is still refused, since only regular files qualify.
    EXPECT_FALSE (inspect (directory).accepted) << "directory";

    EXPECT_TRUE (inspect (scratch.write (name, someBytes())).accepted) << "the same name as a file";
}

//==============================================================================
class OfflineFileLoading : public ::testing::Test
{
protected:
    Testing::ScratchFolder scratch;
    FirmwareStore store;
    juce::String lastError { "earlier text" };
    juce::Array<double> progress;

    bool load (const juce::String& path, int detectedModel)
    {
        return FirmwareLoadSteps { store, [this] (double p) { progress.add (p); }, lastError }
            .loadOfflineFile (path, detectedModel);
    }

    juce::File writeValid (const FirmwareFileBuilder& builder) const { return builder.writeInto (scratch.folder); }
};

TEST_F (OfflineFileLoading, ValidFileForTheConnectedModelIsLoaded)
{
    const auto builder = FirmwareFileBuilder (16, "3.2-beta").withPages (4, 20);
    const auto file = writeValid (builder);

    EXPECT_TRUE (load (file.getFullPathName(), 16));
    EXPECT_EQ (lastError, "earlier text") << "success leaves the last error alone";
    // Offline loading reports only a start of 0.0 and an end of 1.0, with nothing in between.
    EXPECT_EQ (progress, juce::Array<double> ({ 0.0, 1.0 }));
    EXPECT_EQ (store.fileData, builder.build());
    EXPECT_EQ (store.model, 16);
    // `withPages (4, 20)` gives 17 pages, which is pages 4 to 20 counted inclusively.
    EXPECT_EQ (store.pageCount, 17);
    EXPECT_EQ (store.getFileVersion().text, "3.2-beta");
}

TEST_F (OfflineFileLoading, AnyExtensionLoadsByName)
{
    const auto file = writeValid (FirmwareFileBuilder (1, "4.1").withPages (4, 5));
    // Loading by path does not check the extension, unlike `inspectFirmwareFile`.
    const auto renamed = file.withFileExtension ("bin");
    ASSERT_TRUE (file.moveFileTo (renamed));
    EXPECT_EQ (store.loadFirmwareFile (renamed.getFullPathName()), FirmwareLoadResult::ok);
}

TEST_F (OfflineFileLoading, MissingOrEmptyFileText)
{
    const auto name = "tactorel-4.1-" + someHash + ".fw";
    const auto directory = scratch.folder.getChildFile (name);
    ASSERT_TRUE (directory.createDirectory());
    const auto empty = scratch.write ("ostrel2-4.1-" + someHash + ".fw", {});

    struct Case { juce::String path; juce::String name; };
    const Case cases[] = {
        { directory.getFullPathName(), name },
        { empty.getFullPathName(), empty.getFileName() },
        { scratch.folder.getChildFile ("gone-4.1-" + someHash + ".fw").getFullPathName(), "gone-4.1-" + someHash + ".fw" },
        { "", "" },
    };
    for (const auto& c : cases)
    {
        store.fileData = juce::MemoryBlock ("old", 3);
        EXPECT_FALSE (load (c.path, 1));
        EXPECT_EQ (lastError, "Firmware file '" + c.name + "' does not exist or is empty") << c.path;
        EXPECT_TRUE (store.fileData.isEmpty());
    }
}

TEST_F (OfflineFileLoading, InvalidNameText)
{
    const juce::String names[] = {
        "tactorel4.1" + someHash + ".fw",                       // no "-"
        "taktorel-4.1-" + someHash + ".fw",                     // no model
        "tactorel-4.1-" + someHash.dropLastCharacters (1) + ".fw",
        "tactorel-4.1-" + someHash.replaceCharacter ('0', 'z') + ".fw",
        "tactorel-v4.1-" + someHash + ".fw",
        "tactorel-4.1.fw",
    };
    for (const auto& name : names)
    {
        const auto file = scratch.write (name, FirmwareFileBuilder (1, "4.1").withPage (4).build());
        EXPECT_FALSE (load (file.getFullPathName(), 1));
        EXPECT_EQ (lastError, "Firmware file '" + name + "' has an invalid name - please do not rename the file after downloading it");
    }
}

TEST_F (OfflineFileLoading, ModelOfTheNameIsKeptWhenTheRestOfTheNameFails)
{
    const auto file = scratch.write ("ostrel2-garbage.fw", someBytes());
    EXPECT_EQ (store.loadFirmwareFile (file.getFullPathName()), FirmwareLoadResult::invalidFileName);
    // The model part was read before the rest of the name failed, so the store keeps model 16.
    EXPECT_EQ (store.model, 16);
}

TEST_F (OfflineFileLoading, ContentThatDoesNotMatchItsNameIsInvalid)
{
    const auto bytes = FirmwareFileBuilder (1, "4.1").withPages (4, 5).build();
    const auto hash = Testing::sha256Of (bytes);
    const auto ostrelHeader = FirmwareFileBuilder (16, "4.1").withPages (4, 5).build();

    struct Case { juce::String name; juce::MemoryBlock content; };
    const Case cases[] = {
        { "tactorel-4.0-" + hash + ".fw", bytes },                   // another version, same hash
        { "ostrel2-4.1-" + hash + ".fw", bytes },                     // another model, same hash
        { "tactorel-4.1-" + someHash + ".fw", bytes },                // another hash
        { "tactorel-4.1-" + Testing::sha256Of (ostrelHeader) + ".fw", ostrelHeader },
        { "tactorel-4.1-" + Testing::sha256Of (Testing::damaged (bytes, Testing::FirmwareDamage::pageDataChanged)) + ".fw",
          Testing::damaged (bytes, Testing::FirmwareDamage::pageDataChanged) },
    };
    for (const auto& c : cases)
    {
        const auto file = scratch.write (c.name, c.content);
        EXPECT_FALSE (load (file.getFullPathName(), 1));
        EXPECT_EQ (lastError, "The firmware file '" + c.name + "' seems to be invalid, please try again and contact support");
        EXPECT_TRUE (store.fileData.isEmpty());
        // The load fails after the opening 0.0 report, so no closing 1.0 follows.
        EXPECT_EQ (progress.getLast(), 0.0);
    }
}

TEST_F (OfflineFileLoading, NewerFormatSpeaksOfADownloadedFile)
{
    // A format version above what the store reads gets the newer-format message, which calls the
    // local file a downloaded file.
    const auto file = writeValid (FirmwareFileBuilder (1, "4.1").withPages (4, 5).withFormatVersion (0x0200));
    EXPECT_FALSE (load (file.getFullPathName(), 1));
    EXPECT_EQ (lastError, "The downloaded firmware file '" + file.getFileName()
                              + "' is using a newer file format - please make sure you are using the latest version of this software");
}

TEST_F (OfflineFileLoading, FileForAnotherModelIsNotCompatible)
{
    const auto file = writeValid (FirmwareFileBuilder (16, "4.1").withPages (4, 5));
    struct Case { int detected; const char* name; };
    // A detected model of 0 or 3 has no known name, so the message shows "Invalid" for it.
    for (const auto& c : { Case { 1, "Tactorel" }, Case { 0, "Invalid" }, Case { 3, "Invalid" } })
    {
        EXPECT_FALSE (load (file.getFullPathName(), c.detected));
        EXPECT_EQ (lastError, "The firmware file '" + file.getFileName() + "' is not compatible with the connected device ("
                                  + c.name + ")");
    }
}

TEST_F (OfflineFileLoading, PipeNamedLikeFirmwareIsNotReadFrom)
{
    // Opening a pipe for reading would wait for a writer that never comes.
    const auto pipe = scratch.folder.getChildFile ("tactorel-4.1-" + someHash + ".fw");
    // A named pipe has the name of a valid firmware file but is not a regular file.
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    // The pipe is refused as missing before any attempt to open it.
    EXPECT_EQ (store.loadFirmwareFile (pipe.getFullPathName()), FirmwareLoadResult::fileMissingOrEmpty);
}

TEST_F (OfflineFileLoading, HugeFileIsRefusedUnread)
{
    const auto file = scratch.write ("tactorel-4.1-" + someHash + ".fw", someBytes());
    // Truncating upward creates a sparse file 64 times the size limit, so the test does not have
    // to write that many bytes.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 64 * FirmwareStore::maxAcceptedFileSize), 0); // sparse
    // The size alone leads to refusal as invalid content, so the file is never read into memory.
    EXPECT_EQ (store.loadFirmwareFile (file.getFullPathName()), FirmwareLoadResult::invalidContent);
    EXPECT_TRUE (store.fileData.isEmpty());
}
