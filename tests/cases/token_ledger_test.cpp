// The ledger that judges the stress checks: which tokens it finds in any
// output, and how it tells lost, repeated, misdelivered and idle-printed
// tokens apart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases/token_ledger.h"

namespace kesh_e2e {
namespace {

TEST(TokenLedger, FindsTokensInAnyOutputFormat) {
    // Each row pairs an output with the tokens expected from it, in order of appearance. A token
    // ends where its alphabet does, at "<", "&", "." or a backslash, and may directly follow the
    // letter of an escape. In the last row "stress-" takes 7 characters, so the kept part is
    // longest_token characters long, with "..." added to show the cut.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"", {}},
        {"stress-1-0001", {"stress-1-0001"}},
        {R"({"c":"<message from=\"s\">stress-1-0001</message>\nstress-a0002-0003"})", {"stress-1-0001", "stress-a0002-0003"}},
        {"&lt;stress-7-0042&gt; stress-7-0043.", {"stress-7-0042", "stress-7-0043"}},
        // An escape right before a body: JSON's "\n", in the text as printed.
        {R"(\nstress-1-0001\n)", {"stress-1-0001"}},
        {"stress-", {"stress-"}},
        // One endless word is kept to a bounded length.
        {"stress-" + std::string(1000, '9'), {"stress-" + std::string(longest_token - 7, '9') + "..."}},
    };
    for (const auto& [text, tokens] : rows)
        EXPECT_EQ(find_tokens(text), tokens) << text;
}

// The last argument of each ledger call is the number of the run that sent or printed the token;
// the verdict and its text cite these numbers.
TEST(TokenLedger, TellsEachWayATokenWentWrong) {
    TokenLedger ledger;
    ledger.sent("stress-a-0", "agent-a", 1);  // handed over once: fine
    ledger.sent("stress-a-1", "agent-a", 2);  // never handed over
    ledger.sent("stress-a-2", "agent-a", 3);  // handed over twice
    ledger.sent("stress-b-0", "agent-b", 4);  // handed to agent-a
    EXPECT_EQ(ledger.handed_over("agent-a", "stress-a-0 stress-a-2", 5), 2u);
    // The result counts the tokens found in the output, whoever they were meant for: stress-b-0
    // belongs to agent-b and stress-x-9 was never sent, yet both count.
    EXPECT_EQ(ledger.handed_over("agent-a", "stress-a-2 stress-b-0 stress-x-9", 6), 3u);
    EXPECT_EQ(ledger.handed_over("agent-b", "nothing", 7), 0u);
    // What hook-idle prints is recorded apart from handovers, so stress-a-0 stays handed over once
    // and does not become a duplicate.
    ledger.printed_by_idle("agent-a", "stress-a-0", 8);

    const TokenVerdict verdict = ledger.verdict();
    EXPECT_FALSE(verdict.clean());
    EXPECT_EQ(verdict.sent, 4u);
    // stress-b-0 is not lost although agent-b never got it: some hook-check handed it over, so it
    // counts as misdelivered instead.
    ASSERT_EQ(verdict.lost.size(), 1u);
    EXPECT_EQ(verdict.lost[0].token, "stress-a-1");
    ASSERT_EQ(verdict.duplicated.size(), 1u);
    // These are the runs that handed the token over; run 3, which sent it, is not among them.
    EXPECT_EQ(verdict.duplicated[0].runs, (std::vector<std::size_t>{5, 6}));
    ASSERT_EQ(verdict.misdelivered.size(), 2u);  // sent to agent-b, and never sent at all
    EXPECT_EQ(verdict.misdelivered[0].token, "stress-b-0");
    EXPECT_EQ(verdict.misdelivered[1].token, "stress-x-9");
    ASSERT_EQ(verdict.idle_printed.size(), 1u);
    EXPECT_EQ(verdict.idle_printed[0].sent_to, "agent-a");
    // Sorted and without repeats: run 2 sent the lost token, 5 and 6 handed one over twice, 6 also
    // misdelivered two, and 8 was the idle run. Runs 1, 3 and 4 sent tokens that did turn up, and
    // 7 printed none.
    EXPECT_EQ(verdict.runs_that_matter(), (std::vector<std::size_t>{2, 5, 6, 8}));
    EXPECT_EQ(verdict.describe(),
              "1 token of 4 lost: each was sent by a kesh deliver that exited 0, and no hook-check handed it over:\n"
              "  stress-a-1 (to agent-a, sent by run #2)\n"
              "1 token handed over more than once:\n"
              "  stress-a-2 (to agent-a, by hook-check runs #5 and #6)\n"
              "2 tokens handed to an agent they were not sent to:\n"
              "  stress-b-0 (sent to agent-b, handed to agent-a by run #6)\n"
              "  stress-x-9 (never sent, handed to agent-a by run #6)\n"
              "1 token printed by hook-idle, whose output the host drops (only hook-check hands messages over):\n"
              "  stress-a-0 (by agent-a's run #8)");
}

TEST(TokenLedger, NamesTwentyTokensOfAKindThenCountsTheRest) {
    TokenLedger ledger;
    // Tokens stress-100 to stress-124 are sent by runs 1 to 25 and never handed over, so all 25
    // are lost.
    for (int i = 0; i < 25; ++i)
        ledger.sent("stress-" + std::to_string(100 + i), "agent", static_cast<std::size_t>(i + 1));
    const TokenVerdict verdict = ledger.verdict();
    EXPECT_TRUE(ledger.verdict().duplicated.empty());
    const std::string text = verdict.describe();
    // The twentieth token has i = 19, hence stress-119 and run 20; the five left, stress-120 to
    // stress-124, are only counted.
    EXPECT_NE(text.find("  stress-119 (to agent, sent by run #20)\n  and 5 more"), std::string::npos) << text;
    EXPECT_EQ(text.find("stress-120"), std::string::npos) << text;
}

TEST(TokenLedger, ARefusedTokenMustNeverBeHandedOver) {
    TokenLedger ledger;
    ledger.refused("stress-1", "agent", 1);  // refused, and rightly never seen
    ledger.refused("stress-2", "agent", 2);
    // The retry's token begins with the refused one, so the ledger must compare whole tokens to
    // tell them apart.
    ledger.sent("stress-2-again1", "agent", 3);
    ledger.handed_over("agent", "stress-2 stress-2-again1", 4);
    const TokenVerdict verdict = ledger.verdict();
    // A refused token that never shows up is the right outcome, so stress-1 must not count as
    // lost.
    EXPECT_TRUE(verdict.lost.empty());
    ASSERT_EQ(verdict.refused_yet_handed.size(), 1u);
    EXPECT_EQ(verdict.describe(),
              "1 token handed over although the deliver that sent them exited non-zero, refusing them:\n"
              "  stress-2 (to agent, refused by run #2, handed to agent by run #4)");
}

// A tool that floods its hooks with tokens costs the ledger a bounded amount
// and still fails the check, whatever it prints.
TEST(TokenLedger, StaysBoundedWhateverTheHooksPrint) {
    TokenLedger ledger;
    ledger.sent("stress-1", "agent", 1);
    std::string repeated;
    for (int i = 0; i < 1000; ++i)
        repeated += "stress-1 ";
    // Runs 2 to 10 print the token for its own agent and run 11 for another one, a thousand times
    // each.
    for (std::size_t run = 2; run < 12; ++run)
        ledger.handed_over(run == 11 ? "other" : "agent", repeated, run);
    std::string invented;
    for (int i = 0; i < 10000; ++i)
        invented += "stress-new-" + std::to_string(i) + " ";
    ledger.handed_over("agent", invented, 12);
    const TokenVerdict verdict = ledger.verdict();
    ASSERT_EQ(verdict.duplicated.size(), 1u);
    // Only eight handovers are kept, and run 2 alone fills them with its thousand repeats.
    EXPECT_EQ(verdict.duplicated[0].runs, (std::vector<std::size_t>{2, 2, 2, 2, 2, 2, 2, 2}));
    ASSERT_FALSE(verdict.misdelivered.empty());
    EXPECT_EQ(verdict.misdelivered[0].token, "stress-1");  // by run 11, past the runs kept
    EXPECT_EQ(verdict.misdelivered[0].runs, (std::vector<std::size_t>{11}));
    // Of the 10000 invented tokens 4096 are judged and 5904 only counted. The repeats of stress-1
    // add nothing here, since that token is already known.
    EXPECT_EQ(verdict.unjudged, 10000u - 4096u);
    EXPECT_FALSE(verdict.clean());
    EXPECT_NE(verdict.describe().find("5904 more tokens printed by the hooks were not judged"), std::string::npos);
}

TEST(TokenLedger, AllHandedOverOnceIsClean) {
    TokenLedger ledger;
    ledger.sent("stress-1", "agent", 1);
    ledger.sent("stress-2", "agent", 2);
    // Handed over in the reverse of the sending order, which the ledger does not hold against the
    // hooks.
    ledger.handed_over("agent", "stress-2", 3);
    ledger.handed_over("agent", "stress-1", 4);
    EXPECT_TRUE(ledger.verdict().clean());
    EXPECT_EQ(ledger.verdict().describe(), "");
}

}  // namespace
}  // namespace kesh_e2e
