/*
 * Tracks which documents listen to which event. The first test replays a list of steps on a fresh
 * object and compares the documents left for event "e"; the second fills the object to its bound
 * and adds one more document. A listener is identified by document, event name and handler id
 * together.
 */
#include "framework/document_listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace fw {
namespace {

TEST(DocumentListeners, EachDocumentKeepsItsOwnListenersUntilItIsGone)
{
    using Step = std::function<void(DocumentListeners&)>;
    // Captures by copy, since the step runs long after these parameters are gone.
    auto listen = [](std::uint64_t d, const char* e, std::uint64_t h) {
        return Step([=](DocumentListeners& l) { l.listen(d, e, h); });
    };
    auto unlisten = [](std::uint64_t d, const char* e, std::uint64_t h) {
        return Step([=](DocumentListeners& l) { l.unlisten(d, e, h); });
    };
    // Takes no event or handler: everything the document registered goes at once.
    auto forget = [](std::uint64_t d) { return Step([=](DocumentListeners& l) { l.forget(d); }); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::uint64_t> listening;  // for "e"
    } cases[] = {
        { "nobody", {}, {} },
        { "one document", { listen(7, "e", 1) }, { 7 } },
        { "another event only", { listen(7, "other", 1) }, {} },
        // Handler ids are the document's own: the same id in two documents is two listeners.
        { "two documents, the same handler id", { listen(7, "e", 1), listen(9, "e", 1), unlisten(9, "e", 1) }, { 7 } },
        { "the last handler goes", { listen(7, "e", 1), listen(7, "e", 2), unlisten(7, "e", 1), unlisten(7, "e", 2) }, {} },
        { "a document that is gone", { listen(7, "e", 1), listen(9, "e", 1), forget(7) }, { 9 } },
        { "unlisten of an unknown document", { unlisten(5, "e", 1), listen(7, "e", 1) }, { 7 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentListeners listeners;
        for (const auto& step : c.steps)
            step(listeners);
        EXPECT_EQ(listeners.listening("e"), c.listening);
    }
}

TEST(DocumentListeners, TheOldestDocumentGoesBeyondTheBound)
{
    DocumentListeners listeners;
    // Ids 100 upwards fill the object exactly to its bound, with 100 the oldest.
    for (std::uint64_t d = 100; d < 100 + DocumentListeners::kMaxDocuments; ++d)
        listeners.listen(d, "e", 1);
    // The first document listens again: that keeps its place, it is not a new document.
    listeners.listen(100, "e", 2);
    // One document too many: 100 is dropped for it, although 100 listened again just before,
    // because age counts from a document's first listen.
    listeners.listen(1, "e", 1);
    auto found = listeners.listening("e");
    // One in and one out, so the size stays at the bound.
    EXPECT_EQ(found.size(), DocumentListeners::kMaxDocuments);
    EXPECT_EQ(found.front(), 1u);
    EXPECT_EQ(std::count(found.begin(), found.end(), 100u), 0);
    EXPECT_EQ(std::count(found.begin(), found.end(), 101u), 1);
}

}
}
