// What the stress checks sent and what came back. Every message they send is
// a token, a unique ASCII word that starts with "stress-"; the ledger records
// which agent each was sent to and in which run, and which run of which
// agent's hook printed it, and from that says what went wrong: tokens lost,
// handed over twice, handed to another agent, or printed by the idle hook.
// Tokens are found by substring, so any output format the tool chooses works.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e {

inline constexpr std::string_view token_prefix = "stress-";

// Every token in `text`, in order: "stress-" and the letters, digits and
// hyphens that follow it. A token longer than any the checks send is kept to
// its first `longest_token` characters and "...", so that a tool printing one
// endless word floods no message.
inline constexpr std::size_t longest_token = 64;
std::vector<std::string> find_tokens(std::string_view text);

// One way a token went wrong, with the runs that show it.
struct TokenFault {
    std::string token;
    std::string sent_to;       // the agent it was sent to; empty if it was never sent
    std::string handed_to;     // the agent whose hook printed it, when that matters
    std::vector<std::size_t> runs;  // the deliver that sent it, or the hooks that printed it
};

struct TokenVerdict {
    std::vector<TokenFault> lost;          // sent, never handed over
    std::vector<TokenFault> duplicated;    // handed over more than once
    std::vector<TokenFault> misdelivered;  // handed to another agent than its own, or never sent
    std::vector<TokenFault> idle_printed;  // printed by hook-idle, whose output the host drops
    std::vector<TokenFault> refused_yet_handed;  // its deliver exited non-zero, yet a hook printed it
    std::size_t unjudged = 0;  // tokens past the ledger's bound, counted but not recorded
    std::size_t sent = 0;

    bool clean() const {
        return lost.empty() && duplicated.empty() && misdelivered.empty() && idle_printed.empty() &&
               refused_yet_handed.empty() && unjudged == 0;
    }
    // The runs the faults name, the first of each kind first, without repeats.
    std::vector<std::size_t> runs_that_matter() const;
    // One paragraph per kind of fault, naming at most 20 tokens and counting the rest.
    std::string describe() const;
};

// Thread-safe: the checks' workers write to one ledger at once. Bounded
// whatever a tool prints: a token keeps the first few runs that printed it
// and a count of the rest, and tokens that were never sent are recorded only
// up to a bound above what was sent, past which they are only counted.
class TokenLedger {
public:
    void sent(const std::string& token, const std::string& agent, std::size_t run);
    // A token whose deliver refused it (exited non-zero): it must never be handed over.
    void refused(const std::string& token, const std::string& agent, std::size_t run);
    // Records the tokens in a hook-check's output as handed to `agent`;
    // returns how many it held.
    std::size_t handed_over(const std::string& agent, std::string_view output, std::size_t run);
    // Records the tokens that a hook-idle printed.
    void printed_by_idle(const std::string& agent, std::string_view output, std::size_t run);

    TokenVerdict verdict() const;

private:
    struct Sent {
        std::string agent;
        std::size_t run = 0;
    };
    struct Seen {
        std::string agent;
        std::size_t run = 0;
    };
    // The hooks that printed one token: the first runs, the first two agents
    // (enough to tell whether any was not its own), and how many times in all.
    struct Printed {
        std::vector<Seen> first;
        std::vector<Seen> agents;
        std::size_t times = 0;
    };
    // Whether one more token may be recorded; counts it as unjudged if not.
    bool room_for_new_token();

    mutable std::mutex mutex_;
    std::map<std::string, Sent> sent_;
    std::map<std::string, Sent> refused_;
    std::map<std::string, Printed> handed_;
    std::vector<TokenFault> idle_printed_;
    std::size_t unjudged_ = 0;
};

}  // namespace kesh_e2e
