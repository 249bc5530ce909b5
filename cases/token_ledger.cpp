/*
 * Stores under one mutex what was sent, what was refused and what the hooks printed, and later
 * sorts it into kinds of fault. find_tokens runs on raw output before the lock is taken, so
 * scanning a large output holds up no other worker. verdict joins the maps by token into a
 * TokenVerdict, which then renders itself as text or as a list of runs. It is a snapshot: a token
 * sent but not yet handed over counts as lost, so ask for it after the workers are done.
 */
#include "cases/token_ledger.h"

#include <algorithm>
#include <set>

namespace kesh_e2e {
namespace {

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A failure message names this many tokens of each kind, then counts the rest.
constexpr std::size_t named_tokens = 20;

// The runs kept of each token's hand-overs; a duplicate names the first ones.
constexpr std::size_t kept_runs = 8;

// Tokens that were never sent are recorded up to this many more than were
// sent (and refused), which a tool that works never comes near.
constexpr std::size_t spare_tokens = 4096;

std::string run_list(const std::vector<std::size_t>& runs) {
    std::string text;
    // Runs 3, 5 and 9 come out as "#3, #5 and #9"; a single run takes the first arm and gets no
    // joining word.
    for (std::size_t i = 0; i < runs.size(); ++i)
        text += (i == 0 ? "#" : i + 1 == runs.size() ? " and #" : ", #") + std::to_string(runs[i]);
    return text;
}

std::string count_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " token" : " tokens");
}

// The heading, then the first tokens one a line with what `detail` says of
// each, then how many more there are.
template <class Detail>
std::string paragraph(const std::string& heading, const std::vector<TokenFault>& faults, Detail detail) {
    if (faults.empty())
        return {};
    std::string text = heading + ":\n";
    for (std::size_t i = 0; i < faults.size() && i < named_tokens; ++i)
        text += "  " + faults[i].token + " (" + detail(faults[i]) + ")\n";
    // With 23 faults, 20 are named and the last line says "and 3 more".
    if (faults.size() > named_tokens)
        text += "  and " + std::to_string(faults.size() - named_tokens) + " more\n";
    return text;
}

}  // namespace

std::vector<std::string> find_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t at = 0;
    // What stands before a token does not matter: an output format may put
    // an escape such as JSON's "\n" right before a message's body.
    while ((at = text.find(token_prefix, at)) != std::string_view::npos) {
        std::size_t end = at + token_prefix.size();
        while (end < text.size() && is_token_char(text[end]))
            ++end;
        // The limit includes the prefix. Two longer tokens that share their first 64 characters
        // become the same text, and so the same key in the ledger.
        if (end - at > longest_token)
            tokens.emplace_back(std::string(text.substr(at, longest_token)) + "...");
        else
            tokens.emplace_back(text.substr(at, end - at));
        // Resuming after the whole token means a prefix inside it starts no second one:
        // "stress-a-stress-b" is one token.
        at = end;
    }
    return tokens;
}

void TokenLedger::sent(const std::string& token, const std::string& agent, std::size_t run) {
    std::lock_guard lock(mutex_);
    // Sending the same token again replaces its agent and run, so the ledger relies on tokens
    // being unique.
    sent_[token] = {agent, run};
}

void TokenLedger::refused(const std::string& token, const std::string& agent, std::size_t run) {
    std::lock_guard lock(mutex_);
    refused_[token] = {agent, run};
}

// The caller must already hold mutex_, which is not recursive and so cannot be locked again here.
bool TokenLedger::room_for_new_token() {
    // The limit grows with what has been recorded so far: after 100 sent and 5 refused tokens, it
    // is 4201 entries, handed over and idle together.
    if (handed_.size() + idle_printed_.size() < sent_.size() + refused_.size() + spare_tokens)
        return true;
    ++unjudged_;
    return false;
}

std::size_t TokenLedger::handed_over(const std::string& agent, std::string_view output, std::size_t run) {
    const std::vector<std::string> tokens = find_tokens(output);
    std::lock_guard lock(mutex_);
    for (const std::string& token : tokens) {
        auto place = handed_.find(token);
        // Only a token not seen before needs room, so repeats of a known one are still counted
        // when the ledger is full.
        if (place == handed_.end()) {
            if (!room_for_new_token())
                continue;
            place = handed_.emplace(token, Printed{}).first;
        }
        Printed& printed = place->second;
        ++printed.times;
        if (printed.first.size() < kept_runs)
            printed.first.push_back({agent, run});
        // Two different agents are enough: at most one can be the agent the token was sent to, so
        // the other proves a misdelivery.
        if (printed.agents.size() < 2 &&
            std::none_of(printed.agents.begin(), printed.agents.end(), [&](const Seen& s) { return s.agent == agent; }))
            printed.agents.push_back({agent, run});
    }
    // Counts every occurrence in the output, repeats and unjudged tokens included.
    return tokens.size();
}

void TokenLedger::printed_by_idle(const std::string& agent, std::string_view output, std::size_t run) {
    const std::vector<std::string> tokens = find_tokens(output);
    std::lock_guard lock(mutex_);
    for (const std::string& token : tokens)
        if (room_for_new_token())
            idle_printed_.push_back({token, {}, agent, {run}});
}

TokenVerdict TokenLedger::verdict() const {
    std::lock_guard lock(mutex_);
    TokenVerdict verdict;
    verdict.sent = sent_.size();
    // Only handed_ counts as delivery, so a token that nothing but the idle hook printed is
    // reported both as lost and as idle_printed.
    for (const auto& [token, sent] : sent_)
        if (!handed_.contains(token))
            verdict.lost.push_back({token, sent.agent, {}, {sent.run}});
    for (const auto& [token, printed] : handed_) {
        // first is never empty: handed_over creates an entry and adds its first run under the same
        // lock.
        const Seen& first = printed.first.front();
        // A refused token is reported under this kind alone; the continue keeps it out of the
        // duplicated and misdelivered lists. The refusing run goes first and the printing run
        // second, the order in which describe reads them.
        if (const auto refused = refused_.find(token); refused != refused_.end()) {
            verdict.refused_yet_handed.push_back(
                {token, refused->second.agent, first.agent, {refused->second.run, first.run}});
            continue;
        }
        const auto sent = sent_.find(token);
        // For a token that was never sent this is empty, so any named agent that printed it counts
        // as the wrong one.
        const std::string sent_to = sent == sent_.end() ? std::string() : sent->second.agent;
        std::vector<std::size_t> runs;
        for (const Seen& one : printed.first)
            runs.push_back(one.run);
        if (printed.times > 1)
            verdict.duplicated.push_back({token, sent_to, first.agent, runs});
        // One token can be both duplicated and misdelivered, but the break limits it to one
        // misdelivery, naming the first wrong agent.
        for (const Seen& one : printed.agents) {
            if (one.agent != sent_to) {
                verdict.misdelivered.push_back({token, sent_to, one.agent, {one.run}});
                break;
            }
        }
    }
    verdict.unjudged = unjudged_;
    for (const TokenFault& fault : idle_printed_) {
        TokenFault named = fault;
        if (const auto sent = sent_.find(fault.token); sent != sent_.end())
            named.sent_to = sent->second.agent;
        verdict.idle_printed.push_back(std::move(named));
    }
    return verdict;
}

std::vector<std::size_t> TokenVerdict::runs_that_matter() const {
    std::vector<std::size_t> runs;
    std::set<std::size_t> taken;
    // Takes the runs of only the first fault of a kind. The set drops repeats while the vector
    // keeps the order: a lost token with run 4, then a duplicate with runs 7, 4 and 9, give 4, 7,
    // 9.
    auto take = [&](const std::vector<TokenFault>& faults) {
        if (faults.empty())
            return;
        for (std::size_t run : faults.front().runs)
            if (taken.insert(run).second)
                runs.push_back(run);
    };
    for (const auto* faults : {&lost, &duplicated, &misdelivered, &idle_printed, &refused_yet_handed})
        take(*faults);
    return runs;
}

std::string TokenVerdict::describe() const {
    std::string text;
    text += paragraph(count_text(lost.size()) + " of " + std::to_string(sent) +
                          " lost: each was sent by a kesh deliver that exited 0, and no hook-check handed it over",
                      lost, [](const TokenFault& f) { return "to " + f.sent_to + ", sent by run #" + std::to_string(f.runs.front()); });
    text += paragraph(count_text(duplicated.size()) + " handed over more than once", duplicated,
                      [](const TokenFault& f) { return "to " + f.handed_to + ", by hook-check runs " + run_list(f.runs); });
    text += paragraph(count_text(misdelivered.size()) + " handed to an agent they were not sent to", misdelivered,
                      [](const TokenFault& f) {
                          return (f.sent_to.empty() ? std::string("never sent") : "sent to " + f.sent_to) +
                                 ", handed to " + f.handed_to + " by run #" + std::to_string(f.runs.front());
                      });
    text += paragraph(count_text(idle_printed.size()) +
                          " printed by hook-idle, whose output the host drops (only hook-check hands messages over)",
                      idle_printed,
                      [](const TokenFault& f) { return "by " + f.handed_to + "'s run #" + std::to_string(f.runs.front()); });
    text += paragraph(count_text(refused_yet_handed.size()) +
                          " handed over although the deliver that sent them exited non-zero, refusing them",
                      refused_yet_handed, [](const TokenFault& f) {
                          return "to " + f.sent_to + ", refused by run #" + std::to_string(f.runs[0]) +
                                 ", handed to " + f.handed_to + " by run #" + std::to_string(f.runs[1]);
                      });
    if (unjudged != 0)
        text += std::to_string(unjudged) + " more " + (unjudged == 1 ? "token" : "tokens") +
                " printed by the hooks were not judged: far more came back than were sent\n";
    // Every paragraph ends in a newline and the last one is dropped here; without faults the text
    // stays empty.
    if (!text.empty())
        text.pop_back();
    return text;
}

}  // namespace kesh_e2e
