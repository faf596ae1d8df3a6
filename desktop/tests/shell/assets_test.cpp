/*
 * Checks the table of front-end files built into the desktop client and the functions that look
 * up, unpack and classify its entries. The table's contents go through inflate and are compared
 * with the source files on disk, then scanned with regular expressions so that the references
 * found in them lead back into the same table. The remaining tests run small case lists through
 * find_asset, inflate, is_app_uri and mime_type_for. The tests share no state, so they can run in
 * any order.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets.hpp"

namespace ravelnet::desktop::shell {
namespace {

std::string read_source(const std::string& name) {
    // Binary mode keeps line endings as they are, which the byte-for-byte comparison needs. A file
    // that cannot be opened reads as an empty string, so it shows up as a content mismatch.
    std::ifstream in(std::string(RAVELNET_FRONTEND_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, HoldsTheFrontEndFilesExactly) {
    const std::set<std::string> expected{
        "/index.html",   "/main.js",         "/style.css",      "/ui.js",         "/status.js",
        "/peers.js",     "/routes.js",       "/messages.js",    "/topics.js",     "/settings.js",
        "/icons-nav.js", "/icons-action.js", "/icons-state.js", "/lib.js",        "/framework.js",
        "/store.js",     "/bridge.js",       "/native.js",      "/app-stores.js", "/router.js",
        "/app.js"};
    // Comparing whole sets catches both directions: a file missing from the table and a file
    // embedded without being listed here.
    std::set<std::string> present;
    for (const auto& asset : embedded_assets()) {
        SCOPED_TRACE(std::string(asset.path));
        present.insert(std::string(asset.path));
        auto bytes = inflate(asset);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        // Stored compressed, served as the source file byte for byte.
        EXPECT_EQ(*bytes, read_source(std::string(asset.path.substr(1))));
        // Strictly less: a file that does not shrink under compression fails here even when its
        // contents are right.
        EXPECT_LT(asset.compressed.size(), asset.size);
    }
    EXPECT_EQ(present, expected);
}

TEST(EmbeddedAssets, EntryDocumentMountsTheApplication) {
    const Asset* index = find_asset(embedded_assets(), "/");
    ASSERT_NE(index, nullptr);
    auto html = inflate(*index);
    ASSERT_TRUE(html.has_value());
    // The searches are for exact text, so a change of attribute order, quoting or spacing in the
    // page must be repeated here.
    EXPECT_NE(html->find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
    EXPECT_NE(html->find("<title>Ravelnet Private</title>"), std::string::npos);
    EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
}

// A module that imports a file missing from the table breaks the page only at run time;
// every relative import and stylesheet must name an embedded file.
TEST(EmbeddedAssets, EveryRelativeReferenceResolves) {
    // Group 1 holds the name after "./": from "./ui.js" yields ui.js, which becomes /ui.js, the
    // form of the table's paths.
    const std::regex ref(R"((?:from\s+|import\s*\(\s*|href=|src=)["']\./([^"']+)["'])");
    int references = 0;
    for (const auto& asset : embedded_assets()) {
        auto text = inflate(asset);
        ASSERT_TRUE(text.has_value());
        for (auto it = std::sregex_iterator(text->begin(), text->end(), ref);
             it != std::sregex_iterator(); ++it) {
            ++references;
            std::string target = "/";
            target += (*it)[1].str();
            SCOPED_TRACE(std::string(asset.path) + " -> " + target);
            EXPECT_NE(find_asset(embedded_assets(), target), nullptr);
        }
    }
    // Guards against an empty pass: if the pattern stopped matching, the loop above would check
    // nothing and still succeed.
    EXPECT_GT(references, 20);
}

// The modules form a tree of layers: no module reaches itself again through its imports, loaded
// ones included, and none imports the entry module.
TEST(EmbeddedAssets, ModulesImportNoCircleAndNotTheEntry) {
    // Narrower than the pattern for references: only static and dynamic imports of .js files
    // count, since stylesheets and page links cannot close an import circle.
    const std::regex ref(R"((?:from\s+|import\s*\(\s*)["']\./([^"']+\.js)["'])");
    std::map<std::string, std::vector<std::string>> imports;
    for (const auto& asset : embedded_assets()) {
        auto text = inflate(asset);
        ASSERT_TRUE(text.has_value());
        // Creates the entry even when a module imports nothing, so each asset becomes a node of
        // the graph.
        auto& out = imports[std::string(asset.path)];
        for (auto it = std::sregex_iterator(text->begin(), text->end(), ref);
             it != std::sregex_iterator(); ++it) {
            std::string target = "/";
            target += (*it)[1].str();
            out.push_back(std::move(target));
        }
    }
    ASSERT_GT(imports["/app.js"].size(), 5U);  // the screens, loaded by the root component
    for (const auto& [from, targets] : imports) {
        for (const auto& to : targets) {
            EXPECT_NE(to, "/main.js") << from << " imports the entry module";
        }
    }
    // Depth-first walk; a module met again while still on the path closes a circle.
    enum class Mark { unseen, on_path, done };
    // A module looked up for the first time gets the zero value of Mark, which is unseen, so no
    // setup pass is needed.
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    // A std::function, because the lambda has to call itself through the captured name.
    std::function<void(const std::string&)> visit = [&](const std::string& module) {
        marks[module] = Mark::on_path;
        path.push_back(module);
        // The lookup may add an empty entry for a target outside the table. That is harmless
        // during the walk, as inserting into a std::map leaves iterators and references valid.
        for (const auto& next : imports[module]) {
            if (marks[next] == Mark::on_path) {
                std::string circle;
                // Prints only the part of the path that forms the circle. With the path /app.js,
                // /store.js, /lib.js and an import of /store.js from /lib.js, the text is
                // "/store.js -> /lib.js -> /store.js".
                for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) {
                    circle += *it + " -> ";
                }
                ADD_FAILURE() << "import circle: " << circle << next;
            } else if (marks[next] == Mark::unseen) {
                visit(next);
            }
        }
        path.pop_back();
        // Modules marked done are not entered again, so shared imports are walked once and are not
        // mistaken for circles.
        marks[module] = Mark::done;
    };
    // Starts from every module not yet reached, since a circle need not be reachable from the
    // first one.
    for (const auto& [module, targets] : imports) {
        if (marks[module] == Mark::unseen) {
            visit(module);
        }
    }
}

// A query or fragment is cut off before the lookup, so "/?x" becomes "/" and gives the index page.
// Nothing else is normalised: case, dot segments, doubled slashes and a lost leading slash all
// make the lookup fail.
TEST(FindAsset, ResolvesOnlyExactTablePaths) {
    struct Case {
        const char* request;
        const char* found;  // nullptr: not served
    };
    const Case cases[] = {
        {"/", "/index.html"},         {"", "/index.html"},          {"/index.html", "/index.html"},
        {"/main.js?v=2", "/main.js"}, {"/main.js#top", "/main.js"}, {"/?x", "/index.html"},
        {"main.js", nullptr},         {"/MAIN.JS", nullptr},        {"/./main.js", nullptr},
        {"/../main.js", nullptr},     {"/missing.js", nullptr},     {"//main.js", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Asset* a = find_asset(embedded_assets(), c.request);
        if (c.found == nullptr) {
            EXPECT_EQ(a, nullptr);
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->path, c.found);
        }
    }
}

TEST(Inflate, RefusesDamagedStreamsAndWrongLengths) {
    const Asset* main = find_asset(embedded_assets(), "/main.js");
    ASSERT_NE(main, nullptr);
    struct Case {
        const char* name;
        Asset asset;
    };
    // The first two cases keep the stream intact and change only the recorded length, so inflate
    // must compare the two exactly and not merely stay within the limit.
    const Case cases[] = {
        {"length recorded one short", {main->path, main->compressed, main->size - 1}},
        {"length recorded one long", {main->path, main->compressed, main->size + 1}},
        {"stream cut in half",
         {main->path, main->compressed.first(main->compressed.size() / 2), main->size}},
        {"empty stream", {main->path, {}, main->size}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inflate(c.asset);
        ASSERT_FALSE(out.has_value());
        // The message has to name the asset, as the caller gets no other hint of which entry
        // failed.
        EXPECT_NE(out.error().message.find("/main.js"), std::string::npos);
    }
    // A stream of garbage bytes.
    std::vector<std::uint8_t> junk(64, 0xA5);
    EXPECT_FALSE(inflate(Asset{"/x.js", junk, 100}).has_value());
}

TEST(AppUri, OnlyTheEmbeddedOriginCounts) {
    struct Case {
        const char* uri;
        bool app;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/index.html#/peers", true},
        {"app://localhost/", true},
        {"app://localhost", true},
        {"app://localhost.evil/index.html", false},
        {"app://localhostx/", false},
        {"app://other/index.html", false},
        {"http://localhost/index.html", false},
        {"file:///tmp/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_uri(c.uri), c.app);
    }
}

// Works on the name alone: /data.json and /logo.svg are not in the embedded table and still get
// their types. A path without an extension falls back to application/octet-stream.
TEST(MimeType, FollowsTheExtension) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},   {"/main.js", "text/javascript"},
        {"/style.css", "text/css"},     {"/data.json", "application/json"},
        {"/logo.svg", "image/svg+xml"}, {"/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.mime);
    }
}

}  // namespace
}  // namespace ravelnet::desktop::shell
