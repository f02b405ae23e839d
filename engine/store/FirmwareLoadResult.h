#pragma once

namespace Brevalt
{
    // The outcome of bringing a firmware file into the store, by download or from disk. The values
    // are fixed: the upgrader turns each into its own user text.
    enum class FirmwareLoadResult : int
    {
        ok = 0,                 // the file is in the store and passed validation
        downloadFailed = 1,     // no stream could be opened, or the body was empty
        fileMissingOrEmpty = 2, // no such file, a directory, unreadable or empty
        invalidFileName = 3,    // the name is not <device>-<version>-<hash>
        invalidContent = 4,     // validation refused the bytes
        newerFileFormat = 5     // a format version other than the one this tool reads
    };
}
