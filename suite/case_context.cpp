/*
 * Gives each thread a current context through a thread-local pointer that scopes set and restore.
 * Text goes to a shared live stream or into the context, each under its own lock.
 */
#include "suite/case_context.h"

namespace kesh_e2e {
namespace {
thread_local CaseContext* bound_context = nullptr;
// Live output from several cases shares one stream; whole pieces stay intact.
std::mutex live_output_mutex;
}  // namespace

void CaseContext::log(std::string_view text) {
    if (live_output_ != nullptr) {
        std::lock_guard lock(live_output_mutex);
        live_output_->write(text.data(), static_cast<std::streamsize>(text.size()));
        live_output_->flush();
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

CaseContext& this_case() {
    // Shared by all threads without a binding, including one that a case starts itself.
    static CaseContext fallback;
    return bound_context != nullptr ? *bound_context : fallback;
}

// Keeping the previous pointer lets scopes nest; the context must outlive its scope.
CaseScope::CaseScope(CaseContext& context) : previous_(bound_context) { bound_context = &context; }
CaseScope::~CaseScope() { bound_context = previous_; }

}  // namespace kesh_e2e
