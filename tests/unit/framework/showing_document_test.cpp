#include "framework/showing_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace fw {
namespace {

TEST(ShowingDocument, OnlyASettledCommittedDocumentShows)
{
    using Step = std::function<void(ShowingDocument&)>;
    const Step start = [](ShowingDocument& d) { d.load_started(); };
    const Step finish = [](ShowingDocument& d) { d.load_finished(); };
    auto commit = [](const char* uri) { return Step([uri](ShowingDocument& d) { d.load_committed(uri); }); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> showing;
    } cases[] = {
        { "nothing loaded yet", {}, std::nullopt },
        { "first load under way", { start }, std::nullopt },
        { "committed", { start, commit("https://a.test/") }, "https://a.test/" },
        { "finished", { start, commit("https://a.test/"), finish }, "https://a.test/" },
        // The shell starts a load: the old document still runs but no longer counts.
        { "being replaced", { start, commit("https://a.test/"), finish, start }, std::nullopt },
        { "replaced", { start, commit("https://a.test/"), finish, start, commit("https://b.test/") }, "https://b.test/" },
        // A load that fails or is cancelled before its commit leaves the old document showing.
        { "load given up", { start, commit("https://a.test/"), finish, start, finish }, "https://a.test/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowingDocument document;
        for (const auto& step : c.steps)
            step(document);
        EXPECT_EQ(document.showing(), c.showing);
    }
}

}
}
