// The epoll set and the timer heap of one loop thread.
#include "http/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

// Sockets and deadlines share one wait here: runOnce() sleeps in epoll_wait until a socket is
// ready or the earliest deadline in the heap arrives, then delivers socket events first and due
// timers after them. The heap holds pointers to timers that live in their owners, and an armed
// timer records its own position, so re-arming and disarming need no search. swapAt() keeps the
// heap and those positions in step.
EventLoop::EventLoop()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), now_(SteadyTime::clock::now()) {}

EventLoop::~EventLoop() {
  // The timers can outlive the loop, so they must not go on claiming a place in a heap that is
  // gone.
  for (LoopTimer* timer : heap_) timer->index = LoopTimer::kUnarmed;
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool EventLoop::add(int fd, LoopClient* client) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = client;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

SteadyTime EventLoop::now() {
  now_ = SteadyTime::clock::now();
  return now_;
}

void EventLoop::arm(LoopTimer* timer, LoopClient* client, SteadyTime deadline) {
  timer->client = client;
  timer->deadline = deadline;
  if (timer->armed()) {
    // The new deadline may be earlier or later, so both directions are tried; siftUp() updates
    // timer->index, which the second call reads afresh.
    siftUp(timer->index);
    siftDown(timer->index);
    return;
  }
  timer->index = heap_.size();
  heap_.push_back(timer);
  siftUp(timer->index);
}

void EventLoop::disarm(LoopTimer* timer) {
  if (timer->armed()) eraseAt(timer->index);
}

void EventLoop::swapAt(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index = a;
  heap_[b]->index = b;
}

void EventLoop::siftUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (heap_[parent]->deadline <= heap_[i]->deadline) return;
    swapAt(i, parent);
    i = parent;
  }
}

void EventLoop::siftDown(size_t i) {
  for (;;) {
    size_t least = i;
    const size_t left = 2 * i + 1;
    const size_t right = left + 1;
    if (left < heap_.size() && heap_[left]->deadline < heap_[least]->deadline) least = left;
    if (right < heap_.size() && heap_[right]->deadline < heap_[least]->deadline) least = right;
    if (least == i) return;
    swapAt(i, least);
    i = least;
  }
}

void EventLoop::eraseAt(size_t i) {
  LoopTimer* gone = heap_[i];
  const size_t last = heap_.size() - 1;
  if (i != last) swapAt(i, last);
  heap_.pop_back();
  gone->index = LoopTimer::kUnarmed;
  // The moved timer may come from another branch and be due before its new parent: erasing 11 from
  // 1, 10, 2, 11, 12, 3 puts 3 under 10, so it must rise. If i was the last place, nothing moved.
  if (i < heap_.size()) {
    siftUp(i);
    siftDown(i);
  }
}

bool EventLoop::runOnce(std::chrono::milliseconds max_wait) {
  now();
  int timeout_ms = static_cast<int>(max_wait.count());
  if (!heap_.empty()) {
    const auto until = heap_.front()->deadline - now_;
    // Rounded up, so 2.3 ms left waits 3 ms; rounding down would wake before the deadline and find
    // nothing due. An overdue timer gives 0, since a negative timeout would make epoll_wait block
    // indefinitely.
    const auto due_ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
    if (due_ms < timeout_ms) timeout_ms = due_ms < 0 ? 0 : static_cast<int>(due_ms);
  }
  std::array<epoll_event, 64> events;
  const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
  // After EINTR n is -1: the event loop below is skipped, but due timers still run.
  if (n < 0 && errno != EINTR) return false;
  // One reading of the clock serves the batch and the timers after it: handling a batch takes
  // microseconds, and a timer that falls due meanwhile makes the next wait return at once.
  now();
  for (int i = 0; i < n; ++i) {
    static_cast<LoopClient*>(events[i].data.ptr)->onSocketEvents(events[i].events);
  }
  // Timers that became due; a client may re-arm its own timer or others from onTimer().
  while (!heap_.empty() && heap_.front()->deadline <= now_) {
    LoopTimer* due = heap_.front();
    // Taken out before the call, so onTimer() can arm the same timer again as a new entry.
    eraseAt(0);
    due->client->onTimer();
  }
  return true;
}
