#pragma once
// Which document a web view's top frame shows, as its loads report it. The address being loaded is
// not it: while a load runs the old document keeps running. It counts as showing nothing where a
// request cannot say which document made it (permissions); a call can, and is judged against the
// document committed.
#include <optional>
#include <string>
#include <string_view>

namespace fw {

class ShowingDocument {
public:
    void load_started() { replacing_ = true; }
    void load_committed(std::string_view uri)
    {
        uri_ = uri;
        replacing_ = false;
    }
    // A load that ends before its commit (failed, cancelled, turned into a download) leaves the old
    // document in place.
    void load_finished() { replacing_ = false; }

    // The address of the document showing, or none before the first commit and while one is replaced.
    [[nodiscard]] std::optional<std::string> showing() const
    {
        if (replacing_)
            return std::nullopt;
        return committed();
    }

    // The address of the last document committed, also while a load that may replace it is under
    // way: that document still shows, and its own calls are its own.
    [[nodiscard]] std::optional<std::string> committed() const
    {
        if (uri_.empty())
            return std::nullopt;
        return uri_;
    }

private:
    std::string uri_;
    bool replacing_ = false;
};

}
