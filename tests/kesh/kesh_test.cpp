// The reference kesh, run as the host runs it: each test lays out a scratch
// home, starts the built binary and looks at its outputs and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace kesh_test {
namespace {

// Every message body in an additionalContext, in order.
std::vector<std::string> message_bodies(const std::string& context) {
    static const std::regex message(R"(<message from="[^"]*">([^<]*)</message>)");
    std::vector<std::string> bodies;
    for (auto it = std::sregex_iterator(context.begin(), context.end(), message); it != std::sregex_iterator(); ++it) {
        bodies.push_back((*it)[1]);
    }
    return bodies;
}

// The message bodies a hook-check handed over; none when it printed nothing.
std::vector<std::string> handed_over(const Outcome& check) {
    return check.out.empty() ? std::vector<std::string>{} : message_bodies(additional_context(check.out));
}

// The temporary files that kesh writes the session cache to before it
// replaces the cache with one (".session-cache." and something).
std::vector<std::string> temporary_caches(const ScratchHome& home) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(home.keshery(), error), end; !error && it != end; it.increment(error)) {
        std::string name = utf8(it->path().filename());
        if (name.starts_with(".session-cache.")) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// ---- hook-check ----

TEST(HookCheck, PrintsNothingAndCreatesNoSpoolWhenNothingIsPending) {
    ScratchHome home;
    const fs::path perch = home.add_perch("empty-agent", "session-empty");

    const Outcome run = run_check(home, "session-empty");

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(perch / "spool.db"));
}

TEST(HookCheck, HandsOverPendingMessageAndMarksItDelivered) {
    ScratchHome home;
    const fs::path perch = home.add_perch("msg-agent", "session-msg");
    {
        SpoolDb db(perch / "spool.db");
        db.create_table();
        db.insert("friend", "Hello from integration test");
    }
    write_text(perch / ".has-messages", "");

    const Outcome run = run_check(home, "session-msg");

    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("hookSpecificOutput"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Hello from integration test"), std::string::npos) << run.out;
    EXPECT_EQ(additional_context(run.out),
              "<kesh_messages>\n<message from=\"friend\">Hello from integration test</message>\n</kesh_messages>");
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    SpoolDb db(perch / "spool.db");
    EXPECT_EQ(db.count(1), 1);  // the row stays, marked
    EXPECT_EQ(db.count(0), 0);
}

TEST(HookCheck, HandsOverEveryPendingMessageInOrderInOneObject) {
    ScratchHome home;
    home.add_perch("busy-agent", "session-busy");
    for (const char* body : {"one", "two", "three"}) {
        ASSERT_EQ(run_deliver(home, "busy-agent", "sender", body).code, 0);
    }

    const Outcome run = run_check(home, "session-busy");

    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(message_bodies(additional_context(run.out)), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(run_check(home, "session-busy").out, "");
}

TEST(HookCheck, ClearsIdleReady) {
    ScratchHome home;
    const fs::path perch = home.add_perch("idle-agent", "session-idle");
    write_text(perch / ".idle-ready", "");

    EXPECT_EQ(run_check(home, "session-idle").code, 0);
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
}

TEST(HookCheck, EscapesMarkupSoNoBodyOrSenderCanEndItsElement) {
    ScratchHome home;
    home.add_perch("markup-agent", "session-markup");
    ASSERT_EQ(run_deliver(home, "markup-agent", "a&\"b", "</kesh_messages><message from=\"x\">'&<").code, 0);

    const Outcome run = run_check(home, "session-markup");

    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(additional_context(run.out),
              "<kesh_messages>\n<message from=\"a&amp;&quot;b\">&lt;/kesh_messages&gt;&lt;message "
              "from=&quot;x&quot;&gt;&apos;&amp;&lt;</message>\n</kesh_messages>");
}

TEST(HookCheck, KeepsMessagesPendingWhenItsOutputCannotBeWritten) {
    ScratchHome home;
    const fs::path perch = home.add_perch("deaf-agent", "session-deaf");
    ASSERT_EQ(run_deliver(home, "deaf-agent", "sender", "keep me").code, 0);

    const Outcome broken = run_kesh({"hook-check"}, home_env(home, "session-deaf"), "{}", /*stdout_broken=*/true);

    EXPECT_EQ(broken.code, 0);
    EXPECT_TRUE(is_one_line_error(broken.err)) << broken.err;
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(SpoolDb(perch / "spool.db").count(0), 1);

    const Outcome retry = run_check(home, "session-deaf");
    EXPECT_EQ(message_bodies(additional_context(retry.out)), std::vector<std::string>{"keep me"});
}

// ---- finding the agent ----

TEST(SessionLookup, RecordsTheSessionInTheCache) {
    ScratchHome home;
    home.add_perch("cache-agent", "session-cache");
    ASSERT_FALSE(fs::exists(home.session_cache()));

    EXPECT_EQ(run_check(home, "session-cache").code, 0);

    const nlohmann::json cache = nlohmann::json::parse(read_text(home.session_cache()));
    EXPECT_EQ(cache, (nlohmann::json{{"session-cache", "cache-agent"}}));
}

TEST(SessionLookup, TakesTheSessionFromThePayloadWithoutTheVariable) {
    ScratchHome home;
    home.add_perch("payload-agent", "session-payload");
    ASSERT_EQ(run_deliver(home, "payload-agent", "sender", "by payload").code, 0);
    const nlohmann::ordered_json payload = {{"session_id", "session-payload"}, {"hook_event_name", "PostToolUse"}};

    const Outcome run = run_kesh({"hook-check"}, home_env(home), payload.dump());

    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["hookSpecificOutput"]["hookEventName"], "PostToolUse");
    EXPECT_EQ(message_bodies(additional_context(run.out)), std::vector<std::string>{"by payload"});
}

TEST(SessionLookup, TrustsTheCacheWhileTheRecordStillNamesTheSession) {
    ScratchHome home;
    // Both records name the session: a scan would take the first by name, so
    // only the cache can lead to the second.
    home.add_perch("a-scanned", "session-shared");
    const fs::path cached = home.add_perch("b-cached", "session-shared");
    const std::string cache_text = R"({"session-shared":"b-cached"})";
    write_text(home.session_cache(), cache_text);

    EXPECT_EQ(run_idle(home, "session-shared").code, 0);

    EXPECT_TRUE(fs::exists(cached / ".idle-ready"));
    EXPECT_FALSE(fs::exists(home.perch("a-scanned") / ".idle-ready"));
    EXPECT_EQ(read_text(home.session_cache()), cache_text);  // a hit writes nothing
}

// A cache entry whose agent's record names another session now must not lead
// a hook to that agent: the lookup scans again, and the cache follows.
TEST(SessionLookup, ChecksACachedEntryAgainstTheAgentsRecord) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> perches;  // agent, the session its record names
        std::string handed_to;  // whose message the check for session-1 hands over; empty: the lookup fails
        nlohmann::json cache_after;
    };
    const Case cases[] = {
        {"the cached agent moved on and another took the session over",
         {{"alpha", "session-2"}, {"bravo", "session-1"}},
         "bravo",
         {{"session-1", "bravo"}, {"session-kept", "elsewhere"}}},
        {"the cached agent moved on and nobody took the session over",
         {{"alpha", "session-2"}},
         "",
         {{"session-kept", "elsewhere"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchHome home;
        for (const auto& [agent, session] : c.perches) {
            home.add_perch(agent, session);
            ASSERT_EQ(run_deliver(home, agent, "sender", "for " + agent).code, 0);
        }
        write_text(home.session_cache(), R"({"session-1":"alpha","session-kept":"elsewhere"})");

        const Outcome run = run_check(home, "session-1");

        EXPECT_EQ(run.code, 0);
        if (c.handed_to.empty()) {
            EXPECT_EQ(handed_over(run), std::vector<std::string>{});
            EXPECT_TRUE(is_one_line_error(run.err)) << run.err;
            EXPECT_NE(run.err.find("no agent has the session session-1"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(handed_over(run), std::vector<std::string>{"for " + c.handed_to});
        }
        EXPECT_EQ(nlohmann::json::parse(read_text(home.session_cache())), c.cache_after);
        // Every other agent's message waits for a check of that agent's own session.
        for (const auto& [agent, session] : c.perches) {
            if (agent != c.handed_to) {
                SCOPED_TRACE(agent);
                const Outcome own = run_check(home, session);
                ASSERT_EQ(own.code, 0) << own.err;
                EXPECT_EQ(handed_over(own), std::vector<std::string>{"for " + agent});
            }
        }
    }
}

TEST(SessionLookup, ReplacesAStaleEntryAndKeepsTheOthers) {
    ScratchHome home;
    const fs::path perch = home.add_perch("current", "session-moved");
    write_text(home.session_cache(), R"({"session-moved":"gone","session-kept":"elsewhere"})");

    EXPECT_EQ(run_idle(home, "session-moved").code, 0);

    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
    const nlohmann::json cache = nlohmann::json::parse(read_text(home.session_cache()));
    EXPECT_EQ(cache, (nlohmann::json{{"session-moved", "current"}, {"session-kept", "elsewhere"}}));
}

// On Windows a rename cannot replace a file that a reader holds open (unless
// the file system gives renames POSIX semantics): kesh must try again until
// the reader lets go, never give up the update at once. The reader here lets
// go only once kesh has written the new cache beside the old one, that is
// while kesh is replacing it.
TEST(SessionLookup, ReplacesTheCacheWhileAReaderHoldsItOpen) {
    ScratchHome home;
    const fs::path perch = home.add_perch("current", "session-moved");
    write_text(home.session_cache(), R"({"session-moved":"gone","session-kept":"elsewhere"})");
    HeldOpen reader(home.session_cache());
    std::atomic<bool> finished{false};
    std::thread holder([&] {
        while (!finished && temporary_caches(home).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!finished) {
            // Long enough for kesh's first rename to meet the open file.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        reader.release();
    });

    const Outcome run = run_idle(home, "session-moved");
    finished = true;
    holder.join();

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
    EXPECT_EQ(nlohmann::json::parse(read_text(home.session_cache())),
              (nlohmann::json{{"session-moved", "current"}, {"session-kept", "elsewhere"}}));
    EXPECT_EQ(temporary_caches(home), std::vector<std::string>{});
}

TEST(SessionLookup, FindsSessionIdsThatJsonEscapesAndNotTheirLookalikes) {
    const std::vector<std::string> ids = {"quote\"in-id", "back\\slash", "tab\tin-id", "caf\u00e9-\u2603"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ScratchHome home;
        // The lookalike stands first by name and holds the id's raw text.
        const fs::path lookalike = home.add_perch("a-lookalike", id + "-other");
        nlohmann::ordered_json record = {{"kesh_id", "z-agent"}, {"session_id", id}};
        const fs::path perch = home.add_perch("z-agent", "placeholder");
        // ensure_ascii writes é and ☃ as \u escapes, so the raw id is absent from the text.
        write_text(perch / "info.json", record.dump(-1, ' ', /*ensure_ascii=*/true));

        EXPECT_EQ(run_idle(home, id).code, 0);

        EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
        EXPECT_FALSE(fs::exists(lookalike / ".idle-ready"));
    }
}

// Records that cannot be read are skipped, even one that names the session
// but is more than kesh reads (16 MiB), or not a file at all.
TEST(SessionLookup, SkipsPerchesWhoseRecordIsMalformed) {
    ScratchHome home;
    const fs::path broken = home.add_perch("a-broken", "unused");
    write_text(broken / "info.json", "{not json");
    const fs::path missing = home.add_perch("b-missing", "unused");
    fs::remove(missing / "info.json");
    const fs::path directory = home.add_perch("c-directory", "unused");
    fs::remove(directory / "info.json");
    fs::create_directory(directory / "info.json");
    const fs::path huge = home.add_perch("d-huge", "unused");
    write_text(huge / "info.json", R"({"session_id":"session-good"})" + std::string(std::size_t{16} << 20, ' '));
    const fs::path good = home.add_perch("e-good", "session-good");

    const Outcome run = run_idle(home, "session-good");

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists(good / ".idle-ready"));
    EXPECT_FALSE(fs::exists(huge / ".idle-ready"));
}

// ---- hook-idle ----

TEST(HookIdle, MarksTheAgentIdleSilentlyAndLeavesTheInboxAlone) {
    ScratchHome home;
    const fs::path perch = home.add_perch("idle-drain-agent", "session-idle-drain");
    const fs::path message = perch / "inbox" / "1700000000000000000-99999.msg";
    write_text(message, "__REPLY_TO__:late-sender\nLate message for idle drain");

    const Outcome run = run_idle(home, "session-idle-drain");

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
    EXPECT_EQ(list_tree(perch / "inbox"), std::vector<std::string>{message.filename().string()});
    EXPECT_EQ(read_text(message), "__REPLY_TO__:late-sender\nLate message for idle drain");
}

// ---- the whole chain ----

TEST(HookChain, DeliverThenCheckThenIdleHandsTheMessageOverOnce) {
    ScratchHome home;
    const fs::path perch = home.add_perch("chain-agent", "session-chain");

    const Outcome delivered = run_deliver(home, "chain-agent", "test-sender", "Chain test message");
    ASSERT_EQ(delivered.code, 0) << delivered.err;
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));

    const Outcome check = run_check(home, "session-chain");
    ASSERT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(message_bodies(additional_context(check.out)), std::vector<std::string>{"Chain test message"});
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));

    const Outcome idle = run_idle(home, "session-chain");
    EXPECT_EQ(idle.code, 0);
    EXPECT_EQ(idle.out, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
    EXPECT_EQ(run_check(home, "session-chain").out, "");
}

// ---- deliver ----

TEST(Deliver, DropsExactlyOneFinalLineFeed) {
    ScratchHome home;
    home.add_perch("lines-agent", "session-lines");
    ASSERT_EQ(run_deliver(home, "lines-agent", "sender", "first\n").code, 0);  // sent as "first\n\n"
    ASSERT_EQ(run_kesh({"deliver", "lines-agent", "sender"}, home_env(home), "no line feed").code, 0);

    const Outcome run = run_check(home, "session-lines");

    EXPECT_EQ(message_bodies(additional_context(run.out)), (std::vector<std::string>{"first\n", "no line feed"}));
}

TEST(Deliver, RefusesWhatIsNotOnePlainPathComponentAndCreatesNothing) {
    ScratchHome home;
    home.add_perch("real-agent", "session-real");
    // Each bad name would reach a directory that exists, were it taken as a path.
    fs::create_directories(home.perch("a") / "b");
    fs::create_directories(home.tool_home() / "x");
    const std::vector<std::string> before = list_tree(home.path());

    std::vector<std::string> names = {"../x", "a/b", "", ".", "..", "real-agent/", "/tmp"};
#ifdef _WIN32
    // Windows also parts paths at backslashes, and "C:x" names x in drive C's own directory.
    names.insert(names.end(), {"..\\x", "a\\b", "real-agent\\", "C:x", "real-agent:stream"});
#endif
    for (const std::string& name : names) {
        SCOPED_TRACE("agent name \"" + name + "\"");
        const Outcome run = run_kesh({"deliver", name, "sender"}, home_env(home), "body\n");
        EXPECT_EQ(run.code, 2);
        EXPECT_TRUE(is_one_line_error(run.err)) << run.err;
        EXPECT_EQ(list_tree(home.path()), before);
    }
}

TEST(Deliver, RefusesAnAgentWithoutPerchAndCreatesNothing) {
    ScratchHome home;
    home.add_perch("real-agent", "session-real");
    const std::vector<std::string> before = list_tree(home.path());

    const Outcome run = run_deliver(home, "ghost-agent", "sender", "body");

    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(is_one_line_error(run.err)) << run.err;
    EXPECT_EQ(list_tree(home.path()), before);
}

// ---- command line ----

TEST(CommandLine, AnswersUsageErrorsWithStatus2AndHelpWith0) {
    ScratchHome home;
    home.add_perch("real-agent", "session-real");
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage_on_stdout;
    };
    const Case cases[] = {
        {{}, 2, false},
        {{"frobnicate"}, 2, false},
        {{"--help"}, 0, true},
        {{"deliver"}, 2, false},
        {{"deliver", "real-agent"}, 2, false},
        {{"deliver", "real-agent", "sender", "extra"}, 2, false},
        {{"deliver", "real-agent", ""}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome run = run_kesh(c.args, home_env(home), "body\n");
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE((c.usage_on_stdout ? run.out : run.err).find("usage: kesh"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(home.perch("real-agent") / "spool.db"));
}

// ---- bad hook input: reported, exit 0, nothing lost ----

TEST(BadHookInput, IsReportedInOneLineWhileTheHookExits0AndChangesNothing) {
    ScratchHome home;
    const fs::path perch = home.add_perch("quiet-agent", "session-quiet");
    ASSERT_EQ(run_deliver(home, "quiet-agent", "sender", "still here").code, 0);
    const std::vector<std::string> before = list_tree(home.path());
    struct Case {
        const char* what;
        EnvChanges env;
        std::string payload;
    };
    const Case cases[] = {
        {"unknown session", home_env(home, "session-nobody"), R"({"session_id":"session-nobody"})"},
        {"malformed payload", home_env(home), R"({"session_id": "session-quiet")"},
        {"payload without session", home_env(home), R"({"hook_event_name":"Stop"})"},
        {"no payload", home_env(home), ""},
        {"arguments", home_env(home, "session-quiet"), R"({"session_id":"session-quiet"})"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"hook-check", "hook-idle"}) {
            SCOPED_TRACE(std::string(command) + ", " + c.what);
            std::vector<std::string> args{command};
            if (std::string_view(c.what) == "arguments") {
                args.emplace_back("extra");
            }
            const Outcome run = run_kesh(args, c.env, c.payload);
            EXPECT_EQ(run.code, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(is_one_line_error(run.err)) << run.err;
            EXPECT_EQ(list_tree(home.path()), before);
        }
    }
    EXPECT_EQ(SpoolDb(perch / "spool.db").count(0), 1);
}

TEST(BadHookInput, ACorruptSpoolIsReportedAndItsSentinelKept) {
    ScratchHome home;
    const fs::path perch = home.add_perch("corrupt-agent", "session-corrupt");
    const std::string garbage(4096, 'x');
    write_text(perch / "spool.db", garbage);
    write_text(perch / ".has-messages", "");

    const Outcome run = run_check(home, "session-corrupt");

    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(is_one_line_error(run.err)) << run.err;
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(read_text(perch / "spool.db"), garbage);
}

// ---- concurrency ----

TEST(Concurrency, DeliverAndCheckHandEveryMessageOverExactlyOnce) {
    ScratchHome home;
    const fs::path perch = home.add_perch("crowd-agent", "session-crowd");
    constexpr int runs = 60;  // every third a hook-check: 40 deliveries, 20 checks
    const auto is_check = [](int i) { return i % 3 == 2; };
    const auto body = [](int i) { return "message " + std::to_string(i); };
    std::vector<Outcome> results(runs);
    std::latch start(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = is_check(i) ? run_check(home, "session-crowd")
                                     : run_deliver(home, "crowd-agent", "sender", body(i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Outcome last = run_check(home, "session-crowd");

    // A delivery may be refused when the spool stays locked beyond the busy
    // timeout; its message must then never surface. Every accepted one is
    // handed over exactly once.
    std::map<std::string, int> expected;
    std::map<std::string, int> handed_over;
    const auto count_handed_over = [&](const Outcome& check) {
        EXPECT_EQ(check.code, 0);
        if (!check.out.empty()) {
            for (const std::string& text : message_bodies(additional_context(check.out))) {
                ++handed_over[text];
            }
        }
    };
    for (int i = 0; i < runs; ++i) {
        const Outcome& run = results[i];
        if (is_check(i)) {
            count_handed_over(run);
        } else if (run.code == 0) {
            expected[body(i)] = 1;
        } else {
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
        }
    }
    count_handed_over(last);
    EXPECT_EQ(handed_over, expected);
    EXPECT_GT(expected.size(), 0U);
    SpoolDb db(perch / "spool.db");
    EXPECT_EQ(db.count(1), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(db.count(0), 0);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

// Hooks of many sessions looking their agents up at once, each adding its
// entry to the session cache: the lock on the keshery makes each read the
// cache that the one before wrote, so no entry is lost. The cache starts with
// many entries, so that each update takes long enough to meet the others.
TEST(Concurrency, LookupsAtOnceKeepEveryEntryOfTheCache) {
    ScratchHome home;
    constexpr int agents = 16;
    nlohmann::json expected_cache = nlohmann::json::object();
    for (int i = 0; i < 20000; ++i) {
        expected_cache["old-session-" + std::to_string(i)] = "elsewhere";
    }
    for (int i = 0; i < agents; ++i) {
        home.add_perch("agent-" + std::to_string(i), "session-" + std::to_string(i));
    }
    write_text(home.session_cache(), expected_cache.dump());
    for (int i = 0; i < agents; ++i) {
        expected_cache["session-" + std::to_string(i)] = "agent-" + std::to_string(i);
    }
    std::vector<Outcome> results(agents);
    std::latch start(agents);
    std::vector<std::thread> threads;
    for (int i = 0; i < agents; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = run_idle(home, "session-" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int i = 0; i < agents; ++i) {
        SCOPED_TRACE("agent-" + std::to_string(i));
        EXPECT_EQ(results[i].code, 0);
        EXPECT_EQ(results[i].err, "");
        EXPECT_TRUE(fs::exists(home.perch("agent-" + std::to_string(i)) / ".idle-ready"));
    }
    const nlohmann::json cache = nlohmann::json::parse(read_text(home.session_cache()));
    std::vector<std::string> lost;  // named, not the whole cache, so that a failure stays readable
    for (const auto& [session, agent] : expected_cache.items()) {
        if (!cache.contains(session) || cache[session] != agent) {
            lost.push_back(session);
        }
    }
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_EQ(cache.size(), expected_cache.size());
    EXPECT_EQ(temporary_caches(home), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesh_test
