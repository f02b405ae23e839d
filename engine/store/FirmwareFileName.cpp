/*
 * Reads what a firmware file's name tells: the model before the first "-", and the version and
 * hash after it. FirmwareStore uses this to judge a local file by its name alone, without opening
 * it.
 */
#include "engine/store/FirmwareFileName.h"

#include "engine/store/FirmwareStore.h"
#include "engine/store/UntrustedText.h"

namespace Brevalt
{
    namespace FirmwareFileName
    {
        juce::File fileForPath (const juce::String& path)
        {
            // An absolute path is taken as it stands; anything else, such as "fw/a.fw", is
            // resolved under the current working directory.
            if (juce::File::isAbsolutePath (path))
                return juce::File (path);
            return juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }

        DeviceModel modelOf (const juce::String& nameWithoutExtension)
        {
            return parseDeviceId (nameWithoutExtension.upToFirstOccurrenceOf ("-", false, false));
        }

        bool parseVersionAndHash (const juce::String& nameWithoutExtension, FirmwareListEntry& entry)
        {
            // Everything after the first "-" is passed on, so a "-beta" suffix stays with the
            // version; "-" is the separator between version and hash.
            return entry.parseVersionAndHash (nameWithoutExtension.fromFirstOccurrenceOf ("-", false, false), "-");
        }
    }

    bool FirmwareStore::inspectFirmwareFile (const juce::File& file, int& modelOut, FirmwareVersion& versionOut) const
    {
        // Only the path, its existence and its size are checked; the bytes are never read, so the
        // hash in the name is not compared here.
        if (file.getFullPathName().isEmpty() || ! UntrustedText::isWellFormedUtf8 (file.getFullPathName())
            || ! file.existsAsFile() || file.getSize() <= 0)
            return false;
        if (file.getFileExtension() != FirmwareFileName::extension)
            return false;

        const auto name = file.getFileNameWithoutExtension();
        // Without a "-" there is no device part to split off.
        if (name.isEmpty() || ! name.containsChar ('-'))
            return false;

        const auto fileModel = FirmwareFileName::modelOf (name);
        FirmwareListEntry entry;
        if (fileModel == DeviceModels::none || ! FirmwareFileName::parseVersionAndHash (name, entry))
            return false;

        modelOut = fileModel;
        // The version is rebuilt from its code, so versionOut gets whatever setFromCode derives
        // from it.
        versionOut.setFromCode (entry.version.code);
        return true;
    }
}
