#pragma once
// Which documents of one web view listen for which events. A document is the realm id its web
// process gave it; its listeners stay while it lives, also while it waits in the back/forward cache,
// so that it hears events again once it is restored. The web process drops an event addressed to a
// document that is not showing, and reports a document that is gone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class DocumentListeners {
public:
    // Documents kept at most: the oldest one beyond that forgets its listeners, so that documents
    // whose end goes unreported (a web process that exited) cost only a bounded amount.
    static constexpr std::size_t kMaxDocuments = 32;

    void listen(std::uint64_t document, std::string_view event, std::uint64_t handler)
    {
        auto [it, added] = documents_.try_emplace(document);
        if (added)
            it->second.since = ++sequence_;
        it->second.events[std::string(event)].insert(handler);
        if (documents_.size() > kMaxDocuments)
            forget(oldest());
    }

    void unlisten(std::uint64_t document, std::string_view event, std::uint64_t handler)
    {
        auto found = documents_.find(document);
        if (found == documents_.end())
            return;
        auto& events = found->second.events;
        if (auto it = events.find(event); it != events.end()) {
            it->second.erase(handler);
            if (it->second.empty())
                events.erase(it);
        }
        if (events.empty())
            documents_.erase(found);
    }

    void forget(std::uint64_t document) { documents_.erase(document); }
    void clear() { documents_.clear(); }

    // The documents with at least one listener for the event.
    [[nodiscard]] std::vector<std::uint64_t> listening(std::string_view event) const
    {
        std::vector<std::uint64_t> found;
        for (const auto& [document, entry] : documents_)
            if (auto it = entry.events.find(event); it != entry.events.end() && !it->second.empty())
                found.push_back(document);
        return found;
    }

private:
    struct Entry {
        std::uint64_t since = 0;
        std::map<std::string, std::set<std::uint64_t>, std::less<>> events;
    };

    std::uint64_t oldest() const
    {
        auto first = documents_.begin();
        for (auto it = documents_.begin(); it != documents_.end(); ++it)
            if (it->second.since < first->second.since)
                first = it;
        return first->first;
    }

    std::map<std::uint64_t, Entry> documents_;
    std::uint64_t sequence_ = 0;
};

}
