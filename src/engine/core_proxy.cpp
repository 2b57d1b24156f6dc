/*
 * Runs the engine in a worker child process and turns each engine operation into a request and an
 * answer, one JSON line each. An ordinary call goes through _call and _run_locked to _exchange,
 * which sends the request and reads until the answer with its id arrives. Torrent creation instead
 * registers a LongCall and polls for it, letting go of _lock between polls so that other calls can
 * use the channel; whichever call reads a line files it under its id. _lock guards the child, the
 * request ids and the long calls, while _snapshot_lock guards the cached status list. A lost
 * worker is replaced in _worker_lost, and the listener is told after _lock is released.
 */
#include "engine/core_proxy.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/process_path.h"
#include "engine/core_worker.h"
#include "engine/worker_protocol.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
// POSIX leaves this declaration to the program. It is passed on so that the worker gets the same
// environment.
extern char** environ;
#endif

namespace talvoro {

namespace wp = worker_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Limit for a new worker to take its configuration and report ready. A replacement is started
// under _lock, so other calls can wait this long too.
constexpr double kReadinessSeconds = 20.0;
constexpr double kShutdownSeconds = 2.0;

// Whole milliseconds left, cut down, and 0 once the deadline has passed. It must not go negative,
// because poll takes a negative timeout as waiting without end.
int millis_until(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Gives -1 for a message without an integer id, so that it matches no request.
long long id_of(const wp::Message& message) {
    auto it = message.find("id");
    return it != message.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

bool is_ok(const wp::Message& message) {
    auto it = message.find("ok");
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

std::string error_of(const wp::Message& message) {
    auto it = message.find("error");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How one exchange with the worker went wrong, for the caller to sort out.
struct WorkerLost {};
struct NoAnswer {};

#ifndef _WIN32
// Expects a status that waitpid filled in for a child that has ended. A worker killed by SIGKILL
// reads "Core process ended by signal 9."
std::string describe_exit(int status) {
    if (WIFSIGNALED(status))
        return "Core process ended by signal " + std::to_string(WTERMSIG(status)) + ".";
    return "Core process exited with code " + std::to_string(WEXITSTATUS(status)) + ".";
}
#endif

}  // namespace

// The worker child and its channel: requests go to its standard input, answers come
// from its standard output, one line each.
struct CoreProxy::Child {
    enum class Read { line, timeout, closed };

    // Guards running and ended_how, so that checking for the exit and ending the process cannot
    // both act on it at once.
    std::mutex state_lock;
    bool running = false;
    std::string ended_how;  // set once the process is gone
    // Bytes received but not yet handed out as lines. It must last between reads, since one chunk
    // may hold several lines or end in the middle of one.
    std::string buffer;
#ifdef _WIN32
    PROCESS_INFORMATION process{};
    HANDLE job = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
#else
    pid_t pid = -1;
    int channel = -1;  // one socket pair end for both directions; sockets allow MSG_NOSIGNAL
#endif

    // The process is ended first and its handles or channel are closed after, so dropping a Child
    // leaves no worker running.
    ~Child() {
        end();
#ifdef _WIN32
        if (to_child)
            CloseHandle(to_child);
        if (from_child)
            CloseHandle(from_child);
        if (process.hProcess)
            CloseHandle(process.hProcess);
        if (process.hThread)
            CloseHandle(process.hThread);
        if (job)
            CloseHandle(job);
#else
        if (channel >= 0)
            ::close(channel);
#endif
    }

#ifndef _WIN32
    bool start(const std::string& program) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the same socket end as standard input and output. Both original
        // descriptors are close-on-exec, so only these two copies live on in the worker.
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        std::string argument(kCoreWorkerArgument);
        char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
        int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        // The parent's copy of pair[1] is closed whether or not the spawn worked. If it stayed
        // open, recv would not report the end of the stream when the worker exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        if (failed != 0) {
            ::close(pair[0]);
            pid = -1;
            return false;
        }
        channel = pair[0];
        running = true;
        return true;
    }

    bool alive() {
        std::lock_guard guard(state_lock);
        if (!running)
            return false;
        int status = 0;
        // Collects the exit status without waiting. Once that is done the system may give the pid
        // to another process, so running turns false under the same lock and end() will not signal
        // it.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            ended_how = describe_exit(status);
        // ECHILD means the status was already collected elsewhere. The worker is gone, but
        // ended_how stays empty and callers need a text of their own.
        if (done == pid || (done < 0 && errno == ECHILD))
            running = false;
        return running;
    }

    void end() {
        std::lock_guard guard(state_lock);
        if (!running)
            return;
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait is short. It collects the child and makes sure
        // the old engine is gone before a successor opens the same files.
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done == pid)
            ended_how = describe_exit(status);
        running = false;
    }

    bool send_line(const std::string& line, Clock::time_point deadline) {
        size_t done = 0;
        while (done < line.size()) {
            // MSG_NOSIGNAL turns a write to a dead worker into an error, where SIGPIPE would end
            // this process. MSG_DONTWAIT reports a full buffer at once, so the waiting is done by
            // poll, which knows the deadline.
            ssize_t sent = ::send(channel, line.data() + done, line.size() - done,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{channel, POLLOUT, 0};
                if (::poll(&ready, 1, millis_until(deadline)) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    Read read_line(Clock::time_point deadline, std::string& line) {
        for (;;) {
            // Buffered lines are handed out before the deadline is looked at, so a line that has
            // already arrived is returned even with no time left. From "a\nb" the caller gets "a",
            // and "b" stays until its line break comes.
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return Read::line;
            }
            pollfd ready{channel, POLLIN, 0};
            int polled = ::poll(&ready, 1, millis_until(deadline));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                return Read::timeout;
            char chunk[65536];
            ssize_t got = ::recv(channel, chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes mean that the worker has closed its end, which normally happens when it
            // exits.
            if (got <= 0)
                return Read::closed;
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }

    long long id() const {
        return pid;
    }
#else
    // The first call measures and the second converts. As the size is passed explicitly, no
    // terminating zero is counted.
    static std::wstring widen(const std::string& text) {
        int length =
            MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring wide(length, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            length);
        return wide;
    }

    bool start(const std::string& program) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &to_child, &inherit, 0))
            return false;
        if (!CreatePipe(&from_child, &child_out, &inherit, 0)) {
            CloseHandle(child_in);
            return false;
        }
        // Both pipes were created inheritable for the child's sake. Our own ends are taken out
        // again, since a worker holding a copy of the write end of its own input would not see
        // that input close.
        SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);

        // The job ends the child when the last handle to it, ours, closes with this process.
        job = CreateJobObjectW(nullptr, nullptr);
        if (job) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_in;
        startup.hStdOutput = child_out;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // The quotes keep a program path with spaces in one argument.
        std::wstring command =
            L"\"" + widen(program) + L"\" " + widen(std::string(kCoreWorkerArgument));
        // CreateProcessW may write into the command line, so it gets a mutable buffer. The process
        // starts suspended so that it joins the job before it runs any code.
        BOOL created = CreateProcessW(widen(program).c_str(), command.data(), nullptr, nullptr,
                                      TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                      &startup, &process);
        // The child has its own copies by now. If ours stayed open, the output pipe would not
        // break when the worker dies, and read_line could not tell.
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (!created)
            return false;
        if (job)
            AssignProcessToJobObject(job, process.hProcess);
        ResumeThread(process.hThread);
        running = true;
        return true;
    }

    // Call with state_lock held, once the process has ended or been told to end.
    void note_exit() {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code))
            ended_how = "Core process exited with code " + std::to_string(code) + ".";
        running = false;
    }

    bool alive() {
        std::lock_guard guard(state_lock);
        if (running && WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0)
            note_exit();
        return running;
    }

    void end() {
        std::lock_guard guard(state_lock);
        if (!running)
            return;
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the process is gone, so this waits up to 5 seconds for
        // it to let go of its files.
        WaitForSingleObject(process.hProcess, 5000);
        note_exit();
    }

    bool send_line(const std::string& line, Clock::time_point) {
        DWORD written = 0;
        return WriteFile(to_child, line.data(), static_cast<DWORD>(line.size()), &written,
                         nullptr) &&
               written == line.size();
    }

    Read read_line(Clock::time_point deadline, std::string& line) {
        for (;;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return Read::line;
            }
            // An anonymous pipe has no read with a timeout, so this looks for data every 5 ms
            // until the deadline and reads no more than is there.
            DWORD available = 0;
            if (!PeekNamedPipe(from_child, nullptr, 0, nullptr, &available, nullptr))
                return Read::closed;
            if (available == 0) {
                if (Clock::now() >= deadline)
                    return Read::timeout;
                Sleep(5);
                continue;
            }
            char chunk[65536];
            DWORD got = 0;
            if (!ReadFile(from_child, chunk, std::min<DWORD>(available, sizeof chunk), &got,
                          nullptr) ||
                got == 0)
                return Read::closed;
            buffer.append(chunk, got);
        }
    }

    long long id() const {
        return static_cast<long long>(process.dwProcessId);
    }
#endif
};

// A request whose answer may take long: whichever call reads the channel files its
// progress and answer here.
struct CoreProxy::LongCall {
    long long id = 0;
    // Time of the last message for this call. The silence limit counts from here, not from the
    // start of the work.
    Clock::time_point heard = Clock::now();
    int done = 0;
    int total = 0;
    // Starts true so that the caller hears nothing until a first progress message has arrived.
    bool reported = true;  // the current done/total went to the caller
    bool lost = false;     // the worker it went to is gone
    std::optional<wp::Message> answer;
};

// Starts a worker, sends it the configuration as the first line and waits for a ready message with
// id 0. It throws EngineError on failure and returns a child that is ready for requests.
std::unique_ptr<CoreProxy::Child> CoreProxy::_start_worker(const std::string& program,
                                                           Config& config) {
    auto child = std::make_unique<Child>();
    if (program.empty() || !child->start(program))
        throw EngineError(kFailedToStart);

    // One deadline covers both the sending and the answer.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kReadinessSeconds));
    std::string line;
    std::optional<wp::Message> ready;
    if (child->send_line(wp::encode(config.copy()) + "\n", deadline) &&
        child->read_line(deadline, line) == Child::Read::line) {
        ready = wp::decode(line);
    }
    if (!ready || id_of(*ready) != 0) {
        // A child we gave up on must not go on to run a second engine on the same files.
        child->end();
        throw EngineError(kFailedToStart);
    }
    // The worker runs but its engine did not come up. Its own error text is preferred, with a
    // fixed one when it gave none.
    if (!is_ok(*ready)) {
        std::string text = error_of(*ready);
        child->end();
        throw EngineError(text.empty() ? kFailedToInitialize : text);
    }
    return child;
}

CoreProxy::CoreProxy(Config& config, std::string worker_program)
    : _config(config), _worker_program(std::move(worker_program)) {
    // Without a given program the worker is this same executable, started with kCoreWorkerArgument
    // to make it act as one.
    if (_worker_program.empty())
        _worker_program = running_executable_path();
    _child = _start_worker(_worker_program, _config);
}

// Defined here because destroying the child needs the full type of Child, which only this file
// has. Without an earlier shutdown() the worker is simply killed.
CoreProxy::~CoreProxy() = default;

void CoreProxy::set_engine_listener(EngineListener listener) {
    std::lock_guard guard(_lock);
    _listener = std::move(listener);
}

bool CoreProxy::_child_alive() {
    return _child->alive();
}

long long CoreProxy::child_pid() const {
    return _child->id();
}

wp::Message CoreProxy::_call(const std::string& cmd, double timeout_seconds,
                             const wp::Message& arguments) {
    wp::Message result;
    // The count of missed status calls is cleared by any call that gets an ok answer, not just by
    // a status call.
    _run_locked(cmd, [&] {
        result = _exchange(cmd, timeout_seconds, arguments);
        _unanswered_status_calls = 0;
    });
    return result;
}

// Runs one step of a call under the lock and turns a lost or silent worker into the
// call's failure, restarting the worker where due.
void CoreProxy::_run_locked(const std::string& cmd, const std::function<void()>& step) {
    Events events;
    EngineListener listener;
    std::exception_ptr failure;
    {
        std::lock_guard guard(_lock);
        try {
            step();
        } catch (const WorkerLost&) {
            // A closed channel can be noticed before the exit is. Ending the child first collects
            // its status, so ended_how can say what happened.
            _child->end();
            _worker_lost(_child->ended_how.empty() ? kNotRunning : _child->ended_how, events);
            failure = std::make_exception_ptr(EngineError(kNotRunning));
        } catch (const NoAnswer&) {
            // The status call comes every second; a worker that misses three is stuck.
            const bool status_call = cmd == "get_status_snapshot" || cmd == "get_status_changes";
            // The count goes up only for status calls. Another command that runs out of time fails
            // alone and leaves the worker running, as it may just be slow.
            if (status_call && ++_unanswered_status_calls >= kUnansweredStatusLimit)
                _worker_lost(kStoppedAnswering, events);
            failure = std::make_exception_ptr(EngineError(kTimeout));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!events.empty())
            listener = _listener;
    }
    // The listener runs after _lock is released, so it may call the engine again. It hears of the
    // loss before the failed call throws.
    for (const auto& [event, reason] : events) {
        if (listener)
            listener(event, reason);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Drops the worker that is gone or stuck and, unless the engine is shutting down or the
// last replacement is less than a minute old, starts its successor.
void CoreProxy::_worker_lost(std::string reason, Events& events) {
    _child->end();
    {
        std::lock_guard guard(_snapshot_lock);
        // The list and its sequence number belong to the worker that is gone. Starting again from
        // 0 asks the next worker for everything.
        _last_snapshot.clear();
        _snapshot_sequence = 0;
    }
    _unanswered_status_calls = 0;
    // The owners of these calls are not in here now; each finds the mark at its next poll and
    // fails, since a new worker knows nothing of their requests.
    for (auto& [id, call] : _long_calls)
        call->lost = true;
    if (_shutting_down)
        return;
    const auto now = Clock::now();
    if (_last_restart && now - *_last_restart < kRestartWindow) {
        // A text in _stopped_reason is also the flag that the engine is stopped: later calls see
        // it and fail without touching the child.
        _stopped_reason = reason;
        _log("Core worker lost again, engine stopped: " + reason);
        events.emplace_back(EngineEvent::stopped, reason);
        return;
    }
    _last_restart = now;
    try {
        // _child is assigned only once the new worker is ready. When the start throws, it still
        // points to the old, ended child and is not null.
        _child = _start_worker(_worker_program, _config);
        _log("Core worker lost and replaced: " + reason);
        events.emplace_back(EngineEvent::restarted, reason);
    } catch (const std::exception& e) {
        _stopped_reason = reason + " " + e.what();
        _log("Core worker lost and not replaced: " + _stopped_reason);
        events.emplace_back(EngineEvent::stopped, _stopped_reason);
    }
}

// One request and its answer on the current worker. Throws WorkerLost when the worker is
// gone, NoAnswer when the time ran out, EngineError for the worker's own failure.
wp::Message CoreProxy::_exchange(const std::string& cmd, double timeout_seconds,
                                 const wp::Message& arguments) {
    if (!_stopped_reason.empty())
        throw EngineError(kNotRunning);
    if (!_child->alive())
        throw WorkerLost{};
    const long long id = _next_id++;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    if (!_child->send_line(wp::encode(wp::request(id, cmd, arguments)) + "\n", deadline)) {
        // A failed send alone does not tell a worker that is too slow to read from one that is
        // dead, and the two are handled differently in _run_locked.
        if (_child->alive())
            throw NoAnswer{};
        throw WorkerLost{};
    }
    std::string line;
    for (;;) {
        // Needed besides the timeout of read_line, which hands out buffered lines whatever the
        // time. A steady stream of progress lines for a long call could otherwise keep this loop
        // going past the deadline.
        if (Clock::now() >= deadline)
            throw NoAnswer{};
        Child::Read got = _child->read_line(deadline, line);
        if (got == Child::Read::timeout)
            throw NoAnswer{};
        // No answer can come any more.
        if (got == Child::Read::closed)
            throw WorkerLost{};
        std::optional<wp::Message> answer = wp::decode(line);
        // A line that cannot be decoded is skipped, and the wait goes on within the same deadline.
        if (!answer)
            continue;
        // Another id belongs to a long call awaited outside the lock, or is the late
        // answer to a call that already timed out.
        if (id_of(*answer) != id) {
            _route_to_long_call(*answer);
            continue;
        }
        if (is_ok(*answer)) {
            auto result = answer->find("result");
            // An ok answer without a result gives a null message, which suits the commands that
            // return nothing.
            return result != answer->end() ? *result : wp::Message();
        }
        throw EngineError(error_of(*answer));
    }
}

namespace {

// Longest gap between two messages of a long call. Hashing may take an hour as long as progress
// arrives more often than this.
constexpr auto kLongCallSilence = std::chrono::seconds(10);
// Pause between polls, during which _lock is free for other calls.
constexpr auto kLongCallPoll = std::chrono::milliseconds(20);

}  // namespace

// Files a message under the long call it belongs to. Returns false when no such call is waiting,
// and the callers then drop the message. Call with _lock held, as the entries point into other
// threads' stacks.
bool CoreProxy::_route_to_long_call(const wp::Message& message) {
    auto it = _long_calls.find(id_of(message));
    if (it == _long_calls.end())
        return false;
    LongCall& call = *it->second;
    call.heard = Clock::now();
    // A message with progress is a report on the way; one without it is the final answer. Only the
    // newest count is kept: if 10 and then 12 of 100 arrive between two polls, the caller hears
    // 12.
    if (auto progress = message.find("progress"); progress != message.end()) {
        call.done = progress->value("done", 0);
        call.total = progress->value("total", 0);
        call.reported = false;
    } else {
        call.answer = message;
    }
    return true;
}

void CoreProxy::_begin_long_call(LongCall& call, const std::string& cmd,
                                 const wp::Message& arguments) {
    if (!_stopped_reason.empty())
        throw EngineError(kNotRunning);
    if (!_child->alive())
        throw WorkerLost{};
    call.id = _next_id++;
    // Registered before the request goes out. If the send fails the entry stays for the moment,
    // and the caller's cleanup takes it out.
    _long_calls[call.id] = &call;
    if (!_child->send_line(wp::encode(wp::request(call.id, cmd, arguments)) + "\n",
                           Clock::now() + kLongCallSilence)) {
        if (_child->alive())
            throw NoAnswer{};
        throw WorkerLost{};
    }
}

// Reads what has arrived, without waiting.
void CoreProxy::_poll_long_call(LongCall& call) {
    // The lost mark matters when a new worker already runs: the engine as a whole works, but this
    // request went down with the old one.
    if (!_stopped_reason.empty() || call.lost)
        throw EngineError(kNotRunning);
    std::string line;
    while (!call.answer) {
        // The current time as deadline means no waiting. The loop takes in lines for other long
        // calls too and ends when nothing more is there or this call has its answer.
        const Child::Read got = _child->read_line(Clock::now(), line);
        if (got == Child::Read::timeout)
            break;
        if (got == Child::Read::closed)
            throw WorkerLost{};
        if (std::optional<wp::Message> message = wp::decode(line))
            _route_to_long_call(*message);
    }
    // Checked after reading, so that messages already waiting in the channel count as a sign of
    // life.
    if (!call.answer && Clock::now() - call.heard >= kLongCallSilence)
        throw NoAnswer{};
}

// Takes _lock itself, so it must be called outside a _run_locked step. Erasing an id that was not
// registered does nothing.
void CoreProxy::_end_long_call(LongCall& call) {
    std::lock_guard guard(_lock);
    _long_calls.erase(call.id);
}

namespace {

// Builds the arguments of a request. An empty list gives an empty object, not null.
wp::Message args(std::initializer_list<std::pair<const char*, wp::Message>> fields) {
    wp::Message object = wp::Message::object();
    for (const auto& [name, value] : fields)
        object[name] = value;
    return object;
}

}  // namespace

// Commands that change the engine, like this one and those below, mostly let EngineError through,
// so the caller learns that the change may not have happened.
void CoreProxy::set_global_limits(int dl_kb, int ul_kb) {
    _call("set_global_limits", 3, args({{"dl_kb", dl_kb}, {"ul_kb", ul_kb}}));
}

void CoreProxy::restore_global_limits() {
    _call("restore_global_limits", 3, args({}));
}

void CoreProxy::apply_updated_settings() {
    // The worker lives in another process and does not see changes to _config, so the whole
    // configuration is sent again.
    _call("apply_updated_settings", 3, args({{"config", _config.copy()}}));
}

std::string CoreProxy::add_torrent_file(const std::string& path, const std::string& save_path,
                                        bool seed_if_exists) {
    return wp::text_or_empty(_call(
        "add_torrent_file", 3,
        args({{"path", path}, {"save_path", save_path}, {"seed_if_exists", seed_if_exists}})));
}

std::string CoreProxy::add_torrent_file_paused(const std::string& path,
                                               const std::string& save_path) {
    return wp::text_or_empty(
        _call("add_torrent_file_paused", 3, args({{"path", path}, {"save_path", save_path}})));
}

std::string CoreProxy::add_magnet(const std::string& magnet_uri, const std::string& save_path) {
    return wp::text_or_empty(
        _call("add_magnet", 3, args({{"magnet", magnet_uri}, {"save_path", save_path}})));
}

std::string CoreProxy::restore_magnet(const std::string& magnet_uri, const std::string& save_path) {
    return wp::text_or_empty(
        _call("restore_magnet", 3, args({{"magnet", magnet_uri}, {"save_path", save_path}})));
}

std::optional<TorrentSummary> CoreProxy::inspect_torrent_file(const std::string& path) {
    try {
        return wp::summary_from_result(_call("inspect_torrent_file", 3, args({{"path", path}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::inspect_torrent_file");
        return std::nullopt;
    }
}

std::string CoreProxy::create_torrent(const std::string& source_path,
                                      const std::string& output_path,
                                      const std::vector<std::string>& trackers) {
    // An empty progress function is allowed; the loop tests for it before calling.
    return create_torrent_with_progress(source_path, output_path, trackers, {});
}

std::string CoreProxy::create_torrent_with_progress(const std::string& source_path,
                                                    const std::string& output_path,
                                                    const std::vector<std::string>& trackers,
                                                    const HashProgress& progress) {
    const std::string cmd = "create_torrent";
    LongCall call;
    // Declared after call, so it is destroyed first: the pointer in _long_calls is removed while
    // call still exists, also when something below throws.
    struct Forget {
        CoreProxy& proxy;
        LongCall& call;
        ~Forget() { proxy._end_long_call(call); }
    } forget{*this, call};
    _run_locked(cmd, [&] {
        _begin_long_call(call, cmd,
                         args({{"source_path", source_path},
                               {"output_path", output_path},
                               {"trackers", wp::Message(trackers)}}));
    });
    bool cancel_sent = false;
    for (;;) {
        int done = 0, total = 0;
        bool news = false;
        std::optional<wp::Message> answer;
        // Another thread's read may write to call, so its fields are copied out under the lock and
        // used after it.
        _run_locked(cmd, [&] {
            _poll_long_call(call);
            news = !call.reported;
            call.reported = true;
            done = call.done;
            total = call.total;
            answer = call.answer;
        });
        // The answer comes before any progress that arrived with it, so the last count may go
        // unreported; the return itself tells the end.
        if (answer) {
            if (is_ok(*answer))
                return wp::text_or_empty(answer->value("result", wp::Message()));
            throw EngineError(error_of(*answer));
        }
        // Runs without the lock, so a slow progress function does not hold up other calls. After a
        // cancel the loop goes on until the worker answers the creation itself, and that answer
        // ends the call.
        if (news && progress && !progress(done, total) && !cancel_sent) {
            cancel_sent = true;
            // Its answer is of no interest; whoever reads next drops it.
            _run_locked("cancel_create", [&] {
                // The cancel has an id of its own and names the creation in create_id. A failed
                // send is not looked at here, as the next poll finds out about a lost worker.
                _child->send_line(wp::encode(wp::request(_next_id++, "cancel_create",
                                                         args({{"create_id", call.id}}))) +
                                      "\n",
                                  Clock::now() + kLongCallSilence);
            });
        }
        std::this_thread::sleep_for(kLongCallPoll);
    }
}

void CoreProxy::remove_torrent(const std::string& info_hash, bool delete_files) {
    _call("remove_torrent", 3, args({{"info_hash", info_hash}, {"delete_files", delete_files}}));
}

void CoreProxy::pause_torrent(const std::string& info_hash) {
    _call("pause_torrent", 3, args({{"info_hash", info_hash}}));
}

void CoreProxy::resume_torrent(const std::string& info_hash) {
    _call("resume_torrent", 3, args({{"info_hash", info_hash}}));
}

void CoreProxy::stop_torrent(const std::string& info_hash) {
    _call("stop_torrent", 3, args({{"info_hash", info_hash}}));
}

void CoreProxy::set_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    _call("set_torrent_limits", 3,
          args({{"info_hash", info_hash}, {"dl_kb", dl_kb}, {"ul_kb", ul_kb}}));
}

void CoreProxy::set_sequential(const std::string& info_hash, bool enabled) {
    _call("set_sequential", 3, args({{"info_hash", info_hash}, {"enabled", enabled}}));
}

void CoreProxy::set_file_priorities(const std::string& info_hash,
                                    const std::vector<int>& priorities) {
    _call("set_file_priorities", 3,
          args({{"info_hash", info_hash}, {"priorities", wp::Message(priorities)}}));
}

// Queries for display, like this one, log a failure and answer with nothing, so an unresponsive
// worker gives an empty view and no exception.
std::vector<FileEntry> CoreProxy::get_files(const std::string& info_hash) {
    try {
        return wp::files_from_result(_call("get_files", 3, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_files");
        return {};
    }
}

namespace {

// Tells a worker that lacks a command from one that failed at it, going by the start of the error
// text. The wording must stay in step with what the worker sends.
bool unknown_command(const std::exception& failure) {
    return std::string_view(failure.what()).starts_with("Unknown command:");
}

}  // namespace

StatusChanges CoreProxy::get_status_changes(long long since) {
    if (_changes_offered) {
        try {
            return wp::changes_from_result(
                _call("get_status_changes", 1, args({{"since", since}})));
        } catch (const std::exception& failure) {
            log_caught("CoreProxy::get_status_changes");
            if (!unknown_command(failure)) {
                // An engine stopped for good runs no torrent; a passing failure changes none.
                StatusChanges answer;
                answer.full = !_stopped_reason.empty();
                // Handing back since makes the next call ask for the same changes again, so none
                // are skipped. A stopped engine answers in full with no records, which empties the
                // caller's list.
                answer.sequence = answer.full ? 0 : since;
                return answer;
            }
            _changes_offered = false;
        }
    }
    // The base version calls get_status_snapshot of this class, which by now asks for the full
    // list because _changes_offered is false.
    return CoreInterface::get_status_changes(since);
}

void CoreProxy::restore_torrents(std::vector<RestoreRequest> requests) {
    if (_bulk_restore_offered) {
        try {
            _call("restore_torrents", 10,
                  args({{"requests", wp::restore_requests_message(requests)}}));
            return;
        } catch (const std::exception& failure) {
            log_caught("CoreProxy::restore_torrents");
            if (!unknown_command(failure)) {
                // The caller expects one answer for each request. After a timeout with three
                // requests, three refusals with the same text wait for take_restore_results.
                for (const RestoreRequest& request : requests)
                    _restore_failures.push_back(
                        {request.key, RestoreResult::Outcome::refused, {}, failure.what()});
                return;
            }
            _bulk_restore_offered = false;
        }
    }
    // Adds the torrents one by one through the ordinary calls, for a worker without the bulk
    // command.
    CoreInterface::restore_torrents(std::move(requests));
}

std::vector<RestoreResult> CoreProxy::take_restore_results() {
    // Taking the failures also empties the list, so each is handed out once. They come first, then
    // the worker's answers, then those of the fallback.
    std::vector<RestoreResult> out = std::exchange(_restore_failures, {});
    std::vector<RestoreResult> taken;
    if (_bulk_restore_offered) {
        try {
            taken = wp::restore_results_from_result(_call("take_restore_results", 3, args({})));
        } catch (const std::exception&) {
            log_caught("CoreProxy::take_restore_results");
        }
    }
    // Answers of the one-torrent fallback, kept by the interface.
    std::vector<RestoreResult> kept = CoreInterface::take_restore_results();
    out.insert(out.end(), std::make_move_iterator(taken.begin()),
               std::make_move_iterator(taken.end()));
    out.insert(out.end(), std::make_move_iterator(kept.begin()),
               std::make_move_iterator(kept.end()));
    return out;
}

std::vector<TorrentStatus> CoreProxy::get_status_snapshot() {
    if (_changes_offered) {
        try {
            long long since = 0;
            {
                // The lock is let go before _call. _worker_lost takes _snapshot_lock while it
                // holds _lock, so holding it across the call would block when the worker is lost.
                std::lock_guard guard(_snapshot_lock);
                since = _snapshot_sequence;
            }
            const StatusChanges changes =
                wp::changes_from_result(_call("get_status_changes", 1, args({{"since", since}})));
            std::lock_guard guard(_snapshot_lock);
            // The answer holds only what changed since the stored number, so the list and the
            // number must be updated together.
            apply_status_changes(_last_snapshot, changes);
            _snapshot_sequence = changes.sequence;
            return _last_snapshot;
        } catch (const std::exception& failure) {
            log_caught("CoreProxy::get_status_snapshot");
            if (!unknown_command(failure)) {
                std::lock_guard guard(_snapshot_lock);
                // A passing failure repeats the last known list, so torrents do not vanish from
                // view. If the worker was lost, _worker_lost has emptied the list by now.
                return _last_snapshot;
            }
            _changes_offered = false;
        }
    }
    try {
        auto statuses = wp::statuses_from_result(_call("get_status_snapshot", 1, args({})));
        std::lock_guard guard(_snapshot_lock);
        // Kept so that a later failure can repeat it.
        _last_snapshot = statuses;
        return statuses;
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_status_snapshot");
        std::lock_guard guard(_snapshot_lock);
        return _last_snapshot;
    }
}

std::vector<TorrentDebugInfo> CoreProxy::get_debug_snapshot() {
    try {
        return wp::debug_from_result(_call("get_debug_snapshot", 3, args({})));
    } catch (const std::exception& failure) {
        log_caught("CoreProxy::get_debug_snapshot");
        // The failure is shown as a single row that carries the error text, where an empty list
        // would look like an engine without torrents.
        TorrentDebugInfo entry;
        entry.error = failure.what();
        return {entry};
    }
}

SessionDebugInfo CoreProxy::get_session_debug() {
    try {
        return wp::session_debug_from_result(_call("get_session_debug", 2, args({})));
    } catch (const std::exception& failure) {
        log_caught("CoreProxy::get_session_debug");
        SessionDebugInfo info;
        info.error = failure.what();
        return info;
    }
}

void CoreProxy::force_announce_all() {
    try {
        _call("force_announce_all", 2, args({}));
    } catch (const std::exception&) {
        log_caught("CoreProxy::force_announce_all");
    }
}

std::vector<TrackerRow> CoreProxy::get_trackers(const std::string& info_hash) {
    try {
        return wp::trackers_from_result(_call("get_trackers", 2, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_trackers");
        return {};
    }
}

std::string CoreProxy::make_magnet(const std::string& info_hash) {
    try {
        return wp::text_or_empty(_call("make_magnet", 2, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::make_magnet");
        return {};
    }
}

void CoreProxy::save_resume_data_all() {
    try {
        _call("save_resume_data_all", 4, args({}));
    } catch (const std::exception&) {
        log_caught("CoreProxy::save_resume_data_all");
    }
}

void CoreProxy::shutdown() {
    if (_shut_down)
        return;
    // Set before anything is sent, so a second call returns at once even when the first one
    // failed.
    _shut_down = true;
    {
        std::lock_guard guard(_lock);
        // Set under _lock before the request goes out: a worker that exits without answering must
        // not be taken for lost and replaced.
        _shutting_down = true;
    }
    try {
        // Gives the worker 2 seconds to finish its work and answer. Failing that is only logged,
        // since the child is ended below either way.
        _call("shutdown", kShutdownSeconds, args({}));
    } catch (const std::exception&) {
        log_caught("CoreProxy::shutdown");
    }
    std::lock_guard guard(_lock);
    // _lock is taken again only now because _call takes it itself. Calls made after this find no
    // living worker and fail without starting a new one.
    _child->end();
}

std::vector<PeerRow> CoreProxy::get_peers(const std::string& info_hash, int limit) {
    try {
        return wp::peers_from_result(
            _call("get_peers", 2, args({{"info_hash", info_hash}, {"limit", limit}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_peers");
        return {};
    }
}

std::vector<PieceRow> CoreProxy::get_pieces(const std::string& info_hash, int limit) {
    try {
        return wp::pieces_from_result(
            _call("get_pieces", 2, args({{"info_hash", info_hash}, {"limit", limit}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_pieces");
        return {};
    }
}

void CoreProxy::force_recheck(const std::string& info_hash) {
    _call("force_recheck", 3, args({{"info_hash", info_hash}}));
}

void CoreProxy::move_storage(const std::string& info_hash, const std::string& target_folder) {
    _call("move_storage", 3, args({{"info_hash", info_hash}, {"target_folder", target_folder}}));
}

// A failure and an unknown torrent can both come out as nullopt; the log tells them apart.
std::optional<TorrentDetails> CoreProxy::get_torrent_details(const std::string& info_hash) {
    try {
        return wp::details_from_result(
            _call("get_torrent_details", 2, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_torrent_details");
        return std::nullopt;
    }
}

std::vector<FileState> CoreProxy::get_file_states(const std::string& info_hash) {
    try {
        return wp::file_states_from_result(
            _call("get_file_states", 2, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_file_states");
        return {};
    }
}

std::vector<FolderChange> CoreProxy::take_folder_changes() {
    // Failure gives an empty list, which the caller cannot tell from no folder having changed.
    try {
        return wp::folder_changes_from_result(_call("take_folder_changes", 3, args({})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::take_folder_changes");
        return {};
    }
}

PieceMap CoreProxy::get_piece_map(const std::string& info_hash) {
    try {
        return wp::piece_map_from_result(
            _call("get_piece_map", 2, args({{"info_hash", info_hash}})));
    } catch (const std::exception&) {
        log_caught("CoreProxy::get_piece_map");
        return {};
    }
}

void CoreProxy::set_trackers(const std::string& info_hash,
                             const std::vector<TrackerRow>& trackers) {
    _call("set_trackers", 3, args({{"info_hash", info_hash}, {"trackers", wp::Message(trackers)}}));
}

void CoreProxy::force_reannounce(const std::string& info_hash) {
    _call("force_reannounce", 3, args({{"info_hash", info_hash}}));
}

void CoreProxy::replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    _call("replace_torrent_limits", 3,
          args({{"info_hash", info_hash}, {"dl_kb", dl_kb}, {"ul_kb", ul_kb}}));
}

}  // namespace talvoro
