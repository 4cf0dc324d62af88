// The loop thread's side of the workers: launching coroutines, waking them when their exchange
// ends, following redirects between exchanges, and counting them out.
#include "workers/worker_loop.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "http/redirect.h"
#include "report/fatal.h"
#include "results/recording.h"
#include "workers/console.h"
#include "workers/phase.h"

void WorkerTask::Finish::await_suspend(std::coroutine_handle<promise_type> finished) noexcept {
  finished.promise().loop->finished();
}

void WorkerSend::begin(std::coroutine_handle<> waiting) {
  waiting_ = waiting;
  current_ = original_;
  followed_ = 0;
  ok_ = false;
  error_.clear();
  if (worker_recording != nullptr) started_ = PhaseClock::now();
  exchange_.start(loop_->http(), *original_, mode_, response_, this);
}

// The answer is complete here; the worker wakes a little later, once the loop is done with the
// connection, and that wait is no part of the request's latency.
void WorkerSend::exchangeDone(HttpExchange& /*exchange*/) {
  if (worker_recording != nullptr) answered_ = PhaseClock::now();
  loop_->schedule(this);
}

void WorkerSend::proceed() {
  if (!exchange_.ok()) {
    error_ = exchange_.error();
    waiting_.resume();
    return;
  }
  // Only a redirect pays for copies of the request, as in HttpClient::send.
  if (isRedirectStatus(response_->status_code)) {
    Request next;
    switch (nextRedirect(*original_, *current_, *response_, followed_, &next, &error_)) {
      case RedirectStep::kAnswer:
        break;
      case RedirectStep::kFail:
        waiting_.resume();
        return;
      case RedirectStep::kFollow:
        redirected_ = std::move(next);
        current_ = &redirected_;
        ++followed_;
        exchange_.start(loop_->http(), redirected_, mode_, response_, this);
        return;
    }
  }
  ok_ = true;
  // A request that got no answer is not recorded: the run ends with a fatal line anyway.
  if (PhaseRecording* const recording = worker_recording) {
    const auto ns = [](PhaseClock::duration d) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    recording->record(ns(answered_ - started_), ns(answered_ - phase_start),
                      response_->status_code);
  }
  waiting_.resume();
}

void WorkerLoop::launch(WorkerTask task) {
  task.handle().promise().loop = this;
  const std::coroutine_handle<> handle = task.handle();
  workers_.push_back(std::move(task));
  ++running_;
  handle.resume();
}

void WorkerLoop::run() {
  for (;;) {
    while (!ready_.empty()) {
      batch_.swap(ready_);
      for (WorkerSend* send : batch_) send->proceed();
      batch_.clear();
    }
    if (running_ == 0) break;
    // Every worker waits for an exchange, and each exchange carries its own time limits.
    if (!http_.runOnce(std::chrono::milliseconds(1000))) {
      endStatusLine();
      fatalf("FATAL: The event loop of the workers failed: %s", std::strerror(errno));
    }
  }
  workers_.clear();
}

void workerFailed(const char* kind, int64_t ordinal) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  endStatusLine();
  fatalf("FATAL: %s worker %lld failed: %s", kind, static_cast<long long>(ordinal), what.c_str());
}
