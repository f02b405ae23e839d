#include "engine/store/FirmwareStore.h"

#include "engine/Settings.h"
#include "engine/store/FirmwareFileName.h"
#include "engine/store/ServiceRequest.h"
#include "engine/store/UntrustedText.h"

namespace Brevalt
{
    namespace
    {
        constexpr int progressSteps = 100;

        juce::String firmwareFileAddress (int model, const FirmwareVersion& version)
        {
            auto address = Settings::firmwareServiceBaseUrl();
            if (version.isBeta)
                address << "beta/";
            else if (version.isAlpha)
                address << "alpha/";
            // Escaped, so that a version missing from the list ("Invalid firmware") still makes a
            // well-formed request; canonical version texts need no escaping.
            return address + juce::URL::addEscapeChars ("firmware-" + getModelIdentifier (model) + "-" + version.text + ".fw", false);
        }
    }

    FirmwareLoadResult FirmwareStore::downloadFirmware (const juce::String& versionText, std::function<void (double)> progress)
    {
        fileData.reset();

        FirmwareListEntry expected;
        for (const auto& entry : entries)
        {
            if (entry.version.text == versionText)
            {
                expected.version.setFromCode (entry.version.code);
                expected.sha256 = entry.sha256;
                break;
            }
        }

        {
            const auto stream = ServiceRequest::openGet (firmwareFileAddress (model, expected.version));
            if (stream == nullptr)
                return FirmwareLoadResult::downloadFailed;

            const auto budget = [this] {
                const auto held = fileData.getSize();
                return held > FirmwareStore::maxAcceptedFileSize ? std::size_t { 0 } : FirmwareStore::maxAcceptedFileSize + 1 - held;
            };

            // Progress moves in hundredths between reads of a hundredth of the announced length; a
            // body of unknown length (or under 100 bytes) is read in one go.
            const auto step = stream->getTotalLength() / progressSteps;
            if (progress && step >= 1)
            {
                for (int k = 1; k < progressSteps && budget() > 0; ++k)
                {
                    ServiceRequest::readAtMost (*stream, fileData, (std::size_t) juce::jmin<juce::int64> (step, (juce::int64) budget()));
                    progress (k / (double) progressSteps);
                }
                ServiceRequest::readAtMost (*stream, fileData, budget());
                progress (1.0);
            }
            else
            {
                ServiceRequest::readAtMost (*stream, fileData, budget());
            }
        }

        if (fileData.isEmpty())
            return FirmwareLoadResult::downloadFailed;
        if (fileData.getSize() > FirmwareStore::maxAcceptedFileSize)
            return refuse (FirmwareLoadResult::invalidContent);

        return validateFirmware (expected);
    }

    FirmwareLoadResult FirmwareStore::loadFirmwareFile (const juce::String& path)
    {
        fileData.reset();

        if (path.isEmpty())
            return FirmwareLoadResult::fileMissingOrEmpty;

        // A path the system handed over in malformed UTF-8 is no name this rule could read, and not
        // safe to take apart.
        if (! UntrustedText::isWellFormedUtf8 (path))
            return FirmwareLoadResult::invalidFileName;

        const auto file = FirmwareFileName::fileForPath (path);
        if (! file.existsAsFile())
            return FirmwareLoadResult::fileMissingOrEmpty;

        // Only the name counts here, whatever its extension: the interface is the one that insists
        // on ".fw" when the user picks a file.
        const auto name = file.getFileNameWithoutExtension();
        const auto nameModel = FirmwareFileName::modelOf (name);
        if (nameModel == DeviceModels::none)
            return FirmwareLoadResult::invalidFileName;

        model = nameModel;

        FirmwareListEntry expected;
        if (! FirmwareFileName::parseVersionAndHash (name, expected))
            return FirmwareLoadResult::invalidFileName;

        // An empty file is refused before it is opened: a pipe or device node shows size 0, and
        // reading one would block or never end.
        const auto size = file.getSize();
        if (size <= 0)
            return FirmwareLoadResult::fileMissingOrEmpty;
        if (size > (juce::int64) FirmwareStore::maxAcceptedFileSize)
            return FirmwareLoadResult::invalidContent;

        if (! file.existsAsFile() || ! file.loadFileAsData (fileData) || (juce::int64) fileData.getSize() != size)
        {
            fileData.reset();
            return FirmwareLoadResult::fileMissingOrEmpty;
        }

        return validateFirmware (expected);
    }
}
