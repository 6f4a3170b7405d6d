/*
 * Sizes the pool, logs exceptions that escape a task, and joins the threads at most once.
 */
#include "internal/base/workers.hpp"

#include "internal/base/log.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace wm {
namespace {

unsigned poolSize(unsigned wanted) {
  if (wanted) return wanted;
  // hardware_concurrency may report 0, hence the floor of 2.
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {

void logWorkerFailure(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    log::logf("vexlo-webmail: worker: %s", e.what());
  } catch (...) {
    log::logf("vexlo-webmail: worker: unknown exception");
  }
}

}  // namespace detail

// size_ is declared before pool_, so it is set first and pool_ can be built from it.
WorkerPool::WorkerPool(unsigned threads) : size_(poolSize(threads)), pool_(size_) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  if (joined_) return;
  joined_ = true;
  pool_.join();
}

}  // namespace wm
