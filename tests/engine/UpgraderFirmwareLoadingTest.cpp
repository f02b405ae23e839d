// The upgrader's two ways of bringing the update's firmware into its store: they work on its own
// store and offline path, check against the model it detected and leave its last error alone when
// they succeed.
#include "tests/engine/EngineTestSupport.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"

namespace Brevalt::EngineTests
{
    // Each test gets a fresh folder under the temporary directory, made after the base setup and
    // deleted after the base teardown.
    class UpgraderFirmwareLoadingTest : public UpgraderTest
    {
    protected:
        // getNonexistentChildFile picks a name that is not yet taken, chosen when the fixture is
        // built.
        const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getNonexistentChildFile ("brevalt-engine-test", "", false);

        void SetUp() override
        {
            UpgraderTest::SetUp();
            folder.createDirectory();
        }

        void TearDown() override
        {
            UpgraderTest::TearDown();
            folder.deleteRecursively();
        }
    };

    TEST_F (UpgraderFirmwareLoadingTest, OfflineFileIsCheckedAgainstTheDetectedModel)
    {
        plugInNormal (ostrel2, 0x0205, Reach::usbOnly);
        auto& u = makeUpgrader();
        ASSERT_TRUE (u.detectDevice (false));

        const auto tactorelFile = Testing::FirmwareFileBuilder (tactorel, "4.1").withPages (4, 8).writeInto (folder);
        u.offlineFile = tactorelFile.getFullPathName();
        // The detected device is an ostrel2, so the tactorel file is refused, and the error names
        // the file and the connected model.
        EXPECT_FALSE (u.loadOfflineFile());
        EXPECT_EQ (u.lastError, "The firmware file '" + tactorelFile.getFileName()
                                    + "' is not compatible with the connected device (Ostrel II)");

        const auto ostrelFile = Testing::FirmwareFileBuilder (ostrel2, "4.1").withPages (4, 8).writeInto (folder);
        u.offlineFile = ostrelFile.getFullPathName();
        // Preset so the check below shows that a successful load leaves lastError untouched.
        u.lastError = "earlier";
        EXPECT_TRUE (u.loadOfflineFile());
        EXPECT_EQ (u.lastError, "earlier");
        // withPages (4, 8) adds pages 4 to 8, five in all.
        EXPECT_EQ (u.store.pageCount, 5);
        EXPECT_EQ (u.store.getFileVersion().text, "4.1");
    }

    TEST_F (UpgraderFirmwareLoadingTest, SelectedFirmwareIsDownloadedIntoTheUpgradersStore)
    {
        Testing::FirmwareService service;
        const Testing::ScopedServiceUrl pointedAtService { service.baseUrl() };
        const auto file = Testing::FirmwareFileBuilder (ostrel2, "4.2").withPages (4, 8).build();
        service.publish (ostrel2, "4.2", file);

        auto& u = makeUpgrader();
        u.lastError = "earlier";
        // Fetches the release list the selection is made from; an empty result must come back
        // before the download.
        ASSERT_EQ (u.store.downloadList (ostrel2, false, false), "");
        EXPECT_TRUE (u.downloadSelectedFirmware ("4.2"));
        EXPECT_EQ (u.store.fileData, file);
        EXPECT_EQ (u.lastError, "earlier");

        // Points the service address at a refused address for the rest of this test.
        const Testing::ScopedServiceUrl unreachable { Testing::FirmwareService::refusedBaseUrl() };
        EXPECT_FALSE (u.downloadSelectedFirmware ("4.2"));
        EXPECT_EQ (u.lastError, "Failed to download firmware '4.2', please check your internet connection");
    }
}
