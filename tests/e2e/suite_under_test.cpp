#include "tests/e2e/suite_under_test.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kesh_e2e::e2e {
namespace {

// ---- Reading the report ----

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
    void expect(std::string_view prefix) {
        if (!at(prefix))
            fail("expected '" + std::string(prefix) + "'");
        pos_ += prefix.size();
    }
    std::string line() {
        const std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos)
            fail("unterminated line");
        std::string result(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return result;
    }
    std::size_t find(std::string_view needle) const { return text_.find(needle, pos_); }
    std::string take_until(std::size_t end) {
        std::string result(text_.substr(pos_, end - pos_));
        pos_ = end;
        return result;
    }
    bool done() const { return pos_ == text_.size(); }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + " at offset " + std::to_string(pos_) + " of the report");
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_case_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::optional<std::size_t> whole_number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// "<d+>.<ddd>s>" closes a status line.
bool is_duration(std::string_view text) {
    if (!text.starts_with("<") || !text.ends_with("s>"))
        return false;
    text = text.substr(1, text.size() - 3);
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && dot > 0 && text.size() - dot - 1 == 3 &&
           whole_number(text.substr(0, dot)) && whole_number(text.substr(dot + 1));
}

void parse_status_line(Reader& in, Report& report) {
    const std::string line = in.line();
    // test <name> ... <status> <duration>
    const std::string_view rest = std::string_view(line).substr(5);
    const std::size_t dots = rest.find(" ... ");
    const std::size_t space = rest.rfind(' ');
    if (dots == std::string_view::npos || space <= dots + 4)
        in.fail("not a status line: " + line);
    const std::string name(rest.substr(0, dots));
    const std::string status(rest.substr(dots + 5, space - dots - 5));
    if (!is_case_name(name) || (status != "ok" && status != "FAILED" && status != "interrupted") ||
        !is_duration(rest.substr(space + 1)))
        in.fail("not a status line: " + line);
    if (!report.status.emplace(name, status).second)
        in.fail("case reported twice: " + name);
}

// "file:line:column:" after "failed at ".
void parse_position(Reader& in, const std::string& text, Section& section) {
    const std::size_t last = text.size() - 1;
    const std::size_t second = text.rfind(':', last - 1);
    const std::size_t first = second == std::string::npos ? std::string::npos : text.rfind(':', second - 1);
    if (text.empty() || text[last] != ':' || first == std::string::npos || first == 0)
        in.fail("not a source position: " + text);
    const auto line = whole_number(std::string_view(text).substr(first + 1, second - first - 1));
    const auto column = whole_number(std::string_view(text).substr(second + 1, last - second - 1));
    if (!line || !column)
        in.fail("not a source position: " + text);
    section.file = text.substr(0, first);
    section.line = static_cast<int>(*line);
    section.column = static_cast<int>(*column);
}

void parse_section(Reader& in, Report& report) {
    const std::string header = in.line();
    constexpr std::string_view tail = " stdout ----";
    if (!header.starts_with("---- ") || !header.ends_with(tail))
        in.fail("not a section header: " + header);
    const std::string name = header.substr(5, header.size() - 5 - tail.size());
    Section section;

    // What the case logged comes first; the line that says how it ended follows.
    const std::string head = "case '" + name + "' ";
    const std::size_t at = in.at(head) ? in.find(head) : in.find("\n" + head);
    if (at == std::string_view::npos)
        in.fail("no closing line for " + name);
    section.captured = in.take_until(in.at(head) ? at : at + 1);
    in.expect(head);
    if (in.at("was interrupted\n")) {
        in.expect("was interrupted\n\n");
        section.interrupted = true;
    } else {
        in.expect("failed at ");
        parse_position(in, in.line(), section);
        // The message ends at the next section or at the list that closes them.
        const std::size_t end = std::min(in.find("\n\n---- "), in.find("\n\n\nfailures:\n"));
        if (end == std::string_view::npos)
            in.fail("unterminated failure message of " + name);
        section.message = in.take_until(end);
        in.expect("\n\n");
    }
    report.section_order.push_back(name);
    if (!report.sections.emplace(name, std::move(section)).second)
        in.fail("two sections for " + name);
}

// ---- Processes ----

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfd_kill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// The state letter and start time from /proc/<pid>/stat, if it can be read.
struct ProcStat {
    char state = '?';
    std::string start_time;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    ProcStat stat;
    std::string field;
    fields >> stat.state;
    for (int number = 4; number <= 22; ++number)
        fields >> field;
    if (!fields)
        return std::nullopt;
    stat.start_time = field;
    return stat;
}

// A descriptor for the announced process while it runs; none once it has
// ended (a zombie has ended) or its pid belongs to another process now.
UniqueFd open_if_running(const Marker& marker) {
    UniqueFd pidfd(pidfd_open(marker.pid));
    if (!pidfd)
        return pidfd;  // ESRCH: gone
    // Checked after the descriptor is open: from then on the pid cannot pass
    // to another process unnoticed.
    const std::optional<ProcStat> stat = proc_stat(marker.pid);
    if (!stat || stat->start_time != marker.start_time || stat->state == 'Z' || stat->state == 'X')
        return UniqueFd();
    return pidfd;
}

std::size_t count_with_role(const std::vector<Marker>& markers, std::string_view role) {
    return static_cast<std::size_t>(
        std::count_if(markers.begin(), markers.end(), [&](const Marker& m) { return m.role == role; }));
}

// Far more than a killed process needs to finish dying, far less than the
// ten minutes a hanging faulty-kesh waits before it gives up by itself.
constexpr std::chrono::seconds dying_allowance{60};

}  // namespace

// ---- Report ----

std::vector<std::string> Report::with_status(std::string_view wanted) const {
    std::vector<std::string> names;
    for (const auto& [name, status] : status)
        if (status == wanted)
            names.push_back(name);
    return names;
}

Report parse_report(std::string_view text) {
    Report report;
    Reader in(text);
    in.expect("\nrunning ");
    const std::string running = in.line();
    const std::size_t space = running.find(' ');
    const auto count = whole_number(std::string_view(running).substr(0, space));
    const std::string rest = space == std::string::npos ? "" : running.substr(space);
    if (!count || !(rest.starts_with(" tests against ") || rest.starts_with(" test against ")))
        in.fail("not a 'running' line: " + running);
    report.tool = rest.substr(rest.find(" against ") + 9);
    report.running = *count;

    while (in.at("test "))
        parse_status_line(in, report);

    if (in.at("\nfailures:\n\n")) {
        in.expect("\nfailures:\n\n");
        while (in.at("---- "))
            parse_section(in, report);
        in.expect("\nfailures:\n");
        while (in.at("    "))
            report.failure_list.push_back(in.line().substr(4));
    }
    if (in.at("\nleft behind:\n")) {
        in.expect("\nleft behind:\n");
        while (in.at("    "))
            report.left_behind.push_back(in.line().substr(4));
    }
    if (!in.at("\ntest result: ")) {
        in.expect("\n");
        const std::string line = in.line();
        constexpr std::string_view suffix = " did not run because the run was interrupted";
        const std::size_t space_at = line.find(' ');
        const auto not_run = whole_number(std::string_view(line).substr(0, space_at));
        const std::string noun = space_at == std::string::npos ? "" : line.substr(space_at);
        if (!not_run || !line.ends_with(suffix) ||
            (noun != " selected cases" + std::string(suffix) && noun != " selected case" + std::string(suffix)))
            in.fail("not a 'did not run' line: " + line);
        report.not_run = *not_run;
    }
    in.expect("\n");
    report.summary = in.line();
    in.expect("\n");
    if (!in.done())
        in.fail("text after the summary line");
    return report;
}

// ---- Markers ----

std::vector<Marker> read_markers(const fs::path& dir) {
    std::vector<Marker> markers;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const auto pid = whole_number(name);
        if (!pid)
            continue;  // a marker still being written
        std::ifstream file(entry.path());
        Marker marker;
        marker.pid = static_cast<pid_t>(*pid);
        if (!(file >> marker.role >> marker.start_time))
            throw std::runtime_error("unreadable marker " + entry.path().string());
        markers.push_back(std::move(marker));
    }
    return markers;
}

Markers::Markers() : dir_(ScratchHome::create()) {}

Markers::~Markers() {
    try {
        for (const Marker& marker : read())
            if (UniqueFd pidfd = open_if_running(marker))
                pidfd_kill(pidfd.get());
    } catch (...) {
        // Only a test that already failed gets here with a broken directory.
    }
}

std::vector<Marker> Markers::read() const { return read_markers(path()); }

std::size_t Markers::count() const { return read().size(); }

std::size_t Markers::count(std::string_view role) const { return count_with_role(read(), role); }

void Markers::wait_until_ended(std::string_view role) const {
    for (const Marker& marker : read()) {
        if (marker.role != role)
            continue;
        UniqueFd pidfd = open_if_running(marker);
        pollfd p{pidfd.get(), POLLIN, 0};
        while (pidfd && ::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::string> Markers::survivors() const {
    std::vector<std::string> found;
    const auto give_up = std::chrono::steady_clock::now() + dying_allowance;
    for (const Marker& marker : read()) {
        UniqueFd pidfd = open_if_running(marker);
        if (!pidfd)
            continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{pidfd.get(), POLLIN, 0};
        int ready;
        while ((ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)))) < 0 && errno == EINTR) {
        }
        if (ready > 0)
            continue;  // it finished dying
        const std::optional<ProcStat> stat = proc_stat(marker.pid);
        found.push_back("pid " + std::to_string(marker.pid) + " (" + marker.role + ") still runs, state " +
                        (stat ? std::string(1, stat->state) : "?"));
        pidfd_kill(pidfd.get());
    }
    return found;
}

// ---- Starting the suite ----

Command suite_command(std::string_view fault, const std::vector<std::string>& args, const fs::path& tmpdir,
                      const fs::path& marker_dir) {
    Command command;
    command.program = KESH_E2E_FAULTY;
    command.args = args;
    command.set_env("KESH_FAULT", std::string(fault));  // empty: no fault, whatever this process has
    command.set_env("TMPDIR", tmpdir.string());
    command.set_env("KESH_MARKER_DIR", marker_dir.string());
    return command;
}

RunResult run_suite(const Command& command) {
    RunLimits limits;
    limits.timeout = std::chrono::minutes(4);
    limits.keep = {std::size_t{64} << 20, std::size_t{1} << 20};
    return run_command(command, "", limits);
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

LiveSuite::LiveSuite(const Command& command, const fs::path& marker_dir)
    : child_(ChildProcess::spawn(command)),
      marker_dir_(marker_dir),
      watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    child_.input().reset();
    if (!watch_ || ::inotify_add_watch(watch_.get(), marker_dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
        throw std::system_error(errno, std::generic_category(), "cannot watch " + marker_dir.string());
}

template <class Done>
bool LiveSuite::pump(Done done) {
    for (;;) {
        if (done())
            return true;
        if (!child_.output().valid() && !child_.error().valid())
            return false;
        pollfd fds[3] = {{child_.output().get(), POLLIN, 0}, {child_.error().get(), POLLIN, 0}, {watch_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot wait for the suite");
        }
        for (auto [fd, text] : {std::pair{&child_.output(), &out_}, std::pair{&child_.error(), &err_}}) {
            char buffer[4096];
            for (;;) {
                if (!fd->valid())
                    break;
                const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
                if (n > 0) {
                    text->append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0)
                    fd->reset();
                else if (errno != EAGAIN && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), "cannot read the suite's output");
                break;
            }
        }
        // The events only wake the loop; the directory itself is the truth.
        char events[4096];
        while (::read(watch_.get(), events, sizeof events) > 0) {
        }
    }
}

bool LiveSuite::wait_for_markers(std::size_t count, std::string_view role) {
    return pump([&] {
        return count_with_role(read_markers(marker_dir_), role) >= count;
    });
}

bool LiveSuite::wait_for_stdout(const std::vector<std::string>& texts) {
    return pump([&] {
        return std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return out_.find(text) != std::string::npos; });
    });
}

bool LiveSuite::wait_for_stderr(std::string_view text) {
    return pump([&] { return err_.find(text) != std::string::npos; });
}

void LiveSuite::send(int signal) const {
    // Once reaped the pid is not ours; and kill(-1, ...) would reach every process.
    if (child_.running())
        ::kill(child_.pid(), signal);
}

LiveSuite::Ended LiveSuite::finish() {
    pump([] { return false; });
    const int status = child_.wait();
    Ended ended;
    if (WIFEXITED(status))
        ended.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ended.signal = WTERMSIG(status);
    ended.out = out_;
    ended.err = err_;
    return ended;
}

const std::vector<std::string>& case_source_lines() {
    static const std::vector<std::string> lines = [] {
        std::ifstream file(KESH_CASES_SOURCE);
        if (!file)
            throw std::runtime_error("cannot read " KESH_CASES_SOURCE);
        std::vector<std::string> result;
        for (std::string text; std::getline(file, text);)
            result.push_back(text);
        return result;
    }();
    return lines;
}

std::string case_source_line(int line) {
    const std::vector<std::string>& lines = case_source_lines();
    if (line < 1 || static_cast<std::size_t>(line) > lines.size())
        return {};
    return lines[static_cast<std::size_t>(line - 1)];
}

}  // namespace kesh_e2e::e2e
