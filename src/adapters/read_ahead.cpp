#include "adapters/read_ahead.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace vantorel::adapters {

namespace {

// Large batches: every hand-over between threads costs a wake-up, which on a virtual machine
// is dear (256 KiB batches made the same load a fifth slower).
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr size_t kBatchMessages = 8192;
constexpr size_t kMostBatches = 24;
constexpr size_t kFirstBatchBytes = size_t{64} << 10;
constexpr size_t kSmallBatches = 4;  // 64 KiB to 512 KiB
constexpr size_t kMessagesBetweenAsking = 4096;
constexpr unsigned kMostDecoders = 12;
constexpr unsigned kMostReaders = 8;
// A payload too large for a batch is lent instead of copied: the reading thread waits until
// its batch is committed, so a huge message never exists twice.
constexpr size_t kLentPayloadBytes = kBatchBytes;
// How often the calling thread, waiting for a batch, asks whether to stop (a storage may go a
// long way through rows it skips).
constexpr auto kInterruptionPoll = std::chrono::milliseconds(50);
constexpr size_t kNoPart = std::numeric_limits<size_t>::max();

// Where a batch stands in the read: its part, then its place among the part's batches.
using Position = std::pair<size_t, uint64_t>;

struct Batch {
  // Payloads are copied here; the buffer never moves, so messages point into it.
  std::unique_ptr<std::byte[]> bytes = std::make_unique_for_overwrite<std::byte[]>(kBatchBytes);
  size_t used = 0;
  size_t referenced = 0;  // payloads that outlast the visit, left where the storage holds them
  std::vector<StoredMessage> messages;
  std::unique_ptr<PreparedBatch> prepared;
  size_t reader = 0;  // whose batches it is one of
  Position position;
  bool ends_part = false;
  std::optional<Status> failure;  // the part's read failed after these messages
  bool lends = false;

  void clear() {
    used = 0;
    referenced = 0;
    messages.clear();
    prepared.reset();
    ends_part = false;
    failure.reset();
    lends = false;
  }
};

unsigned most_decoders(unsigned cores) {
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMostDecoders);
}

// A storage that reads in parts gets a reader for every two cores: each decompresses its own
// chunks, so a compressed bag keeps as many busy as a codec can use.
unsigned most_readers(unsigned cores) { return std::clamp(cores / 2, 1u, kMostReaders); }

// A new thread's malloc arena grows a page at a time, each growth a call that holds the
// process's memory map for writing: decoders that allocate their events at once then queue for
// it (a tenth of a load). Allocating a few megabytes once and giving them back leaves the
// arena able to grow that far without a call.
void grow_thread_heap() {
  constexpr size_t kPiece = size_t{120} << 10;  // below malloc's threshold for a mapping of its own
  std::array<void*, 32> pieces;
  for (void*& piece : pieces) piece = std::malloc(kPiece);
  for (void* piece : pieces) std::free(piece);
}

// Batches go from the reading threads through the decoding threads to the calling thread and
// back, a bounded number in flight. Each reader has batches of its own, so a reader ahead of
// the part being committed can never hold the batches the one behind it needs. Decoders are
// added while batches wait for one. A waiting reader is woken alone, and only once half of
// its batches are free: each wake-up costs more than a small batch's commit.
class Pipe {
 public:
  Pipe(size_t readers, size_t batches_per_reader, unsigned most_decoders, size_t parts)
      : most_decoders_(most_decoders),
        readers_(readers),
        parts_(parts),
        wake_at_(std::max<size_t>(1, batches_per_reader / 2)),
        readers_wait_(readers),
        free_(readers) {
    for (size_t reader = 0; reader < readers; ++reader) {
      for (size_t i = 0; i < batches_per_reader; ++i) {
        batches_.push_back(std::make_unique<Batch>());
        batches_.back()->messages.reserve(kBatchMessages);
        batches_.back()->reader = reader;
        free_[reader].push_back(batches_.back().get());
      }
    }
  }

  // Reading side: the next part nobody reads yet, or kNoPart.
  size_t part_to_read() {
    const std::lock_guard lock(mutex_);
    if (stopped_ || next_part_ >= parts_) return kNoPart;
    return next_part_++;
  }

  // Reading side. Null once stopped.
  Batch* empty_batch(size_t reader) {
    std::unique_lock lock(mutex_);
    readers_wait_[reader].wait(lock, [&] { return stopped_ || !free_[reader].empty(); });
    if (stopped_) return nullptr;
    Batch* batch = free_[reader].front();
    free_[reader].pop_front();
    return batch;
  }

  // Reading side. A batch that lends a payload is waited for until it is committed.
  void send(Batch* batch) {
    std::unique_lock lock(mutex_);
    const Position position = batch->position;
    const bool lends = batch->lends;
    const size_t reader = batch->reader;
    full_.push_back(batch);
    decoders_wait_.notify_one();
    if (needs_decoder()) committer_wait_.notify_one();
    if (lends) {
      readers_wait_[reader].wait(lock, [&] { return stopped_ || committed_ > position; });
    }
  }

  void finish_reading() {
    const std::lock_guard lock(mutex_);
    ++readers_done_;
    decoders_wait_.notify_all();
    committer_wait_.notify_one();
  }

  // Decoding side: the next batch to prepare, or null when there is none any more.
  Batch* batch_to_prepare() {
    std::unique_lock lock(mutex_);
    decoders_wait_.wait(lock, [&] { return stopped_ || reading_done() || !full_.empty(); });
    if (stopped_ || full_.empty()) return nullptr;
    Batch* batch = full_.front();
    full_.pop_front();
    ++preparing_;
    return batch;
  }

  void prepared(Batch* batch) {
    const std::lock_guard lock(mutex_);
    --preparing_;
    prepared_.emplace(batch->position, batch);
    // The calling thread waits only for the next batch in order, or for the end.
    if (batch->position == committed_ || (reading_done() && preparing_ == 0)) {
      committer_wait_.notify_one();
    }
  }

  enum class Wait { kBatch, kTimedOut, kFinished, kNeedsDecoder };

  // Calling side: the batches in the read's order, or word that the decoders fall behind (the
  // caller then adds one).
  Wait batch_to_commit(Batch*& batch) {
    std::unique_lock lock(mutex_);
    // All parts committed; or, should a reader have given up early, nothing left to come.
    const auto finished = [&] {
      return committed_.first >= parts_ ||
             (reading_done() && full_.empty() && preparing_ == 0 && prepared_.empty());
    };
    const auto ready = [&] {
      return (!prepared_.empty() && prepared_.begin()->first == committed_) || finished() ||
             needs_decoder();
    };
    if (!committer_wait_.wait_for(lock, kInterruptionPoll, ready)) return Wait::kTimedOut;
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
    const bool ends_part = batch->ends_part;
    const bool lent = batch->lends;
    const size_t reader = batch->reader;
    batch->clear();
    const std::lock_guard lock(mutex_);
    committed_ = ends_part ? Position(committed_.first + 1, 0)
                           : Position(committed_.first, committed_.second + 1);
    free_[reader].push_back(batch);
    // Every batch of a reader waiting for one is in flight, and comes back: it is woken once half
    // are free; a reader that lent a payload, once its batch is committed.
    if (lent || free_[reader].size() == wake_at_) {
      readers_wait_[reader].notify_one();
    }
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (std::condition_variable& wait : readers_wait_) wait.notify_all();
    decoders_wait_.notify_all();
    committer_wait_.notify_all();
  }

  bool stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  // Batches read but not yet taken by a decoder that make the pipe add one.
  static constexpr size_t kBacklogForAnotherDecoder = 2;

  bool reading_done() const { return readers_done_ == readers_; }
  bool needs_decoder() const {
    return decoders_ < most_decoders_ && full_.size() >= kBacklogForAnotherDecoder;
  }

  const unsigned most_decoders_;
  const size_t readers_;
  const size_t parts_;
  const size_t wake_at_;
  unsigned decoders_ = 1;  // the one every read starts with
  mutable std::mutex mutex_;
  // One for each side, and each reader, so that a change wakes only the threads it concerns.
  std::vector<std::condition_variable> readers_wait_;
  std::condition_variable decoders_wait_;
  std::condition_variable committer_wait_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::vector<std::deque<Batch*>> free_;  // by reader
  std::deque<Batch*> full_;
  std::map<Position, Batch*> prepared_;
  size_t preparing_ = 0;
  Position committed_{0, 0};  // the next batch to commit
  size_t next_part_ = 0;
  size_t readers_done_ = 0;
  bool stopped_ = false;
};

// Copies what one reader reads into its batches, part after part.
class Batcher final : public MessageVisitor {
 public:
  Batcher(Pipe& pipe, size_t reader) : pipe_(pipe), reader_(reader) {}

  void begin_part(size_t part) {
    part_ = part;
    index_ = 0;
  }

  void visit(const StoredMessage& message) override {
    const std::span<const std::byte> payload = message.payload;
    const bool keep = message.payload_lasts;
    const bool lend = !keep && payload.size() >= kLentPayloadBytes;
    // Kept payloads count too: a batch is the share of decoding one thread takes at a time.
    if (batch_ != nullptr && !lend &&
        batch_->used + batch_->referenced + payload.size() > limit()) {
      flush();
    }
    if (batch_ == nullptr && (batch_ = pipe_.empty_batch(reader_)) == nullptr) return;
    StoredMessage copy = message;
    if (keep) {
      batch_->referenced += payload.size();
    } else if (lend) {
      batch_->lends = true;
    } else {
      std::byte* at = batch_->bytes.get() + batch_->used;
      // memcpy: ranges::copy of std::byte compiles to a byte loop here.
      if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
      copy.payload = {at, payload.size()};
      batch_->used += payload.size();
    }
    batch_->messages.push_back(copy);
    if (lend || batch_->messages.size() >= kBatchMessages) flush();
  }

  // Every part ends with a batch that says so, empty if need be, carrying the part's failure.
  void end_part(std::optional<Status> failure) {
    if (batch_ == nullptr && (batch_ = pipe_.empty_batch(reader_)) == nullptr) return;
    batch_->ends_part = true;
    batch_->failure = std::move(failure);
    flush();
  }

 private:
  void flush() {
    batch_->position = Position(part_, index_++);
    pipe_.send(batch_);
    batch_ = nullptr;
    ++sent_;
  }

  // A read's first batches are small, doubling up to kBatchBytes: a read of a megabyte or two
  // (a slice) is then decoded by several threads at once, and a long one soon takes whole
  // batches.
  size_t limit() const { return sent_ >= kSmallBatches ? kBatchBytes : kFirstBatchBytes << sent_; }

  Pipe& pipe_;
  const size_t reader_;
  size_t part_ = 0;
  uint64_t index_ = 0;
  Batch* batch_ = nullptr;
  size_t sent_ = 0;
};

// What the storage is asked on the reading threads: whether the pipe has stopped.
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

// One core: every message is prepared and committed as it is read, on the calling thread.
class InlineVisitor final : public MessageVisitor {
 public:
  explicit InlineVisitor(BatchVisitor& visitor) : visitor_(visitor) {}
  void visit(const StoredMessage& message) override {
    const std::span<const StoredMessage> one(&message, 1);
    const std::unique_ptr<PreparedBatch> prepared = visitor_.prepare(one);
    visitor_.commit(one, prepared.get());
  }

 private:
  BatchVisitor& visitor_;
};

// Threads kept from one read to the next: a slice reads in a millisecond or two, of which
// starting its threads (their stacks, their malloc arenas, unmapping them again, each unmap
// flushing every core's TLB) would take a fifth. A worker idle for a while ends. Every task
// gets a thread of its own at once, so that tasks waiting on each other never wait for one.
class Workers {
 public:
  static Workers& shared() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      instance_ = new Workers();
      // A child of fork() has none of the parent's threads: it starts with no workers.
      ::pthread_atfork(nullptr, nullptr, [] {
        auto* fresh = new Workers();
        fresh->inherited_ = instance_;  // still reachable: its state is the parent's, not freed
        instance_ = fresh;
      });
    });
    return *instance_;
  }

  // Throws std::system_error where no thread can be had.
  void run(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  }

 private:
  static constexpr auto kIdleLifetime = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdleLifetime, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  // Never destroyed: workers may be waiting on it as the process exits.
  static inline Workers* instance_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  Workers* inherited_ = nullptr;
};

// The tasks of one read: each ends by saying so, the last thing it touches of the read.
class Tasks {
 public:
  // Throws std::system_error where no thread can be had.
  void start(std::function<void()> task) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      Workers::shared().run([this, task = std::move(task)] {
        task();
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) done_.notify_all();
      });
    } catch (...) {
      const std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
};

std::optional<Status> failure_of(const Result<void>& read) {
  if (read) return std::nullopt;
  return read.error();
}

}  // namespace

Result<ReadNotes> read_ahead(MessageStorage& storage, std::span<const bool> wants_payload,
                             BatchVisitor& visitor, const Interruption* interruption,
                             unsigned cores) {
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  if (cores == 1) {
    InlineVisitor inline_visitor(visitor);
    return storage.read(wants_payload, inline_visitor, interruption);
  }
  const unsigned most = most_decoders(cores);
  const std::unique_ptr<PartedRead> parted =
      storage.read_in_parts(wants_payload, most_readers(cores));
  const size_t readers = parted ? parted->reader_count() : 1;
  // Per reader: one batch being read, one being committed, and its share of one per decoder,
  // within kMostBatches together (batches of copied payloads stay resident); of a read in
  // parts, at least its largest part and one more, so that a reader ahead reads its part
  // whole, and twice that where no payload is copied (batches then cost no memory).
  size_t part_batches = 2;
  if (parted) {
    const size_t largest = std::min(parted->largest_part_bytes(), kLargestPartBytes);
    part_batches = (largest + kBatchBytes - 1) / kBatchBytes + 1;
    if (!parted->copies_payloads()) part_batches *= 2;
  }
  const size_t batches_per_reader = std::max<size_t>(
      part_batches, std::min<size_t>(2 + (most + readers - 1) / readers, kMostBatches / readers));
  Pipe pipe(readers, batches_per_reader, most, parted ? parted->part_count() : 1);
  const PipeStopped pipe_stopped(pipe);
  FirstFailure failure;
  Result<ReadNotes> whole_read = ReadNotes{};
  Tasks tasks;
  // Whatever ends the committing (an error, an exception, an interruption), every task stops
  // and is waited for before anything it uses goes away.
  struct Joiner {
    Pipe& pipe;
    Tasks& tasks;
    ~Joiner() {
      pipe.stop();
      tasks.wait();
    }
  } joiner{pipe, tasks};

  const auto read = [&](size_t reader) {
    try {
      Batcher batcher(pipe, reader);
      for (size_t part = pipe.part_to_read(); part != kNoPart; part = pipe.part_to_read()) {
        batcher.begin_part(part);
        std::optional<Status> part_failure;
        if (parted) {
          part_failure = failure_of(parted->read_part(reader, part, batcher, &pipe_stopped));
        } else {
          whole_read = storage.read(wants_payload, batcher, &pipe_stopped);
          if (!whole_read) part_failure = whole_read.error();
        }
        const bool failed = part_failure.has_value();
        batcher.end_part(std::move(part_failure));
        if (failed) break;
      }
    } catch (...) {
      failure.keep(std::current_exception());
      pipe.stop();
    }
    pipe.finish_reading();
  };
  const auto decode = [&] {
    try {
      grow_thread_heap();
      while (Batch* batch = pipe.batch_to_prepare()) {
        // A part's last batch may hold no message.
        if (!batch->messages.empty()) batch->prepared = visitor.prepare(batch->messages);
        pipe.prepared(batch);
      }
    } catch (...) {
      failure.keep(std::current_exception());
      pipe.stop();
    }
  };

  for (size_t reader = 0; reader < readers; ++reader)
    tasks.start([&read, reader] { read(reader); });
  tasks.start(decode);

  size_t since_asked = 0;
  auto asked_at = std::chrono::steady_clock::now();
  bool interrupted = false;
  std::optional<Status> read_failure;
  while (!pipe.stopped()) {
    Batch* batch = nullptr;
    const Pipe::Wait wait = pipe.batch_to_commit(batch);
    if (wait == Pipe::Wait::kFinished) break;
    if (wait == Pipe::Wait::kNeedsDecoder) {
      try {
        tasks.start(decode);
      } catch (const std::system_error&) {
        // No thread to be had: the decoders there are carry on.
      }
      continue;
    }
    // Batches of few messages (many small parts) may come without pause for a long time.
    const auto now = std::chrono::steady_clock::now();
    if (wait == Pipe::Wait::kTimedOut || since_asked >= kMessagesBetweenAsking ||
        now - asked_at >= kInterruptionPoll) {
      since_asked = 0;
      asked_at = now;
      if (interruption != nullptr && interruption->requested()) {
        interrupted = true;
        break;
      }
    }
    if (batch == nullptr) continue;
    if (!batch->messages.empty()) visitor.commit(batch->messages, batch->prepared.get());
    since_asked += batch->messages.size();
    read_failure = std::move(batch->failure);
    pipe.committed(batch);
    if (read_failure) break;
  }
  pipe.stop();
  tasks.wait();
  failure.rethrow();
  if (interrupted) return std::unexpected(Status::interrupted());
  if (read_failure) return std::unexpected(std::move(*read_failure));
  if (parted) return parted->finish();
  return whole_read;
}

}  // namespace vantorel::adapters
