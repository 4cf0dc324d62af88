#ifndef HTTP_EVENT_LOOP_H_
#define HTTP_EVENT_LOOP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// One edge-triggered epoll set and the timers of the connections it carries. A loop belongs to
// one thread: nothing here is safe to touch from another.

class EventLoop;

// Something registered with a loop: a socket's owner, told about readiness and its time limit.
class LoopClient {
 public:
  // The socket is readable, writable or hung up (epoll's event bits); with edge triggering the
  // client must read and write until the kernel says EAGAIN.
  virtual void onSocketEvents(uint32_t events) = 0;
  // The client's timer has reached its deadline.
  virtual void onTimer() = 0;

 protected:
  ~LoopClient() = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One deadline of a client; armed in at most one loop at a time. Lives inside its owner, so
// arming it allocates nothing once the loop's heap has grown to its usual size.
struct LoopTimer {
  SteadyTime deadline;
  LoopClient* client = nullptr;
  size_t index = kUnarmed;  // position in the loop's heap
  static constexpr size_t kUnarmed = static_cast<size_t>(-1);
  bool armed() const { return index != kUnarmed; }
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // closes the epoll set; registered sockets stay open, their owners close them
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers fd once for input, output and hang-up, edge-triggered. False with errno set on
  // failure (the epoll set could not take it).
  bool add(int fd, LoopClient* client);
  // Forgets fd (before it is closed or handed to another loop).
  void remove(int fd);

  // Arms (or re-arms) timer for deadline; its client's onTimer() runs once then.
  void arm(LoopTimer* timer, LoopClient* client, SteadyTime deadline);
  void disarm(LoopTimer* timer);

  // Waits for readiness or the next deadline, at most max_wait, and runs what became due. Returns
  // false only when epoll itself fails.
  bool runOnce(std::chrono::milliseconds max_wait);

  // The time read at the start of the last runOnce() or by now(); connections use it for their
  // windows instead of reading the clock for every piece of data.
  SteadyTime cachedNow() const { return now_; }
  SteadyTime now();

 private:
  void siftUp(size_t i);
  void siftDown(size_t i);
  void swapAt(size_t a, size_t b);
  void eraseAt(size_t i);

  int epoll_fd_ = -1;
  std::vector<LoopTimer*> heap_;  // min-heap by deadline
  SteadyTime now_;
};

#endif  // HTTP_EVENT_LOOP_H_
