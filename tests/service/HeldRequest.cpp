/*
 * Holds the server's thread in its request observer whenever a matching request arrives: the
 * observer flags it as asked, wakes waiters, and blocks up to 60 s until release sets the flag,
 * which the destructor also does before clearing the observer.
 */
#include "tests/service/HeldRequest.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Brevalt::Testing
{
    struct HeldRequest::State
    {
        std::mutex lock;
        std::condition_variable changed;
        bool asked = false, released = false;
    };

    HeldRequest::HeldRequest (FirmwareService& s, std::string path, std::string query)
        : service (s), state (std::make_shared<State>())
    {
        // The lambda keeps its own share of the state, so it stays valid on the server thread
        // after the hold is gone.
        service.setRequestObserver ([state = state, path = std::move (path), query = std::move (query)] (const RecordedRequest& r) {
            // An empty query matches every query of the path.
            if (r.path != path || (! query.empty() && r.query != query))
                return;
            std::unique_lock<std::mutex> l (state->lock);
            state->asked = true;
            state->changed.notify_all();
            state->changed.wait_for (l, std::chrono::seconds (60), [&] { return state->released; });
        });
    }

    HeldRequest::~HeldRequest()
    {
        release();
        service.setRequestObserver (nullptr);
    }

    bool HeldRequest::waitUntilAsked()
    {
        std::unique_lock<std::mutex> l (state->lock);
        return state->changed.wait_for (l, std::chrono::minutes (2), [&] { return state->asked; });
    }

    bool HeldRequest::asked() const
    {
        std::lock_guard<std::mutex> l (state->lock);
        return state->asked;
    }

    void HeldRequest::release()
    {
        std::lock_guard<std::mutex> l (state->lock);
        state->released = true;
        state->changed.notify_all();
    }
}
