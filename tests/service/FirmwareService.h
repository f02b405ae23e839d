#pragma once
// A firmware service for tests and try-outs: a real HTTP server on 127.0.0.1 (a free port) that
// answers the tool's requests the way the maker's service does, and misbehaves on demand.
//
//   GET  /?deviceid=N[&beta=1][&alpha=1]   the firmware list: "FWLIST:" and version:sha256 tokens
//   GET  /?deviceid=N&downloadlatest=1     the newest published release for the model
//   GET  /[beta/|alpha/]firmware-<id>-<version>.fw
//   POST /stats.php                        the usage report (recorded, answered "OK")
//   GET  /versionchecker.php?software=1    the newest tool version
//
// Every request is recorded. Point the engine at the service with ScopedServiceUrl.
#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Brevalt::Testing
{
    struct RecordedRequest
    {
        std::string method;
        std::string path;                                 // without the query
        std::string query;                                // raw text after "?", empty when none
        std::multimap<std::string, std::string> headers;
        std::string body;
        std::multimap<std::string, std::string> params;  // decoded query, or form fields of a POST
    };

    // How a path's reply travels.
    enum class Delivery
    {
        whole,          // Content-Length and the whole body
        emptyBody,      // 200 with no body
        shortBody,      // announces the whole length, sends half, then drops the connection when let (see letShortBodiesDrop)
        unknownLength,  // chunked transfer, no length announced
        errorPage       // 404 with an HTML page
    };

    class FirmwareService
    {
    public:
        // Listens on 127.0.0.1 at the given port, or at a free one when 0.
        explicit FirmwareService (int port = 0);
        ~FirmwareService();

        FirmwareService (const FirmwareService&) = delete;
        FirmwareService& operator= (const FirmwareService&) = delete;

        // "http://127.0.0.1:<port>/"
        juce::String baseUrl() const;

        // A base address on 127.0.0.1 where every connection is refused.
        static juce::String refusedBaseUrl();

        // Publishes a firmware file: listed for its model (releases always, betas and alphas when
        // asked for) and served under the base, beta/ or alpha/ as firmware-<id>-<version>.fw.
        // Returns the path it is served at, e.g. "/beta/firmware-ostrel2-3.1-beta.fw".
        std::string publish (int model, const juce::String& versionText, const juce::MemoryBlock& file);

        // The path a version of a model is served at, as publish names it.
        static std::string firmwarePath (int model, const juce::String& versionText);

        // Replaces the generated list of a device id by this exact body.
        void setListReply (int deviceId, const std::string& body);

        // Serves this body at a path (for example a file under a name publish would not give).
        void setReply (const std::string& path, const std::string& body);
        void setReply (const std::string& path, const juce::MemoryBlock& body);

        // Delivery and redirects of a path ("/" is the list and download-latest address).
        void setDelivery (const std::string& path, Delivery delivery);
        void setRedirects (const std::string& path, int count);

        // A short body holds its connection after the first half until it is let drop, so that the
        // client has taken that half as a body before the connection breaks (a client that sees
        // the break first takes no body at all): let it drop once the client has begun to read,
        // at its first progress for instance. Lets every short body sent so far drop; one never
        // let drop does so after 30 s.
        void letShortBodiesDrop();

        // The body of the tool-version answer ("1.9.0" unless set).
        void setToolVersion (const std::string& body);

        std::vector<RecordedRequest> requests() const;
        void clearRequests();

        // Called on the server's thread with each request as it is recorded.
        void setRequestObserver (std::function<void (const RecordedRequest&)> observer);

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };

    // Points Settings::firmwareServiceBaseUrl() at an address while it lives.
    class ScopedServiceUrl
    {
    public:
        explicit ScopedServiceUrl (const juce::String& baseUrl);
        ~ScopedServiceUrl();

    private:
        juce::String previous;
        bool hadPrevious;
    };
}
