#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

// Debian's JUCE leaves its own FLAC and Ogg Vorbis code out and uses the system libraries; the
// basic formats must still all register.
TEST (AudioFormats, BasicFormatsIncludeFlacAndOggVorbis)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    juce::StringArray names;
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        names.add (formats.getKnownFormat (i)->getFormatName());

    for (const char* expected : { "WAV file", "AIFF file", "FLAC file", "Ogg-Vorbis file" })
        EXPECT_TRUE (names.contains (expected)) << expected << " missing from " << names.joinIntoString (", ");
}
