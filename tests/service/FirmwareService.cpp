#include "tests/service/FirmwareService.h"

#include <juce_cryptography/juce_cryptography.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Brevalt::Testing
{
    namespace
    {
        // Spelled out here rather than taken from the engine, so that a wrong identifier in the
        // engine's addresses shows up as a missing file.
        std::string identifierOf (int model)
        {
            // Models 1 and 16 get their own names; every other model maps to "invalid", including
            // in published paths.
            switch (model)
            {
                case 1:  return "tactorel";
                case 16: return "ostrel2";
                default: return "invalid";
            }
        }

        std::string folderOf (const juce::String& versionText)
        {
            // "-beta" is checked before "-alpha". Releases get no folder, and bodyFor relies on
            // that to tell releases from pre-releases.
            if (versionText.contains ("-beta"))  return "beta/";
            if (versionText.contains ("-alpha")) return "alpha/";
            return {};
        }

        const std::string errorPage = "<html><head><title>404 Not Found</title></head>"
                                      "<body><h1>Not Found</h1></body></html>";

        const std::string redirectPrefix = "/redirect/";

        std::string bytesOf (const juce::MemoryBlock& block)
        {
            // An empty block gives an empty string without reading its data pointer.
            return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
        }

        // One published file. The code field only serves to pick the newest release for
        // download-latest.
        struct Published
        {
            juce::String versionText;
            std::string sha256;
            std::string path;
            juce::uint16 code;
        };

        // Orders releases by major, then minor: all download-latest needs, as it serves releases only.
        juce::uint16 releaseCodeOf (const juce::String& versionText)
        {
            // getIntValue reads the leading digits. "1.9.0" gives 1 * 128 + 9 = 137, and "2.5"
            // gives 261, so 2.5 sorts above 1.9.
            const auto major = versionText.upToFirstOccurrenceOf (".", false, false).getIntValue();
            const auto minor = versionText.fromFirstOccurrenceOf (".", false, false).getIntValue();
            return (juce::uint16) (major * 128 + minor);
        }
    }

    namespace
    {
        // httplib's server sets SIGPIPE to ignored for the whole process as it is made. A handler
        // already in place (the tool's own, in a test process that hosts the tool) is put back: it
        // keeps the process as safe from a broken pipe, and unlike an ignore it is not passed on to
        // the programs the process starts, which the tests look at.
        class BrokenPipeHandlerKept
        {
        public:
            // Passing a null new action only reads the current handling and leaves it unchanged.
            BrokenPipeHandlerKept() { ::sigaction (SIGPIPE, nullptr, &before); }

            void putBack() const
            {
                // A default or ignored disposition is left as the server set it; only a real
                // handler is reinstalled.
                if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN)
                    ::sigaction (SIGPIPE, &before, nullptr);
            }

        private:
            struct sigaction before {};
        };
    }

    struct FirmwareService::Impl
    {
        // Made before the server, so that it sees the handling from before the server.
        BrokenPipeHandlerKept brokenPipeHandler;
        httplib::Server server;
        std::thread thread;
        int port = 0;

        // Guards every map, toolVersion, recorded and observer. The short-body counters use
        // holdLock instead, so a held connection never blocks the rest of the service.
        mutable std::mutex lock;
        std::map<int, std::vector<Published>> published;
        std::map<std::string, std::string> bodies;
        std::map<int, std::string> listReplies;
        std::map<std::string, Delivery> deliveries;
        std::map<std::string, int> redirects;
        std::string toolVersion = "1.9.0";
        std::vector<RecordedRequest> recorded;
        std::function<void (const RecordedRequest&)> observer;

        // Short bodies are numbered as they are sent; each holds its connection until the test has
        // let the bodies sent so far drop (or the service ends).
        std::mutex holdLock;
        std::condition_variable holdChanged;
        std::uint64_t shortBodiesSent = 0, shortBodiesLetDrop = 0;
        bool stopping = false;

        // The number is taken when the response is built. The returned wait blocks until
        // letShortBodiesDrop has reached that number, the service stops, or 30 seconds pass. For
        // example, with three bodies sent, letShortBodiesDrop releases numbers 1 to 3, and a
        // fourth body then waits for the next call.
        std::function<void()> holdForShortBody()
        {
            std::uint64_t number = 0;
            {
                std::lock_guard<std::mutex> g (holdLock);
                number = ++shortBodiesSent;
            }
            return [this, number] {
                std::unique_lock<std::mutex> g (holdLock);
                holdChanged.wait_for (g, std::chrono::seconds (30), [&] { return shortBodiesLetDrop >= number || stopping; });
            };
        }

        void record (const httplib::Request& req)
        {
            RecordedRequest r;
            r.method = req.method;
            r.path = req.path;
            const auto q = req.target.find ('?');
            // The recorded query omits the '?'; handle keeps it so it can be appended to
            // redirects.
            r.query = q == std::string::npos ? std::string() : req.target.substr (q + 1);
            r.headers.insert (req.headers.begin(), req.headers.end());
            r.body = req.body;
            r.params.insert (req.params.begin(), req.params.end());

            // The observer is copied under the lock and called outside it, so it may call
            // requests() without deadlocking on the lock, which does not allow re-entry.
            std::function<void (const RecordedRequest&)> notify;
            {
                std::lock_guard<std::mutex> g (lock);
                recorded.push_back (r);
                notify = observer;
            }
            if (notify)
                notify (r);
        }

        void handle (const httplib::Request& req, httplib::Response& res)
        {
            record (req);

            auto path = req.path;
            const auto q = req.target.find ('?');
            const auto query = q == std::string::npos ? std::string() : req.target.substr (q);

            // With setRedirects ("/a.fw", 2), a request for /a.fw goes to /redirect/1/a.fw, then
            // to /redirect/0/a.fw, which serves /a.fw. The redirects map is not consulted again,
            // so the chain ends. A count that is not a number reads as 0 and serves at once.
            if (path.rfind (redirectPrefix, 0) == 0)
            {
                // /redirect/<remaining>/<path>: one more hop, or the path itself at 0.
                const auto rest = path.substr (redirectPrefix.size());
                const auto slash = rest.find ('/');
                const auto remaining = std::atoi (rest.substr (0, slash).c_str());
                const auto target = slash == std::string::npos ? std::string ("/") : rest.substr (slash);
                if (remaining > 0)
                {
                    res.set_redirect (redirectPrefix + std::to_string (remaining - 1) + target + query);
                    return;
                }
                path = target;
            }
            else
            {
                int hops = 0;
                {
                    std::lock_guard<std::mutex> g (lock);
                    if (auto it = redirects.find (path); it != redirects.end())
                        hops = it->second;
                }
                if (hops > 0)
                {
                    res.set_redirect (redirectPrefix + std::to_string (hops - 1) + path + query);
                    return;
                }
            }

            std::string body, type = "text/plain";
            bool found = true;
            Delivery delivery = Delivery::whole;
            {
                // The body and its delivery are looked up under one lock, so a concurrent setter
                // cannot pair one with the other's old value.
                std::lock_guard<std::mutex> g (lock);
                found = bodyFor (path, req, body, type);
                if (auto it = deliveries.find (path); it != deliveries.end())
                    delivery = it->second;
            }

            // An unknown path gets the 404 page whatever delivery was set for it.
            if (! found)
                delivery = Delivery::errorPage;

            // Only short bodies take a hold number; every other delivery gets no hold.
            deliver (res, std::move (body), type, delivery, delivery == Delivery::shortBody ? holdForShortBody() : nullptr);
        }

        // Under the lock.
        bool bodyFor (const std::string& path, const httplib::Request& req, std::string& body, std::string& type) const
        {
            // The list endpoint is keyed by the deviceid parameter. A missing or non-numeric
            // parameter reads as 0.
            if (path == "/")
            {
                const auto deviceId = std::atoi (req.get_param_value ("deviceid").c_str());
                const auto it = published.find (deviceId);

                if (req.get_param_value ("downloadlatest") == "1")
                {
                    // Only releases count. Because the comparison is strict, of two equal codes
                    // the one published first wins. With no release at all the request gets a 404.
                    const Published* newest = nullptr;
                    if (it != published.end())
                        for (const auto& p : it->second)
                            if (folderOf (p.versionText).empty() && (newest == nullptr || p.code > newest->code))
                                newest = &p;
                    if (newest == nullptr)
                        return false;
                    // This reads bodies by path, so a setReply on a published path changes what
                    // download-latest serves.
                    body = bodies.at (newest->path);
                    type = "application/octet-stream";
                    return true;
                }

                // A list reply set for the device replaces the generated list, but only after
                // download-latest has been handled.
                if (auto reply = listReplies.find (deviceId); reply != listReplies.end())
                {
                    body = reply->second;
                    return true;
                }

                const bool beta = req.get_param_value ("beta") == "1";
                const bool alpha = req.get_param_value ("alpha") == "1";
                // Entries keep publish order. For model 1 with 1.0 and 1.1-beta published and no
                // beta parameter, the body is "FWLIST:1.0:" plus the hash. A device with nothing
                // published still gets "FWLIST:".
                body = "FWLIST:";
                bool first = true;
                if (it != published.end())
                {
                    for (const auto& p : it->second)
                    {
                        const auto folder = folderOf (p.versionText);
                        if ((folder == "beta/" && ! beta) || (folder == "alpha/" && ! alpha))
                            continue;
                        body += (first ? "" : ";") + p.versionText.toStdString() + ":" + p.sha256;
                        first = false;
                    }
                }
                return true;
            }

            if (path == "/stats.php")
            {
                body = "OK";
                return true;
            }

            if (path == "/versionchecker.php")
            {
                body = toolVersion;
                return true;
            }

            if (auto it = bodies.find (path); it != bodies.end())
            {
                body = it->second;
                // Only .fw paths are served as octet-stream; everything else stays text/plain.
                if (juce::String (path).endsWith (".fw"))
                    type = "application/octet-stream";
                return true;
            }
            return false;
        }

        static void deliver (httplib::Response& res, std::string body, const std::string& type, Delivery delivery,
                             std::function<void()> hold)
        {
            switch (delivery)
            {
                case Delivery::whole:
                    res.set_content (body, type);
                    return;

                case Delivery::emptyBody:
                    res.set_content ("", type);
                    return;

                case Delivery::errorPage:
                    res.status = 404;
                    res.set_content (errorPage, "text/html");
                    return;

                case Delivery::shortBody:
                {
                    const auto length = body.size();
                    // The full length is announced but only half is written, rounded down, so a
                    // 9-byte body sends 4. The write then waits on the hold before the connection
                    // drops.
                    res.set_content_provider (length, type,
                        [body = std::move (body), hold = std::move (hold)] (size_t, size_t, httplib::DataSink& sink)
                        {
                            sink.write (body.data(), body.size() / 2);
                            hold();
                            return false; // drops the connection with the rest unsent
                        });
                    return;
                }

                case Delivery::unknownLength:
                    // The offset advances by what earlier calls wrote, so the body goes out in
                    // pieces of at most 64 KiB. An empty body finishes on the first call.
                    res.set_chunked_content_provider (type,
                        [body = std::move (body)] (size_t offset, httplib::DataSink& sink)
                        {
                            constexpr size_t chunk = 64 * 1024;
                            if (offset < body.size())
                                sink.write (body.data() + offset, std::min (chunk, body.size() - offset));
                            else
                                sink.done();
                            return true;
                        });
                    return;
            }
        }
    };

    FirmwareService::FirmwareService (int port)
        : impl (std::make_unique<Impl>())
    {
        // This must run after Impl is made, since its server has already set SIGPIPE to ignored.
        impl->brokenPipeHandler.putBack();
        auto& s = impl->server;
        // Allows one request per connection, so each request arrives on a connection of its own.
        s.set_keep_alive_max_count (1);
        const auto handler = [this] (const httplib::Request& req, httplib::Response& res) { impl->handle (req, res); };
        s.Get (".*", handler);
        s.Post (".*", handler);

        // Port 0 asks for any free port. A fixed port that cannot be bound becomes -1, and either
        // failure throws below.
        if (port == 0)
            impl->port = s.bind_to_any_port ("127.0.0.1");
        else
            impl->port = s.bind_to_port ("127.0.0.1", port) ? port : -1;

        if (impl->port <= 0)
            throw std::runtime_error ("firmware service: cannot listen on 127.0.0.1");

        impl->thread = std::thread ([this] { impl->server.listen_after_bind(); });
        // The server's stop does nothing before its loop has begun, which would then never end: a
        // service that goes at once (a test that fails at its start) would wait for it for ever.
        while (! impl->server.is_running())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    FirmwareService::~FirmwareService()
    {
        {
            // Held short bodies are released before the server stops. Otherwise each would keep
            // its handler thread, and so stop and join, waiting up to 30 seconds.
            std::lock_guard<std::mutex> g (impl->holdLock);
            impl->stopping = true;
        }
        impl->holdChanged.notify_all();
        impl->server.stop();
        impl->thread.join();
    }

    juce::String FirmwareService::baseUrl() const
    {
        return "http://127.0.0.1:" + juce::String (impl->port) + "/";
    }

    juce::String FirmwareService::refusedBaseUrl()
    {
        // A socket bound to a port but never listening: the port stays ours for the process, and
        // every connection to it is refused at once.
        static const int port = [] {
            const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            // Port 0 lets the system pick one, and getsockname reads it back. The socket is never
            // closed, so the port stays reserved while the process lives.
            address.sin_port = 0;
            socklen_t size = sizeof (address);
            if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
                || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size) != 0)
                throw std::runtime_error ("firmware service: cannot reserve a refusing port");
            return (int) ntohs (address.sin_port);
        }();
        return "http://127.0.0.1:" + juce::String (port) + "/";
    }

    std::string FirmwareService::firmwarePath (int model, const juce::String& versionText)
    {
        // Model 16 with "2.1-beta" gives "/beta/firmware-ostrel2-2.1-beta.fw".
        return "/" + folderOf (versionText) + "firmware-" + identifierOf (model) + "-" + versionText.toStdString() + ".fw";
    }

    std::string FirmwareService::publish (int model, const juce::String& versionText, const juce::MemoryBlock& file)
    {
        const auto path = firmwarePath (model, versionText);
        std::lock_guard<std::mutex> g (impl->lock);
        impl->bodies[path] = bytesOf (file);
        // Publishing the same version again replaces the body but adds a second list entry.
        impl->published[model].push_back ({ versionText, juce::SHA256 (file).toHexString().toStdString(), path,
                                            releaseCodeOf (versionText) });
        return path;
    }

    void FirmwareService::setReply (const std::string& path, const juce::MemoryBlock& body)
    {
        // Hands the block's bytes to the string overload.
        setReply (path, bytesOf (body));
    }

    void FirmwareService::setListReply (int deviceId, const std::string& body)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->listReplies[deviceId] = body;
    }

    void FirmwareService::setReply (const std::string& path, const std::string& body)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->bodies[path] = body;
    }

    void FirmwareService::setDelivery (const std::string& path, Delivery delivery)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->deliveries[path] = delivery;
    }

    void FirmwareService::setRedirects (const std::string& path, int count)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->redirects[path] = count;
    }

    void FirmwareService::letShortBodiesDrop()
    {
        {
            std::lock_guard<std::mutex> g (impl->holdLock);
            // Releases only bodies already sent; any sent later hold until the next call.
            impl->shortBodiesLetDrop = impl->shortBodiesSent;
        }
        impl->holdChanged.notify_all();
    }

    void FirmwareService::setToolVersion (const std::string& body)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->toolVersion = body;
    }

    std::vector<RecordedRequest> FirmwareService::requests() const
    {
        std::lock_guard<std::mutex> g (impl->lock);
        // Returns a copy, so callers can read it while requests keep arriving.
        return impl->recorded;
    }

    void FirmwareService::clearRequests()
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->recorded.clear();
    }

    void FirmwareService::setRequestObserver (std::function<void (const RecordedRequest&)> observer)
    {
        std::lock_guard<std::mutex> g (impl->lock);
        impl->observer = std::move (observer);
    }

    ScopedServiceUrl::ScopedServiceUrl (const juce::String& baseUrl)
    {
        // The previous value is saved so the destructor can restore it, or unset the variable if
        // there was none.
        const char* old = std::getenv ("BREVALT_FIRMWARE_SERVICE_URL");
        hadPrevious = old != nullptr;
        if (hadPrevious)
            previous = old;
        ::setenv ("BREVALT_FIRMWARE_SERVICE_URL", baseUrl.toRawUTF8(), 1);
    }

    ScopedServiceUrl::~ScopedServiceUrl()
    {
        if (hadPrevious)
            ::setenv ("BREVALT_FIRMWARE_SERVICE_URL", previous.toRawUTF8(), 1);
        else
            ::unsetenv ("BREVALT_FIRMWARE_SERVICE_URL");
    }
}
