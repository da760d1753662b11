#include "internal/payload/pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace volmar::payload {

Pipeline::Pipeline() {
  // Pieces are made as they are first needed, so that a payload of small
  // files never takes more than a couple; never more than kPieces, and the
  // reserve keeps their addresses fixed.
  pieces_.reserve(kPieces);
  try {
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No second thread: every piece is consumed on the caller's thread.
  }
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  workReady_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void Pipeline::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stop_ || !full_.empty(); });
    if (full_.empty()) return;  // stopped, and nothing is left over
    Piece* p = full_.front();
    full_.pop_front();
    lock.unlock();
    Consume(p);
    lock.lock();
  }
}

void Pipeline::Consume(Piece* p) {
  std::exception_ptr thrown;
  try {
    (*consume_)(std::span<const std::uint8_t>(p->bytes.get(), p->size));
  } catch (...) {
    thrown = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  if (thrown && !thrown_) thrown_ = thrown;
  free_.push_back(p);
  pieceFree_.notify_one();
}

Pipeline::Piece* Pipeline::TakeFree() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && pieces_.size() < kPieces) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kPieceSize]);  // not zeroed: the reader overwrites it
    Piece& p = pieces_.emplace_back();
    p.bytes = std::move(bytes);
    return &p;
  }
  pieceFree_.wait(lock, [this] { return !free_.empty(); });
  Piece* p = free_.back();
  free_.pop_back();
  return p;
}

void Pipeline::Submit(Piece* p, bool handOver) {
  if (!handOver) {
    Consume(p);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    full_.push_back(p);
  }
  workReady_.notify_one();
}

void Pipeline::Release(Piece* p) {
  std::lock_guard lock(mutex_);
  free_.push_back(p);
}

void Pipeline::WaitUntilIdle() {
  // Every piece is back on the free list only once the consumer has finished
  // with the last one.
  std::unique_lock lock(mutex_);
  pieceFree_.wait(lock, [this] { return free_.size() == pieces_.size(); });
}

Error Pipeline::Run(zip::EntryStream& stream, std::uint64_t limit, const Consumer& consume, std::uint64_t& read) {
  read = 0;
  // The CRC-32 is computed with the consumer's work rather than with the
  // inflating, which is the slower side; the reader still makes the check.
  stream.LeaveCrcToCaller();
  std::uint32_t crc = 0;
  const Consumer withCrc = [&](std::span<const std::uint8_t> piece) {
    crc = zip::Crc32(crc, piece);
    consume(piece);
  };
  {
    std::lock_guard lock(mutex_);
    consume_ = &withCrc;
  }
  // An entry that fits in one piece gains nothing from the second thread:
  // handing it over and waiting for it back would cost more than consuming
  // it here. The declared size only chooses the thread; a stream that runs
  // past it fails in the reader as it would either way.
  const bool handOver = worker_.joinable() && stream.declaredSize() > kPieceSize;
  Error failure;
  while (read < limit) {
    Piece* p = TakeFree();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, limit - read));
    std::size_t n = 0;
    failure = stream.Read(std::span<std::uint8_t>(p->bytes.get(), want), n);
    read += n;
    if (failure || n == 0) {
      Release(p);
      break;
    }
    p->size = n;
    Submit(p, handOver);
  }
  WaitUntilIdle();
  std::exception_ptr thrown;
  {
    std::lock_guard lock(mutex_);
    consume_ = nullptr;
    thrown = std::exchange(thrown_, nullptr);
  }
  if (!failure && stream.ended()) failure = stream.CheckCrc(crc);
  if (thrown) std::rethrow_exception(thrown);
  return failure;
}

}  // namespace volmar::payload
