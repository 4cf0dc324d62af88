#ifndef WORKERS_WORKER_LOOP_H_
#define WORKERS_WORKER_LOOP_H_

// The workers' side of an event loop: the coroutine type a worker is written as, the loop thread
// that carries many of them, and the awaitable send through which a worker waits for its answer
// while the others on its loop go on.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/transport.h"
#include "workers/state.h"

class WorkerLoop;

// One worker as a coroutine. It is made suspended; WorkerLoop::launch() runs it up to its first
// wait. A frame that has finished stays until the WorkerTask is destroyed.
class WorkerTask {
 public:
  struct promise_type;
  // At its end a worker tells its loop, which counts it out (or reports its failure).
  struct Finish {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<promise_type> finished) noexcept;
    void await_resume() const noexcept {}
  };
  struct promise_type {
    WorkerLoop* loop = nullptr;  // set by WorkerLoop::launch()
    WorkerTask get_return_object() {
      return WorkerTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    Finish final_suspend() noexcept { return {}; }
    void return_void() {}
    // A worker's body catches what it throws (workerFailed() words it), so nothing comes here.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  WorkerTask() = default;
  explicit WorkerTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  WorkerTask(WorkerTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  WorkerTask& operator=(WorkerTask&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;
  ~WorkerTask() {
    if (handle_) handle_.destroy();
  }

  std::coroutine_handle<promise_type> handle() const { return handle_; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// One worker's way to the store, reused for every request it sends: an exchange on the worker's
// loop, followed through redirects by the same policy as HttpClient::send (http/redirect.h).
// `co_await send.exchange(request, mode, &response)` gives true with *response filled, or false
// with error() holding the transport's text.
class WorkerSend final : public ExchangeDone {
 public:
  explicit WorkerSend(WorkerLoop& loop) : loop_(&loop) {}
  WorkerSend(const WorkerSend&) = delete;
  WorkerSend& operator=(const WorkerSend&) = delete;

  struct Awaiter {
    WorkerSend* send;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) { send->begin(waiting); }
    bool await_resume() const noexcept { return send->ok_; }
  };
  // The request, its body and *response stay untouched by the caller until the await ends.
  Awaiter exchange(const Request& request, BodyMode mode, Response* response) {
    original_ = &request;
    mode_ = mode;
    response_ = response;
    return Awaiter{this};
  }
  const std::string& error() const { return error_; }

  // Called by the loop outside the loop's own event handling: follows a redirect or wakes the
  // worker.
  void proceed();

 private:
  void begin(std::coroutine_handle<> waiting);
  void exchangeDone(HttpExchange& exchange) override;

  WorkerLoop* loop_;
  HttpExchange exchange_;
  const Request* original_ = nullptr;
  const Request* current_ = nullptr;  // original_, or redirected_ after a redirect
  Request redirected_;
  BodyMode mode_ = BodyMode::kDiscard;
  Response* response_ = nullptr;
  int followed_ = 0;
  bool ok_ = false;
  std::string error_;
  std::coroutine_handle<> waiting_;
  // With recording on (worker_recording of the loop thread): when the request was handed to the
  // transport, and when its final answer had been read to its end.
  PhaseClock::time_point started_;
  PhaseClock::time_point answered_;
};

// An event loop of the phase and the workers it carries, on the thread that calls run().
class WorkerLoop {
 public:
  WorkerLoop() = default;
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  HttpLoop& http() { return http_; }

  // Takes a worker and runs it to its first wait.
  void launch(WorkerTask task);
  // Runs the loop until every launched worker has finished.
  void run();

  // For a worker's end: counts it out.
  void finished() { --running_; }

  // For WorkerSend: to be proceeded with once the loop's event handling has returned, so that a
  // worker never starts its next exchange from inside the connection that ended its last one.
  void schedule(WorkerSend* send) { ready_.push_back(send); }

 private:
  HttpLoop http_;
  std::vector<WorkerTask> workers_;  // after http_: frames go before the loop they used
  std::vector<WorkerSend*> ready_;
  std::vector<WorkerSend*> batch_;
  int64_t running_ = 0;
};

// For the catch (...) of a worker's body: ends the run with "FATAL: <kind> worker <ordinal> failed:
// <what>", as nothing may leave a worker without a word. Running out of memory does not come here:
// the new handler of main ends the run first.
[[noreturn]] void workerFailed(const char* kind, int64_t ordinal);

#endif  // WORKERS_WORKER_LOOP_H_
