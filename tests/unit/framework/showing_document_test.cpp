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
        std::optional<std::string> committed;
    } cases[] = {
        { "nothing loaded yet", {}, std::nullopt, std::nullopt },
        { "first load under way", { start }, std::nullopt, std::nullopt },
        { "committed", { start, commit("https://a.test/") }, "https://a.test/", "https://a.test/" },
        { "finished", { start, commit("https://a.test/"), finish }, "https://a.test/", "https://a.test/" },
        // A load starts: the old document still runs, and it is still the one committed, but a
        // request that cannot say who made it no longer counts as its.
        { "being replaced", { start, commit("https://a.test/"), finish, start }, std::nullopt, "https://a.test/" },
        { "replaced", { start, commit("https://a.test/"), finish, start, commit("https://b.test/") }, "https://b.test/",
            "https://b.test/" },
        // A load that fails or is cancelled before its commit leaves the old document showing.
        { "load given up", { start, commit("https://a.test/"), finish, start, finish }, "https://a.test/",
            "https://a.test/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowingDocument document;
        for (const auto& step : c.steps)
            step(document);
        EXPECT_EQ(document.showing(), c.showing);
        EXPECT_EQ(document.committed(), c.committed);
    }
}

}
}
