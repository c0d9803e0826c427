#include "adapters/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantorel::adapters {

namespace {

// Large batches: every hand-over between threads costs a wake-up, which on a virtual machine
// is dear (256 KiB batches made the same load a fifth slower).
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr size_t kBatchMessages = 8192;
constexpr size_t kMessagesBetweenAsking = 4096;
constexpr unsigned kMostDecoders = 4;
// A payload too large for a batch is lent instead of copied: the reading thread waits until
// its batch is committed, so a huge message never exists twice.
constexpr size_t kLentPayloadBytes = kBatchBytes;
// How often the calling thread, waiting for a batch, asks whether to stop (a storage may go a
// long way through rows it skips).
constexpr auto kInterruptionPoll = std::chrono::milliseconds(50);

struct Batch {
  // Payloads are copied here; the buffer never moves, so messages point into it.
  std::unique_ptr<std::byte[]> bytes = std::make_unique_for_overwrite<std::byte[]>(kBatchBytes);
  size_t used = 0;
  std::vector<StoredMessage> messages;
  std::unique_ptr<PreparedBatch> prepared;
  uint64_t sequence = 0;
  bool lends = false;

  void clear() {
    used = 0;
    messages.clear();
    prepared.reset();
    lends = false;
  }
};

unsigned most_decoders() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMostDecoders);
}

// Batches go from the reading thread through the decoding threads to the calling thread and
// back, a bounded number in flight. Decoders are added while batches wait for one.
class Pipe {
 public:
  Pipe(size_t batches, unsigned most_decoders) : most_decoders_(most_decoders) {
    for (size_t i = 0; i < batches; ++i) {
      batches_.push_back(std::make_unique<Batch>());
      batches_.back()->messages.reserve(kBatchMessages);
      free_.push_back(batches_.back().get());
    }
  }

  // Reading side. Null once stopped.
  Batch* empty_batch() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    Batch* batch = free_.front();
    free_.pop_front();
    return batch;
  }

  // Reading side. A batch that lends a payload is waited for until it is committed.
  void send(Batch* batch) {
    std::unique_lock lock(mutex_);
    batch->sequence = sent_++;
    full_.push_back(batch);
    changed_.notify_all();
    if (batch->lends) {
      changed_.wait(lock, [&] { return stopped_ || committed_ > batch->sequence; });
    }
  }

  void finish_reading() {
    const std::lock_guard lock(mutex_);
    reading_done_ = true;
    changed_.notify_all();
  }

  // Decoding side: the next batch to prepare, or null when there is none any more.
  Batch* batch_to_prepare() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || reading_done_ || !full_.empty(); });
    if (stopped_ || full_.empty()) return nullptr;
    Batch* batch = full_.front();
    full_.pop_front();
    return batch;
  }

  void prepared(Batch* batch) {
    const std::lock_guard lock(mutex_);
    prepared_.emplace(batch->sequence, batch);
    changed_.notify_all();
  }

  enum class Wait { kBatch, kTimedOut, kFinished, kNeedsDecoder };

  // Calling side: the batches in the order they were sent, or word that the decoders fall
  // behind (the caller then adds one).
  Wait batch_to_commit(Batch*& batch) {
    std::unique_lock lock(mutex_);
    const auto needs_decoder = [&] {
      return decoders_ < most_decoders_ && full_.size() >= kBacklogForAnotherDecoder;
    };
    const auto ready = [&] {
      return (!prepared_.empty() && prepared_.begin()->first == committed_) ||
             (reading_done_ && committed_ == sent_) || needs_decoder();
    };
    if (!changed_.wait_for(lock, kInterruptionPoll, ready)) return Wait::kTimedOut;
    if (needs_decoder()) {
      ++decoders_;
      return Wait::kNeedsDecoder;
    }
    if (prepared_.empty() || prepared_.begin()->first != committed_) return Wait::kFinished;
    batch = prepared_.begin()->second;
    prepared_.erase(prepared_.begin());
    return Wait::kBatch;
  }

  void committed(Batch* batch) {
    batch->clear();
    const std::lock_guard lock(mutex_);
    ++committed_;
    free_.push_back(batch);
    changed_.notify_all();
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  bool stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  // Batches read but not yet taken by a decoder that make the pipe add one.
  static constexpr size_t kBacklogForAnotherDecoder = 2;

  const unsigned most_decoders_;
  unsigned decoders_ = 1;  // the one every read starts with
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::deque<Batch*> free_;
  std::deque<Batch*> full_;
  std::map<uint64_t, Batch*> prepared_;
  uint64_t sent_ = 0;
  uint64_t committed_ = 0;
  bool reading_done_ = false;
  bool stopped_ = false;
};

// The storage's visitor on the reading thread: copies each message into the current batch.
class Batcher final : public MessageVisitor {
 public:
  explicit Batcher(Pipe& pipe) : pipe_(pipe) {}

  void visit(const StoredMessage& message) override {
    const std::span<const std::byte> payload = message.payload;
    const bool lend = payload.size() >= kLentPayloadBytes;
    if (batch_ != nullptr && !lend && batch_->used + payload.size() > kBatchBytes) flush();
    if (batch_ == nullptr && (batch_ = pipe_.empty_batch()) == nullptr) return;
    StoredMessage copy = message;
    if (lend) {
      batch_->lends = true;
    } else {
      std::byte* at = batch_->bytes.get() + batch_->used;
      std::ranges::copy(payload, at);
      copy.payload = {at, payload.size()};
      batch_->used += payload.size();
    }
    batch_->messages.push_back(copy);
    if (lend || batch_->messages.size() >= kBatchMessages) flush();
  }

  void flush() {
    if (batch_ == nullptr) return;
    pipe_.send(batch_);
    batch_ = nullptr;
  }

 private:
  Pipe& pipe_;
  Batch* batch_ = nullptr;
};

// What the storage is asked on the reading thread: whether the pipe has stopped.
class PipeStopped final : public Interruption {
 public:
  explicit PipeStopped(const Pipe& pipe) : pipe_(pipe) {}
  bool requested() const override { return pipe_.stopped(); }

 private:
  const Pipe& pipe_;
};

// The first exception of any thread, for the calling thread to rethrow.
class FirstFailure {
 public:
  void keep(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  void rethrow() {
    const std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr failure_;
};

}  // namespace

std::expected<ReadNotes, AdapterError> read_ahead(MessageStorage& storage,
                                                  std::span<const bool> wants_payload,
                                                  BatchVisitor& visitor,
                                                  const Interruption* interruption) {
  const unsigned most = most_decoders();
  // One batch being read, one being committed, one for each decoder.
  Pipe pipe(most + 2, most);
  const PipeStopped pipe_stopped(pipe);
  FirstFailure failure;
  std::expected<ReadNotes, AdapterError> result = ReadNotes{};
  std::vector<std::thread> threads;
  // Whatever ends the committing (an error, an exception, an interruption), every thread stops
  // and is joined before anything it uses goes away.
  struct Joiner {
    Pipe& pipe;
    std::vector<std::thread>& threads;
    ~Joiner() {
      pipe.stop();
      for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{pipe, threads};

  threads.emplace_back([&] {
    try {
      Batcher batcher(pipe);
      result = storage.read(wants_payload, batcher, &pipe_stopped);
      batcher.flush();
    } catch (...) {
      failure.keep(std::current_exception());
      pipe.stop();
    }
    pipe.finish_reading();
  });
  const auto decode = [&] {
    try {
      while (Batch* batch = pipe.batch_to_prepare()) {
        batch->prepared = visitor.prepare(batch->messages);
        pipe.prepared(batch);
      }
    } catch (...) {
      failure.keep(std::current_exception());
      pipe.stop();
    }
  };

  threads.emplace_back(decode);

  size_t since_asked = 0;
  bool interrupted = false;
  while (!pipe.stopped()) {
    Batch* batch = nullptr;
    const Pipe::Wait wait = pipe.batch_to_commit(batch);
    if (wait == Pipe::Wait::kFinished) break;
    if (wait == Pipe::Wait::kNeedsDecoder) {
      try {
        threads.emplace_back(decode);
      } catch (const std::system_error&) {
        // No thread to be had: the decoders there are carry on.
      }
      continue;
    }
    if (wait == Pipe::Wait::kTimedOut || since_asked >= kMessagesBetweenAsking) {
      since_asked = 0;
      if (interruption != nullptr && interruption->requested()) {
        interrupted = true;
        break;
      }
    }
    if (batch == nullptr) continue;
    visitor.commit(batch->messages, batch->prepared.get());
    since_asked += batch->messages.size();
    pipe.committed(batch);
  }
  pipe.stop();
  for (std::thread& thread : threads) thread.join();
  failure.rethrow();
  if (interrupted) return std::unexpected(AdapterError::interrupted());
  return result;
}

}  // namespace vantorel::adapters
