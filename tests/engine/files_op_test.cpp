// mexdist_engine('files', ...) through the embedded host, in a temporary
// folder: folders of the user's own only, files written whole without
// following a planted link, exclusive creation, removal by exact names
// (wildcards included), and listings.
#include "embedded_host.h"
#include "engine_call_table.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace embedded_host;
using engine_calls::callEngine;

namespace {

// Identifier expected where a call has the right form but its file, folder, name or tag is
// refused; calls of the wrong form carry the usage or argument identifier instead, as the last
// test shows.
const char* const kFileId = "mexdist_engine:file";

// Widens byte by byte, one char16_t for each char, so it suits ASCII text only; an empty string
// gives a 1-by-0 matrix.
Array text(const std::string& value) {
    return charMatrix(1, value.size(), std::vector<char16_t>(value.begin(), value.end()));
}

// Follows links, and a file that cannot be opened reads as an empty string, so a comparison with
// "" could not tell a missing file from an empty one.
std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows links and truncates what is there, unlike the engine's own 'write'. The temporary stream
// closes at the end of the statement, so the bytes are in the file on return.
void put(const std::string& file, const std::string& value) {
    std::ofstream(file, std::ios::binary) << value;
}

struct TemporaryFolder {
    std::string path;
    TemporaryFolder() {
        // mkdtemp fills in the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/mexdist-files-XXXXXX";
        path = mkdtemp(name);
    }
    ~TemporaryFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// mexdist_engine('files', words...), a uint8 row and a flag after them
// for 'write'.
CallResult files(const std::vector<std::string>& words, int nlhs = 1) {
    // Owns the arrays while inputs holds bare pointers to them, so it has to live until callEngine
    // returns.
    std::vector<Array> held;
    std::vector<const mxArray*> inputs;
    for (const std::string& word : words) {
        held.push_back(text(word));
        inputs.push_back(held.back().get());
    }
    return callEngine("files", nlhs, inputs);
}

CallResult write(const std::string& file, const std::string& value, bool exclusive) {
    Array action = text("write"), name = text(file), tag = text("host_1");
    Array data =
        uint8Matrix(1, value.size(), std::vector<std::uint8_t>(value.begin(), value.end()));
    Array flag = doubleScalar(exclusive ? 1 : 0);
    // The engine takes the contents third, then the tag, then the exclusive flag.
    return callEngine("files", 1, {action.get(), name.get(), data.get(), tag.get(), flag.get()});
}

// The engine answers 1 when it did the work and 0 when it left things as they were. A failed call
// gives -1, which matches neither, so the caller's comparison fails too and no output is read.
double flag(const CallResult& result) {
    EXPECT_FALSE(result.failed) << result.error;
    return result.failed ? -1 : doubleValues(result.outputs[0].get())[0];
}

// The listing comes back as character codes with a 0 after each name: 97 0 97 98 0 gives "a" and
// "ab". A last name without its 0 would be dropped. Sorting lets the tests compare against a fixed
// order.
std::vector<std::string> listed(const std::string& folder) {
    CallResult result = files({"list", folder});
    EXPECT_FALSE(result.failed) << result.error;
    std::vector<std::string> names;
    std::string name;
    for (double code : doubleValues(result.outputs[0].get())) {
        if (code != 0) {
            name += char(code);
        } else if (!name.empty()) {
            names.push_back(name);
            name.clear();
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat describes a link itself and not its target, so a link left in place would not pass for the
// file expected there. If the call fails, the zeroed status gives mode 0, which matches no mode
// the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

} // namespace

TEST(EngineFiles, FoldersAreTheUsersOwnAndNoOneElsesToWrite) {
    TemporaryFolder tmp;
    // Two levels are missing, so parents must be made too, and the wildcard characters must end up
    // literally in the name.
    const std::string nested = tmp.path + "/a/b*[c]/d";
    CallResult made = files({"folder", nested}, 0);
    ASSERT_FALSE(made.failed) << made.error;
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(tmp.path + "/a/b*[c]"), 0700u);
    EXPECT_FALSE(files({"folder", nested}, 0).failed) << "an existing own folder is taken";

    const std::string open = tmp.path + "/open";
    mkdir(open.c_str(), 0700);
    // The umask can strip bits from the mode given to mkdir (0777 under 022 becomes 0755), so the
    // open mode is set by chmod.
    chmod(open.c_str(), 0777);
    const std::string ownLink = tmp.path + "/own-link";
    symlink(nested.c_str(), ownLink.c_str());
    const std::string openLink = tmp.path + "/open-link";
    symlink(open.c_str(), openLink.c_str());
    const std::string file = tmp.path + "/file";
    put(file, "x");
    EXPECT_FALSE(files({"folder", ownLink}, 0).failed)
        << "a link of the user's own to an own folder";
    // Parents it did not make are the user's choice (a shared project folder).
    EXPECT_FALSE(files({"folder", open + "/inside"}, 0).failed);
    struct Refused {
        std::string folder;
        const char* message;
    };
    std::vector<Refused> refused = {{open, "others may write into the folder"},
                                    {openLink, "others may write into the folder"},
                                    {file, "cannot make the folder"}};
    // Only root may give files away, so these cases are added only then.
    if (geteuid() == 0) {
        // As root: a folder and a link of another user's.
        const std::string foreign = tmp.path + "/foreign";
        mkdir(foreign.c_str(), 0700);
        chown(foreign.c_str(), 65534, 65534);
        const std::string foreignLink = tmp.path + "/foreign-link";
        // The target is the user's own folder, accepted above, so only the owner of the link can
        // cause the refusal. lchown changes the link; chown would follow it and change nested.
        symlink(nested.c_str(), foreignLink.c_str());
        lchown(foreignLink.c_str(), 65534, 65534);
        refused.push_back({foreign, "belongs to another user"});
        refused.push_back({foreignLink, "is a link of another user's"});
    }
    for (const Refused& r : refused) {
        CallResult result = files({"folder", r.folder}, 0);
        EXPECT_TRUE(result.failed) << r.folder;
        EXPECT_EQ(result.identifier, kFileId);
        EXPECT_NE(result.error.find(r.message), std::string::npos) << result.error;
    }
}

TEST(EngineFiles, WritesNewFilesAndNeverThroughALink) {
    TemporaryFolder tmp;
    const std::string victim = tmp.path + "/victim";
    put(victim, "the victim's own");
    const std::string file = tmp.path + "/piece";
    symlink(victim.c_str(), file.c_str());
    // The link at the name is replaced by a new file: the name then reads "new bytes" with mode
    // 0600, while the link's old target keeps its contents.
    EXPECT_EQ(flag(write(file, "new bytes", false)), 1);
    EXPECT_EQ(contents(file), "new bytes");
    EXPECT_EQ(contents(victim), "the victim's own");
    EXPECT_EQ(modeOf(file), 0600u);

    // Exclusive: made once, never replaced, a link at the name included.
    const std::string job = tmp.path + "/job.txt";
    EXPECT_EQ(flag(write(job, "first", true)), 1);
    // A name already taken is an ordinary answer of 0, not a failure; flag() checks both.
    EXPECT_EQ(flag(write(job, "second", true)), 0);
    EXPECT_EQ(contents(job), "first");
    const std::string linked = tmp.path + "/linked.txt";
    symlink(victim.c_str(), linked.c_str());
    EXPECT_EQ(flag(write(linked, "third", true)), 0);
    EXPECT_EQ(contents(victim), "the victim's own");
    // Empty contents, and no temporary file left behind.
    EXPECT_EQ(flag(write(tmp.path + "/empty", "", false)), 1);
    EXPECT_EQ(listed(tmp.path),
              (std::vector<std::string>{"empty", "job.txt", "linked.txt", "piece", "victim"}));

    // 'write' does not make missing parent folders.
    CallResult missing = write(tmp.path + "/no/such/file", "x", false);
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.identifier, kFileId);
    EXPECT_NE(missing.error.find("cannot create"), std::string::npos) << missing.error;
}

TEST(EngineFiles, RemovesExactNamesOnly) {
    TemporaryFolder tmp;
    // Taken as patterns, "a*" would also match "ab" and "a", and "[a]" would match "a" alone. That
    // "a" and "ab" survive shows the names are used literally.
    for (const char* name : {"a*", "ab", "a?", "[a]", "a"})
        put(tmp.path + "/" + name, name);
    const std::string victim = tmp.path + "/victim";
    put(victim, "kept");
    symlink(victim.c_str(), (tmp.path + "/link").c_str());
    for (const char* name : {"a*", "a?", "[a]", "link"})
        EXPECT_EQ(flag(files({"remove", tmp.path, name})), 1) << name;
    EXPECT_EQ(flag(files({"remove", tmp.path, "a*"})), 0) << "already gone";
    EXPECT_EQ(listed(tmp.path), (std::vector<std::string>{"a", "ab", "victim"}));
    EXPECT_EQ(contents(victim), "kept");
    for (const char* name : {"../a", ".", ".."}) {
        CallResult result = files({"remove", tmp.path, name});
        EXPECT_TRUE(result.failed) << name;
        EXPECT_NE(result.error.find("not a plain file name"), std::string::npos) << result.error;
    }
    // Folders: only empty ones, never through a link.
    const std::string sub = tmp.path + "/sub";
    mkdir(sub.c_str(), 0700);
    put(sub + "/inside", "x");
    // A folder with contents is a failure, whereas one that is already gone answers 0.
    EXPECT_TRUE(files({"removeFolder", sub}).failed);
    EXPECT_EQ(contents(sub + "/inside"), "x");
    symlink(sub.c_str(), (tmp.path + "/sub-link").c_str());
    EXPECT_EQ(flag(files({"removeFolder", tmp.path + "/sub-link"})), 1) << "the link itself goes";
    EXPECT_EQ(contents(sub + "/inside"), "x");
    // The folder can go only once its file has been removed, so the order of these calls matters.
    EXPECT_EQ(flag(files({"remove", sub, "inside"})), 1);
    EXPECT_EQ(flag(files({"removeFolder", sub})), 1);
    EXPECT_EQ(flag(files({"removeFolder", sub})), 0);
}

TEST(EngineFiles, RefusesCallsOfTheWrongForm) {
    Array action = text("write"), name = text("/tmp/x"), tag = text("a.b"),
          flagValue = doubleScalar(0);
    Array notBytes = doubleMatrix(1, 2, {1, 2});
    Array data = uint8Matrix(1, 1, {1});
    struct Case {
        std::vector<const mxArray*> inputs;
        const char* identifier;
    };
    // A function handle stands where text is expected, first as the action and then as the file
    // name.
    Array handle = foreignValue(mxFUNCTION_CLASS), unknown = text("chmod");
    // The cases hold bare pointers, so the arrays above must outlive the loop. The last case has
    // the count and kinds of arguments that write() passes, so it gets beyond the form checks and
    // fails with the file identifier.
    const Case cases[] = {
        {{}, "mexdist_engine:usage"},
        {{unknown.get()}, "mexdist_engine:usage"},
        {{handle.get()}, "mexdist_engine:usage"},
        {{action.get(), name.get()}, "mexdist_engine:usage"},
        {{action.get(), name.get(), notBytes.get(), tag.get(), flagValue.get()},
         "mexdist_engine:argument"},
        {{action.get(), handle.get(), data.get(), tag.get(), flagValue.get()},
         "mexdist_engine:argument"},
        {{action.get(), name.get(), data.get(), tag.get(), flagValue.get()}, kFileId},
    };
    for (const Case& c : cases) {
        CallResult result = callEngine("files", 1, c.inputs);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.identifier, c.identifier) << result.error;
        // A refused call must fail before it creates any output array.
        EXPECT_EQ(result.arraysCreated, 0u);
    }
}
#endif
