#include "internal/payload/pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace volmar::payload {

Pipeline::Pipeline(SpareCore spareCore) : spareCore_(std::move(spareCore)) {
  // Pieces are handed out as they are first needed, so that a payload of
  // small files never touches more than a couple; never more than kPieces,
  // and the reserve keeps their addresses fixed.
  pieces_.reserve(kPieces);
  free_.reserve(kPieces);
  for (Stage& s : stages_) s.full.reserve(kPieces);
}

bool Pipeline::StartWorkers() {
  for (int i = 0; i < active_; ++i) {
    Stage& s = stages_[i];
    if (s.worker.joinable()) continue;
    if (s.noWorker) return false;
    try {
      s.worker = std::thread([this, &s] { Work(s); });
      continue;
    } catch (const std::system_error&) {
      // No thread for this stage: every piece is consumed on the caller's
      // thread.
    } catch (const std::bad_alloc&) {
      // Likewise when the thread's own state cannot be allocated.
    }
    s.noWorker = true;
    return false;
  }
  return true;
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  for (Stage& s : stages_) {
    s.ready.notify_one();
    if (s.worker.joinable()) s.worker.join();
  }
}

void Pipeline::Work(Stage& s) {
  std::unique_lock lock(mutex_);
  for (;;) {
    s.ready.wait(lock, [&] { return stop_ || (!s.full.empty() && !s.busy); });
    if (s.full.empty() || s.busy) return;  // stopped, and nothing is left over
    Piece* p = TakeFull(s);
    lock.unlock();
    Consume(s, p);
    lock.lock();
  }
}

Pipeline::Piece* Pipeline::TakeFull(Stage& s) {
  Piece* p = s.full.front();
  s.full.erase(s.full.begin());
  s.busy = true;
  return p;
}

void Pipeline::Consume(Stage& s, Piece* p) {
  std::exception_ptr thrown;
  try {
    (*s.consume)(std::span<const std::uint8_t>(p->bytes, p->size));
  } catch (...) {
    thrown = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  if (thrown && !thrown_) thrown_ = thrown;
  if (--p->pending == 0) free_.push_back(p);
  s.busy = false;
  pieceFree_.notify_one();
  if (!s.full.empty()) s.ready.notify_one();
}

Pipeline::Piece* Pipeline::TakeFree(bool needsHome) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Piece* p = nullptr;
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    } else if (pieces_.size() < kPieces) {
      p = &pieces_.emplace_back();
    }
    if (p) {
      // Not zeroed: the reader overwrites it. A run that fills its pieces
      // in place elsewhere never takes the block.
      if (needsHome && !p->home) {
        try {
          if (!block_) block_.reset(static_cast<std::uint8_t*>(zip::detail::AllocateBuffer(kPieces * kPieceSize)));
        } catch (...) {
          free_.push_back(p);
          throw;
        }
        p->home = block_.get() + static_cast<std::size_t>(p - pieces_.data()) * kPieceSize;
      }
      return p;
    }
    // Every piece is full and a stage's thread is not at work on any of its
    // own: it has no core to run on (other work keeps them busy). Rather
    // than wait for one, this thread consumes that stage's oldest piece
    // itself, in its turn; when no second core is to be had, the pipeline
    // then costs no more than doing everything on one thread.
    Stage* idle = nullptr;
    for (int i = 0; i < active_ && !idle; ++i)
      if (!stages_[i].full.empty() && !stages_[i].busy) idle = &stages_[i];
    if (idle) {
      Piece* full = TakeFull(*idle);
      lock.unlock();
      Consume(*idle, full);
      lock.lock();
      continue;
    }
    pieceFree_.wait(lock);
  }
}

void Pipeline::Submit(Piece* p, bool handOver) {
  if (!handOver) {
    {
      std::lock_guard lock(mutex_);
      p->pending = active_;
    }
    for (int i = 0; i < active_; ++i) {
      {
        std::lock_guard lock(mutex_);
        stages_[i].busy = true;
      }
      Consume(stages_[i], p);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    p->pending = active_;
    for (int i = 0; i < active_; ++i) stages_[i].full.push_back(p);
  }
  for (int i = 0; i < active_; ++i) stages_[i].ready.notify_one();
}

void Pipeline::Release(Piece* p) {
  std::lock_guard lock(mutex_);
  free_.push_back(p);
}

void Pipeline::WaitUntilIdle() {
  // Every piece is back on the free list only once every stage has finished
  // with the last one.
  std::unique_lock lock(mutex_);
  pieceFree_.wait(lock, [this] { return free_.size() == pieces_.size(); });
}

std::exception_ptr Pipeline::EndRun() {
  std::lock_guard lock(mutex_);
  for (Stage& s : stages_) s.consume = nullptr;
  return std::exchange(thrown_, nullptr);
}

Error Pipeline::Run(zip::EntryStream& stream, std::uint64_t limit, const Consumer& consume, std::uint64_t& read) {
  // The CRC-32 is computed with the consumer's work rather than with the
  // inflating, which is the slower side; the reader still makes the check.
  stream.LeaveCrcToCaller();
  std::uint32_t crc = 0;
  const Consumer withCrc = [&](std::span<const std::uint8_t> piece) {
    crc = zip::Crc32(crc, piece);
    consume(piece);
  };
  const Fill fill = [&stream](std::span<std::uint8_t> buf, std::size_t& n) { return stream.Read(buf, n); };
  Error failure = Run(fill, stream.declaredSize(), limit, withCrc, read);
  if (!failure && stream.ended()) failure = stream.CheckCrc(crc);
  return failure;
}

Error Pipeline::Run(const Fill& fill, std::uint64_t expected, std::uint64_t limit, const Consumer& consume,
                    std::uint64_t& read, std::span<std::uint8_t> into, const Consumer& alongside) {
  read = 0;
  {
    std::lock_guard lock(mutex_);
    stages_[0].consume = &consume;
    stages_[1].consume = alongside ? &alongside : nullptr;
    active_ = alongside ? 2 : 1;
  }
  // An entry that fits in one piece gains nothing from the second thread:
  // handing it over and waiting for it back would cost more than consuming
  // it here. The declared size only chooses the thread; a stream that runs
  // past it fails in the reader as it would either way.
  //
  // Nor is anything gained while the other lanes keep every other core
  // busy: the hand-over then only adds its own cost. The pieces are handed
  // over from the moment a core comes free, to the end of the entry, so
  // that they still reach the consumer in order.
  const bool large = expected > kPieceSize;
  const bool inPlace = !into.empty();
  bool handOver = false;
  Error failure;
  Piece* held = nullptr;  // taken from the free list, not yet handed on
  try {
    while (read < limit && (!inPlace || read < into.size())) {
      held = TakeFree(!inPlace);
      std::uint64_t room = limit - read;
      if (inPlace) room = std::min<std::uint64_t>(room, into.size() - read);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, room));
      held->bytes = inPlace ? into.data() + read : held->home;
      std::size_t n = 0;
      failure = fill(std::span<std::uint8_t>(held->bytes, want), n);
      read += n;
      if (failure || n == 0) break;
      held->size = n;
      if (large && !handOver && (!spareCore_ || spareCore_())) handOver = StartWorkers();
      Submit(std::exchange(held, nullptr), handOver);
    }
  } catch (...) {
    // The consumer, and all it refers to, belongs to the frames that this
    // exception is about to leave: the pieces already handed over must be
    // through with it first.
    if (held) Release(held);
    WaitUntilIdle();
    EndRun();
    throw;
  }
  if (held) Release(held);
  WaitUntilIdle();
  if (const std::exception_ptr thrown = EndRun()) std::rethrow_exception(thrown);
  return failure;
}

}  // namespace volmar::payload
