#include "app/monitor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/run_parameters.h"
#include "report/fatal.h"
#include "workers/console.h"
#include "workers/state.h"

namespace {

// The stage and its loop in one word, so the monitor never sees the stage of one loop with the
// number of another: loop * 8 + stage.
std::atomic<int64_t> stage_word{0};
std::atomic<int64_t> stage_started_ns{0};  // steady clock, for the elapsed time of a phase
std::atomic<int> interrupt_status{0};

constexpr std::chrono::milliseconds kRedraw{500};
constexpr size_t kMonitorStack = size_t{512} * 1024;

Stage stageOf(int64_t word) { return static_cast<Stage>(word % 8); }
int64_t loopOf(int64_t word) { return word / 8; }

const char* phaseName(Stage stage) {
  switch (stage) {
    case Stage::kUpload:
      return "PUT";
    case Stage::kDownload:
      return "GET";
    case Stage::kDelete:
      return "DELETE";
    default:
      return "";
  }
}

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(PhaseClock::now().time_since_epoch())
      .count();
}

void onSignal(int signal_number) {
  const std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
  const std::string prefix = "korvane-bench: " + name;
  const int status = 128 + signal_number;
  if (interrupt_status.load() != 0) {
    consoleNotice(prefix +
                  " again: exiting at once; objects of this loop may be left in the bucket");
    _exit(status);
  }
  const int64_t word = stage_word.load();
  const Stage stage = stageOf(word);
  if (stage == Stage::kPreparing) {
    consoleNotice(prefix + " during bucket preparation: exiting at once");
    _exit(status);
  }
  interrupt_status.store(status);
  stop_timed_phases.store(true);
  const std::string loop = std::to_string(loopOf(word));
  if (stage == Stage::kUpload || stage == Stage::kDownload) {
    consoleNotice(prefix + ": ending the " + phaseName(stage) + " phase of loop " + loop +
                  " now, then deleting this loop's objects; a second signal exits at once");
  } else if (stage == Stage::kDelete) {
    consoleNotice(prefix + ": finishing the DELETE phase of loop " + loop +
                  ", then stopping; a second signal exits at once");
  } else {
    consoleNotice(prefix + ": the run is finishing; a second signal exits at once");
  }
}

int terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// One status line per turn, with the rate since the turn before in the same phase.
class StatusLine {
 public:
  void draw() {
    const int64_t word = stage_word.load();
    const Stage stage = stageOf(word);
    if (stage != Stage::kUpload && stage != Stage::kDownload && stage != Stage::kDelete) return;
    const int64_t now = steadyNanoseconds();
    const FailureCounts& failures = stage == Stage::kUpload     ? upload_failures
                                    : stage == Stage::kDownload ? download_failures
                                                                : delete_failures;
    const int64_t failed = failures.total.load();
    const int64_t uploaded = upload_count.load();
    int64_t done = 0;
    int64_t slowdowns = 0;
    if (stage == Stage::kUpload) {
      done = uploaded - failed;
      slowdowns = upload_slowdown_count.load();
    } else if (stage == Stage::kDownload) {
      done = download_count.load() - failed;
      slowdowns = download_slowdown_count.load();
    } else {
      done = std::min(delete_count.load(), uploaded) - failed;
      slowdowns = delete_slowdown_count.load();
    }
    // The first look at a phase measures from its start.
    if (word != last_word_) {
      last_ns_ = stage_started_ns.load();
      last_done_ = 0;
    }
    double rate = 0;
    if (now > last_ns_) {
      // Failures are counted after their objects were claimed, so the count may dip for a moment.
      rate = std::max(
          0.0, static_cast<double>(done - last_done_) * 1e9 / static_cast<double>(now - last_ns_));
    }
    last_word_ = word;
    last_ns_ = now;
    last_done_ = done;

    char text[256];
    const auto loop = static_cast<long long>(loopOf(word));
    if (stage == Stage::kDelete) {
      const int64_t left = std::max<int64_t>(0, uploaded - delete_count.load());
      std::snprintf(text, sizeof text,
                    "Loop %lld DELETE: %" PRId64 " of %" PRId64 " left, %" PRId64
                    " deleted, %.1f/sec now, slowdowns %" PRId64 ", failed %" PRId64,
                    loop, left, uploaded, done, rate, slowdowns, failed);
    } else {
      const int64_t elapsed = (now - stage_started_ns.load()) / 1000000000;
      std::snprintf(text, sizeof text,
                    "Loop %lld %s %" PRId64 "s of %" PRId64 "s: %" PRId64
                    " objects, %.1f/sec now, slowdowns %" PRId64 ", failed %" PRId64,
                    loop, phaseName(stage), elapsed, run_parameters.duration_secs, done, rate,
                    slowdowns, failed);
    }
    // A line longer than the terminal would wrap, and the carriage return could not take it back.
    std::string line = text;
    const auto width = static_cast<size_t>(terminalColumns() - 1);
    if (line.size() > width) line.resize(width);
    drawStatusLine(line);
  }

 private:
  int64_t last_word_ = -1;
  int64_t last_ns_ = 0;
  int64_t last_done_ = 0;
};

struct MonitorSettings {
  sigset_t signals;
  bool progress;
};
MonitorSettings settings;  // written before the thread starts, read-only afterwards

void monitor(const sigset_t& signals, bool progress) {
  StatusLine status;
  // Without a status line the monitor only waits for signals; an hour is as good as for ever.
  const auto wait = progress ? kRedraw : std::chrono::milliseconds(3600 * 1000);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_nsec = static_cast<long>(wait.count() % 1000) * 1000000;
  for (;;) {
    siginfo_t info{};
    const int signal_number = sigtimedwait(&signals, &info, &timeout);
    if (signal_number > 0) {
      onSignal(signal_number);
    } else if (progress) {
      status.draw();
    }
  }
}

}  // namespace

void startMonitor(bool progress) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  enableStatusLine(progress);
  settings.signals = signals;
  settings.progress = progress;
  // A small stack of its own: the default follows the stack limit, which may be set so large that
  // no default thread fits; then the first worker that cannot start says so.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kMonitorStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Lives until the process ends; nothing joins it.
  const int error = pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        monitor(settings.signals, settings.progress);
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    fatalf("FATAL: Unable to start the thread that watches for signals: %s", std::strerror(error));
}

void setStage(Stage stage, int64_t loop) {
  stage_started_ns.store(steadyNanoseconds());
  stage_word.store(loop * 8 + static_cast<int64_t>(stage));
}

int interruptStatus() { return interrupt_status.load(); }

bool progressWanted() {
  const char* setting = std::getenv("KORVANE_BENCH_PROGRESS");
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  return isatty(STDERR_FILENO) == 1;
}
