// The stored fuzz inputs of the script literal, read back by a script engine: each literal must
// evaluate to exactly its text (with bad UTF-8 replaced, as the literal does).
#include "shared-signin/text.h"
#include "src/main/init_script.h"

#include "tests/unit/node_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

TEST(ScriptLiteralCorpus, EveryLiteralEvaluatesToItsText)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
        std::filesystem::directory_iterator(KAVLO_SOURCE_DIR "/tests/fuzz/corpus/script_literal"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    nlohmann::json literals = nlohmann::json::array();
    for (const auto& file : files)
        literals.push_back(kavlo::quoted_script_literal(kavlo::testing::read_file(file)));

    // A classic script, as the page's init script is: legacy escapes would read differently there.
    auto back = kavlo::testing::node_json(
        "const vm = require('vm');"
        "const literals = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
        "process.stdout.write(JSON.stringify(literals.map(l => {"
        " try { return Buffer.from(vm.runInNewContext(l), 'utf8').toString('hex'); } catch (e) { return "
        "null; } })));",
        literals);
    if (!back)
        GTEST_SKIP() << "node is not available";
    ASSERT_EQ(back->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string() + " " + literals[i].get<std::string>());
        ASSERT_TRUE((*back)[i].is_string()) << "not a script literal";
        EXPECT_EQ((*back)[i].get<std::string>(),
            hex(shared_signin::to_valid_utf8(kavlo::testing::read_file(files[i]))));
    }
}

}
