/*
 * Gathers what a case logs and notes, and tracks which case each thread is running. Logged text
 * goes to a live stream or into memory; notes are added under the context's mutex and read back as
 * copies, so several threads can share one context. The binding is per thread: a thread started
 * inside a case gets the fallback from this_case() until it opens a CaseScope itself.
 */
#include "check/case_context.h"

namespace kesh_e2e {
namespace {
thread_local CaseContext* bound_context = nullptr;
}  // namespace

void CaseContext::log(std::string_view text) {
    if (settings_.live_output != nullptr && !settings_.label_live_output) {
        settings_.live_output->write(text);
        return;
    }
    if (settings_.live_output != nullptr) {
        const std::string prefix = "[" + name_ + "] ";
        std::string labelled;
        // Held through the write, so that two threads of one case cannot swap pieces after
        // at_line_start_ was worked out for them.
        std::lock_guard lock(mutex_);
        for (char c : text) {
            // The prefix waits for a line's first character: in case t, "a\nb" becomes "[t] a\n[t]
            // b", and a later "c\n" continues that line without a prefix.
            if (at_line_start_)
                labelled += prefix;
            labelled += c;
            at_line_start_ = c == '\n';
        }
        settings_.live_output->write(labelled);
        return;
    }
    std::lock_guard lock(mutex_);
    output_ += text;
}

std::string CaseContext::captured() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void CaseContext::note_leftover(std::string text) {
    std::lock_guard lock(mutex_);
    leftovers_.push_back(std::move(text));
}

std::vector<std::string> CaseContext::leftovers() const {
    std::lock_guard lock(mutex_);
    return leftovers_;
}

void CaseContext::note_leaked(const std::vector<Leftover>& processes) {
    std::lock_guard lock(mutex_);
    leaked_.insert(leaked_.end(), processes.begin(), processes.end());
}

void CaseContext::note_jail_hint(std::string text) {
    std::lock_guard lock(mutex_);
    if (jail_hint_.empty())
        jail_hint_ = std::move(text);
}

std::string CaseContext::jail_hint() const {
    std::lock_guard lock(mutex_);
    return jail_hint_;
}

std::vector<Leftover> CaseContext::leaked() const {
    std::lock_guard lock(mutex_);
    return leaked_;
}

CaseContext& this_case() {
    static CaseContext fallback;
    return bound_context != nullptr ? *bound_context : fallback;
}

// The old binding is saved before it is replaced, so scopes nest. Each must end on the thread that
// opened it, innermost first, and before its context does.
CaseScope::CaseScope(CaseContext& context) : previous_(bound_context) { bound_context = &context; }
CaseScope::~CaseScope() { bound_context = previous_; }

}  // namespace kesh_e2e
